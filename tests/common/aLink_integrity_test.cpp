// The link engine under conditions a well-behaved device never creates: a
// connection reset in the middle of a packet, floods in both directions,
// concurrent resets, and a link destroyed while other threads still use it.
// ctest-labels: threaded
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
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "aLinkManagerInternal.h"
#include "qm_fake_device.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kPatience = 20s;

struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

Packet sPacket(uint8_t address, Bytes data) {
  return Packet(aPacket_CreateWithData(address, (uint8_t)data.size(), data.data()));
}

template <typename Pred>
bool sEventually(Pred pred, std::chrono::milliseconds limit = kPatience) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool sAcceptAll(const aPacket*, void*) { return true; }
bool sAcceptNone(const aPacket*, void*) { return false; }
bool sFromAddress(const aPacket* p, void* ref) { return p->address == *(uint8_t*)ref; }
bool sReplyFromModule2(const aPacket* p, void*) {
  return p->address == 2 && p->dataSize > 0 && p->data[0] == 3;
}

void sWriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += (size_t)n;
  }
}

// --- A connection reset in the middle of a packet ---

// A device on 127.0.0.1 that, on its first connection, sends the first four
// bytes of a seven-byte reply and then resets the connection. On later
// connections it answers synchronisation requests and answers each request
// 3, 0x49, 0x20 (a serial-number get) with the whole reply.
class ResettingDevice {
 public:
  ResettingDevice() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(bind(listener_, (sockaddr*)&a, sizeof a), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    getsockname(listener_, (sockaddr*)&a, &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ResettingDevice() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  static const Bytes& reply() {
    static const Bytes bytes{2, 7, 3, 9, 0, 0x40, 0xF5, 0x84, 0x9A};
    return bytes;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (++connections_ == 1) {
        halfAndReset(fd);
      } else {
        serve(fd);
      }
    }
  }
  void halfAndReset(int fd) {
    // After the route request of the link's start, so the engine is reading.
    Bytes got;
    while (!stop_ && got.size() < 3) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t b[64];
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got.insert(got.end(), b, b + n);
    }
    sWriteAll(fd, Bytes(reply().begin(), reply().begin() + 4));
    std::this_thread::sleep_for(200ms);  // the engine takes the bytes in
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  void serve(int fd) {
    Bytes pending;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t b[256];
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      pending.insert(pending.end(), b, b + n);
      while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
        Bytes packet(pending.begin(), pending.begin() + 2 + pending[1]);
        pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
        if (packet == Bytes{0xAD, 0}) sWriteAll(fd, {2, 0});
        if (packet == Bytes{2, 3, 3, 0x49, 0x20}) sWriteAll(fd, reply());
      }
    }
    close(fd);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(aLinkIntegrity, HalfPacketDoesNotSurviveAReconnection) {
  ResettingDevice device;
  aLinkRef link = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), device.port());
  ASSERT_NE(link, 0u);
  // The socket stream reconnects by itself; the engine finds its place again.
  ASSERT_TRUE(sEventually([&] { return device.connections() == 2; }));
  ASSERT_TRUE(sEventually([&] { return aLink_GetStatus(link) == kLinkRunning; }));

  Packet request = sPacket(2, {3, 0x49, 0x20});
  ASSERT_EQ(aLink_PutPacket(link, request.get()), aErrNone);
  Packet reply(aLink_AwaitFirst(link, sReplyFromModule2, nullptr, 5000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Bytes(reply->data, reply->data + reply->dataSize),
            Bytes(ResettingDevice::reply().begin() + 2, ResettingDevice::reply().end()));
  // Nothing was made of the old bytes: what else came are the surplus
  // answers to the synchronisation requests.
  while (Packet other{aLink_GetPacket(link)}) EXPECT_EQ(other->dataSize, 0) << "a stray packet";
  aLink_Destroy(&link);
}

// --- Floods ---

// A caller's stream over one end of a socket pair; reads wait up to 10 ms.
aErr sFdGet(uint8_t* byte, void* ref) {
  int fd = (int)(intptr_t)ref;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10) <= 0) return aErrNotReady;
  ssize_t n = read(fd, byte, 1);
  if (n == 1) return aErrNone;
  return n == 0 ? aErrNotReady : aErrIO;
}
aErr sFdWrite(const uint8_t* data, size_t length, void* ref) {
  sWriteAll((int)(intptr_t)ref, Bytes(data, data + length));
  return aErrNone;
}
aErr sFdPut(const uint8_t* byte, void* ref) { return sFdWrite(byte, 1, ref); }
aErr sFdDelete(void* ref) {
  close((int)(intptr_t)ref);
  return aErrNone;
}

// A link over a socket pair; the test plays the device on `device`.
struct PairLink {
  PairLink() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    device = fds[1];
    link = aLink_Create(
        aStream_Create(sFdGet, sFdPut, sFdWrite, sFdDelete, (void*)(intptr_t)fds[0]));
  }
  ~PairLink() {
    if (link) aLink_Destroy(&link);
    close(device);
  }
  int device = -1;
  aLinkRef link = 0;
};

class InputFlood : public ::testing::TestWithParam<int> {};

// Unsolicited packets ahead of a reply never cost the reply, however many.
TEST_P(InputFlood, ReplyAfterUnsolicitedPacketsIsKept) {
  PairLink pair;
  ASSERT_NE(pair.link, 0u);
  const int flood = GetParam();
  std::thread device([&] {
    Bytes bytes;
    for (int i = 0; i < flood; ++i) {
      Bytes unsolicited{4, 3, 0x7E, uint8_t(i >> 8), uint8_t(i)};
      bytes.insert(bytes.end(), unsolicited.begin(), unsolicited.end());
    }
    Bytes reply{6, 2, 0x11, 0x22};
    bytes.insert(bytes.end(), reply.begin(), reply.end());
    sWriteAll(pair.device, bytes);
  });
  uint8_t address = 6;
  Packet reply(aLink_AwaitFirst(pair.link, sFromAddress, &address, 10000));
  device.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Bytes(reply->data, reply->data + reply->dataSize), Bytes({0x11, 0x22}));
  // What the FIFO kept is the newest of the flood, in order.
  ASSERT_TRUE(sEventually([&] {
    return aLink_GetStatus(pair.link) == kLinkRunning;
  }));
  Packet oldest(aLink_GetPacket(pair.link));
  if (flood >= aPACKETFIFO_CAPACITY) {
    ASSERT_TRUE(oldest);
    const int first = (oldest->data[1] << 8) | oldest->data[2];
    EXPECT_GE(first, flood - aPACKETFIFO_CAPACITY);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, InputFlood, ::testing::Values(999, 1000, 2500));

// A stream whose writes wait while the gate is closed, recording each write.
struct GatedWriter {
  std::mutex mutex;
  std::condition_variable opened;
  bool gate = false;
  std::vector<Bytes> writes;
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    gate = true;
    opened.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return writes.size();
  }
};
aErr sGatedWrite(const uint8_t* data, size_t length, void* ref) {
  auto* w = static_cast<GatedWriter*>(ref);
  std::unique_lock<std::mutex> lock(w->mutex);
  w->opened.wait(lock, [w] { return w->gate; });
  w->writes.emplace_back(data, data + length);
  return aErrNone;
}
aErr sNothing(uint8_t*, void*) { return aErrNotReady; }

// A sender that outpaces the stream is held back, or told so; every packet
// it was told was queued reaches the stream, in order.
TEST(aLinkIntegrity, OutputNeverLosesAPacketSilently) {
  GatedWriter writer;
  aLinkRef link = aLink_Create(aStream_Create(sNothing, nullptr, sGatedWrite, nullptr, &writer));
  ASSERT_NE(link, 0u);
  // The route request of the start is held at the gate; then fill up.
  int accepted = 0;
  aErr err = aErrNone;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1100 && err == aErrNone; ++i) {
    err = aLink_PutPacket(link, sPacket(6, {uint8_t(i >> 8), uint8_t(i)}).get());
    if (err == aErrNone) ++accepted;
  }
  EXPECT_EQ(err, aErrOverrun);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // it waited for room first
  EXPECT_LE(accepted, aPACKETFIFO_CAPACITY + 1);

  // A sender that waits for room gets in as soon as the stream moves.
  auto more = std::async(std::launch::async, [&] {
    aErr last = aErrNone;
    for (int i = accepted; i < 1500 && last == aErrNone; ++i) {
      last = aLink_PutPacket(link, sPacket(6, {uint8_t(i >> 8), uint8_t(i)}).get());
    }
    return last;
  });
  std::this_thread::sleep_for(50ms);
  writer.open();
  ASSERT_EQ(more.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(more.get(), aErrNone);
  // Route request, then packets 0 .. 1499 without a gap.
  ASSERT_TRUE(sEventually([&] { return writer.count() >= 1501; }));
  aLink_Destroy(&link);
  EXPECT_EQ(writer.writes[0], Bytes({0xAF, 1, 1}));
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(writer.writes[1 + i], Bytes({6, 2, uint8_t(i >> 8), uint8_t(i)})) << i;
  }
}

// --- Resets and destruction while others use the link ---

TEST(aLinkIntegrity, ConcurrentResetsOfOneSharedLinkAllReturn) {
  qmtest::FakeDevice device(2, [](const qmtest::WirePacket& r) {
    return std::vector<qmtest::WirePacket>{r};  // echo
  });
  aLinkRef link = aLink_CreateTCPIP(0x1234, device.address(), device.port());
  ASSERT_NE(link, 0u);
  ASSERT_EQ(aLink_CreateTCPIP(0x1234, device.address(), device.port()), link);

  std::vector<std::future<aErr>> resets;
  for (int i = 0; i < 4; ++i) {
    resets.push_back(std::async(std::launch::async, [link] { return aLink_Reset(link); }));
  }
  for (auto& reset : resets) {
    ASSERT_EQ(reset.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(reset.get(), aErrNone);
  }
  EXPECT_EQ(aLink_GetStatus(link), (uint32_t)kLinkRunning);
  ASSERT_EQ(aLink_PutPacket(link, sPacket(2, {0x55}).get()), aErrNone);
  uint8_t address = 2;
  Packet echo(aLink_AwaitFirst(link, sFromAddress, &address, 5000));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data[0], 0x55);
  aLinkRef second = link;
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
  EXPECT_EQ(aLink_GetStatus(second), (uint32_t)kLinkNoStream);
}

// A reset that keeps failing to reach its device (it tries for about 2 s)
// and the destruction of the link meet: both return, and the link is gone.
TEST(aLinkIntegrity, DestroyDuringAResetThatCannotReachItsDevice) {
  auto device = std::make_unique<qmtest::FakeDevice>(2);
  aLinkRef link = aLink_CreateTCPIP(0x5678, device->address(), device->port());
  ASSERT_NE(link, 0u);
  device.reset();  // nothing listens any more: every reconnection is refused
  auto reset = std::async(std::launch::async, [link] { return aLink_Reset(link); });
  std::this_thread::sleep_for(150ms);
  aLinkRef number = link;
  EXPECT_EQ(aLink_Destroy(&number), aErrNone);
  ASSERT_EQ(reset.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(reset.get(), aErrNone);
  EXPECT_EQ(aLink_GetStatus(link), (uint32_t)kLinkNoStream);
  EXPECT_EQ(aLink_Reset(link), aErrParam);
}

TEST(aLinkIntegrity, DestroyWhileOtherThreadsUseTheLink) {
  PairLink pair;
  aLinkRef link = pair.link;
  ASSERT_NE(link, 0u);
  auto waiter = std::async(std::launch::async, [link] {
    const auto start = std::chrono::steady_clock::now();
    Packet none(aLink_AwaitFirst(link, sAcceptNone, nullptr, 60000));
    return std::chrono::steady_clock::now() - start;
  });
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      aLink_Sync(link);
      aLink_PutPacket(link, sPacket(6, {1}).get());
      Packet p(aLink_GetPacket(link));
      aLink_GetStatus(link);
      aLink_EnablePooledPackets(link, true);
    }
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(aLink_Destroy(&pair.link), aErrNone);
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_LT(waiter.get(), 30s);  // woken by the destruction, not its deadline
  stop = true;
  busy.join();
  EXPECT_EQ(aLink_GetStatus(link), (uint32_t)kLinkNoStream);
  EXPECT_EQ(aLink_PutPacket(link, sPacket(6, {1}).get()), aErrParam);
}

// A wait given a mark read before the request never takes a packet that was
// queued before it.
TEST(aLinkIntegrity, AwaitSinceAMarkSkipsEarlierPackets) {
  PairLink pair;
  ASSERT_NE(pair.link, 0u);
  sWriteAll(pair.device, {6, 1, 1});  // the late answer to an earlier request
  ASSERT_TRUE(sEventually([&] {
    return aPacketFifo_GetLength(_aLinkTable_FindRecord(pair.link)->inputFifo) == 1;
  }));
  const aLinkMark mark = aLink_InputMark(pair.link);
  EXPECT_EQ(aLink_AwaitFirstSince(pair.link, sAcceptAll, nullptr, 50, mark), nullptr);
  sWriteAll(pair.device, {6, 1, 2});
  Packet answer(aLink_AwaitFirstSince(pair.link, sAcceptAll, nullptr, 5000, mark));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data[0], 2);
  EXPECT_EQ(aLink_InputMark(0), 0u);
}

}  // namespace
