// ctest-labels: threaded
// Sharing a router's link with a module behind it: the routed Link holds a
// use of the router's own link id only while connected, never a second link
// to the same port, and never a link it does not own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Module.h"
#include "aLink.h"
#include "autoGen_SystemClass_CPP.h"
#include "qm_eventually.h"
#include "qm_object_fixture.h"
#include "qm_sim.h"

namespace {

using Ostrevan::Quillomat::Link;
using Ostrevan::Quillomat::Module;
using Ostrevan::Quillomat::SystemClass;
using qmtest::FakeDevice;
using qmtest::WirePacket;

std::vector<WirePacket> sEcho(const WirePacket& request) { return {{request.address, request.data}}; }

bool sPing(Module& module) {
  const uint8_t ping[1] = {9};
  return module.debug(ping, 1) == aErrNone;
}

class LinkRouting : public qmtest::ObjectLayerTest {};

TEST_F(LinkRouting, FailedShareHoldsNoIdAndLeavesTheRouterAlone) {
  connect();
  device->setHandler(sEcho);
  const uint32_t routerId = module->getLink()->linkId();
  {
    // No specifier: the share fails before any use is taken.
    Link routed("routed");
    EXPECT_EQ(routed.connectThroughLinkModule(module->getLink()), aErrConfiguration);
    EXPECT_EQ(routed.linkId(), 0u);
  }
  // Destroying the routed Link gave back nothing it did not hold.
  EXPECT_TRUE(module->isConnected());
  EXPECT_EQ(aLink_GetStatus(routerId), (uint32_t)kLinkRunning);
  EXPECT_TRUE(sPing(*module));
}

TEST_F(LinkRouting, ALinkThatHoldsALinkRefusesToShareAnother) {
  connect();
  FakeDevice other(4);
  Link routed(qmtest::tcpSpec(other, 0x11111111), "routed");
  ASSERT_EQ(routed.setConfig(qmtest::directConfig()), aErrNone);
  ASSERT_EQ(routed.connect(), aErrNone);
  const uint32_t own = routed.linkId();
  ASSERT_NE(own, module->getLink()->linkId());
  EXPECT_EQ(routed.connectThroughLinkModule(module->getLink()), aErrConnection);
  EXPECT_EQ(routed.linkId(), own);
  // The link it kept is the one it gives back: the other device sees its
  // connection closed, so nothing was left running behind it.
  qmtest::DeviceEnd* end = other.deviceWith({0xAF, 1, 1});
  ASSERT_NE(end, nullptr);
  ASSERT_EQ(routed.disconnect(), aErrNone);
  EXPECT_EQ(aLink_GetStatus(own), (uint32_t)kLinkNoStream);
  EXPECT_TRUE(qmtest::eventually([&] { return end->closedByHost(); }));
  EXPECT_TRUE(module->isConnected());
}

TEST_F(LinkRouting, ModuleGivesBackADeadLinkBeforeSharingTheRouters) {
  connect();
  device->setHandler(sEcho);
  auto other = std::make_unique<FakeDevice>(6);
  Module routed(6, false, 0);
  ASSERT_EQ(routed.setConfig(qmtest::directConfig()), aErrNone);
  ASSERT_EQ(routed.connectFromSpec(qmtest::tcpSpec(*other, 0x22222222)), aErrNone);
  const uint32_t dead = routed.getLink()->linkId();
  // The device goes away for good and a reset finds no stream: the link
  // stays held but is not running.
  other.reset();
  routed.getLink()->reset();
  ASSERT_FALSE(routed.isConnected());
  ASSERT_NE(routed.getLink()->linkId(), 0u);

  ASSERT_EQ(routed.connectThroughLinkModule(module.get()), aErrNone);
  EXPECT_EQ(routed.getLink()->linkId(), module->getLink()->linkId());
  // Released, not leaked: the engine no longer knows the number.
  uint32_t number = dead;
  EXPECT_EQ(aLink_Destroy(&number), aErrParam);
  EXPECT_TRUE(sPing(routed));
  EXPECT_EQ(device->received().back().address, 6);
}

// A module behind a router on a serial line whose serial number is not
// known (0): both modules carry the router's link id, so one reader owns the
// port and every request of either module gets its answer.
TEST(LinkRoutingSerial, SerialNumberZeroLinkIsOpenedOnce) {
  simtest::Sim sim(R"({"devices": [{"serial": "40F5849A", "module": 2, "serial_pty": true,
      "heartbeat_ms": 0, "routed": [{"serial": "1234ABCD", "module": 6, "model": 17}]}]})");
  ASSERT_TRUE(sim.ready()) << sim.output();
  ASSERT_FALSE(sim.ptyPath().empty()) << sim.output();
  linkSpec specifier;
  std::memset(&specifier, 0, sizeof specifier);
  specifier.type = SERIAL;
  specifier.serial_num = 0;
  std::strncpy(specifier.t.serial.port, sim.ptyPath().c_str(), sizeof specifier.t.serial.port - 1);
  specifier.t.serial.baudrate = 115200;

  Module router(2, false, 0);
  ASSERT_EQ(router.setConfig(qmtest::directConfig()), aErrNone);
  ASSERT_EQ(router.connectFromSpec(specifier), aErrNone);
  Module routed(6, false, 0);
  ASSERT_EQ(routed.setConfig(qmtest::directConfig()), aErrNone);
  ASSERT_EQ(routed.connectThroughLinkModule(&router), aErrNone);
  EXPECT_EQ(routed.getLink()->linkId(), router.getLink()->linkId());

  SystemClass routerSystem, routedSystem;
  routerSystem.init(&router, 0);
  routedSystem.init(&routed, 0);
  for (int i = 0; i < 10; i++) {
    uint32_t serial = 0;
    EXPECT_EQ(routerSystem.getSerialNumber(&serial), aErrNone) << i;
    EXPECT_EQ(serial, 0x40F5849Au) << i;
    serial = 0;
    EXPECT_EQ(routedSystem.getSerialNumber(&serial), aErrNone) << i;
    EXPECT_EQ(serial, 0x1234ABCDu) << i;
  }
}

}  // namespace
