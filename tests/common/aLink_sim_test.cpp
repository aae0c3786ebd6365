// ctest-labels: threaded
// The link engine against the device emulator: TCP/IP links on the loopback
// interface, serial links over the emulator's pseudo-terminal, USB links
// through the kernel driver's device node, and TCP/IP enumeration inside a
// private network namespace.
#include "aLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aLinkManagerInternal.h"
#include "discover.h"
#include "qm_netns.h"
#include "qm_process.h"
#include "qm_sim.h"

namespace {

using namespace std::chrono_literals;

// This is the serial number that the configs below spell as "40F5849A", the same text that appears
// in the emulator's log lines.
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kModule = 2;

using simtest::Sim;

// The emulator process is started inside the named network namespace instead of the test's own.
qmtest::RunOptions sInside(const std::string& netns) {
  qmtest::RunOptions options;
  options.netns = netns;
  return options;
}

// With port 0 the emulator picks a free port, and the tests read the chosen port back from
// sim.tcpPort().
const char* kTcpDevice =
    R"({"devices": [{"serial": "40F5849A", "module": 2, "model": 13,
        "tcp": {"address": "127.0.0.1", "port": 0}, "heartbeat_ms": 0}]})";

// A reply matches only when its first two data bytes are 0x17 and the caller's tag, so replies to
// other requests or earlier tags are passed over.
bool sIsEcho(const aPacket* p, void* ref) {
  return p->dataSize >= 2 && p->data[0] == 0x17 && p->data[1] == *static_cast<uint8_t*>(ref);
}

// An echo request with a tag and its reply.
bool sEcho(aLinkRef link, uint8_t tag) {
  // The tag tells this request's reply apart from the others; the reply must come back from
  // kModule with the same four-byte size.
  const uint8_t data[] = {0x17, tag, 0xA5, 0x5A};
  aPacket* request = aPacket_CreateWithData(kModule, sizeof data, data);
  aErr err = aLink_PutPacket(link, request);
  aPacket_Destroy(&request);
  if (err != aErrNone) return false;
  aPacket* reply = aLink_AwaitFirst(link, sIsEcho, &tag, 5000);
  bool ok = reply && reply->address == kModule && reply->dataSize == sizeof data;
  if (reply) aPacket_Destroy(&reply);
  return ok;
}

// Creating a second TCP link to the same serial number returns the same reference and opens no
// second connection. Each Destroy drops one use, and only the last one sends the route-off request
// and disconnects.
TEST(aLinkSim, TcpLinksAreSharedBySerialNumberAndTornDownByUseCount) {
  Sim sim(kTcpDevice);
  ASSERT_TRUE(sim.ready()) << sim.output();
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  aLinkRef first = aLink_CreateTCPIP(kSerial, loopback, sim.tcpPort());
  ASSERT_NE(first, 0u);
  aLinkRef second = aLink_CreateTCPIP(kSerial, loopback, sim.tcpPort());
  EXPECT_EQ(second, first);
  EXPECT_TRUE(sEcho(first, 1));
  EXPECT_EQ(sim.logCount("connect 40F5849A"), 1u);
  EXPECT_TRUE(sim.logHas("route 40F5849A tcp:1 1"));

  ASSERT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_TRUE(sEcho(first, 2));
  aLinkRef number = first;
  ASSERT_EQ(aLink_Destroy(&first), aErrNone);
  // The number kept from the destroyed link now reports kLinkNoStream rather than a live status.
  EXPECT_EQ(aLink_GetStatus(number), (uint32_t)kLinkNoStream);
  // The last use sent the route request off and closed the connection.
  EXPECT_TRUE(sim.logHas("route 40F5849A tcp:1 0"));
  EXPECT_TRUE(sim.logHas("disconnect 40F5849A tcp:1"));
}

TEST(aLinkSim, BytesOutOfStepLeadToASynchronisation) {
  Sim sim(kTcpDevice);
  ASSERT_TRUE(sim.ready()) << sim.output();
  aLinkRef link = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.tcpPort());
  ASSERT_NE(link, 0u);
  ASSERT_TRUE(sEcho(link, 1));
  // Each string is a run of bytes injected as though the device had sent it, leaving the engine
  // out of step with packet boundaries.
  for (const char* garbage : {"07", "00", "02 1D 01"}) {
    SCOPED_TRACE(garbage);
    size_t before = sim.logCount("rx 40F5849A tcp:1 AD 00");
    std::vector<std::string> command{"inject", "40F5849A"};
    std::istringstream bytes(garbage);
    for (std::string b; bytes >> b;) command.push_back(b);
    ASSERT_TRUE(sim.ctl(command));
    // Passing before plus six means that synchronisation requests logged before the injection
    // can't satisfy this check: six new ones must arrive.
    EXPECT_TRUE(sim.logHas("rx 40F5849A tcp:1 AD 00", before + 6));
    EXPECT_TRUE(qmtest::eventually([&] { return aLink_GetStatus(link) == kLinkRunning; }));
    EXPECT_TRUE(sEcho(link, 2));
  }
  aLink_Destroy(&link);
}

TEST(aLinkSim, HeartbeatsAreAnsweredAndNeverQueued) {
  Sim sim(R"({"devices": [{"serial": "40F5849A", "module": 2,
              "tcp": {"address": "127.0.0.1", "port": 0},
              "heartbeat_ms": 20, "heartbeat": "alternate"}]})");
  ASSERT_TRUE(sim.ready()) << sim.output();
  aLinkRef link = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.tcpPort());
  ASSERT_NE(link, 0u);
  // With the "alternate" heartbeat setting, the device sends two heartbeat kinds, and the log must
  // show each one answered at least three times.
  EXPECT_TRUE(sim.logHas("rx 40F5849A tcp:1 02 02 00 02", 3));
  EXPECT_TRUE(sim.logHas("rx 40F5849A tcp:1 02 02 00 03", 3));
  // None of them reached the callers' queue.
  EXPECT_EQ(aLink_AwaitPacket(link, 300), nullptr);
  EXPECT_TRUE(sEcho(link, 1));
  aLink_Destroy(&link);
}

TEST(aLinkSim, ResetAfterTheEmulatorRestartsGivesAWorkingLink) {
  Sim sim(kTcpDevice);
  ASSERT_TRUE(sim.ready()) << sim.output();
  aLinkRef link = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.tcpPort());
  ASSERT_NE(link, 0u);
  ASSERT_TRUE(sEcho(link, 1));
  // The device goes away for 500 ms; the reset below keeps retrying for about 2 s, so it outlasts
  // the outage.
  ASSERT_TRUE(sim.ctl({"reboot", "40F5849A", "500"}));
  // The reset keeps trying for 2 s, long enough for the device to come back.
  EXPECT_EQ(aLink_Reset(link), aErrNone);
  EXPECT_EQ(aLink_GetStatus(link), (uint32_t)kLinkRunning);
  EXPECT_TRUE(sEcho(link, 2));
  aLink_Destroy(&link);
}

TEST(aLinkSim, PooledOutputCarriesEveryPacket) {
  Sim sim(kTcpDevice);
  ASSERT_TRUE(sim.ready()) << sim.output();
  aLinkRef link = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.tcpPort());
  ASSERT_NE(link, 0u);
  ASSERT_EQ(aLink_EnablePooledPackets(link, true), aErrNone);
  // Each request is 28 bytes, with 0x17 and the loop index as its tag. The 200 tags stay below
  // 256, so each one is unique.
  uint8_t data[28] = {0x17};
  for (int i = 0; i < 200; i++) {
    data[1] = (uint8_t)i;
    aPacket* p = aPacket_CreateWithData(kModule, sizeof data, data);
    ASSERT_EQ(aLink_PutPacket(link, p), aErrNone);
    aPacket_Destroy(&p);
  }
  for (int i = 0; i < 200; i++) {
    uint8_t tag = (uint8_t)i;
    aPacket* reply = aLink_AwaitFirst(link, sIsEcho, &tag, 10000);
    ASSERT_NE(reply, nullptr) << i;
    EXPECT_EQ(reply->dataSize, 28);
    aPacket_Destroy(&reply);
  }
  // The device saw whole packets only.
  EXPECT_EQ(sim.logCount("skip 40F5849A"), 0u);
  aLink_Destroy(&link);
}

TEST(aLinkSim, SerialLinkOverThePseudoTerminal) {
  Sim sim(R"({"devices": [{"serial": "40F5849A", "module": 2, "serial_pty": true,
              "heartbeat_ms": 50}]})");
  ASSERT_TRUE(sim.ready()) << sim.output();
  ASSERT_FALSE(sim.ptyPath().empty()) << sim.output();
  aLinkRef link = aLink_CreateSerial(kSerial, sim.ptyPath().c_str(), 115200);
  ASSERT_NE(link, 0u);
  // A second create on the same path returns the same link, and the extra Destroy only drops that
  // added use.
  EXPECT_EQ(aLink_CreateSerial(kSerial, sim.ptyPath().c_str(), 115200), link);
  aLinkRef again = link;
  aLink_Destroy(&again);
  for (uint8_t tag = 1; tag <= 5; tag++) EXPECT_TRUE(sEcho(link, tag)) << (int)tag;
  // Heartbeats travel framed too.
  EXPECT_TRUE(sim.logHas("02 02 00 02"));
  // A damaged frame makes the engine resynchronise over the framed line.
  ASSERT_TRUE(sim.ctl({"inject", "40F5849A", "05", "01", "02", "03", "00"}));
  // The damaged frame has to lead to at least six synchronisation requests over the framed line.
  EXPECT_TRUE(sim.logHas("AD 00", 6));
  EXPECT_TRUE(qmtest::eventually([&] { return aLink_GetStatus(link) == kLinkRunning; }));
  EXPECT_TRUE(sEcho(link, 9));
  aLink_Destroy(&link);
}

TEST(aLinkSim, UsbLinkThroughTheKernelDriverNode) {
  // Opening the kernel driver's device node needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  Sim sim(R"({"devices": [{"serial": "40F5849A", "module": 2, "usb_node": true,
              "heartbeat_ms": 0}]})");
  ASSERT_TRUE(sim.ready()) << sim.output();
  // The emulator's output names the node it created; the test fails early if no such line appears.
  ASSERT_NE(sim.output().find("node /dev/quillomat.40F5849A"), std::string::npos)
      << sim.output();
  aLinkRef link = aLink_CreateUSB(kSerial);
  ASSERT_NE(link, 0u);
  EXPECT_EQ(aLink_GetStatus(link), (uint32_t)kLinkRunning);
  EXPECT_TRUE(sim.logHas("AD 00", 6));
  EXPECT_TRUE(sEcho(link, 1));
  EXPECT_EQ(aLink_CreateUSB(kSerial), link);
  aLinkRef again = link;
  aLink_Destroy(&again);
  EXPECT_TRUE(sEcho(link, 2));
  aLink_Destroy(&link);
}

// This callback stores a copy of each discovered spec and marks it counted; the enumeration's
// return value is then expected to be 2.
bool sCollect(const linkSpec* found, bool* counted, void* ref) {
  static_cast<std::vector<linkSpec>*>(ref)->push_back(*found);
  *counted = true;
  return true;
}

TEST(aLinkSim, EnumerationInsideANamespaceListsTheEmulatedDevices) {
  if (!qmtest::NetNamespace::available()) GTEST_SKIP() << "needs network namespaces";
  qmtest::NetNamespace ns;
  const std::string config =
      R"({"devices": [{"serial": "40F5849A", "module": 2, "model": 13,
           "tcp": {"address": ")" + ns.deviceAddress() + R"(", "port": 0}},
          {"serial": "0000ABCD", "module": 4, "model": 21,
           "tcp": {"address": ")" + ns.deviceAddress() + R"(", "port": 0}}],
          "discovery": {"interface": ")" + ns.deviceAddress() + R"("}})";
  // Both devices and the discovery interface use the namespace's device address, and the emulator
  // runs inside that namespace.
  Sim sim(config, sInside(ns.name()));
  ASSERT_TRUE(sim.ready()) << sim.output();
  ASSERT_NE(sim.output().find("discovery "), std::string::npos) << sim.output();
  // The test thread joins the namespace before enumerating, so discovery runs on the same network
  // as the emulator.
  ns.enter();
  std::vector<linkSpec> found;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &found, aDISCOVERY_ALL_INTERFACES), 2);
  ASSERT_EQ(found.size(), 2u);
  in_addr device{};
  inet_pton(AF_INET, ns.deviceAddress().c_str(), &device);
  for (const linkSpec& s : found) {
    EXPECT_EQ(s.type, TCPIP);
    EXPECT_EQ(s.t.ip.ip_address, device.s_addr);
    EXPECT_NE(s.t.ip.ip_port, 0u);
    // Each emulated device reports itself as its own router, so the two serial numbers are equal.
    EXPECT_EQ(s.router_serial_num, s.serial_num);
    if (s.serial_num == kSerial) {
      EXPECT_EQ(s.module, 2u);
      EXPECT_EQ(s.model, 13u);
    } else {
      EXPECT_EQ(s.serial_num, 0x0000ABCDu);
      EXPECT_EQ(s.module, 4u);
      EXPECT_EQ(s.model, 21u);
    }
  }
  // The returned spec is allocated for the caller and released with aLinkSpec_Destroy at the end
  // of the test.
  linkSpec* one = aDiscovery_FindModule(TCPIP, 0x0000ABCD, aDISCOVERY_ALL_INTERFACES);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->model, 21u);
  // The description is enough to reach the device.
  aLinkRef link = aLink_CreateTCPIP(one->serial_num, one->t.ip.ip_address,
                                    (uint16_t)one->t.ip.ip_port);
  ASSERT_NE(link, 0u);
  aLinkRef number = link;
  aLink_Destroy(&number);
  aLinkSpec_Destroy(&one);
}

}  // namespace
