// ctest-labels: threaded
// The broker client stream against a bare ROUTER on 127.0.0.1 standing in
// for a broker, and the small pieces of broker discovery that need no
// traffic: frame checks, address text, the beacon interface guard and
// multicast endpoint rules.
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "aMulticast.h"
#include "aServerInternal.h"
#include "discover.h"
#include "qm_netns.h"
#include "qm_zmq_tsan.h"
#include "zBeaconInterface.h"

namespace {

using namespace std::chrono;

// The loopback address in network byte order, the form that aStream_CreateClient and
// aDiscovery_ConvertIPv4Interface take.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A ROUTER standing in for the broker's frontend.
class FakeBroker : public ::testing::Test {
 protected:
  // Binding to port * lets the system choose a free port, which zsock_bind returns, so the stream
  // connects to whatever port this run got.
  void SetUp() override {
    router_ = zsock_new(ZMQ_ROUTER);
    ASSERT_NE(router_, nullptr);
    int port = zsock_bind(router_, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    ASSERT_EQ(aStream_CreateClient(kLoopback, (uint16_t)port, &stream_), aErrNone);
    // With a 3000 ms receive timeout, receive() returns null instead of hanging when the stream
    // sent nothing.
    zsock_set_rcvtimeo(router_, 3000);
  }
  void TearDown() override {
    // An earlier ASSERT in SetUp can stop it before the stream exists, so the stream is destroyed
    // only if it was created.
    if (stream_) {
      EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    }
    zsock_destroy(&router_);
  }
  // Writes and returns what the broker received: identity and frames.
  zmsg_t* receive() { return zmsg_recv(router_); }

  zsock_t* router_ = nullptr;
  aStreamRef stream_ = nullptr;
};

TEST_F(FakeBroker, EachWriteArrivesAsOneFrame) {
  const uint8_t packet[] = {0x02, 0x04, 0x17, 0x01, 0x02, 0x03};
  ASSERT_EQ(aStream_Write(stream_, packet, sizeof packet), aErrNone);
  zmsg_t* message = receive();
  ASSERT_NE(message, nullptr);
  // A ROUTER puts the sender's identity frame before each message, so one write shows up as two
  // frames.
  ASSERT_EQ(zmsg_size(message), 2u);  // identity, frame
  zframe_t* frame = zmsg_last(message);
  ASSERT_EQ(zframe_size(frame), sizeof packet);
  EXPECT_EQ(std::memcmp(zframe_data(frame), packet, sizeof packet), 0);
  zmsg_destroy(&message);
}

TEST_F(FakeBroker, AFrameIsReadByteByByteThenReadsTimeOut) {
  // The broker can answer only once it knows the client's identity.
  const uint8_t hello[] = {0x02, 0x00};
  ASSERT_EQ(aStream_Write(stream_, hello, sizeof hello), aErrNone);
  zmsg_t* message = receive();
  ASSERT_NE(message, nullptr);
  // The identity is popped so it can be reused as the reply's first frame; that first frame is
  // what routes the reply back to this stream.
  zframe_t* identity = zmsg_pop(message);
  zmsg_destroy(&message);
  const uint8_t reply[] = {0x02, 0x03, 0x17, 0xAA, 0xBB};
  zmsg_t* out = zmsg_new();
  zmsg_append(out, &identity);
  zmsg_addmem(out, reply, sizeof reply);
  ASSERT_EQ(zmsg_send(&out, router_), 0);

  std::vector<uint8_t> got;
  // Single-byte reads may return aErrNotReady while the frame is still in transit; 50 tries bound
  // the wait, and any other error fails the test.
  for (int tries = 0; tries < 50 && got.size() < sizeof reply; tries++) {
    uint8_t byte = 0;
    aErr err = aStream_Read(stream_, &byte, 1);
    if (err == aErrNone) got.push_back(byte);
    else ASSERT_EQ(err, aErrNotReady);
  }
  EXPECT_EQ(got, std::vector<uint8_t>(reply, reply + sizeof reply));
  uint8_t byte = 0;
  auto start = steady_clock::now();
  // With the frame drained, the next read must fail with aErrNotReady. It must also take at least
  // 50 ms, which shows the read waits for data before giving up.
  EXPECT_EQ(aStream_Read(stream_, &byte, 1), aErrNotReady);
  EXPECT_GE(steady_clock::now() - start, milliseconds(50));
}

TEST_F(FakeBroker, PuttingABackIsNotSupported) {
  // putProc is the stream's push-back hook, called directly with the stream's reference; the
  // client stream has it set but refuses with aErrUnimplemented.
  ASSERT_NE(stream_->putProc, nullptr);
  uint8_t byte = 1;
  EXPECT_EQ(stream_->putProc(&byte, stream_->reference), aErrUnimplemented);
}

TEST(ClientStream, ANullOutPointerIsRefused) {
  EXPECT_EQ(aStream_CreateClient(kLoopback, 1, nullptr), aErrParam);
}

TEST(ClientStream, StoppingWithNoBrokerListeningIsQuick) {
  // Nothing listens here: writes are queued and lost, and the stream still
  // goes away at once.
  aStreamRef stream = nullptr;
  // Port 1 on loopback has no listener in this test, yet creation still succeeds.
  ASSERT_EQ(aStream_CreateClient(kLoopback, 1, &stream), aErrNone);
  const uint8_t packet[] = {0x02, 0x00};
  // 2000 writes all succeed with no peer; destroying the stream must still finish within 5 s
  // rather than waiting for them to drain.
  for (int i = 0; i < 2000; i++) EXPECT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone);
  auto start = steady_clock::now();
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST(BrokerFrames, OnlyWholePacketsAreAccepted) {
  // A frame is an address byte, a length byte, then exactly that many data bytes; the cases cover
  // empty, header-only, short, long and oversized frames.
  struct Case {
    std::vector<uint8_t> frame;
    bool accepted;
  } cases[] = {
      {{}, false},
      {{0x02}, false},
      {{0x02, 0x00}, true},
      {{0x02, 0x01, 0x17}, true},
      {{0x02, 0x02, 0x17}, false},            // shorter than announced
      {{0x02, 0x01, 0x17, 0x00}, false},      // longer than announced
      {std::vector<uint8_t>(31, 0x1C), false},  // more than one packet can hold
  };
  // The largest accepted frame is 2 header bytes plus 28 data bytes, 30 in all; the 31-byte case
  // in the table is refused.
  std::vector<uint8_t> full(30, 0x11);
  full[0] = 0x02;
  full[1] = 28;
  aPacket* largest = aServer_PacketFromFrame(full.data(), full.size());
  EXPECT_NE(largest, nullptr);
  aPacket_Destroy(&largest);
  for (const Case& c : cases) {
    aPacket* packet = aServer_PacketFromFrame(c.frame.data(), c.frame.size());
    EXPECT_EQ(packet != nullptr, c.accepted) << "frame of " << c.frame.size();
    if (packet) {
      EXPECT_EQ(packet->address, c.frame[0]);
      EXPECT_EQ(packet->dataSize, c.frame[1]);
      aPacket_Destroy(&packet);
    }
  }
}

TEST(BrokerDiscovery, AddressTextNeedsRoomForTheLongestAddress) {
  char text[16];
  in_addr address{};
  inet_pton(AF_INET, "192.168.100.200", &address);
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address.s_addr, text, 15), 0u);
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address.s_addr, text, sizeof text), 15u);
  EXPECT_STREQ(text, "192.168.100.200");
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(kLoopback, nullptr, 16), 0u);
}

TEST(BrokerDiscovery, TheBeaconGuardTakesOnlyAddresses) {
  // An interface name and a three-part address are both refused, as is null.
  EXPECT_FALSE(zBeaconInterface_setAndLock("eth0"));
  EXPECT_FALSE(zBeaconInterface_backupSetAndLock("10.0.0"));
  EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
  // Nothing was locked by the refusals: this would block otherwise.
  const std::string before = zBeaconInterface_get();
  // If a refusal had taken the lock, this call would block, so it succeeding shows they did not.
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.1.2.3"));
  EXPECT_STREQ(zBeaconInterface_get(), "10.1.2.3");
  EXPECT_EQ(zBeaconInterface_getBackup(), before);
  zBeaconInterface_restoreAndUnlock();
  EXPECT_EQ(zBeaconInterface_get(), before);
  // An empty string, "*" and a dotted address are each accepted; each lock is released before the
  // next attempt.
  for (const char* accepted : {"", "*", "127.0.0.1"}) {
    ASSERT_TRUE(zBeaconInterface_setAndLock(accepted)) << accepted;
    zBeaconInterface_unlock();
  }
  // Resets the process-wide zsys interface so later tests see the value from before.
  zsys_set_interface(before.c_str());
}

TEST(BrokerDiscovery, MulticastEndpointsKeepToTheirRole) {
  if (!qmtest::NetNamespace::available()) GTEST_SKIP() << "needs network namespaces";
  // A private namespace keeps the fixed port 9849 and the group join apart from the host's
  // network.
  qmtest::NetNamespace ns;
  ns.enter();
  in_addr group{};
  inet_pton(AF_INET, aDISCOVERY_MULTICAST_GROUP, &group);
  uint8_t buffer[4] = {};
  // A null endpoint gives -2, and an endpoint used against its role gives -3.
  EXPECT_EQ(aMulticast_Send(nullptr, buffer, 4), -2);
  EXPECT_EQ(aMulticast_Receive(nullptr, buffer, 4), -2);
  aMulticast* none = nullptr;
  EXPECT_EQ(aMulticast_Destroy(&none), -2);
  aMulticast* receiver = aMulticast_Create(0, group.s_addr, 9849, false);
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(aMulticast_Send(receiver, buffer, 4), -3);
  // The port is held: a second receiver cannot have it.
  aMulticast* second = aMulticast_Create(kLoopback, group.s_addr, 9849, false);
  EXPECT_EQ(second, nullptr);
  aMulticast_Destroy(&second);
  aMulticast* sender = aMulticast_Create(kLoopback, group.s_addr, 9849, true);
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(aMulticast_Receive(sender, buffer, 4), -3);
  EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
  EXPECT_EQ(receiver, nullptr);
  EXPECT_EQ(aMulticast_Destroy(&sender), 0);
  // An address that is no multicast group cannot be joined.
  inet_pton(AF_INET, "10.1.2.3", &group);
  EXPECT_EQ(aMulticast_Create(kLoopback, group.s_addr, 9849, false), nullptr);
}

}  // namespace
