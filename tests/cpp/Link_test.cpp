// Link: connecting, UEI requests and replies, raw packets, address checks.
// ctest-labels: threaded
#include "Link.h"

#include <gtest/gtest.h>

#include "qm_object_fixture.h"

using namespace Ostrevan::Quillomat;
using qmtest::FakeDevice;
using qmtest::WirePacket;

namespace {

// Each test starts from a Link already connected over TCP to a FakeDevice at module address 2 with
// the direct settings; the assertions in SetUp stop the test before its body if connecting fails.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(link.setConfig(qmtest::directConfig()), aErrNone);
    ASSERT_EQ(link.setLinkSpecifier(qmtest::tcpSpec(device)), aErrNone);
    ASSERT_EQ(link.connect(), aErrNone);
    ASSERT_TRUE(link.isConnected());
  }
  // Declared before the link, so the device is listening when SetUp connects and is destroyed only
  // after the link that talks to it.
  FakeDevice device{2};
  Link link{"test"};
};

// Builds a set request that ValuesGoOutBigEndian shows going out as the bytes 3, 0x84, 0x20,
// followed by the value in the given type.
uei request(uint8_t module, uint32_t type) {
  uei r;
  r.module = module;
  r.command = 3;
  r.option = 0x80 | 4;
  r.specifier = 0x20;
  r.type = type;
  return r;
}

}  // namespace

// A Link that was never given a specifier still has its default settings (enabled, fallback,
// loopback interface), but connect reports aErrConfiguration and getModuleAddress reports
// aErrNotReady, zeroing its output. Disconnecting an unconnected link succeeds.
TEST(LinkState, ConfigAndSpecifierWithoutConnection) {
  Link link("name");
  EXPECT_STREQ(link.getName(), "name");
  linkSpec s;
  EXPECT_EQ(link.getLinkSpecifier(&s), aErrNotFound);
  EXPECT_EQ(link.getConfig(nullptr), aErrParam);
  aEtherConfig config;
  ASSERT_EQ(link.getConfig(&config), aErrNone);
  EXPECT_TRUE(config.enabled);
  EXPECT_TRUE(config.fallback);
  const uint8_t loopback[4] = {127, 0, 0, 1};
  // Comparing bytes rather than numbers shows the interface is stored in network byte order,
  // whatever the host order is.
  EXPECT_EQ(std::memcmp(&config.networkInterface, loopback, 4), 0);
  EXPECT_EQ(link.connect(), aErrConfiguration);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.getStatus(), kLinkPacketError);
  EXPECT_EQ(link.sendPacket(2, 1, 0, nullptr), aErrConnection);
  uint8_t address = 9;
  EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  EXPECT_EQ(link.disconnect(), aErrNone);
}

// With the direct settings, a broker kind has nothing to connect through and gives
// aErrConfiguration, while an unknown type number gives aErrMode instead.
TEST(LinkState, NetworkedKindWithoutBrokerIsAConfigurationError) {
  Link link("net");
  linkSpec s{};
  s.type = AETHER;
  ASSERT_EQ(link.setConfig(qmtest::directConfig()), aErrNone);
  ASSERT_EQ(link.setLinkSpecifier(s), aErrNone);
  EXPECT_EQ(link.connect(), aErrConfiguration);
  s.type = static_cast<linkType>(9);
  ASSERT_EQ(link.setLinkSpecifier(s), aErrNone);
  EXPECT_EQ(link.connect(), aErrMode);
}

TEST(LinkState, NothingListensGivesConnectionError) {
  uint16_t port;
  { FakeDevice gone; port = gone.port(); }
  Link link("closed");
  linkSpec s{};
  s.type = TCPIP;
  s.serial_num = 1;
  s.t.ip.ip_address = FakeDevice::address();
  s.t.ip.ip_port = port;
  ASSERT_EQ(link.setConfig(qmtest::directConfig()), aErrNone);
  ASSERT_EQ(link.setLinkSpecifier(s), aErrNone);
  EXPECT_EQ(link.connect(), aErrConnection);
}

// While connected, connect, setLinkSpecifier and setConfig each refuse with a different error.
// Disconnecting gives back the link id (0 afterwards) but keeps the specifier.
TEST_F(LinkTest, ConnectedLinkRefusesChanges) {
  EXPECT_EQ(link.connect(), aErrConnection);
  EXPECT_EQ(link.setLinkSpecifier(qmtest::tcpSpec(device)), aErrBusy);
  EXPECT_EQ(link.setConfig(qmtest::directConfig()), aErrMode);
  EXPECT_EQ(link.getStatus(), kLinkRunning);
  EXPECT_NE(link.linkId(), 0u);
  EXPECT_EQ(link.disconnect(), aErrNone);
  EXPECT_EQ(link.linkId(), 0u);
  EXPECT_FALSE(link.isConnected());
  // The specifier stays, so the link can connect again.
  EXPECT_EQ(link.connect(), aErrNone);
}

TEST_F(LinkTest, ModuleAddressQuery) {
  uint8_t address = 0;
  EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
  EXPECT_EQ(address, 2);
}

TEST_F(LinkTest, ValuesGoOutBigEndian) {
  struct Case {
    uint32_t type;
    uint32_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {ueiTypeNone, 0, {3, 0x84, 0x20}},
      {ueiTypeByte, 0xAB, {3, 0x84, 0x20, 0xAB}},
      {ueiTypeShort, 0x1234, {3, 0x84, 0x20, 0x12, 0x34}},
      {ueiTypeInt, 0x01020304, {3, 0x84, 0x20, 1, 2, 3, 4}},
  };
  // Each value goes out high byte first: for example, a short 0x1234 becomes 0x12, 0x34 after the
  // three header bytes.
  for (const auto& c : cases) {
    uei r = request(2, c.type);
    r.v.intVal = 0;
    if (c.type == ueiTypeByte) r.v.byteVal = static_cast<uint8_t>(c.value);
    if (c.type == ueiTypeShort) r.v.shortVal = static_cast<uint16_t>(c.value);
    if (c.type == ueiTypeInt) r.v.intVal = c.value;
    EXPECT_EQ(link.sendUEI(r), aErrNone);
  }
  // Subindex form: the subindex byte follows the specifier.
  uei r = request(2, ueiTypeShort);
  r.v.shortVal = 0x0506;
  EXPECT_EQ(link.sendUEI(r, 7), aErrNone);
  // Up to 200 polls 10 ms apart (about 2 s), because the device receives on its own thread.
  for (int i = 0; i < 200 && device.received().size() < 5; ++i) usleep(10000);
  auto got = device.received();
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].data, cases[i].bytes) << i;
  EXPECT_EQ(got[4].data, (std::vector<uint8_t>{3, 0x84, 0x20, 7, 5, 6}));
}

// 24 + 3 header + 1 trailer gives the 28-byte packets expected. The 24-byte block fits one packet,
// with trailer 0x00. The 25-byte block takes two: a full packet with trailer 0x80, then a 5-byte
// one carrying byte 25 with trailer 0x01. An empty block still sends one packet, with only its
// trailer.
TEST_F(LinkTest, ByteBlocksTravelIn24ByteChunks) {
  std::vector<uint8_t> block(25);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i + 1);
  uei r = request(2, ueiTypeBytes);
  r.bytes.data = block.data();
  r.bytes.length = 24;
  ASSERT_EQ(link.sendUEI(r), aErrNone);
  r.bytes.length = 25;
  ASSERT_EQ(link.sendUEI(r), aErrNone);
  r.bytes.length = 0;
  ASSERT_EQ(link.sendUEI(r), aErrNone);
  for (int i = 0; i < 200 && device.received().size() < 4; ++i) usleep(10000);
  auto got = device.received();
  ASSERT_EQ(got.size(), 4u);
  ASSERT_EQ(got[0].data.size(), 28u);
  EXPECT_EQ(got[0].data.back(), 0x00);
  EXPECT_EQ(got[1].data.size(), 28u);
  EXPECT_EQ(got[1].data.back(), 0x80);
  ASSERT_EQ(got[2].data.size(), 5u);
  EXPECT_EQ(got[2].data[3], 25);
  EXPECT_EQ(got[2].data.back(), 0x01);
  EXPECT_EQ(got[3].data, (std::vector<uint8_t>{3, 0x84, 0x20, 0x00}));
}

// Every call here is refused before anything reaches the wire. Bad types or lengths give
// aErrParam, and module addresses other than the link's 2 give aErrPacket. The 100 ms pause gives
// any stray packet time to show up in received().
TEST_F(LinkTest, BadRequestsSendNothing) {
  uei r = request(2, 3);  // no such value type
  EXPECT_EQ(link.sendUEI(r), aErrParam);
  EXPECT_EQ(link.sendUEI(request(2, ueiTypeBytes), 1), aErrParam);
  EXPECT_EQ(link.sendUEI(request(3, ueiTypeNone)), aErrPacket);
  EXPECT_EQ(link.sendUEI(request(0, ueiTypeNone)), aErrPacket);
  uint8_t data[28] = {};
  EXPECT_EQ(link.sendPacket(2, 1, 28, data), aErrParam);
  EXPECT_EQ(link.sendPacket(3, 1, 1, data), aErrPacket);
  uint8_t length = 1;
  EXPECT_EQ(link.receivePacket(5, data, &length, data), aErrPacket);
  usleep(100000);
  EXPECT_TRUE(device.received().empty());
}

// One request brings back four packets. receiveUEI skips the one for module 4 and the one with
// option 9, and takes the two that match in arrival order. Two value bytes decode as a short,
// 0x1234; a one-byte value comes back with its specifier 0x80.
TEST_F(LinkTest, ReplyFilterMatchesKeyAndDecodesLength) {
  device.setHandler([](const WirePacket& req) {
    // A reply for another module and one for another option come first.
    return std::vector<WirePacket>{{4, {3, 8, 0, 9}},
                                   {2, {3, 9, 0, 9}},
                                   {2, {3, 8, 0, 0x12, 0x34}},
                                   {req.address, {3, 8, 0x80, aErrBusy}}};
  });
  ASSERT_EQ(link.sendPacket(2, 3, 2, std::vector<uint8_t>{0x48, 0x20}.data()), aErrNone);
  uei reply;
  reply.module = 2;
  reply.command = 3;
  reply.option = 8;
  reply.specifier = 0;
  ASSERT_EQ(link.receiveUEI(2, 3, 8, 0, &reply), aErrNone);
  EXPECT_EQ(reply.type, static_cast<uint32_t>(ueiTypeShort));
  EXPECT_EQ(reply.v.shortVal, 0x1234);
  reply.specifier = 0;
  ASSERT_EQ(link.receiveUEI(2, 3, 8, 0, &reply), aErrNone);
  EXPECT_EQ(reply.specifier, 0x80);
  EXPECT_EQ(reply.v.byteVal, aErrBusy);
  // The other two stay queued until dropped; nothing else matches.
  reply.specifier = 0;
  EXPECT_EQ(link.receiveUEI(2, 3, 8, 0, &reply), aErrTimeout);
  EXPECT_EQ(link.dropMatchingUEIPackets(2, 3, 9, 0), aErrNone);
  uint8_t match[1] = {3};
  uint8_t length = 1;
  uint8_t buffer[28];
  ASSERT_EQ(link.receivePacket(2, match, &length, buffer), aErrNone);
  EXPECT_EQ(length, 4);  // the reply for module 4: raw matching ignores addresses
  length = 1;            // the length is in/out: the match has one byte again
  EXPECT_EQ(link.receivePacket(2, match, &length, buffer), aErrTimeout);
}

// sUEIFilter writes into the key, so one key is reused across calls. A null packet and a 2-byte
// packet are both rejected.
TEST(LinkFilter, ReplyFilterOverOddPackets) {
  uei key;
  key.module = 2;
  key.command = 3;
  key.option = 9;
  key.specifier = 1;
  const uint8_t shortData[2] = {3, 9};
  aPacket* tooShort = aPacket_CreateWithData(2, 2, shortData);
  EXPECT_FALSE(sUEIFilter(tooShort, &key));
  EXPECT_FALSE(sUEIFilter(nullptr, &key));
  const uint8_t six[6] = {3, 9, 0x41, 1, 2, 3};  // stream flag in the index byte
  aPacket* odd = aPacket_CreateWithData(2, 6, six);
  key.type = 77;
  EXPECT_TRUE(sUEIFilter(odd, &key));
  EXPECT_EQ(key.type, 77u);  // a length without a value type keeps the type
  aPacket_Destroy(&tooShort);
  aPacket_Destroy(&odd);
}

// The key packs the fifth argument into the top byte, then the first four in order: (0x06, 0x03,
// 0x09, 0x01, 0x02) gives 0x0206030901. A fresh link has no stream values, and getStreamValue
// leaves the output untouched.
TEST(LinkKeys, StreamKeyLayout) {
  EXPECT_EQ(Link::createStreamKey(0x06, 0x03, 0x09, 0x01, 0x02), 0x0206030901ull);
  Link link("keys");
  uint32_t value = 5;
  EXPECT_EQ(link.getStreamValue(6, 3, 9, 1, 2, &value), aErrNotFound);
  EXPECT_EQ(value, 5u);
}
