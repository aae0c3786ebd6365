// The packet log of a Link against the device emulator: the engine records
// what it sends and receives in order with the exact bytes, the logger
// thread writes them to a file, and logging, subscriptions and requests run
// together on several threads.
// ctest-labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Link.h"
#include "aPacketDebug.h"
#include "qm_sim_link.h"

using namespace Ostrevan::Quillomat;
using qmtest::eventually;
using qmtest::kSimModule;

namespace {

using Bytes = std::vector<uint8_t>;

// One record drained from the packet log: its kind tag and the bytes copied out of the read
// buffer. Equality compares both, so a whole drained sequence can be compared with EXPECT_EQ and
// printed on failure.
struct Entry {
  uint8_t kind;
  Bytes bytes;
  bool operator==(const Entry& o) const { return kind == o.kind && bytes == o.bytes; }
};

// Prints the kind in decimal and then each byte in hex. std::dec is restored after every byte
// because the stream's base flag persists, and the next entry's kind would otherwise print in hex.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  out << int(e.kind) << ":";
  for (uint8_t b : e.bytes) out << " " << std::hex << int(b) << std::dec;
  return out;
}

// Reads until the read call returns any error, which is taken to mean the log is empty, and keeps
// entries in read order. length is reset to the full 64 bytes on every pass because it goes in as
// the room in buffer and is then used as the entry's byte count when copying.
std::vector<Entry> drain(uint32_t link) {
  std::vector<Entry> out;
  for (;;) {
    uint8_t kind = 0;
    uint8_t buffer[64];
    size_t length = sizeof buffer;
    if (aLink_PacketDebug_Read(link, &kind, &length, buffer) != aErrNone) return out;
    out.push_back({kind, Bytes(buffer, buffer + length)});
  }
}

// Asks the system entity for the model and returns the reply's value.
aErr getModel(Link& link, uint8_t* model) {
  // The request carries option 8 with 0x40 added (0x48) and specifier 0x20. The reply is matched
  // on command 3 with plain option 8 and index 0, so the 0x40 is not part of what receiveUEI waits
  // for.
  uei request;
  request.module = kSimModule;
  request.command = 3;
  request.option = 8 | 0x40;
  request.specifier = 0x20;
  aErr err = link.sendUEI(request);
  if (err != aErrNone) return err;
  uei reply;
  reply.module = kSimModule;
  reply.command = 3;
  reply.option = 8;
  reply.specifier = 0;
  err = link.receiveUEI(kSimModule, 3, 8, 0, &reply);
  *model = reply.v.byteVal;
  return err;
}

// Each test gets its own emulator and a Link named "log" that is already connected and has
// finished one model exchange.
class PacketLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmtest::connectToSim(link, sim));
    // One exchange first: the route request of the start has left by then.
    uint8_t model = 0;
    // This exchange runs before any test turns logging on, so the first entries a test sees are
    // its own requests. The check for model 13 confirms that the emulator is answering.
    ASSERT_EQ(getModel(link, &model), aErrNone);
    ASSERT_EQ(model, 13);
  }
  // With stream_rate_hz 0 the emulator sends nothing by itself. The exact sequences below can then
  // hold only the test's own exchanges.
  simtest::Sim sim{simtest::configJson(simtest::deviceJson(R"("stream_rate_hz": 0)"))};
  Link link{"log"};
};

TEST_F(PacketLogTest, HoldsOutgoingAndIncomingPacketsInOrderWithTheirBytes) {
  // Recording starts here, so the expected list begins with this test's first request and not with
  // SetUp's.
  ASSERT_EQ(aLink_PacketDebug_Enable(link.linkId()), aErrNone);
  uint8_t model = 0;
  ASSERT_EQ(getModel(link, &model), aErrNone);
  ASSERT_EQ(getModel(link, &model), aErrNone);
  uint8_t echo[] = {1, 2, 3};
  ASSERT_EQ(link.sendPacket(kSimModule, 0x17, sizeof echo, echo), aErrNone);
  uint8_t match[] = {0x17, 1, 2, 3};
  uint8_t length = sizeof match;
  uint8_t reply[28];
  ASSERT_EQ(link.receivePacket(kSimModule, match, &length, reply), aErrNone);
  // The sent bytes end with command 3, 0x48 (8 | 0x40) and 0x20, as built in getModel. The
  // received bytes end with 3, 8, 0 and the model 13.
  const Entry request{aPACKETLOG_SENT, {2, 3, 3, 0x48, 0x20}};
  const Entry answer{aPACKETLOG_RECEIVED, {2, 4, 3, 8, 0, 13}};
  // Each request is followed directly by its answer: twice for the model gets, then the 0x17 echo,
  // whose reply repeats the three data bytes 1, 2, 3.
  std::vector<Entry> expected{request, answer, request, answer, {aPACKETLOG_SENT, {2, 4, 0x17, 1, 2, 3}},
                              {aPACKETLOG_RECEIVED, {2, 4, 0x17, 1, 2, 3}}};
  EXPECT_EQ(drain(link.linkId()), expected);
  // Disabled, nothing more is recorded.
  ASSERT_EQ(aLink_PacketDebug_Disable(link.linkId()), aErrNone);
  ASSERT_EQ(getModel(link, &model), aErrNone);
  EXPECT_TRUE(drain(link.linkId()).empty());
}

TEST_F(PacketLogTest, LoggerWritesOneLinePerEntryToTheFile) {
  Link offline("offline");
  // A Link that was never connected refuses both calls with aErrConfiguration. The connected link
  // reports aErrNotReady when disabling with no log active, and aErrIO when the file's directory
  // does not exist.
  EXPECT_EQ(offline.enablePacketLog("/nonexistent"), aErrConfiguration);
  EXPECT_EQ(offline.disablePacketLog(), aErrConfiguration);
  EXPECT_EQ(link.disablePacketLog(), aErrNotReady);
  EXPECT_EQ(link.enablePacketLog("/nonexistent-dir/log.txt"), aErrIO);

  qmtest::TempDir dir;
  const std::string path = dir.file("packets.txt");
  ASSERT_EQ(link.enablePacketLog(path.c_str()), aErrNone);
  uint8_t model = 0;
  ASSERT_EQ(getModel(link, &model), aErrNone);
  ASSERT_EQ(link.disablePacketLog(), aErrNone);
  ASSERT_EQ(getModel(link, &model), aErrNone);  // not logged
  // The file starts with a "6 < START" line when logging begins. Then come one sent line and one
  // received line, with bytes as 0x-prefixed hex, each followed by a space, and CRLF line ends.
  // The second model get, made after disabling, is absent.
  EXPECT_EQ(qmtest::readFile(path),
            "6 < START\r\n"
            "5 > 0x2 0x3 0x3 0x48 0x20 \r\n"
            "6 < 0x2 0x4 0x3 0x8 0x0 0xD \r\n");
  // Enabling again appends.
  ASSERT_EQ(link.enablePacketLog(path.c_str()), aErrNone);
  // rfind finds the last START marker. A position above 0 proves that a second marker was appended
  // after the earlier lines rather than the file being rewritten. eventually retries because the
  // logger thread writes the file in the background.
  ASSERT_TRUE(eventually([&] {
    size_t at = qmtest::readFile(path).rfind("6 < START");
    return at != std::string::npos && at > 0;
  }));
  EXPECT_EQ(link.disconnect(), aErrNone);  // stops the logger before the link goes
}

TEST_F(PacketLogTest, LoggingSubscriptionsAndRequestsOnSeveralThreads) {
  qmtest::TempDir dir;
  const std::string path = dir.file("packets.txt");
  ASSERT_EQ(aLink_PacketDebug_SetLogSize(link.linkId(), 4096), aErrNone);
  ASSERT_EQ(link.enablePacketLog(path.c_str()), aErrNone);
  std::atomic<size_t> samples{0};
  // The counter is atomic because the callback runs on the link's callback thread while this
  // thread reads it in eventually.
  ASSERT_EQ(link.registerStreamCallback(kSimModule, 3, 0xFF, 0, true,
                                        [&](const aPacket*, void*) -> uint8_t {
                                          ++samples;
                                          return 0;
                                        },
                                        nullptr),
            aErrNone);
  // Starts the emulator's own streaming, so stream packets interleave with echo replies, table
  // reads and log writes.
  ASSERT_EQ(sim.control("stream-rate 40F5849A 1000").substr(0, 2), "ok");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Three request threads of 40 echoes each, one thread writing 200 notes, and one thread doing
  // status queries and stream toggles all share the same Link and packet log at once.
  for (uint8_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (uint8_t i = 0; i < 40; ++i) {
        // Echo requests with bytes of their own, so threads never take each
        // other's replies.
        uint8_t data[] = {t, i, 0x5A};
        uint8_t match[] = {0x17, t, i, 0x5A};
        uint8_t length = sizeof match;
        uint8_t reply[28];
        // A failed send or receive is only counted and the loop goes on, so every thread finishes
        // and join returns. The total is checked afterwards.
        if (link.sendPacket(kSimModule, 0x17, sizeof data, data) != aErrNone ||
            link.receivePacket(kSimModule, match, &length, reply) != aErrNone)
          ++failures;
        uint32_t value = 0;
        // The result is ignored. The call only adds reads of the stream table during the traffic.
        link.getStreamValue(kSimModule, 3, 27, 0, 0, &value);
      }
    });
  }
  threads.emplace_back([&] {
    // Writes 4 bytes, "note" without its terminator, as text entries.
    for (int i = 0; i < 200; ++i) aLink_PacketDebug_Write(link.linkId(), aPACKETLOG_TEXT, 4, reinterpret_cast<const uint8_t*>("note"));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      Link::StreamStatusEntry entries[8];
      size_t count = 0;
      link.getStreamStatus(kSimModule, 3, 0xFF, 0, 0xFF, entries, 8, &count);
      // Enables on even passes and disables on odd ones. Pass 9 is the last and is odd, so this
      // stream ends disabled.
      link.enableStream(kSimModule, 0x12, 1, 0, i % 2 == 0);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(eventually([&] { return samples > 50; }));
  ASSERT_EQ(link.enableStream(kSimModule, 3, 0xFF, 0, false), aErrNone);
  ASSERT_EQ(link.disablePacketLog(), aErrNone);
  std::string log = qmtest::readFile(path);
  // Both the text written from another thread and an echo packet must have reached the file.
  EXPECT_NE(log.find("4 < note"), std::string::npos);
  EXPECT_NE(log.find("6 > 0x2 0x4 0x17"), std::string::npos);
}

}  // namespace
