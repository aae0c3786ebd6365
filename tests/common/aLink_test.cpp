// ctest-labels: threaded
// The link engine against a small scripted device: over a socket pair as a
// caller's stream, and over TCP on the loopback interface.
#include "aLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "aLinkManagerInternal.h"
#include "qm_eventually.h"
#include "qm_fake_device.h"

namespace {

using namespace std::chrono_literals;
using qmtest::Bytes;

struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

// The length is narrowed to uint8_t, so data must stay under 256 bytes; every test here passes at
// most 28.
Packet sPacket(uint8_t address, Bytes data) {
  return Packet(aPacket_CreateWithData(address, (uint8_t)data.size(), data.data()));
}

// Copies only the payload, dataSize bytes from data, so comparisons leave out the address and
// length bytes that go on the wire.
Bytes sBytes(const aPacket* p) { return Bytes(p->data, p->data + p->dataSize); }

// A caller's stream over one end of a socket pair; reads wait up to 10 ms.
aErr sFdGet(uint8_t* byte, void* ref) {
  // The socket descriptor travels in the stream's void* reference through intptr_t, so no
  // allocation is needed to hold it.
  int fd = (int)(intptr_t)ref;
  pollfd p{fd, POLLIN, 0};
  // A 10 ms poll that finds nothing, or fails, counts as not ready, so the caller may try again
  // rather than see an error.
  if (poll(&p, 1, 10) <= 0) return aErrNotReady;
  ssize_t n = read(fd, byte, 1);
  if (n == 1) return aErrNone;
  // A read of zero bytes (peer closed) is reported as aErrNotReady, like an empty socket; only a
  // failing read gives aErrIO.
  return n == 0 ? aErrNotReady : aErrIO;
}
aErr sFdWrite(const uint8_t* data, size_t length, void* ref) {
  int fd = (int)(intptr_t)ref;
  // Loops over partial writes; a write that returns 0 or -1 ends the loop with aErrIO, leaving the
  // rest unsent.
  while (length) {
    ssize_t n = write(fd, data, length);
    if (n <= 0) return aErrIO;
    data += n;
    length -= (size_t)n;
  }
  return aErrNone;
}
aErr sFdPut(const uint8_t* byte, void* ref) { return sFdWrite(byte, 1, ref); }
// Closing fds[0] here is what the device end sees when the destroy test waits for closedByHost.
aErr sFdDelete(void* ref) {
  close((int)(intptr_t)ref);
  return aErrNone;
}

// A link over a socket pair with a scripted device on the other end.
struct PairLink {
  // fds[1] goes to the scripted device and fds[0] is wrapped in the stream; the default address 6
  // is the one most scripted packets start with.
  explicit PairLink(uint8_t address = 6) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    device = std::make_unique<qmtest::DeviceEnd>(fds[1], address);
    aStreamRef stream =
        aStream_Create(sFdGet, sFdPut, sFdWrite, sFdDelete, (void*)(intptr_t)fds[0]);
    link = aLink_Create(stream);
  }
  // Tests that destroy the link themselves leave link at 0 through aLink_Destroy, so it is not
  // destroyed twice.
  ~PairLink() {
    if (link) aLink_Destroy(&link);
  }
  std::unique_ptr<qmtest::DeviceEnd> device;
  aLinkRef link = 0;
};

// Counts live entries by probing every number from 1 up to, not including, _links.nextNumber and
// adding each GetEntry result; failed creates must leave this count unchanged.
size_t sTableSize() {
  size_t n = 0;
  aLinkEntry entry;
  for (aLinkRef number = 1; number < _links.nextNumber; number++) {
    n += _aLinkTable_GetEntry(number, &entry);
  }
  return n;
}

bool sAcceptAll(const aPacket*, void*) { return true; }

TEST(aLink, StartsRunningAndCarriesPacketsBothWays) {
  // On the wire a packet is its address byte, a data-length byte, then the data bytes, as every
  // scripted byte list below shows.
  PairLink pair;
  ASSERT_NE(pair.link, 0u);
  EXPECT_EQ(aLink_GetStatus(pair.link), (uint32_t)kLinkRunning);
  // Starting a link announces the route.
  EXPECT_TRUE(pair.device->waitFor({0xAF, 1, 1}));

  // Three data bytes to address 6 should appear on the device end as {6, 3, 0x11, 0x22, 0x33}.
  Packet out = sPacket(6, {0x11, 0x22, 0x33});
  ASSERT_EQ(aLink_PutPacket(pair.link, out.get()), aErrNone);
  EXPECT_TRUE(pair.device->waitFor({6, 3, 0x11, 0x22, 0x33}));

  // Two packets back to back: four data bytes, then a packet of length zero.
  pair.device->send({6, 4, 1, 2, 3, 4, 6, 0});
  Packet in(aLink_AwaitPacket(pair.link, 20000));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->address, 6);
  EXPECT_EQ(sBytes(in.get()), (Bytes{1, 2, 3, 4}));
  // The zero-length packet is still delivered; afterwards the queue is empty, so GetPacket returns
  // null without waiting.
  Packet empty(aLink_AwaitFirst(pair.link, sAcceptAll, nullptr, 20000));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dataSize, 0);
  EXPECT_EQ(aLink_GetPacket(pair.link), nullptr);
}

TEST(aLink, AwaitFirstTakesTheMatchingPacketAndLeavesTheOthers) {
  PairLink pair;
  // Three one-byte packets in a row; the filter below looks for the middle one.
  pair.device->send({6, 1, 0x10, 6, 1, 0x20, 6, 1, 0x30});
  auto want = [](const aPacket* p, void* ref) {
    return p->dataSize == 1 && p->data[0] == *static_cast<uint8_t*>(ref);
  };
  uint8_t wanted = 0x20;
  Packet match(aLink_AwaitFirst(pair.link, want, &wanted, 20000));
  ASSERT_TRUE(match);
  EXPECT_EQ(match->data[0], 0x20);
  // Taking the match out of the middle left the others in order, so the plain await gets 0x10
  // first.
  Packet first(aLink_AwaitPacket(pair.link, 20000));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data[0], 0x10);
  uint8_t none = 0x77;
  // With no 0x77 queued, the 50 ms time-out ends the wait with null.
  EXPECT_EQ(aLink_AwaitFirst(pair.link, want, &none, 50), nullptr);
  // Only 0x30 is left, so the drain reports one packet.
  EXPECT_EQ(aLink_DrainPackets(pair.link, sAcceptAll, nullptr), 1u);
}

struct HeartbeatCase {
  Bytes incoming;
  // Bytes are whole wire packets, address and length first.
  Bytes answer;  // empty: no answer, the packet is queued for callers
};

TEST(aLink, HeartbeatsAreAnsweredAndNotQueued) {
  // In the answered cases the answer is the incoming packet with its last byte raised by two, sent
  // back to the sender's address.
  const HeartbeatCase cases[] = {
      {{6, 2, 0, 0}, {6, 2, 0, 2}},    // up
      {{6, 2, 0, 1}, {6, 2, 0, 3}},    // down
      {{8, 2, 0, 0}, {8, 2, 0, 2}},    // answered to the sender's address
      {{6, 2, 5, 0}, {}},              // command 5: an ordinary packet
      {{6, 3, 0, 0, 0}, {}},           // three data bytes: not a heartbeat
  };
  PairLink pair;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.incoming));
    // Forgets earlier traffic, so waitFor cannot match the previous case's answer.
    pair.device->clear();
    // A marker packet after the case shows when the case has been handled.
    Bytes bytes = c.incoming;
    bytes.insert(bytes.end(), {6, 1, 0xEE});
    pair.device->send(bytes);
    // If the case was a heartbeat it is never queued, so the first packet is the marker; otherwise
    // the case packet comes first.
    Packet first(aLink_AwaitPacket(pair.link, 20000));
    ASSERT_TRUE(first);
    if (c.answer.empty()) {
      // Compares data only, skipping the address and length bytes of the incoming case.
      EXPECT_EQ(sBytes(first.get()), Bytes(c.incoming.begin() + 2, c.incoming.end()));
      Packet marker(aLink_AwaitPacket(pair.link, 20000));
      ASSERT_TRUE(marker);
    } else {
      EXPECT_EQ(sBytes(first.get()), Bytes{0xEE});
      EXPECT_TRUE(pair.device->waitFor(c.answer));
    }
    // Nothing else may be left over to spoil the next case.
    EXPECT_EQ(aLink_GetPacket(pair.link), nullptr);
  }
}

TEST(aLink, BytesOutOfStepLeadToASynchronisation) {
  // Each entry breaks the packet rules that the link expects, which these cases show as even
  // non-zero addresses and at most 28 data bytes.
  const Bytes garbage[] = {
      {7, 0},                              // odd address
      {0},                                 // address 0
      {6, 29, 1, 2, 3},                    // data length above 28
  };
  PairLink pair;
  for (const auto& bytes : garbage) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    // Each case starts from a running link, since the previous case's resynchronisation may still
    // be finishing.
    ASSERT_TRUE(qmtest::eventually([&] { return aLink_GetStatus(pair.link) == kLinkRunning; }));
    pair.device->clear();
    pair.device->send(bytes);
    // Six requests go out; the device answers each, and the link is back in
    // step.
    EXPECT_TRUE(pair.device->waitFor({0xAD, 0}, 6));
    EXPECT_TRUE(qmtest::eventually([&] { return aLink_GetStatus(pair.link) == kLinkRunning; }));
    // Clears whatever the resynchronisation left queued before the marker test.
    aLink_DrainPackets(pair.link, sAcceptAll, nullptr);
    // Packets flow again.
    pair.device->send({6, 1, 0x42});
    // Waits for this one marker byte, so any other packet still arriving is passed over.
    auto marker = [](const aPacket* p, void*) { return p->dataSize == 1 && p->data[0] == 0x42; };
    Packet back(aLink_AwaitFirst(pair.link, marker, nullptr, 20000));
    EXPECT_TRUE(back);
  }
}

TEST(aLink, HandshakeNeedsTheSameAddressTwice) {
  PairLink pair;
  // With sync answers off, the test itself plays the device's side of the handshake.
  pair.device->answerSync(false);
  // A lone odd address is enough to push the link out of step.
  pair.device->send({7});
  ASSERT_TRUE(pair.device->waitFor({0xAD, 0}));
  ASSERT_TRUE(qmtest::eventually([&] { return aLink_GetStatus(pair.link) == kLinkSyncing; }));
  // A wrong answer restarts the handshake; so does a second address that
  // differs from the first.
  pair.device->send({7, 0, 6, 0, 8, 0});
  // 50 ms gives the link time to take the bad answers; it must still be syncing.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(aLink_GetStatus(pair.link), (uint32_t)kLinkSyncing);
  // The same even address twice, each followed by a zero length, completes the handshake.
  pair.device->send({6, 0, 6, 0});
  EXPECT_TRUE(qmtest::eventually([&] { return aLink_GetStatus(pair.link) == kLinkRunning; }));
}

TEST(aLink, SilentDeviceKeepsGettingRequests) {
  PairLink pair;
  pair.device->answerSync(false);
  pair.device->send({9});
  // Requests are repeated in bursts while the device stays silent.
  EXPECT_TRUE(pair.device->waitFor({0xAD, 0}, 18));
  EXPECT_EQ(aLink_GetStatus(pair.link), (uint32_t)kLinkSyncing);
  // No packet reaches callers while the link stays in syncing.
  EXPECT_EQ(aLink_AwaitFirst(pair.link, sAcceptAll, nullptr, 20000), nullptr);
}

TEST(aLink, SyncWaitsForTheDeviceAndDrainsTheLeftovers) {
  PairLink pair;
  // The scripted device answers by default, so Sync succeeds and the link ends up running.
  ASSERT_EQ(aLink_Sync(pair.link), aErrNone);
  EXPECT_EQ(aLink_GetStatus(pair.link), (uint32_t)kLinkRunning);
  // The surplus answers were drained.
  EXPECT_EQ(aLink_GetPacket(pair.link), nullptr);

  pair.device->answerSync(false);
  // With the device silent, Sync gives up with aErrNotReady; link number 0 is a parameter error.
  EXPECT_EQ(aLink_Sync(pair.link), aErrNotReady);
  EXPECT_EQ(aLink_Sync(0), aErrParam);
}

TEST(aLink, UserFilterConsumesPacketsUntilRemoved) {
  PairLink pair;
  // The filter may be called on another thread than the test, so what it saw is guarded by a
  // mutex.
  struct Seen {
    std::mutex mutex;
    std::vector<Bytes> packets;
  } seen;
  auto filter = [](const aPacket* p, void* ref) {
    auto* s = static_cast<Seen*>(ref);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->packets.push_back(sBytes(p));
    // Returning true consumes the packet; false lets it go on to the input queue.
    return p->data[0] == 0x51;  // consumes only these
  };
  ASSERT_EQ(aLink_InstallUserPacketFilter(pair.link, filter, &seen), aErrNone);
  pair.device->send({6, 1, 0x51, 6, 1, 0x52});
  Packet kept(aLink_AwaitPacket(pair.link, 20000));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data[0], 0x52);
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    // The filter saw both packets in arrival order, including the one it let through.
    EXPECT_EQ(seen.packets, (std::vector<Bytes>{{0x51}, {0x52}}));
  }
  // Installing a null filter removes the old one, so 0x51 is queued again below.
  ASSERT_EQ(aLink_InstallUserPacketFilter(pair.link, nullptr, nullptr), aErrNone);
  pair.device->send({6, 1, 0x51});
  Packet now(aLink_AwaitPacket(pair.link, 20000));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->data[0], 0x51);
}

TEST(aLink, UnknownNumbersAreRefused) {
  // A number far above any the table has handed out in this run.
  const aLinkRef unknown = 0x7FFFFFF0;
  Packet p = sPacket(6, {1});
  EXPECT_EQ(aLink_GetStatus(unknown), (uint32_t)kLinkNoStream);
  EXPECT_EQ(aLink_PutPacket(unknown, p.get()), aErrParam);
  EXPECT_EQ(aLink_GetPacket(unknown), nullptr);
  EXPECT_EQ(aLink_AwaitPacket(unknown, 10), nullptr);
  EXPECT_EQ(aLink_GetFirst(unknown, sAcceptAll, nullptr), nullptr);
  EXPECT_EQ(aLink_AwaitFirst(unknown, sAcceptAll, nullptr, 10), nullptr);
  EXPECT_EQ(aLink_DrainPackets(unknown, sAcceptAll, nullptr), 0u);
  EXPECT_EQ(aLink_Start(unknown), aErrParam);
  EXPECT_EQ(aLink_Reset(unknown), aErrParam);
  // ForceRoute reports aErrNotFound where the other calls report aErrParam.
  EXPECT_EQ(aLink_ForceRoute(unknown, true), aErrNotFound);
  EXPECT_EQ(aLink_InstallUserPacketFilter(unknown, nullptr, nullptr), aErrParam);
  EXPECT_EQ(aLink_EnablePooledPackets(unknown, true), aErrParam);
  // Init and CreateClient signal failure with link number 0.
  EXPECT_EQ(aLink_Init(unknown, nullptr), 0u);
  EXPECT_EQ(aLink_CreateClient(0, 0, unknown), 0u);
  aLinkRef number = unknown;
  EXPECT_EQ(aLink_Destroy(&number), aErrParam);
  // Destroy clears the caller's variable even when the number is unknown.
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
  EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
}

TEST(aLink, DestroyedLinkIsGoneAndSaysSoOnTheWire) {
  PairLink pair;
  // The number and device pointer are kept because Destroy sets pair.link to 0; the device object
  // lives on in pair.
  aLinkRef number = pair.link;
  qmtest::DeviceEnd* device = pair.device.get();
  ASSERT_EQ(aLink_Destroy(&pair.link), aErrNone);
  EXPECT_EQ(pair.link, 0u);
  EXPECT_EQ(aLink_GetStatus(number), (uint32_t)kLinkNoStream);
  // The stop's route request still left, and the stream was closed.
  EXPECT_TRUE(device->waitFor({0xAF, 1, 0}));
  EXPECT_TRUE(qmtest::eventually([&] { return device->closedByHost(); }));
}

TEST(aLink, ClientWithReferenceSharesTheLink) {
  PairLink pair;
  // A client made from an existing link number hands back that same number.
  aLinkRef again = aLink_CreateClient(0, 0, pair.link);
  ASSERT_EQ(again, pair.link);
  // Destroying the client's reference leaves the link running for the pair's own reference.
  ASSERT_EQ(aLink_Destroy(&again), aErrNone);
  EXPECT_EQ(aLink_GetStatus(pair.link), (uint32_t)kLinkRunning);
}

TEST(aLink, AwaitFirstOnALinkThatIsNotRunningReturnsAtOnce) {
  // A stream whose reads fail puts the link in input error.
  auto failing = [](uint8_t*, void*) -> aErr { return aErrIO; };
  aStreamRef stream = aStream_Create(failing, nullptr, nullptr, nullptr, nullptr);
  // Builds the entry by hand so the stream's failing read can be paired with a packet put straight
  // into the input FIFO.
  aLinkRef link = _aLinkTable_Add(kLinkKindStream, 0xFFFFFFFFu, 0, 0);
  ASSERT_NE(link, 0u);
  ASSERT_EQ(aLink_Init(link, stream), link);
  // Gives the entry one user, which the Destroy at the end releases.
  _aLinkTable_ChangeUseCount(link, 1, nullptr);
  aLink_Start(link);  // comes up in input error: the start reports it
  ASSERT_TRUE(qmtest::eventually([&] { return aLink_GetStatus(link) == kLinkInputError; }));
  // A packet that is queued is not looked at.
  Packet queued = sPacket(6, {1});
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  ASSERT_TRUE(record);
  ASSERT_EQ(aPacketFifo_Put(record->inputFifo, queued.get()), aErrNone);
  // Releases this test's hold on the record before waiting and before Destroy.
  record.reset();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aLink_AwaitFirst(link, sAcceptAll, nullptr, 60000), nullptr);
  // A bound well under the 60 s time-out shows the wait ended early, not by timing out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_EQ(aLink_Destroy(&link), aErrNone);
}

// Shared with the input thread, so it is atomic; the test flips it to make reads start failing.
std::atomic<bool> gFailReads{false};
aErr sSwitchableGet(uint8_t*, void*) {
  if (gFailReads) return aErrIO;
  // Sleeps 5 ms per empty read, so the input thread does not spin.
  poll(nullptr, 0, 5);
  return aErrNotReady;
}
aErr sSwallow(const uint8_t*, size_t, void*) { return aErrNone; }

TEST(aLink, AwaitStatusChangeReturnsTheNewStatus) {
  // Link 0 has no stream, and that status is returned at once.
  EXPECT_EQ(aLink_AwaitStatusChange(0, kLinkRunning, 10), (uint32_t)kLinkNoStream);
  gFailReads = false;
  aLinkRef link =
      aLink_Create(aStream_Create(sSwitchableGet, nullptr, sSwallow, nullptr, nullptr));
  ASSERT_NE(link, 0u);
  ASSERT_EQ(aLink_GetStatus(link), (uint32_t)kLinkRunning);
  // Already other than the status given: at once.
  EXPECT_EQ(aLink_AwaitStatusChange(link, kLinkStopped, 60000), (uint32_t)kLinkRunning);
  // No change: the time-out ends the wait, the status is unchanged.
  EXPECT_EQ(aLink_AwaitStatusChange(link, kLinkRunning, 20), (uint32_t)kLinkRunning);
  // A change made by the input thread meanwhile ends the wait with it.
  std::thread fail([] {
    std::this_thread::sleep_for(50ms);
    gFailReads = true;
  });
  EXPECT_EQ(aLink_AwaitStatusChange(link, kLinkRunning, 60000), (uint32_t)kLinkInputError);
  fail.join();
  // The input thread pauses after each failed read; the stop ends the pause.
  ASSERT_EQ(aLink_Destroy(&link), aErrNone);
  // Restored for any later test that uses the same reader.
  gFailReads = false;
}

TEST(aLink, ResetOfACallersStreamLinkLeavesItWorking) {
  PairLink pair;
  // A link over a caller's stream refuses Reset, and its status and output are unaffected.
  EXPECT_EQ(aLink_Reset(pair.link), aErrParam);
  EXPECT_EQ(aLink_GetStatus(pair.link), (uint32_t)kLinkRunning);
  Packet out = sPacket(6, {0x5A});
  ASSERT_EQ(aLink_PutPacket(pair.link, out.get()), aErrNone);
  EXPECT_TRUE(pair.device->waitFor({6, 1, 0x5A}));
}

// Records every write of the output thread; reads find nothing. While the
// gate is closed, writes wait, so that packets pile up in the output FIFO.
struct Recorder {
  std::mutex mutex;
  std::condition_variable opened;
  // Starts open; a test closes it before the link exists to hold the first write.
  bool gate = true;
  std::vector<Bytes> writes;
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    gate = false;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    gate = true;
    opened.notify_all();
  }
};
aErr sRecordWrite(const uint8_t* data, size_t length, void* ref) {
  auto* r = static_cast<Recorder*>(ref);
  std::unique_lock<std::mutex> lock(r->mutex);
  // The condition variable releases the mutex while waiting, so open() can take it and wake the
  // writer.
  r->opened.wait(lock, [r] { return r->gate; });
  r->writes.emplace_back(data, data + length);
  return aErrNone;
}
aErr sNothing(uint8_t*, void*) { return aErrNotReady; }

TEST(aLink, PooledOutputLeavesInWholePacketsOfAtMost4096Bytes) {
  Recorder recorder;
  // Closed before the link is created, so its first write, the route request, blocks the output
  // thread.
  recorder.close();
  aStreamRef stream = aStream_Create(sNothing, nullptr, sRecordWrite, nullptr, &recorder);
  aLinkRef link = aLink_Create(stream);
  ASSERT_NE(link, 0u);
  ASSERT_EQ(aLink_EnablePooledPackets(link, true), aErrNone);
  // The output thread is held in the write of the route request while the
  // packets are queued.
  Bytes payload(28);
  for (int i = 0; i < 200; i++) {
    payload[0] = (uint8_t)i;
    Packet p = sPacket(6, payload);
    ASSERT_EQ(aLink_PutPacket(link, p.get()), aErrNone);
  }
  recorder.open();
  auto total = [&] {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    size_t n = 0;
    for (const auto& w : recorder.writes) n += w.size();
    return n;
  };
  // The route request (3 bytes) and the 200 packets of 30 bytes.
  ASSERT_TRUE(qmtest::eventually([&] { return total() == 3 + 200 * 30; }));
  // Destroy comes before the check so no write is still in progress while the list is read.
  ASSERT_EQ(aLink_Destroy(&link), aErrNone);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  // Splits each write into packets by their length bytes; next counts the address-6 packets, whose
  // first data byte is their put order.
  int next = 0;
  bool combined = false;
  for (const auto& w : recorder.writes) {
    EXPECT_LE(w.size(), 4096u);
    size_t at = 0;
    int inWrite = 0;
    while (at < w.size()) {
      ASSERT_LE(at + 2, w.size());
      size_t length = 2 + w[at + 1];
      ASSERT_LE(at + length, w.size()) << "packet split across writes";
      // Route requests go to another address and are stepped over.
      if (w[at] == 6) {
        EXPECT_EQ(w[at + 2], (uint8_t)next);  // in order, none lost
        next++;
      }
      at += length;
      inWrite++;
    }
    // At least one write must carry more than one packet, or pooling did nothing.
    combined = combined || inWrite > 1;
  }
  EXPECT_EQ(next, 200);
  EXPECT_TRUE(combined);
}

TEST(aLink, UnpooledOutputWritesOnePacketPerWrite) {
  Recorder recorder;
  // The gate stays open, so each packet can be written as it is put.
  aStreamRef stream = aStream_Create(sNothing, nullptr, sRecordWrite, nullptr, &recorder);
  aLinkRef link = aLink_Create(stream);
  ASSERT_NE(link, 0u);
  for (int i = 0; i < 20; i++) {
    Packet p = sPacket(6, {(uint8_t)i, 0, 0});
    ASSERT_EQ(aLink_PutPacket(link, p.get()), aErrNone);
  }
  ASSERT_EQ(aLink_Destroy(&link), aErrNone);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  // One write for the route on, one per packet, and one for the route off at Destroy.
  ASSERT_EQ(recorder.writes.size(), 1u + 20u + 1u);  // route on, packets, route off
  for (const auto& w : recorder.writes) EXPECT_EQ(w.size(), 2u + w[1]);
}

// Every 50th write is slow, so that some packets find the output thread
// busy and are queued while others are written by the caller at once.
struct SlowRecorder {
  std::mutex mutex;
  std::vector<Bytes> writes;
};
aErr sSlowRecordWrite(const uint8_t* data, size_t length, void* ref) {
  auto* r = static_cast<SlowRecorder*>(ref);
  size_t count;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->writes.emplace_back(data, data + length);
    count = r->writes.size();
  }
  // A 2 ms pause on every 50th write keeps the output thread busy now and then.
  if (count % 50 == 0) std::this_thread::sleep_for(2ms);
  return aErrNone;
}

TEST(aLink, PacketsLeaveInTheOrderTheyWerePut) {
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "unpooled");
    SlowRecorder recorder;
    aLinkRef link =
        aLink_Create(aStream_Create(sNothing, nullptr, sSlowRecordWrite, nullptr, &recorder));
    ASSERT_NE(link, 0u);
    ASSERT_EQ(aLink_EnablePooledPackets(link, pooled), aErrNone);
    // Two threads put packets; each one's packets must leave in its order.
    auto putter = [&](uint8_t tag) {
      for (int i = 0; i < 500; i++) {
        // Data is the putter's tag and a 16-bit index, high byte first, e.g. tag 2, index 300
        // gives {2, 1, 44}.
        Packet p = sPacket(6, {tag, (uint8_t)(i >> 8), (uint8_t)i});
        ASSERT_EQ(aLink_PutPacket(link, p.get()), aErrNone);
      }
    };
    std::thread first(putter, 1), second(putter, 2);
    first.join();
    second.join();
    ASSERT_EQ(aLink_Destroy(&link), aErrNone);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Indexed by tag; slot 0 is unused.
    int next[3] = {0, 0, 0};
    for (const auto& w : recorder.writes) {
      for (size_t at = 0; at + 2 <= w.size(); at += 2 + w[at + 1]) {
        ASSERT_LE(at + 2 + w[at + 1], w.size()) << "packet split across writes";
        if (w[at] != 6) continue;
        const uint8_t tag = w[at + 2];
        ASSERT_TRUE(tag == 1 || tag == 2);
        // Each tag's indices must run 0, 1, 2, … with no gap or reordering, across writes too.
        EXPECT_EQ(w[at + 3] << 8 | w[at + 4], next[tag]) << "tag " << (int)tag;
        next[tag] = (w[at + 3] << 8 | w[at + 4]) + 1;
      }
    }
    EXPECT_EQ(next[1], 500);
    EXPECT_EQ(next[2], 500);
  }
}

TEST(aLink, ModuleAddressAndModelQueries) {
  // The device end answers to address 0x0A instead of the default 6.
  PairLink pair(0x0A);
  uint8_t address = 0;
  ASSERT_EQ(_aLink_GetModuleAddress(pair.link, &address), aErrNone);
  EXPECT_EQ(address, 0x0A);
  std::thread answer([&] {
    // The model answer echoes the request's data and adds the model byte, here 21.
    pair.device->waitFor({0x0A, 3, 3, 0x48, 0x20});
    pair.device->send({0x0A, 4, 3, 0x48, 0x20, 21});
  });
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(pair.link, 0x0A, &model), aErrNone);
  answer.join();
  EXPECT_EQ(model, 21);
  pair.device->answerSync(false);
  // With sync answers off the address query times out.
  EXPECT_EQ(_aLink_GetModuleAddress(pair.link, &address), aErrTimeout);
  // A stray one-byte packet from the device makes the next address query fail with aErrIO instead.
  pair.device->send({0x0A, 1, 7});
  EXPECT_EQ(_aLink_GetModuleAddress(pair.link, &address), aErrIO);
}

// --- TCP/IP links to a scripted device on the loopback interface ---

TEST(aLinkTCPIP, SharedBySerialNumberAndTornDownByUseCount) {
  qmtest::FakeDevice tcp{6};
  // Numbers passed as the serial number decide sharing: the same serial gives back the same link.
  aLinkRef first = aLink_CreateTCPIP(0x40F5849A, tcp.address(), tcp.port());
  ASSERT_NE(first, 0u);
  EXPECT_EQ(aLink_GetStatus(first), (uint32_t)kLinkRunning);
  aLinkRef second = aLink_CreateTCPIP(0x40F5849A, tcp.address(), tcp.port());
  EXPECT_EQ(second, first);
  // The link has announced itself, so its connection has been accepted.
  ASSERT_NE(tcp.deviceWith({0xAF, 1, 1}), nullptr);
  // The second create reused the link, so the device saw one connection only.
  EXPECT_EQ(tcp.connections(), 1);
  // Another device is another link.
  qmtest::FakeDevice otherDevice{6};
  aLinkRef other = aLink_CreateTCPIP(0x11111111, otherDevice.address(), otherDevice.port());
  ASSERT_NE(other, 0u);
  EXPECT_NE(other, first);
  ASSERT_EQ(aLink_Destroy(&other), aErrNone);

  ASSERT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(aLink_GetStatus(first), (uint32_t)kLinkRunning);
  aLinkRef number = first;
  // The last of the two references ends the link; after that its number is unknown.
  ASSERT_EQ(aLink_Destroy(&first), aErrNone);
  EXPECT_EQ(aLink_GetStatus(number), (uint32_t)kLinkNoStream);
  EXPECT_EQ(aLink_Destroy(&number), aErrParam);
}

TEST(aLinkTCPIP, UnknownSerialNumbersShareOnlyTheSameAddress) {
  qmtest::FakeDevice a{6}, b{6};
  // Serial 0 is unknown, so links are shared only for the same address and port.
  aLinkRef first = aLink_CreateTCPIP(0, a.address(), a.port());
  aLinkRef second = aLink_CreateTCPIP(0, b.address(), b.port());
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  aLinkRef again = aLink_CreateTCPIP(0, a.address(), a.port());
  EXPECT_EQ(again, first);
  // Three references were handed out, so three destroys are needed.
  aLink_Destroy(&again);
  aLink_Destroy(&first);
  aLink_Destroy(&second);
}

TEST(aLinkTCPIP, NothingListeningFailsAndLeavesNoEntry) {
  qmtest::FakeDevice tcp{6};
  uint16_t port = tcp.port();
  // The port was just in use, so nothing should now be listening on it.
  tcp.shutdownAll();
  size_t before = sTableSize();
  // INADDR_LOOPBACK is put in network byte order with htonl.
  EXPECT_EQ(aLink_CreateTCPIP(0x22222222, htonl(INADDR_LOOPBACK), port), 0u);
  EXPECT_EQ(sTableSize(), before);
}

TEST(aLinkTCPIP, ResetAfterTheDeviceRestartsGivesAWorkingLink) {
  qmtest::FakeDevice tcp{6};
  aLinkRef link = aLink_CreateTCPIP(0x33333333, tcp.address(), tcp.port());
  ASSERT_NE(link, 0u);
  tcp.shutdownAll();
  // The device comes back after the link's connection was dropped, and Reset must reconnect.
  tcp.restart();
  ASSERT_EQ(aLink_Reset(link), aErrNone);
  EXPECT_EQ(aLink_GetStatus(link), (uint32_t)kLinkRunning);
  // The new connection is the one that the restarted link announced itself on.
  qmtest::DeviceEnd* device = tcp.deviceWith({0xAF, 1, 1});
  ASSERT_NE(device, nullptr);
  Packet out = sPacket(6, {0x61});
  ASSERT_EQ(aLink_PutPacket(link, out.get()), aErrNone);
  EXPECT_TRUE(device->waitFor({6, 1, 0x61}));
  device->send({6, 1, 0x62});
  Packet in(aLink_AwaitPacket(link, 20000));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data[0], 0x62);
  aLink_Destroy(&link);
}

TEST(aLinkTCPIP, ResetWhileTheDeviceIsGoneFailsAndCanBeRepeated) {
  qmtest::FakeDevice tcp{6};
  aLinkRef link = aLink_CreateTCPIP(0x44444444, tcp.address(), tcp.port());
  ASSERT_NE(link, 0u);
  tcp.shutdownAll();
  // No stream after all tries: the link stays, stopped and without stream.
  EXPECT_NE(aLink_Reset(link), aErrNone);
  EXPECT_EQ(aLink_GetStatus(link), (uint32_t)kLinkNoStream);
  // With no stream, the wait ends with null.
  EXPECT_EQ(aLink_AwaitFirst(link, sAcceptAll, nullptr, 60000), nullptr);
  tcp.restart();
  ASSERT_EQ(aLink_Reset(link), aErrNone);
  EXPECT_EQ(aLink_GetStatus(link), (uint32_t)kLinkRunning);
  qmtest::DeviceEnd* device = tcp.deviceWith({0xAF, 1, 1});
  ASSERT_NE(device, nullptr);
  device->send({6, 1, 0x63});
  Packet in(aLink_AwaitPacket(link, 20000));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data[0], 0x63);
  ASSERT_EQ(aLink_Destroy(&link), aErrNone);
}

TEST(aLinkSerial, UnsupportedBaudRatesFailWithoutAnEntry) {
  size_t before = sTableSize();
  // /dev/null opens, so these fail on the baud rate alone; the next call fails on the path.
  for (uint32_t baud : {0u, 14400u, 115201u}) {
    EXPECT_EQ(aLink_CreateSerial(0x1234, "/dev/null", baud), 0u) << baud;
  }
  EXPECT_EQ(aLink_CreateSerial(0x1234, "/nonexistent/port", 115200), 0u);
  EXPECT_EQ(sTableSize(), before);
}

TEST(aLinkUSB, AbsentDeviceFailsWithoutAnEntry) {
  size_t before = sTableSize();
  // Neither a made-up serial nor serial 0 finds a USB device.
  EXPECT_EQ(aLink_CreateUSB(0x7E57AB5E), 0u);
  EXPECT_EQ(aLink_CreateUSB(0), 0u);
  EXPECT_EQ(sTableSize(), before);
}

}  // namespace
