// Requests and replies stay paired: a reply that comes after its request
// timed out never answers a later request, through the entity, UEI and raw
// packet paths, also with several threads sharing links while the link is
// reset.
// ctest-labels: threaded
#include "Link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Module.h"
#include "autoGen_I2CClass_CPP.h"
#include "autoGen_SystemClass_CPP.h"
#include "qm_object_fixture.h"

using namespace Ostrevan::Quillomat;
using namespace std::chrono_literals;
using qmtest::FakeDevice;
using qmtest::WirePacket;

namespace {

// Sends packets for the device at given times, from its own thread, so that
// the device's handler can schedule a late reply without blocking.
class Delayer {
 public:
  explicit Delayer(FakeDevice& device) : device_(device), thread_([this] { run(); }) {}
  ~Delayer() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void sendAfter(std::chrono::milliseconds delay, WirePacket packet) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      due_.emplace(Clock::now() + delay, std::move(packet));
    }
    changed_.notify_all();
  }
  size_t pending() {
    std::lock_guard<std::mutex> hold(lock_);
    return due_.size();
  }

 private:
  using Clock = std::chrono::steady_clock;
  void run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
      if (due_.empty()) {
        changed_.wait(hold);
        continue;
      }
      auto next = due_.begin();
      if (Clock::now() < next->first) {
        changed_.wait_until(hold, next->first);
        continue;
      }
      WirePacket packet = next->second;
      due_.erase(next);
      hold.unlock();
      device_.send({packet});
      hold.lock();
    }
  }
  FakeDevice& device_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, WirePacket> due_;
  bool stop_ = false;
  std::thread thread_;
};

// Takes the device's handler away before what it refers to goes: the
// handler runs under the device's lock, so none is running afterwards.
struct HandlerReset {
  FakeDevice& device;
  ~HandlerReset() { device.setHandler(nullptr); }
};

std::vector<uint8_t> sBigEndian(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// One kind of request: its reply to request number n carries n.
struct RequestKind {
  const char* name;
  // The device's reply to a request of this kind carrying `n`; false when
  // the packet is not such a request.
  std::function<bool(const WirePacket& request, uint32_t n, WirePacket* reply)> answer;
  // Makes one request through the object layer; the value in `*got`.
  std::function<aErr(Module& module, uint32_t* got)> ask;
};

const RequestKind kEntityGet{
    "EntityGet",
    [](const WirePacket& r, uint32_t n, WirePacket* reply) {
      if (r.data.size() != 3 || r.data[0] != 3 || r.data[1] != (9 | 0x40)) return false;
      *reply = qmtest::ueiReply(r, 9, sBigEndian(n));
      return true;
    },
    [](Module& module, uint32_t* got) {
      SystemClass system;
      system.init(&module, 0);
      return system.getSerialNumber(got);
    }};

const RequestKind kLinkUEI{
    "LinkReceiveUEI",
    [](const WirePacket& r, uint32_t n, WirePacket* reply) {
      if (r.data.size() != 3 || r.data[0] != 0x30 || r.data[1] != (2 | 0x40)) return false;
      *reply = qmtest::ueiReply(r, 2, sBigEndian(n));
      return true;
    },
    [](Module& module, uint32_t* got) {
      Link* link = module.getLink();
      uei request;
      request.module = 2;
      request.command = 0x30;
      request.option = 2 | 0x40;
      request.specifier = 1 | 0x20;
      aErr err = link->sendUEI(request);
      if (err != aErrNone) return err;
      uei reply;
      reply.module = 2;
      reply.command = 0x30;
      reply.option = 2;
      reply.specifier = 1;
      err = link->receiveUEI(2, 0x30, 2, 1, &reply);
      if (err == aErrNone) *got = reply.v.intVal;
      return err;
    }};

const RequestKind kI2CRead{
    "I2CRead",
    [](const WirePacket& r, uint32_t n, WirePacket* reply) {
      if (r.data.size() != 5 || r.data[0] != 8) return false;
      *reply = WirePacket{r.address, {8, r.data[1], r.data[2], 1, 0, uint8_t(n)}};
      return true;
    },
    [](Module& module, uint32_t* got) {
      I2CClass i2c;
      i2c.init(&module, 0);
      uint8_t byte = 0;
      aErr err = i2c.read(0x40, 1, &byte);
      if (err == aErrNone) *got = byte;
      return err;
    }};

struct LateCase {
  const RequestKind* kind;
  // How long after the first request its reply leaves the device, and
  // whether the next request waits for it to arrive first.
  std::chrono::milliseconds lateBy;
  bool nextAfterArrival;
};

void PrintTo(const LateCase& c, std::ostream* out) {
  *out << c.kind->name << " late by " << c.lateBy.count() << " ms";
}

class LateReply : public qmtest::ObjectLayerTest,
                  public ::testing::WithParamInterface<LateCase> {};

// The first request's reply comes after its time-out; every later request
// must get its own reply, never its predecessor's.
TEST_P(LateReply, NeverAnswersALaterRequest) {
  const LateCase& c = GetParam();
  connect();
  Delayer delayer(*device);
  std::atomic<uint32_t> count{0};
  HandlerReset reset{*device};
  device->setHandler([&](const WirePacket& request) -> std::vector<WirePacket> {
    WirePacket reply;
    if (!c.kind->answer(request, count + 1, &reply)) return {};
    if (++count == 1) {
      delayer.sendAfter(c.lateBy, reply);
      return {};
    }
    return {reply};
  });
  uint32_t got = 0;
  EXPECT_EQ(c.kind->ask(*module, &got), aErrTimeout);
  if (c.nextAfterArrival) {
    while (delayer.pending()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);  // into the input FIFO
  }
  for (uint32_t n = 2; n <= 5; ++n) {
    got = 0;
    ASSERT_EQ(c.kind->ask(*module, &got), aErrNone) << "request " << n;
    EXPECT_EQ(got, n) << "request " << n << " took another request's reply";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LateReply,
    ::testing::Values(LateCase{&kEntityGet, 1100ms, true}, LateCase{&kEntityGet, 1300ms, false},
                      LateCase{&kLinkUEI, 1100ms, true}, LateCase{&kLinkUEI, 1300ms, false},
                      LateCase{&kI2CRead, 1100ms, true}, LateCase{&kI2CRead, 1300ms, false}),
    [](const ::testing::TestParamInfo<LateCase>& info) {
      return std::string(info.param.kind->name) +
             (info.param.nextAfterArrival ? "_ArrivedBeforeNext" : "_ArrivesDuringNext");
    });

// A byte block far larger than the output FIFO arrives whole: the sender is
// held back while the FIFO is full instead of losing packets.
TEST(LinkIntegrity, LargeByteBlockReachesTheDeviceWhole) {
  FakeDevice device(2);
  Module module(2, true, 0);
  ASSERT_EQ(module.setConfig(qmtest::directConfig()), aErrNone);
  ASSERT_EQ(module.connectFromSpec(qmtest::tcpSpec(device)), aErrNone);
  std::vector<uint8_t> block(36000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  uei request;
  request.module = 2;
  request.command = 0x30;
  request.option = 3 | 0x80;
  request.specifier = 0x20;
  request.type = ueiTypeBytes;
  request.bytes.data = block.data();
  request.bytes.length = block.size();
  ASSERT_EQ(module.getLink()->sendUEI(request), aErrNone);

  const size_t packets = block.size() / 24;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (device.received().size() < packets && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<WirePacket> got = device.received();
  ASSERT_EQ(got.size(), packets);
  std::vector<uint8_t> joined;
  for (size_t n = 0; n < got.size(); ++n) {
    const auto& data = got[n].data;
    ASSERT_EQ(data.size(), 28u);
    ASSERT_EQ(data.back() & 0x7F, n % 128) << "packet " << n;
    joined.insert(joined.end(), data.begin() + 3, data.end() - 1);
  }
  EXPECT_EQ(joined, block);
}

// A device that sends a flood of unrequested packets ahead of each reply
// still gets every request answered.
TEST(LinkIntegrity, RequestsAreAnsweredBehindAFloodOfUnrequestedPackets) {
  FakeDevice device(2);
  std::atomic<uint32_t> count{0};
  HandlerReset reset{device};
  device.setHandler([&](const WirePacket& request) {
    std::vector<WirePacket> out(1000, WirePacket{2, {0x7E, 1, 2}});
    WirePacket reply;
    if (kEntityGet.answer(request, ++count, &reply)) out.push_back(reply);
    return out;
  });
  Module module(2, true, 0);
  ASSERT_EQ(module.setConfig(qmtest::directConfig()), aErrNone);
  ASSERT_EQ(module.connectFromSpec(qmtest::tcpSpec(device)), aErrNone);
  for (uint32_t n = 1; n <= 3; ++n) {
    uint32_t got = 0;
    ASSERT_EQ(kEntityGet.ask(module, &got), aErrNone) << "request " << n;
    EXPECT_EQ(got, n);
  }
}

// Several threads on two Modules that share one engine link, each asking
// with its own key and a request id the device echoes; the device answers
// some requests late, and the link is reset now and then. No request may
// ever get an answer that carries another request's id.
TEST(LinkIntegrity, SharedLinksUnderResetsAndLateRepliesKeepEveryAnswerWithItsRequest) {
  FakeDevice device(2);
  Delayer delayer(device);
  std::atomic<uint32_t> seen{0};
  HandlerReset reset{device};
  device.setHandler([&](const WirePacket& r) -> std::vector<WirePacket> {
    WirePacket reply;
    if (r.data.size() == 7 && r.data[0] == 0x30) {  // set with a 32-bit id: echoed
      reply = WirePacket{r.address, {0x30, uint8_t(r.data[1] | 0x40), uint8_t(r.data[2] & 0x1F)}};
      reply.data.insert(reply.data.end(), r.data.begin() + 3, r.data.end());
    } else if (r.data.size() == 6 && r.data[0] == 0x31) {  // raw: index, id
      reply = r;
    } else {
      return {};
    }
    if (++seen % 9 == 0) {
      delayer.sendAfter(std::chrono::milliseconds(1050 + seen % 200), reply);
      return {};
    }
    return {reply};
  });

  auto makeModule = [&] {
    auto module = std::make_unique<Module>(2, true, 0);
    EXPECT_EQ(module->setConfig(qmtest::directConfig()), aErrNone);
    EXPECT_EQ(module->connectFromSpec(qmtest::tcpSpec(device)), aErrNone);
    return module;
  };
  std::unique_ptr<Module> modules[2] = {makeModule(), makeModule()};
  ASSERT_EQ(modules[0]->getLink()->linkId(), modules[1]->getLink()->linkId());

  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> answered[4] = {};
  auto worker = [&](int index) {
    Link* link = modules[index % 2]->getLink();
    const uint8_t key = static_cast<uint8_t>(index);
    uint32_t id = static_cast<uint32_t>(index) << 24;
    while (!stop) {
      ++id;
      if (id % 2) {
        uei request;
        request.module = 2;
        request.command = 0x30;
        request.option = 1 | 0x80;
        request.specifier = key | 0x20;
        request.type = ueiTypeInt;
        request.v.intVal = id;
        if (link->sendUEI(request) != aErrNone) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        uei reply;
        reply.module = 2;
        reply.command = 0x30;
        reply.option = 1 | 0xC0;
        reply.specifier = key;
        if (link->receiveUEI(2, 0x30, reply.option, key, &reply) != aErrNone) continue;
        if (reply.type != ueiTypeInt || reply.v.intVal != id) ++mismatches;
      } else {
        const uint8_t data[5] = {key, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8),
                                 uint8_t(id)};
        if (link->sendPacket(2, 0x31, sizeof data, data) != aErrNone) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        const uint8_t match[2] = {0x31, key};
        uint8_t length = sizeof match;
        uint8_t buffer[aPACKET_MAX_DATA] = {};
        if (link->receivePacket(2, match, &length, buffer) != aErrNone) continue;
        const uint32_t echoed = uint32_t(buffer[2]) << 24 | uint32_t(buffer[3]) << 16 |
                                uint32_t(buffer[4]) << 8 | buffer[5];
        if (length != 6 || echoed != id) ++mismatches;
      }
      ++answered[index];
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i);
  std::thread resetter([&] {
    while (!stop) {
      std::this_thread::sleep_for(400ms);
      if (!stop) modules[0]->getLink()->reset();
    }
  });
  std::this_thread::sleep_for(4s);
  stop = true;
  resetter.join();
  for (auto& t : threads) t.join();

  EXPECT_EQ(mismatches, 0);
  for (int i = 0; i < 4; ++i) EXPECT_GT(answered[i], 0) << "worker " << i << " never got through";
  EXPECT_EQ(modules[1]->getLink()->getStatus(), kLinkRunning);
}

}  // namespace
