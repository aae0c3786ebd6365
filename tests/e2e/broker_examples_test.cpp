// The broker example programs end to end: quillomat-serve serves an emulated
// device, quillomat-find-brokers finds it (local probe on one host, UDP
// beacons from another host) and reads the device through the broker. Every
// program runs inside network namespaces made here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qm_netns.h"
#include "qm_process.h"

namespace {

using namespace std::chrono_literals;

const char* kSimConfig =
    R"({"devices": [{"serial": "40F5849A", "module": 2, "model": 13, "firmware": "2.12.1",
        "tcp": {"address": "127.0.0.1", "port": 0}, "heartbeat_ms": 0}]})";

qmtest::RunOptions sIn(const std::string& netns) {
  qmtest::RunOptions options;
  options.netns = netns;
  options.timeout = 30s;
  return options;
}

// Two hosts: namespaces joined by one veth pair, 10.78.N.1 and 10.78.N.2.
class TwoHosts {
 public:
  TwoHosts() {
    const std::string tag = std::to_string(getpid());
    const std::string subnet = "10.78." + std::to_string(getpid() % 250 + 1);
    a_ = "qmtest-" + tag + "-hosta";
    b_ = "qmtest-" + tag + "-hostb";
    addressA_ = subnet + ".1";
    addressB_ = subnet + ".2";
    ok_ = ip({"netns", "add", a_}) && ip({"netns", "add", b_}) &&
          ip({"-n", a_, "link", "set", "lo", "up"}) && ip({"-n", b_, "link", "set", "lo", "up"}) &&
          ip({"-n", a_, "link", "add", "qmh0", "type", "veth", "peer", "name", "qmh1", "netns",
              b_}) &&
          ip({"-n", a_, "addr", "add", addressA_ + "/24", "dev", "qmh0"}) &&
          ip({"-n", b_, "addr", "add", addressB_ + "/24", "dev", "qmh1"}) &&
          ip({"-n", a_, "link", "set", "qmh0", "up"}) && ip({"-n", b_, "link", "set", "qmh1", "up"});
  }
  ~TwoHosts() {
    ip({"netns", "del", a_});
    ip({"netns", "del", b_});
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& addressA() const { return addressA_; }
  const std::string& addressB() const { return addressB_; }

 private:
  static bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return qmtest::run(argv).exitCode == 0;
  }
  std::string a_, b_, addressA_, addressB_;
  bool ok_ = false;
};

// The emulator in a namespace and its TCP port.
struct SimIn {
  explicit SimIn(const std::string& netns) {
    qmtest::writeFile(dir.file("sim.json"), kSimConfig);
    process = std::make_unique<qmtest::Background>(
        std::vector<std::string>{qmtest::binPath("quillomat-sim"), dir.file("sim.json")},
        sIn(netns));
    std::string line = process->waitForLine("listening tcp 127.0.0.1:", 30s);
    if (!line.empty()) port = line.substr(line.rfind(':') + 1);
  }
  qmtest::TempDir dir;
  std::unique_ptr<qmtest::Background> process;
  std::string port;
};

#define REQUIRE_NAMESPACES() \
  if (!qmtest::NetNamespace::available()) GTEST_SKIP() << "needs network namespaces"

TEST(BrokerExamples, ServeAndFindOnOneHost) {
  REQUIRE_NAMESPACES();
  qmtest::NetNamespace ns;
  SimIn sim(ns.name());
  ASSERT_FALSE(sim.port.empty()) << sim.process->output();
  qmtest::Background serve({qmtest::binPath("quillomat-serve"), "40F5849A", "127.0.0.1:" + sim.port},
                           sIn(ns.name()));
  std::string serving = serve.waitForLine("serving", 20s);
  ASSERT_EQ(serving.rfind("serving 40F5849A on 127.0.0.1:", 0), 0u) << serve.output() << serve.errors();
  const std::string port = serving.substr(serving.rfind(':') + 1);

  qmtest::RunResult found = qmtest::run({qmtest::binPath("quillomat-find-brokers")}, sIn(ns.name()));
  EXPECT_EQ(found.exitCode, 0) << found.err;
  EXPECT_EQ(found.out, "broker 40F5849A at 127.0.0.1:" + port + " type 6 module 2 model 13\n"
                       "device 40F5849A model 13 (QM-Switch 2) version 2.12.1\n");
  // Two readers one after the other: the broker keeps serving.
  found = qmtest::run({qmtest::binPath("quillomat-find-brokers"), "40F5849A"}, sIn(ns.name()));
  EXPECT_EQ(found.exitCode, 0) << found.err;

  EXPECT_EQ(serve.stop(10s), 0);
  EXPECT_NE(serve.output().find("stopped\n"), std::string::npos);
}

TEST(BrokerExamples, BeaconsFindABrokerOnAnotherHost) {
  REQUIRE_NAMESPACES();
  TwoHosts hosts;
  ASSERT_TRUE(hosts.ok());
  SimIn sim(hosts.a());
  ASSERT_FALSE(sim.port.empty()) << sim.process->output();
  qmtest::Background serve({qmtest::binPath("quillomat-serve"), "-N", "-i", hosts.addressA(),
                            "40F5849A", "127.0.0.1:" + sim.port},
                           sIn(hosts.a()));
  std::string serving = serve.waitForLine("serving", 20s);
  ASSERT_EQ(serving.rfind("serving 40F5849A on " + hosts.addressA() + ":", 0), 0u)
      << serve.output() << serve.errors();
  const std::string port = serving.substr(serving.rfind(':') + 1);

  qmtest::RunResult found = qmtest::run(
      {qmtest::binPath("quillomat-find-brokers"), "-i", hosts.addressB()}, sIn(hosts.b()));
  EXPECT_EQ(found.exitCode, 0) << found.err;
  EXPECT_EQ(found.out, "broker 40F5849A at " + hosts.addressA() + ":" + port +
                           " type 6 module 2 model 13\n"
                           "device 40F5849A model 13 (QM-Switch 2) version 2.12.1\n");
  EXPECT_EQ(serve.stop(10s), 0);
}

TEST(BrokerExamples, ABrokerForThisHostOnlyIsNotFoundFromAnother) {
  REQUIRE_NAMESPACES();
  TwoHosts hosts;
  ASSERT_TRUE(hosts.ok());
  SimIn sim(hosts.a());
  ASSERT_FALSE(sim.port.empty()) << sim.process->output();
  qmtest::Background serve({qmtest::binPath("quillomat-serve"), "40F5849A", "127.0.0.1:" + sim.port},
                           sIn(hosts.a()));
  ASSERT_FALSE(serve.waitForLine("serving", 20s).empty()) << serve.errors();
  qmtest::RunResult found = qmtest::run(
      {qmtest::binPath("quillomat-find-brokers"), "-i", hosts.addressB()}, sIn(hosts.b()));
  EXPECT_EQ(found.exitCode, 1);
  EXPECT_EQ(found.out, "");
  EXPECT_EQ(found.err, "quillomat-find-brokers: no broker found\n");
  EXPECT_EQ(serve.stop(10s), 0);
}

TEST(BrokerExamples, ASignalEndsADiscoveryAtOnce) {
  REQUIRE_NAMESPACES();
  qmtest::NetNamespace ns;
  // A beacon discovery takes about 2 s; ZeroMQ must not swallow SIGTERM, or
  // the program would finish it and exit with "no broker found".
  qmtest::Background find({qmtest::binPath("quillomat-find-brokers"), "-i", ns.hostAddress()},
                          sIn(ns.name()));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(find.stop(10s), -1) << find.errors();
  EXPECT_EQ(find.errors(), "");
}

TEST(BrokerExamples, ServeReportsADeviceItCannotOpen) {
  REQUIRE_NAMESPACES();
  qmtest::NetNamespace ns;
  // Nothing listens on port 1 inside the fresh namespace.
  qmtest::RunResult r =
      qmtest::run({qmtest::binPath("quillomat-serve"), "40F5849A", "127.0.0.1:1"}, sIn(ns.name()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("quillomat-serve: cannot serve 40F5849A: ", 0), 0u) << r.err;
  r = qmtest::run({qmtest::binPath("quillomat-serve"), "not-a-serial"}, sIn(ns.name()));
  EXPECT_EQ(r.exitCode, 2);
}

}  // namespace
