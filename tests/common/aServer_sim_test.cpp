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
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aMulticast.h"
#include "aServerInternal.h"
#include "discover.h"
#include "qm_netns.h"
#include "qm_zmq_tsan.h"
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
  explicit Sim(const std::string& more = "") {
    qmtest::writeFile(dir_.file("sim.json"),
                      R"({"devices": [{"serial": "40F5849A", "module": 2, "model": 13,
                          "tcp": {"address": "127.0.0.1", "port": 0}, "heartbeat_ms": 0})" +
                          more + "]}");
    qmtest::RunOptions options;
    options.netns = gNamespace->name();
    process_ = std::make_unique<qmtest::Background>(
        std::vector<std::string>{qmtest::binPath("quillomat-sim"), "--log-packets",
                                 dir_.file("packets.log"), "--control", control(),
                                 dir_.file("sim.json")},
        options);
    ready_ = !process_->waitForLine("ready", 30s).empty();
    std::istringstream lines(process_->output());
    for (std::string line; std::getline(lines, line);) {
      const std::string tcp = "listening tcp 127.0.0.1:";
      if (line.rfind(tcp, 0) == 0) ports_.push_back((uint16_t)std::stoi(line.substr(tcp.size())));
    }
  }
  std::string control() const { return dir_.file("control.sock"); }
  // A control command (for the first device); true when it was done.
  bool ctl(const std::string& command) {
    return qmtest::run({qmtest::binPath("quillomat-sim"), "ctl", control(), command})
               .out.rfind("ok", 0) == 0;
  }
  // Makes the device send a packet to every host that is connected to it.
  bool send(const std::string& hexBytes) { return ctl("send 40F5849A " + hexBytes); }
  ~Sim() { process_->stop(); }
  bool ready() const { return ready_; }
  uint16_t port(size_t device = 0) const { return device < ports_.size() ? ports_[device] : 0; }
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
  std::vector<uint16_t> ports_;
};

// A served device: the direct link, its broker and the broker's own client.
class Served {
 public:
  explicit Served(Sim& sim, bool localOnly = true, uint32_t serial = kSerial, size_t device = 0) {
    direct = aLink_CreateTCPIP(serial, kLoopback, sim.port(device));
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
  // The direct link is the broker's now: nobody else shares it, and it gets
  // no second broker.
  EXPECT_EQ(aLink_CreateTCPIP(kSerial, kLoopback, sim.port()), 0u);
  uint16_t port = 0;
  uint32_t address = kLoopback;
  EXPECT_EQ(aLink_CreateServer(served.direct, &port, &address, true), 0u);
  EXPECT_EQ(aLink_CreateServer(served.direct, nullptr, &address, true), 0u);
  EXPECT_EQ(aLink_CreateServer(0, &port, &address, true), 0u);
  // Only direct links can be served.
  EXPECT_EQ(aServer_Create(served.client, 0, true), nullptr);
  EXPECT_EQ(aServer_Create(0x7FFFFFFF, 0, true), nullptr);
  EXPECT_EQ(aServer_Start(nullptr), aErrParam);
  EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
  ASSERT_TRUE(sPut(served.client, kModule, {0x17, 0x05}));
  EXPECT_EQ(sAwait(served.client), (std::vector<uint8_t>{kModule, 0x17, 0x05}));
}

TEST(aServerSim, DestroyingTheClientFreesTheDirectLinkAndTheServer) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  in_addr group{};
  inet_pton(AF_INET, aDISCOVERY_MULTICAST_GROUP, &group);
  auto slotFree = [&] {
    aMulticast* probe = aMulticast_Create(kLoopback, group.s_addr, aDISCOVERY_MULTICAST_PORT, false);
    bool free = probe != nullptr;
    aMulticast_Destroy(&probe);
    return free;
  };
  aLinkRef direct = 0;
  {
    Served served(sim);
    ASSERT_NE(served.client, 0u);
    direct = served.direct;
    EXPECT_FALSE(slotFree());  // the broker holds the first discovery slot
  }
  EXPECT_TRUE(slotFree());
  EXPECT_FALSE(_aLinkTable_GetEntry(direct, nullptr));
  EXPECT_TRUE(sEventually([&] { return sim.log().find("disconnect 40F5849A") != std::string::npos; }));
  // The device can be opened directly again.
  aLinkRef again = aLink_CreateTCPIP(kSerial, kLoopback, sim.port());
  EXPECT_NE(again, 0u);
  aLink_Destroy(&again);
}

size_t sThreads() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    count++;
  }
  return count;
}

TEST(aServerSim, ServingAndLeavingAgainAndAgainLeavesNoThreadBehind) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  // The first broker starts ZeroMQ's own threads, which stay.
  { Served warmUp(sim); ASSERT_NE(warmUp.client, 0u); }
  const size_t threads = sThreads();
  for (int round = 0; round < 4; round++) {
    Served served(sim);
    ASSERT_NE(served.client, 0u);
    for (int i = 0; i < 5; i++) {
      aLinkRef link = aLink_CreateClient(served.interfaceAddress, served.port, 0);
      ASSERT_NE(link, 0u);
      ASSERT_TRUE(sPut(link, kModule, {0x17, (uint8_t)i}));
      EXPECT_EQ(sAwait(link), (std::vector<uint8_t>{kModule, 0x17, (uint8_t)i}));
      aLink_Destroy(&link);
    }
  }
  EXPECT_EQ(sThreads(), threads);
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
    std::vector<uint8_t> expected = data;
    expected.insert(expected.begin(), kModule);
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

// The outside client (pyzmq) run inside the namespace.
qmtest::RunResult sOutsideClient(uint16_t port, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(QM_SOURCE_DIR) + "/tests/support/qm_broker_client.py",
                                "127.0.0.1", std::to_string(port)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  qmtest::RunOptions options;
  options.netns = gNamespace->name();
  return qmtest::run(argv, options);
}

TEST(aServerSim, MalformedFramesFromAnOutsideClientNeverReachTheDevice) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  Served served(sim);
  ASSERT_NE(served.client, 0u);
  const size_t before = sim.received().size();
  qmtest::RunResult r = sOutsideClient(served.port, {"malformed"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Only the well-formed echo request got through, and its reply came back
  // as one frame holding exactly the packet's bytes.
  EXPECT_EQ(r.out, "02 03 17 5A A5\n");
  std::vector<std::string> rx = sim.received();
  ASSERT_EQ(rx.size(), before + 1) << sim.log();
  EXPECT_NE(rx.back().find("02 03 17 5A A5"), std::string::npos);
  // The broker goes on serving its other clients.
  ASSERT_TRUE(sPut(served.client, kModule, {0x17, 0x01}));
  EXPECT_EQ(sAwait(served.client), (std::vector<uint8_t>{kModule, 0x17, 0x01}));
}

TEST(aServerSim, TwoClientProcessesAtOnceEachGetTheirOwnRepliesInOrder) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  Served served(sim);
  ASSERT_NE(served.client, 0u);
  constexpr int kCount = 30;
  std::vector<std::unique_ptr<qmtest::Background>> clients;
  for (const char* tag : {"A1", "B2"}) {
    qmtest::RunOptions options;
    options.netns = gNamespace->name();
    clients.push_back(std::make_unique<qmtest::Background>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(QM_SOURCE_DIR) + "/tests/support/qm_broker_client.py",
                                 "127.0.0.1", std::to_string(served.port), "echo", tag,
                                 std::to_string(kCount)},
        options));
  }
  for (size_t c = 0; c < clients.size(); c++) {
    const std::string tag = c == 0 ? "A1" : "B2";
    std::string expected, last;
    for (int i = 0; i < kCount; i++) {
      char line[32];
      std::snprintf(line, sizeof line, "02 03 17 %s %02X", tag.c_str(), i);
      expected += std::string(line) + "\n";
      last = line;
    }
    EXPECT_EQ(clients[c]->waitForLine(last, 10s), last);
    EXPECT_EQ(clients[c]->output(), expected);
  }
}

constexpr const char* kSample = "02 06 03 08 40 00 00 0D";

TEST(aServerSim, StreamSamplesReachOnlyTheClientsThatEnabledStreamingBatchedPerHeartbeat) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  Served served(sim);
  ASSERT_NE(served.client, 0u);
  qmtest::RunOptions options;
  options.netns = gNamespace->name();
  qmtest::Background streaming(
      {"/usr/bin/python3", std::string(QM_SOURCE_DIR) + "/tests/support/qm_broker_client.py",
       "127.0.0.1", std::to_string(served.port), "stream", "3"},
      options);
  ASSERT_FALSE(streaming.waitForLine("enabled").empty());
  ASSERT_TRUE(sEventually([&] { return served.server->streamingClients == 1; }));
  // Samples wait for the device's next heartbeat and then travel together
  // as one frame.
  ASSERT_TRUE(sim.send(kSample));
  ASSERT_TRUE(sim.send(kSample));
  ASSERT_TRUE(sim.send(kSample));
  EXPECT_EQ(streaming.waitForLine(kSample, 300ms), "");
  ASSERT_TRUE(sim.ctl("heartbeat 40F5849A now"));
  const std::string batch = std::string(kSample) + " " + kSample + " " + kSample;
  EXPECT_EQ(streaming.waitForLine(kSample, 5s), batch) << streaming.output();
  // The client that never enabled streaming sees none of them, and no
  // sample leaks into the replies of the link's requests.
  EXPECT_TRUE(sAwait(served.client, 500).empty());
  ASSERT_TRUE(sPut(served.client, kModule, {0x17, 0x02}));
  EXPECT_EQ(sAwait(served.client), (std::vector<uint8_t>{kModule, 0x17, 0x02}));
}

TEST(aServerSim, ClientsThatLeaveAreForgotten) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  Served served(sim);
  ASSERT_NE(served.client, 0u);
  qmtest::RunResult r = sOutsideClient(served.port, {"churn", "1000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GT(served.server->streamingClients.load(), 0u);
  // Samples flowing make the broker try every streaming client; the ones
  // that are gone are dropped from the list.
  EXPECT_TRUE(sEventually([&] {
    sim.send(kSample);
    sim.ctl("heartbeat 40F5849A now");
    return served.server->streamingClients == 0;
  }, 30s)) << served.server->streamingClients;
  ASSERT_TRUE(sPut(served.client, kModule, {0x17, 0x03}));
  EXPECT_EQ(sAwait(served.client), (std::vector<uint8_t>{kModule, 0x17, 0x03}));
}

bool sCollect(const linkSpec* found, bool* counted, void* reference) {
  static_cast<std::vector<linkSpec>*>(reference)->push_back(*found);
  *counted = true;
  return true;
}

TEST(aServerSim, TheLocalProbeFindsEachBrokerOnThisHostOnce) {
  REQUIRE_NAMESPACE();
  Sim sim(R"(, {"serial": "0000ABCD", "module": 4, "model": 21,
                  "tcp": {"address": "127.0.0.1", "port": 0}, "heartbeat_ms": 0})");
  ASSERT_TRUE(sim.ready()) << sim.output();
  Served first(sim);
  Served second(sim, true, 0x0000ABCD, 1);
  ASSERT_NE(first.client, 0u);
  ASSERT_NE(second.client, 0u);
  std::vector<linkSpec> found;
  EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, sCollect, &found, kLoopback), 2);
  ASSERT_EQ(found.size(), 2u);
  for (const linkSpec& specifier : found) {
    EXPECT_EQ(specifier.type, AETHER_TCPIP);
    EXPECT_EQ(specifier.t.ip.ip_address, kLoopback);
    if (specifier.serial_num == kSerial) {
      EXPECT_EQ(specifier.t.ip.ip_port, first.port);
      EXPECT_EQ(specifier.module, 2u);
      EXPECT_EQ(specifier.model, 13u);
    } else {
      EXPECT_EQ(specifier.serial_num, 0x0000ABCDu);
      EXPECT_EQ(specifier.t.ip.ip_port, second.port);
      EXPECT_EQ(specifier.module, 4u);
      EXPECT_EQ(specifier.model, 21u);
    }
  }
  // A broker found this way serves like any other.
  linkSpec* one = aDiscovery_FindModule(AETHER, 0x0000ABCD, kLoopback);
  ASSERT_NE(one, nullptr);
  aLinkRef link = aLink_CreateClient(one->t.ip.ip_address, (uint16_t)one->t.ip.ip_port, 0);
  aLinkSpec_Destroy(&one);
  ASSERT_NE(link, 0u);
  ASSERT_TRUE(sPut(link, 4, {0x17, 0x04}));
  EXPECT_EQ(sAwait(link), (std::vector<uint8_t>{4, 0x17, 0x04}));
  aLink_Destroy(&link);
}

TEST(aServerSim, ABrokerWithoutAModelAnswersNoDiscovery) {
  REQUIRE_NAMESPACE();
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.output();
  aLinkRef direct = aLink_CreateTCPIP(kSerial, kLoopback, sim.port());
  ASSERT_NE(direct, 0u);
  aServer* server = aServer_Create(direct, 0, true);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(aServer_Start(server), aErrNone);
  std::vector<linkSpec> found;
  EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, sCollect, &found, kLoopback), 0);
  EXPECT_TRUE(found.empty());
  aServer_SetModel(server, kModel);
  EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, sCollect, &found, kLoopback), 1);
  EXPECT_EQ(aServer_Destroy(&server), aErrNone);
  EXPECT_EQ(server, nullptr);
  aLink_Destroy(&direct);
}

}  // namespace
