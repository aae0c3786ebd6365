// ctest-labels: threaded
// linkSpec records, the enumeration dispatcher, and TCP/IP enumeration
// against scripted responders inside a private network namespace.
#include "discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "qm_discovery_responder.h"
#include "qm_netns.h"

namespace {

using qmtest::ipv4;

// Creates a SERIAL record and checks it byte for byte against a value-initialized linkSpec, so
// every field other than the type must start at zero. The copy must match the filled-in original,
// port string included. Destroy clears the caller's pointer, so a second Destroy on it returns
// aErrParam, as Destroy(nullptr) does, and Copy(nullptr) gives nullptr.
TEST(aLinkSpec, CreateCopyDestroy) {
  linkSpec* created = aLinkSpec_Create(SERIAL);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->type, SERIAL);
  const linkSpec zero{SERIAL, 0, 0, 0, 0, 0, {}};
  EXPECT_EQ(std::memcmp(created, &zero, sizeof zero), 0);
  created->serial_num = 0x40F5849A;
  created->t.serial.baudrate = 115200;
  std::strcpy(created->t.serial.port, "/dev/ttyUSB0");
  linkSpec* copy = aLinkSpec_Copy(created);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, created, sizeof(linkSpec)), 0);
  EXPECT_EQ(aLinkSpec_Destroy(&created), aErrNone);
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(aLinkSpec_Destroy(&created), aErrParam);
  EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
  EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);
  aLinkSpec_Destroy(&copy);
}

// Pins the record's layout: 128 bytes in all, with the model at 20. Inside the union t, the ip
// variant's ip_port and the serial variant's port string both sit at offset 28, so code that reads
// or stores raw records depends on these offsets.
TEST(aLinkSpec, FieldsSitWhereDevicesAndStoresExpectThem) {
  EXPECT_EQ(sizeof(linkSpec), 128u);
  EXPECT_EQ(offsetof(linkSpec, serial_num), 4u);
  EXPECT_EQ(offsetof(linkSpec, model), 20u);
  EXPECT_EQ(offsetof(linkSpec, t.ip.ip_address), 24u);
  EXPECT_EQ(offsetof(linkSpec, t.ip.ip_port), 28u);
  EXPECT_EQ(offsetof(linkSpec, t.serial.port), 28u);
}

// Marks every record as counted and never asks to stop; the record and reference are ignored.
bool sCountAll(const linkSpec*, bool* counted, void*) {
  *counted = true;
  return true;
}

// INVALID, SERIAL and out-of-range kinds such as 8 and 200 report 0 even with a callback that
// counts everything. USB with a null callback also reports 0.
TEST(aDiscovery, KindsWithoutEnumerationFindNothing) {
  for (linkType type : {INVALID, SERIAL, (linkType)8, (linkType)200}) {
    EXPECT_EQ(aDiscovery_EnumerateModules(type, sCountAll, nullptr, aDISCOVERY_ALL_INTERFACES), 0)
        << type;
  }
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, nullptr, aDISCOVERY_ALL_INTERFACES), 0);
}

// With all 16 bytes the answer becomes a TCPIP record. Its router fields repeat the module and
// serial number, and its address is the datagram's sender passed in, not taken from the payload.
TEST(aDiscovery, AnswerDatagramsBecomeLinkSpecs) {
  const uint8_t answer[16] = {0, 0x06, 0x39, 0x1F, 0x9A, 0x84, 0xF5, 0x40,
                              0, 0, 0, 0, 21, 0, 0, 0};
  const uint32_t sender = ipv4("10.1.2.3");
  linkSpec found;
  ASSERT_TRUE(aDiscovery_ParseTCPIPAnswer(answer, 16, sender, &found));
  EXPECT_EQ(found.type, TCPIP);
  EXPECT_EQ(found.serial_num, 0x40F5849Au);
  EXPECT_EQ(found.module, 6u);
  EXPECT_EQ(found.router, 6u);
  EXPECT_EQ(found.router_serial_num, 0x40F5849Au);
  EXPECT_EQ(found.model, 21u);
  EXPECT_EQ(found.t.ip.ip_address, sender);
  EXPECT_EQ(found.t.ip.ip_port, 0x1F39u);
  // A short answer has no model byte.
  ASSERT_TRUE(aDiscovery_ParseTCPIPAnswer(answer, 12, sender, &found));
  EXPECT_EQ(found.model, 255u);
  EXPECT_EQ(found.serial_num, 0x40F5849Au);
  // One without a serial number is no answer.
  EXPECT_FALSE(aDiscovery_ParseTCPIPAnswer(answer, 7, sender, &found));
}

using qmtest::DiscoveryResponder;

// Each test runs in a fresh network namespace and is skipped where namespaces are unavailable. Two
// responders on the device address accept requests sent to either the host or the device address.
// The second responder gets an extra argument of 12, and the later checks expect its answer to
// carry no model.
class TCPIPEnumeration : public testing::Test {
 protected:
  void SetUp() override {
    if (!qmtest::NetNamespace::available()) GTEST_SKIP() << "needs network namespaces";
    ns_ = std::make_unique<qmtest::NetNamespace>();
    ns_->enter();
    const std::vector<std::string> both{ns_->hostAddress(), ns_->deviceAddress()};
    first_ = std::make_unique<DiscoveryResponder>(ns_->deviceAddress(), both, 0x40F5849A, 8000, 21);
    second_ = std::make_unique<DiscoveryResponder>(ns_->deviceAddress(), both, 0x0000ABCD, 8001, 4, 12);
  }
  // The responders are released before the namespace they were created in.
  void TearDown() override {
    first_.reset();
    second_.reset();
    ns_.reset();
  }
  std::unique_ptr<qmtest::NetNamespace> ns_;
  std::unique_ptr<DiscoveryResponder> first_;
  std::unique_ptr<DiscoveryResponder> second_;
};

// Keeps every record the callback receives. stopAfter makes the callback ask for a stop once that
// many are held, and count sets what it reports through counted.
struct Collected {
  std::vector<linkSpec> found;
  size_t stopAfter = 0;  // 0: never stop
  bool count = true;
};

// Returns false, meaning stop, once found reaches stopAfter. With stopAfter 1, the first record
// already returns false because size 1 is not below 1.
bool sCollect(const linkSpec* found, bool* counted, void* ref) {
  auto* c = static_cast<Collected*>(ref);
  c->found.push_back(*found);
  *counted = c->count;
  return c->stopAfter == 0 || c->found.size() < c->stopAfter;
}

// Two records come back even though the first responder saw at least two requests, one per
// interface. Each device is therefore reported once, however many of its answers arrive.
TEST_F(TCPIPEnumeration, ListsEachDeviceOnceWithItsDescription) {
  Collected c;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &c, aDISCOVERY_ALL_INTERFACES), 2);
  ASSERT_EQ(c.found.size(), 2u);
  // The request went out on both interfaces of the namespace.
  EXPECT_GE(first_->requests(), 2);
  const uint32_t device = ipv4(ns_->deviceAddress());
  for (const linkSpec& s : c.found) {
    EXPECT_EQ(s.type, TCPIP);
    EXPECT_EQ(s.module, 6u);
    EXPECT_EQ(s.router, 6u);
    EXPECT_EQ(s.router_serial_num, s.serial_num);
    EXPECT_EQ(s.t.ip.ip_address, device);
    if (s.serial_num == 0x40F5849A) {
      EXPECT_EQ(s.model, 21u);
      EXPECT_EQ(s.t.ip.ip_port, 8000u);
    } else {
      EXPECT_EQ(s.serial_num, 0x0000ABCDu);
      EXPECT_EQ(s.model, 255u);  // its 12-byte answer has no model
      EXPECT_EQ(s.t.ip.ip_port, 8001u);
    }
  }
}

// The returned count includes only records the callback marked counted. Stopping after one gives
// 1. Counting none gives 0, though both records were still delivered to the callback.
TEST_F(TCPIPEnumeration, CallbackDecidesWhatCountsAndWhenToStop) {
  Collected stopAtOnce;
  stopAtOnce.stopAfter = 1;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &stopAtOnce, aDISCOVERY_ALL_INTERFACES),
            1);
  EXPECT_EQ(stopAtOnce.found.size(), 1u);

  Collected countNone;
  countNone.count = false;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &countNone, aDISCOVERY_ALL_INTERFACES),
            0);
  EXPECT_EQ(countNone.found.size(), 2u);
}

// Stray datagrams on the answer port: one every `every` until `lasting`
// has passed or the object goes away.
class StraySender {
 public:
  // Opens a UDP socket, then starts a thread that sends 3-byte datagrams to port 9889 of the given
  // address. Between sends it sleeps in 10 ms steps up to every, so a stop request is noticed
  // within about 10 ms.
  StraySender(const std::string& to, std::chrono::milliseconds every, std::chrono::milliseconds lasting)
      : end_(std::chrono::steady_clock::now() + lasting) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9889);
    target.sin_addr.s_addr = ipv4(to);
    thread_ = std::thread([this, target, every] {
      const uint8_t junk[3] = {0xEE, 0xEE, 0xEE};  // too short to be an answer
      while (!stop_ && std::chrono::steady_clock::now() < end_) {
        if (sendto(fd_, junk, sizeof junk, 0, (const sockaddr*)&target, sizeof target) == 3) sent_++;
        for (auto slept = std::chrono::milliseconds(0); slept < every && !stop_;
             slept += std::chrono::milliseconds(10))
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Set when the loop ends, whether the deadline passed or stop_ was set.
      done_ = true;
    });
  }
  // stop_ must be set before the join, or the join would wait out the rest of lasting. The socket
  // is closed only once the thread no longer uses it.
  ~StraySender() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool stillSending() const { return !done_; }
  int sent() const { return sent_; }

 private:
  std::chrono::steady_clock::time_point end_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Datagrams come every 300 ms for 15 s. A wait that restarted on each datagram would last about 15
// s, so the enumeration must find both devices while the sender is still running, after at least
// two datagrams.
TEST_F(TCPIPEnumeration, StrayDatagramsCannotStretchTheAnswerWindow) {
  // Far more than the window: an enumeration that restarted its wait on
  // every datagram would still be running when the sender stops.
  StraySender stray(ns_->deviceAddress(), std::chrono::milliseconds(300), std::chrono::seconds(15));
  Collected c;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &c, aDISCOVERY_ALL_INTERFACES), 2);
  EXPECT_TRUE(stray.stillSending());
  EXPECT_GE(stray.sent(), 2);
}

// Passing the host address instead of aDISCOVERY_ALL_INTERFACES limits the request to that
// interface. Both responders still answer, because they accept requests on the host address.
TEST_F(TCPIPEnumeration, RequestOnOneInterface) {
  Collected c;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &c, ipv4(ns_->hostAddress())), 2);
}

// FindModule returns a record the caller frees with aLinkSpec_Destroy, or nullptr for an unknown
// serial number. FindFirstModule returns any one of the TCPIP records found.
TEST_F(TCPIPEnumeration, FindModuleBySerialNumber) {
  linkSpec* found = aDiscovery_FindModule(TCPIP, 0x0000ABCD, aDISCOVERY_ALL_INTERFACES);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->serial_num, 0x0000ABCDu);
  EXPECT_EQ(found->t.ip.ip_port, 8001u);
  aLinkSpec_Destroy(&found);

  EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x12345678, aDISCOVERY_ALL_INTERFACES), nullptr);

  linkSpec* first = aDiscovery_FindFirstModule(TCPIP, aDISCOVERY_ALL_INTERFACES);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->serial_num, 0u);
  EXPECT_EQ(first->type, TCPIP);
  aLinkSpec_Destroy(&first);
}

// With no matching USB device attached, the callback is never called, the count is 0 and
// FindFirstModule gives nullptr.
TEST(aDiscoveryUSB, EnumerationWithoutDevicesCountsNothing) {
  // No Quillomat device is attached to the build machine.
  Collected c;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &c, aDISCOVERY_ALL_INTERFACES), 0);
  EXPECT_TRUE(c.found.empty());
  EXPECT_EQ(aDiscovery_FindFirstModule(USB, aDISCOVERY_ALL_INTERFACES), nullptr);
}

}  // namespace
