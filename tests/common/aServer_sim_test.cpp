// ctest-labels: threaded
// The network broker against the device emulator, through the C API: a
// direct TCP/IP link served by a broker, client links to it, the local
// multicast probe, and an outside client written with pyzmq. The whole
// program runs inside one private network namespace (ZeroMQ's I/O threads
// are made once per process, so they must be born inside it).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aServerInternal.h"
#include "discover.h"
#include "qm_netns.h"
#include "qm_process.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kModule = 2;
constexpr uint8_t kModel = 13;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

qmtest::NetNamespace* gNamespace = nullptr;

class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!qmtest::NetNamespace::available()) return;
    gNamespace = new qmtest::NetNamespace();
    gNamespace->enter();
  }
  void TearDown() override {
    delete gNamespace;
    gNamespace = nullptr;
  }
};
const auto* kEnvironment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

template <typename Pred>
bool sEventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The emulator inside the test namespace, with a TCP device on 127.0.0.1.
class Sim {
 public:
  explicit Sim(const std::string& extra = "") {
    qmtest::writeFile(dir_.file("sim.json"),
                      R"({"devices": [{"serial": "40F5849A", "module": 2, "model": 13,
                          "tcp": {"address": "127.0.0.1", "port": 0}, "heartbeat_ms": 0)" +
                          extra + "}]}");
    qmtest::RunOptions options;
    options.netns = gNamespace->name();
    process_ = std::make_unique<qmtest::Background>(
        std::vector<std::string>{qmtest::binPath("quillomat-sim"), "--log-packets",
                                 dir_.file("packets.log"), dir_.file("sim.json")},
        options);
    ready_ = !process_->waitForLine("ready", 30s).empty();
    std::istringstream lines(process_->output());
    for (std::string line; std::getline(lines, line);) {
      const std::string tcp = "listening tcp 127.0.0.1:";
      if (line.rfind(tcp, 0) == 0) port_ = (uint16_t)std::stoi(line.substr(tcp.size()));
    }
  }
  ~Sim() { process_->stop(); }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string output() { return process_->output(); }
  std::string log() { return qmtest::readFile(dir_.file("packets.log")); }
  // The packet lines the device received ("rx ..."), in order.
  std::vector<std::string> received() {
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("rx ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

 private:
  qmtest::TempDir dir_;
  std::unique_ptr<qmtest::Background> process_;
  bool ready_ = false;
  uint16_t port_ = 0;
};

// A served device: the direct link, its broker and the broker's own client.
class Served {
 public:
  explicit Served(Sim& sim, bool localOnly = true) {
    direct = aLink_CreateTCPIP(kSerial, kLoopback, sim.port());
    if (!direct) return;
    interfaceAddress = kLoopback;
    client = aLink_CreateServer(direct, &port, &interfaceAddress, localOnly);
    aLinkEntry entry;
    if (_aLinkTable_GetEntry(direct, &entry)) server = static_cast<aServer*>(entry.server);
  }
  ~Served() {
    // The client link holds the direct link's use and frees it with itself.
    if (client) {
      aLink_Destroy(&client);
    } else if (direct) {
      aLink_Destroy(&direct);
    }
  }
  aLinkRef direct = 0;
  aLinkRef client = 0;
  aServer* server = nullptr;
  uint16_t port = 0;
  uint32_t interfaceAddress = 0;
};

#define REQUIRE_NAMESPACE() \
  if (!gNamespace) GTEST_SKIP() << "needs network namespaces"

bool sPut(aLinkRef link, uint8_t address, const std::vector<uint8_t>& data) {
  aPacket* packet = aPacket_CreateWithData(address, (uint8_t)data.size(), data.data());
  aErr err = aLink_PutPacket(link, packet);
  aPacket_Destroy(&packet);
  return err == aErrNone;
}

std::vector<uint8_t> sAwait(aLinkRef link, uint32_t ms = 3000) {
  aPacket* reply = aLink_AwaitPacket(link, ms);
  if (!reply) return {};
  std::vector<uint8_t> bytes{reply->address};
  bytes.insert(bytes.end(), reply->data, reply->data + reply->dataSize);
  aPacket_Destroy(&reply);
  return bytes;
}

TEST(aServerSim, CreateServerLearnsTheModuleOverItsOwnClient) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  Served served(sim);
  ASSERT_NE(served.client, 0u);
  ASSERT_NE(served.server, nullptr);
  EXPECT_NE(served.port, 0);
  EXPECT_EQ(served.interfaceAddress, kLoopback);
  EXPECT_EQ(served.server->moduleAddress.load(), kModule);
  EXPECT_EQ(served.server->model.load(), kModel);
  aLinkEntry entry;
  ASSERT_TRUE(_aLinkTable_GetEntry(served.client, &entry));
  EXPECT_EQ(entry.servedLink, served.direct);
  EXPECT_EQ(entry.kind, (uint32_t)kLinkKindClient);
  // The direct link is the broker's now: nobody else shares it.
  EXPECT_EQ(aLink_CreateTCPIP(kSerial, kLoopback, sim.port()), 0u);
}

TEST(aServerSim, DestroyingTheClientFreesTheDirectLinkAndTheServer) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  aLinkRef direct = 0;
  {
    Served served(sim);
    ASSERT_NE(served.client, 0u);
    direct = served.direct;
  }
  EXPECT_FALSE(_aLinkTable_GetEntry(direct, nullptr));
  EXPECT_TRUE(sEventually([&] { return sim.log().find("disconnect 40F5849A") != std::string::npos; }));
  // The device can be opened directly again.
  aLinkRef again = aLink_CreateTCPIP(kSerial, kLoopback, sim.port());
  EXPECT_NE(again, 0u);
  aLink_Destroy(&again);
}

TEST(aServerSim, EveryReplyShapeReachesTheClientThatAsked) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  Served served(sim);
  ASSERT_NE(served.client, 0u);
  // Echo requests of 1 to 28 data bytes come back with the same length; a
  // reply of exactly one data byte is 3 bytes long, like the broker's own
  // command frames.
  for (uint8_t size : {1, 2, 3, 4, 27, 28}) {
    std::vector<uint8_t> data(size, 0x42);
    data[0] = 0x17;
    ASSERT_TRUE(sPut(served.client, kModule, data));
    std::vector<uint8_t> expected{kModule};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(sAwait(served.client), expected) << "size " << (int)size;
  }
}

TEST(aServerSim, TwoClientsAtOnceEachGetOnlyTheirOwnRepliesInOrder) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  Served served(sim);
  ASSERT_NE(served.client, 0u);
  aLinkRef second = aLink_CreateClient(served.interfaceAddress, served.port, 0);
  ASSERT_NE(second, 0u);
  constexpr int kRequests = 40;
  auto talk = [](aLinkRef link, uint8_t tag, std::vector<std::vector<uint8_t>>* got) {
    for (int i = 0; i < kRequests; i++) sPut(link, kModule, {0x17, tag, (uint8_t)i});
    for (int i = 0; i < kRequests; i++) got->push_back(sAwait(link));
  };
  std::vector<std::vector<uint8_t>> one, two;
  std::thread a(talk, served.client, 0xA1, &one);
  std::thread b(talk, second, 0xB2, &two);
  a.join();
  b.join();
  ASSERT_EQ(one.size(), (size_t)kRequests);
  ASSERT_EQ(two.size(), (size_t)kRequests);
  for (int i = 0; i < kRequests; i++) {
    EXPECT_EQ(one[i], (std::vector<uint8_t>{kModule, 0x17, 0xA1, (uint8_t)i}));
    EXPECT_EQ(two[i], (std::vector<uint8_t>{kModule, 0x17, 0xB2, (uint8_t)i}));
  }
  aLink_Destroy(&second);
}

// A byte block of three packets (the device's name, set through the system
// entity); the last one has no continue bit.
std::vector<std::vector<uint8_t>> sNameBlock(char fill) {
  std::vector<std::vector<uint8_t>> packets;
  for (uint8_t sequence = 0; sequence < 3; sequence++) {
    std::vector<uint8_t> data{3, 0xA0, 0x20};
    size_t chunk = sequence < 2 ? 24 : 4;
    data.insert(data.end(), chunk, (uint8_t)fill);
    data.push_back((uint8_t)(sequence | (sequence < 2 ? 0x80 : 0)));
    packets.push_back(data);
  }
  return packets;
}

TEST(aServerSim, AByteBlockReachesTheDeviceInOnePieceAndItsReplyTheSender) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  Served served(sim);
  ASSERT_NE(served.client, 0u);
  aLinkRef other = aLink_CreateClient(served.interfaceAddress, served.port, 0);
  ASSERT_NE(other, 0u);
  auto block = sNameBlock('Q');
  // The other client's echo requests go out between the block's packets.
  for (size_t i = 0; i < block.size(); i++) {
    ASSERT_TRUE(sPut(served.client, kModule, block[i]));
    ASSERT_TRUE(sPut(other, kModule, {0x17, 0xEE, (uint8_t)i}));
    std::this_thread::sleep_for(20ms);
  }
  // The set is 52 bytes, longer than a name may be: the device answers with
  // one error reply for the system entity, to the block's sender only.
  std::vector<uint8_t> reply = sAwait(served.client);
  ASSERT_GE(reply.size(), 3u);
  EXPECT_EQ(reply[0], kModule);
  EXPECT_EQ(reply[1], 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(sAwait(other), (std::vector<uint8_t>{kModule, 0x17, 0xEE, (uint8_t)i}));
  }
  EXPECT_TRUE(sAwait(served.client, 300).empty());
  // In the device's log the three block packets follow one another.
  std::vector<std::string> rx = sim.received();
  size_t first = rx.size();
  for (size_t i = 0; i < rx.size(); i++) {
    if (rx[i].find(" 02 1C 03 A0 20 51") != std::string::npos) {
      first = i;
      break;
    }
  }
  ASSERT_LE(first + 3, rx.size()) << sim.log();
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NE(rx[first + i].find(" 03 A0 20 51"), std::string::npos) << sim.log();
  }
  aLink_Destroy(&other);
}

TEST(aServerSim, UnansweredAndMalformedRequestsLeaveTheBrokerServing) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  Served served(sim);
  ASSERT_NE(served.client, 0u);
  // A command the device ignores: no reply comes back at all.
  ASSERT_TRUE(sPut(served.client, kModule, {0x30}));
  EXPECT_TRUE(sAwait(served.client, 2500).empty());
  // The forced-route command is never passed on from a client.
  ASSERT_TRUE(sPut(served.client, aLINK_ROUTE_ADDRESS, {1}));
  ASSERT_TRUE(sPut(served.client, kModule, {0x17, 0x99}));
  EXPECT_EQ(sAwait(served.client), (std::vector<uint8_t>{kModule, 0x17, 0x99}));
  size_t routes = 0;
  for (const std::string& line : sim.received()) {
    if (line.find(" AF 01 01") != std::string::npos) routes++;
  }
  EXPECT_EQ(routes, 1u) << sim.log();  // the direct link's own, at its start
}

}  // namespace
