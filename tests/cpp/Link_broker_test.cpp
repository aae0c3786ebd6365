// ctest-labels: threaded
// The object layer's broker settings against the device emulator: a Module
// whose Link has `enabled` serves its device and talks through a client
// link; other Modules find that broker by discovery, directly or as the
// fallback when no direct device is found. The program runs inside one
// private network namespace (ZeroMQ's I/O threads must be born inside it).
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Module.h"
#include "aLinkManagerInternal.h"
#include "autoGen_SystemClass_CPP.h"
#include "qm_netns.h"
#include "qm_object_fixture.h"
#include "qm_sim.h"
#include "qm_zmq_tsan.h"

using namespace Ostrevan::Quillomat;

namespace {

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

class LinkBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNamespace) GTEST_SKIP() << "needs network namespaces";
    qmtest::RunOptions options;
    options.netns = gNamespace->name();
    sim = std::make_unique<simtest::Sim>(
        simtest::configJson(R"({"serial": "40F5849A", "module": 2, "model": 13, "firmware": "2.12.1",
                               "heartbeat_ms": 0, "tcp": {"address": "127.0.0.1", "port": 0}})"),
        options);
    ASSERT_TRUE(sim->ready()) << sim->process().errors();
    std::memset(&specifier, 0, sizeof specifier);
    specifier.type = TCPIP;
    specifier.serial_num = 0x40F5849A;
    specifier.t.ip.ip_address = htonl(INADDR_LOOPBACK);
    specifier.t.ip.ip_port = sim->tcpPort();
  }
  std::unique_ptr<simtest::Sim> sim;
  linkSpec specifier;
};

struct Identity {
  uint32_t serial = 0;
  uint8_t model = 0;
  uint32_t version = 0;
};

aErr sIdentify(Module& module, Identity* out) {
  SystemClass system;
  system.init(&module, 0);
  aErr err = system.getSerialNumber(&out->serial);
  if (err == aErrNone) err = system.getModel(&out->model);
  if (err == aErrNone) err = system.getVersion(&out->version);
  return err;
}

TEST_F(LinkBrokerTest, AnEnabledLinkServesItsDeviceAndUsesAClientLink) {
  Module served(0, 0);  // the default settings serve the device on this host
  ASSERT_EQ(served.connectFromSpec(specifier), aErrNone);
  aEtherConfig config;
  ASSERT_EQ(served.getConfig(&config), aErrNone);
  EXPECT_NE(config.assignedPort, 0);
  EXPECT_EQ(config.networkInterface, htonl(INADDR_LOOPBACK));
  aLinkEntry entry;
  ASSERT_TRUE(_aLinkTable_GetEntry(served.getLink()->linkId(), &entry));
  EXPECT_EQ(entry.kind, (uint32_t)kLinkKindClient);
  EXPECT_NE(entry.servedLink, 0u);
  EXPECT_EQ(served.getModuleAddress(), 2);
  Identity id;
  ASSERT_EQ(sIdentify(served, &id), aErrNone);
  EXPECT_EQ(id.serial, 0x40F5849Au);
  EXPECT_EQ(id.model, 13);

  // A second Module reaches it by discovery and both keep working.
  Module other(0, 0);
  ASSERT_EQ(other.discoverAndConnect(AETHER, 0x40F5849A), aErrNone);
  Identity second;
  ASSERT_EQ(sIdentify(other, &second), aErrNone);
  EXPECT_EQ(second.serial, id.serial);
  EXPECT_EQ(second.version, id.version);
  ASSERT_EQ(sIdentify(served, &id), aErrNone);

  // Disconnecting the served Module stops the broker and frees the device.
  EXPECT_EQ(other.disconnect(), aErrNone);
  EXPECT_EQ(served.disconnect(), aErrNone);
  EXPECT_FALSE(_aLinkTable_GetEntry(entry.servedLink, nullptr));
  Module direct(0, 0);
  ASSERT_EQ(direct.setConfig(qmtest::directConfig()), aErrNone);
  EXPECT_EQ(direct.connectFromSpec(specifier), aErrNone);
}

TEST_F(LinkBrokerTest, FallbackFindsABrokerWhenNoDirectDeviceIsFound) {
  Module served(0, 0);
  ASSERT_EQ(served.connectFromSpec(specifier), aErrNone);
  // Nothing of that serial number on USB: the broker kinds are tried next.
  Module user(0, 0);
  ASSERT_EQ(user.discoverAndConnect(USB, 0x40F5849A), aErrNone);
  linkSpec used;
  ASSERT_EQ(user.getLinkSpecifier(&used), aErrNone);
  EXPECT_EQ(used.type, AETHER_TCPIP);
  Identity id;
  EXPECT_EQ(sIdentify(user, &id), aErrNone);
  EXPECT_EQ(id.serial, 0x40F5849Au);

  Module strict(0, 0);
  aEtherConfig config;
  config.fallback = false;
  ASSERT_EQ(strict.setConfig(config), aErrNone);
  EXPECT_EQ(strict.discoverAndConnect(USB, 0x40F5849A), aErrNotFound);
}

TEST_F(LinkBrokerTest, BrokerKindsNeedTheSettingEnabled) {
  Module served(0, 0);
  ASSERT_EQ(served.connectFromSpec(specifier), aErrNone);
  Module user(0, 0);
  ASSERT_EQ(user.setConfig(qmtest::directConfig()), aErrNone);
  EXPECT_NE(user.discoverAndConnect(AETHER, 0x40F5849A), aErrNone);
  EXPECT_FALSE(user.isConnected());
}

}  // namespace
