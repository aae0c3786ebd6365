// Stream subscriptions against the device emulator: samples reach callbacks
// and the stream table, wildcards create concrete entries, stream packets
// stay out of request replies, and failures leave nothing behind. The key
// and sample helpers are checked on hand-made packets.
// ctest-labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "Link.h"
#include "Module.h"
#include "autoGen_SystemClass_CPP.h"
#include "qm_sim_link.h"

using namespace Ostrevan::Quillomat;
using qmtest::eventually;
using qmtest::kSimModule;

namespace {

// kSystem is the command used for the model get. kTemperature and kVoltage are two of its options,
// used as sample and table keys.
constexpr uint8_t kSystem = 3;
constexpr uint8_t kTemperature = 27;
constexpr uint8_t kVoltage = 12;

// The size is cast to 8 bits, so the data must stay under 256 bytes. The caller frees the packet
// with aPacket_Destroy.
aPacket* makePacket(uint8_t address, std::vector<uint8_t> data) {
  return aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data());
}

// Samples the callbacks saw, by option, in arrival order.
struct Received {
  // Guards values. total is atomic so that eventually can poll it without taking the lock.
  std::mutex lock;
  std::map<uint8_t, std::vector<uint32_t>> values;
  std::atomic<size_t> total{0};

  // Decodes each packet with getStreamSample and files the value under data[1], the option byte of
  // the samples sent here. The decode's error is ignored, so a failed decode is recorded as 0.
  Link::StreamCallback callback() {
    return [this](const aPacket* packet, void*) -> uint8_t {
      uint32_t value = 0;
      uint64_t stamp = 0;
      uint8_t subindex = 0;
      Link::getStreamSample(packet, &stamp, &value, &subindex);
      std::lock_guard<std::mutex> guard(lock);
      values[packet->data[1]].push_back(value);
      ++total;
      return 0;
    };
  }
  // operator[] inserts an empty list for an unseen option, so the count for that option is 0.
  size_t count(uint8_t option) {
    std::lock_guard<std::mutex> guard(lock);
    return values[option].size();
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qmtest::connectToSim(link, sim)); }
  // One sample from the device now: kind 3 (32-bit) unless told.
  void sample(uint8_t command, uint8_t option, uint32_t value, int kind = 3, int subindex = -1) {
    std::string line = "sample 40F5849A " + std::to_string(command) + " " + std::to_string(option) + " 0 " +
                       std::to_string(kind) + " " + std::to_string(value);
    if (subindex >= 0) line += " " + std::to_string(subindex);
    ASSERT_EQ(sim.control(line).substr(0, 2), "ok") << line;
  }

  // With the rate at 0, the emulator sends only the samples the test asks for, so the counts can
  // be exact.
  simtest::Sim sim{simtest::configJson(simtest::deviceJson(R"("stream_rate_hz": 0)"))};
  Link link{"streams"};
  Received received;
};

TEST_F(StreamTest, OptionWildcardReceivesEveryOptionAndCreatesConcreteEntries) {
  ASSERT_EQ(link.registerStreamCallback(kSimModule, kSystem, 0xFF, 0, true, received.callback(), nullptr),
            aErrNone);
  sample(kSystem, kTemperature, 35500);
  sample(kSystem, kVoltage, 5000000);
  // Two samples on different options arrive through one subscription with option 0xFF.
  ASSERT_TRUE(eventually([&] { return received.total == 2; }));
  EXPECT_EQ(received.values[kTemperature], std::vector<uint32_t>{35500});
  EXPECT_EQ(received.values[kVoltage], std::vector<uint32_t>{5000000});

  uint32_t value = 0;
  EXPECT_EQ(link.getStreamValue(kSimModule, kSystem, kTemperature, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, 35500u);
  value = 0;
  // The first read returns aErrNone. A second read without a new sample gives aErrStreamStale but
  // still delivers 35500, which is why value was reset to 0 before it.
  EXPECT_EQ(link.getStreamValue(kSimModule, kSystem, kTemperature, 0, 0, &value), aErrStreamStale);
  EXPECT_EQ(value, 35500u);
  EXPECT_EQ(link.getStreamValue(kSimModule, kSystem, kVoltage, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, 5000000u);
  // A new sample makes the value fresh again.
  sample(kSystem, kTemperature, 36000);
  ASSERT_TRUE(eventually([&] { return received.total == 3; }));
  EXPECT_EQ(link.getStreamValue(kSimModule, kSystem, kTemperature, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, 36000u);

  Link::StreamStatusEntry entries[4];
  size_t count = 0;
  ASSERT_EQ(link.getStreamStatus(kSimModule, 0xFF, 0xFF, 0xFF, 0xFF, entries, 4, &count), aErrNone);
  ASSERT_EQ(count, 2u);  // the concrete streams, not the subscription
  // The voltage entry comes first. Its option 12 is below 27, and the option sits above the index
  // in the key, as the helper test's layout shows.
  EXPECT_EQ(entries[0].key, Link::createStreamKey(kSimModule, kSystem, kVoltage, 0, 0));
  EXPECT_EQ(entries[1].value, 36000u);
  // The key filter counts 3 where the status counted 2: the two concrete entries plus the 0xFF
  // subscription itself.
  EXPECT_EQ(link.filterActiveStreamKeys(kSimModule, kSystem, 0xFF, 0, 0xFF).size(), 3u);
}

TEST_F(StreamTest, EveryKindWithAndWithoutSubindexReachesTheTable) {
  struct Case {
    int kind, subindex;
    uint32_t value;
  } cases[] = {{1, -1, 0xAB}, {2, -1, 0xABCD}, {3, -1, 0xABCDEF01}, {5, 4, 0x12}, {6, 5, 0x1234}, {7, 6, 0x12345678}};
  ASSERT_EQ(link.registerStreamCallback(kSimModule, 0x12, 0xFF, 0, true, received.callback(), nullptr), aErrNone);
  // Each case uses its own option, starting at 1, so count(option) == 1 cannot be met by an
  // earlier case.
  uint8_t option = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    sample(0x12, option, c.value, c.kind, c.subindex);
    ASSERT_TRUE(eventually([&] { return received.count(option) == 1; }));
    uint32_t value = 0;
    // A sample without a subindex is stored under subindex 0.
    uint8_t subindex = c.subindex < 0 ? 0 : static_cast<uint8_t>(c.subindex);
    EXPECT_EQ(link.getStreamValue(kSimModule, 0x12, option, 0, subindex, &value), aErrNone);
    EXPECT_EQ(value, c.value);
    ++option;
  }
}

TEST_F(StreamTest, DisablingRemovesTheConcreteEntriesAndTellsTheDevice) {
  // Enabling without a callback still fills the table.
  ASSERT_EQ(link.enableStream(kSimModule, kSystem, 0xFF, 0, true), aErrNone);
  uint8_t state = 0;
  ASSERT_EQ(link.isLinkStreaming(kSimModule, &state), aErrNone);
  EXPECT_EQ(state, 1);
  sample(kSystem, kTemperature, 41);
  uint32_t value = 0;
  // The poll waits only until the entry exists, because the first read may return either aErrNone
  // or aErrStreamStale.
  ASSERT_TRUE(eventually(
      [&] { return link.getStreamValue(kSimModule, kSystem, kTemperature, 0, 0, &value) != aErrNotFound; }));
  // Turning off the wildcard also removes the concrete temperature entry. With no stream left,
  // isLinkStreaming reports 0, and the disable request must reach the device.
  ASSERT_EQ(link.enableStream(kSimModule, kSystem, 0xFF, 0, false), aErrNone);
  EXPECT_EQ(link.getStreamValue(kSimModule, kSystem, kTemperature, 0, 0, &value), aErrNotFound);
  EXPECT_TRUE(link.filterActiveStreamKeys(kSimModule, 0xFF, 0xFF, 0xFF, 0xFF).empty());
  ASSERT_EQ(link.isLinkStreaming(kSimModule, &state), aErrNone);
  EXPECT_EQ(state, 0);
  EXPECT_TRUE(sim.waitLog("rx 40F5849A tcp:1 02 07 5D 82 20 02 03 FF 00"));
}

TEST_F(StreamTest, UnsubscribedStreamPacketsNeverReachRequests) {
  ASSERT_EQ(link.enableStream(kSimModule, 0x12, 1, 0, true), aErrNone);
  // A sample keyed like the model get arrives before the model's reply; the
  // reply filter would take it for the answer if it reached the FIFO.
  sample(kSystem, 8, 99, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uei request;
  request.module = kSimModule;
  request.command = kSystem;
  request.option = 8 | 0x40;
  request.specifier = 0x20;
  ASSERT_EQ(link.sendUEI(request), aErrNone);
  uei reply;
  reply.module = kSimModule;
  reply.command = kSystem;
  reply.option = 8;
  reply.specifier = 0;
  ASSERT_EQ(link.receiveUEI(kSimModule, kSystem, 8, 0, &reply), aErrNone);
  EXPECT_EQ(reply.v.byteVal, 13);  // the device's model, not the sample
  // The sample was dropped, not queued, so no packet is left for a caller of aLink_GetPacket.
  EXPECT_EQ(aLink_GetPacket(link.linkId()), nullptr);
  uint32_t value = 0;
  // Only option 1 of command 0x12 is subscribed, so the sample made no table entry either.
  EXPECT_EQ(link.getStreamValue(kSimModule, kSystem, 8, 0, 0, &value), aErrNotFound);
}

TEST_F(StreamTest, StatusWithCapacityOneStoresOneEntryAndReportsSize) {
  ASSERT_EQ(link.enableStream(kSimModule, kSystem, 0xFF, 0, true), aErrNone);
  sample(kSystem, kTemperature, 1);
  sample(kSystem, kVoltage, 2);
  // Waits until both samples have made table entries.
  ASSERT_TRUE(eventually([&] { return link.filterActiveStreamKeys(kSimModule, kSystem, 0xFF, 0, 0).size() == 2; }));
  Link::StreamStatusEntry entries[2] = {};
  size_t count = 9;
  // With room for one of two matching entries, the call writes the one with the lower key, sets
  // count to 1 and returns aErrSize. entries[1] keeps its zeroed key.
  EXPECT_EQ(link.getStreamStatus(kSimModule, kSystem, 0xFF, 0, 0xFF, entries, 1, &count), aErrSize);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(entries[0].key, Link::createStreamKey(kSimModule, kSystem, kVoltage, 0, 0));
  EXPECT_EQ(entries[0].value, 2u);
  EXPECT_EQ(entries[1].key, 0u);
  // A null array or a capacity of 0 is refused with aErrParam.
  EXPECT_EQ(link.getStreamStatus(kSimModule, kSystem, 0xFF, 0, 0xFF, nullptr, 1, &count), aErrParam);
  EXPECT_EQ(link.getStreamStatus(kSimModule, kSystem, 0xFF, 0, 0xFF, entries, 0, &count), aErrParam);
}

TEST_F(StreamTest, FailedDeviceEnableLeavesNoSubscription) {
  // Arms the emulator to refuse the stream enable. The registration returns the matching
  // aErrInvalidOption.
  ASSERT_EQ(sim.control("fault 40F5849A stream-enable 29").substr(0, 2), "ok");
  EXPECT_EQ(link.registerStreamCallback(kSimModule, kSystem, 0xFF, 0, true, received.callback(), nullptr),
            aErrInvalidOption);
  EXPECT_TRUE(link.filterActiveStreamKeys(kSimModule, 0xFF, 0xFF, 0xFF, 0xFF).empty());
  // The filter is gone too: a stream packet reaches the FIFO again.
  sample(kSystem, kTemperature, 5);
  // Without the failed subscription's filter, the sample is delivered to the FIFO as an ordinary
  // packet, and the test must destroy it.
  aPacket* packet = aLink_AwaitPacket(link.linkId(), 2000);
  ASSERT_NE(packet, nullptr);
  EXPECT_TRUE(Link::isStreamSample(packet));
  aPacket_Destroy(&packet);
  EXPECT_EQ(received.total, 0u);
  // A null callback is refused with aErrParam.
  EXPECT_EQ(link.registerStreamCallback(3, kSystem, 0xFF, 0, true, nullptr, nullptr), aErrParam);
}

TEST_F(StreamTest, SamplesAtARateArriveInOrderOnOneThread) {
  std::mutex lock;
  std::vector<uint32_t> values;
  std::set<std::thread::id> threads;
  ASSERT_EQ(link.registerStreamCallback(
                kSimModule, kSystem, kTemperature, 0, true,
                [&](const aPacket* packet, void* reference) -> uint8_t {
                  // The reference pointer given at registration is passed back on every call.
                  EXPECT_EQ(reference, &lock);
                  uint32_t value = 0;
                  Link::getStreamSample(packet, nullptr, &value, nullptr);
                  std::lock_guard<std::mutex> guard(lock);
                  values.push_back(value);
                  threads.insert(std::this_thread::get_id());
                  return 0;
                },
                &lock),
            aErrNone);
  // Starts periodic samples. The check below expects each value to be one more than the previous
  // one.
  ASSERT_EQ(sim.control("stream-rate 40F5849A 500").substr(0, 2), "ok");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(lock);
    return values.size() >= 100;
  }));
  // Stops the stream before taking the lock, so values stops growing while it is checked.
  ASSERT_EQ(link.enableStream(kSimModule, kSystem, kTemperature, 0, false), aErrNone);
  std::lock_guard<std::mutex> guard(lock);
  for (size_t i = 1; i < values.size(); ++i) ASSERT_EQ(values[i], values[i - 1] + 1) << i;
  // Every call ran on one thread, and that thread was not the test's.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(link.droppedStreamCallbacks(), 0u);
}

TEST_F(StreamTest, FullQueueDropsAndCountsJobs) {
  std::atomic<bool> release{false};
  std::atomic<size_t> calls{0};
  ASSERT_EQ(link.registerStreamCallback(kSimModule, kSystem, kTemperature, 0, true,
                                        [&](const aPacket*, void*) -> uint8_t {
                                          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          ++calls;
                                          return 0;
                                        },
                                        nullptr),
            aErrNone);
  // A high rate fills the queue quickly. The rate is set back to 0 once at least 100 drops are
  // counted.
  ASSERT_EQ(sim.control("stream-rate 40F5849A 20000").substr(0, 2), "ok");
  ASSERT_TRUE(eventually([&] { return link.droppedStreamCallbacks() >= 100; }));
  ASSERT_EQ(sim.control("stream-rate 40F5849A 0").substr(0, 2), "ok");
  // The reply comes after every sample sent before it, and the input thread
  // handles packets in order: once it is here, no sample is left in flight.
  uint8_t state = 0;
  ASSERT_EQ(link.isLinkStreaming(kSimModule, &state), aErrNone);
  // The snapshot is taken after the last sample has passed the input thread. The count must not
  // change once the queued jobs run.
  uint64_t dropped = link.droppedStreamCallbacks();
  release = true;
  // One job was running, at most 499 waited.
  ASSERT_TRUE(eventually([&] { return calls >= Link::STREAM_QUEUE_JOBS; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // At most the queued jobs plus the one that was running can complete, because the dropped
  // samples never run.
  EXPECT_LE(calls.load(), Link::STREAM_QUEUE_JOBS + 1);
  EXPECT_EQ(link.droppedStreamCallbacks(), dropped);
}

TEST_F(StreamTest, DestroyingTheLinkLetsARunningCallbackFinish) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto dying = std::make_unique<Link>("dying");
  ASSERT_TRUE(qmtest::connectToSim(*dying, sim));
  ASSERT_EQ(dying->registerStreamCallback(kSimModule, kSystem, kTemperature, 0, true,
                                          [&](const aPacket*, void*) -> uint8_t {
                                            entered = true;
                                            // The sleep holds the callback inside while the Link
                                            // is destroyed. The second sample waits in the queue
                                            // behind it.
                                            std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                            finished = true;
                                            return 0;
                                          },
                                          nullptr),
            aErrNone);
  sample(kSystem, kTemperature, 1);
  sample(kSystem, kTemperature, 2);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // Reset returns only after the running callback has finished, so finished is already true on the
  // next line.
  dying.reset();
  EXPECT_TRUE(finished);
}

TEST_F(StreamTest, CallbackMayUnsubscribeItself) {
  std::atomic<int> calls{0};
  ASSERT_EQ(link.registerStreamCallback(kSimModule, kSystem, kTemperature, 0, true,
                                        [&](const aPacket*, void*) -> uint8_t {
                                          // Only the first call unsubscribes, because calls++
                                          // returns the value before the increment.
                                          if (calls++ == 0)
                                            link.enableStream(kSimModule, kSystem, kTemperature, 0, false);
                                          return 0;
                                        },
                                        nullptr),
            aErrNone);
  sample(kSystem, kTemperature, 1);
  ASSERT_TRUE(eventually([&] { return link.filterActiveStreamKeys(kSimModule, 0xFF, 0xFF, 0xFF, 0xFF).empty(); }));
  sample(kSystem, kTemperature, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The second sample came after the unsubscribe and was not delivered.
  EXPECT_EQ(calls, 1);
  // And subscribing again starts a new worker.
  ASSERT_EQ(link.registerStreamCallback(kSimModule, kSystem, kTemperature, 0, true, received.callback(), nullptr),
            aErrNone);
  sample(kSystem, kTemperature, 3);
  EXPECT_TRUE(eventually([&] { return received.total == 1; }));
}

TEST_F(StreamTest, EntityFormsUseTheModulesLink) {
  Module module(kSimModule, false, 0);
  aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  ASSERT_EQ(module.setConfig(config), aErrNone);
  ASSERT_EQ(module.connectFromSpec(qmtest::simSpec(sim.tcpPort())), aErrNone);
  SystemClass system;
  Link::StreamStatusEntry entries[4];
  size_t count = 0;
  // Before init, the SystemClass has no link and returns aErrResource.
  EXPECT_EQ(system.setStreamEnabled(true), aErrResource);
  EXPECT_EQ(system.getStreamStatus(entries, 4, &count), aErrResource);
  system.init(&module, 0);
  ASSERT_EQ(system.setStreamEnabled(true), aErrNone);
  sample(kSystem, kTemperature, 37000);
  int32_t temperature = 0;
  ASSERT_TRUE(eventually([&] {
    // The poll passes a null value pointer, and this poll counts as the read. The SystemClass get
    // below therefore finds the value stale, yet still fills in 37000.
    return module.getLink()->getStreamValue(kSimModule, kSystem, kTemperature, 0, 0, nullptr) != aErrNotFound;
  }));
  // The get is answered from the table once; then the value is stale.
  EXPECT_EQ(system.getTemperature(&temperature), aErrStreamStale);
  EXPECT_EQ(temperature, 37000);
  ASSERT_EQ(system.getStreamStatus(entries, 4, &count), aErrNone);
  EXPECT_EQ(count, 1u);
  // A per-option callback on the same entity receives only its own option's sample.
  ASSERT_EQ(system.registerOptionCallback(kVoltage, true, received.callback(), nullptr), aErrNone);
  sample(kSystem, kVoltage, 4900000);
  EXPECT_TRUE(eventually([&] { return received.count(kVoltage) == 1; }));
  ASSERT_EQ(system.setStreamEnabled(false), aErrNone);
  EXPECT_EQ(system.getTemperature(&temperature), aErrNone);  // asked the device again
  // With streaming off, the value comes from the device's own reply rather than from the last
  // sample.
  EXPECT_EQ(temperature, 35500);
}

// --- Helpers on hand-made packets ---

TEST(StreamHelpers, KeyElements) {
  uint64_t key = Link::createStreamKey(0x12, 0x34, 0x56, 0x78, 0x9A);
  // The layout is subindex in bits 32 to 39, module 24 to 31, command 16 to 23, option 8 to 15 and
  // index 0 to 7. For example 0x9A, 0x12, 0x34, 0x56, 0x78 gives 0x9A12345678.
  EXPECT_EQ(key, 0x9A12345678ull);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE_ADDRESS), 0x12);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_CMD), 0x34);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 0x56);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 0x78);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 0x9A);
  uint32_t high = 0, low = 0;
  // The upper 32 bits go to high and the lower 32 bits to low.
  Link::getTimestampParts(0x0102030405060708ull, &high, &low);
  EXPECT_EQ(high, 0x01020304u);
  EXPECT_EQ(low, 0x05060708u);
}

TEST(StreamHelpers, SampleKindsLengthsAndErrors) {
  const std::vector<uint8_t> stamp{0, 0, 0, 1, 2, 3, 4, 5};
  // Builds command 3, option 27, the 0x40 byte, the kind, an optional subindex, the 8 stamp bytes
  // and the value bytes, most significant first, then a closing 0. The stamp 0, 0, 0, 1, 2, 3, 4,
  // 5 reads as 0x0000000102030405.
  auto sampleData = [&](uint8_t kind, std::vector<uint8_t> value, int subindex) {
    std::vector<uint8_t> d{3, 27, 0x40, kind};
    if (subindex >= 0) d.push_back(static_cast<uint8_t>(subindex));
    d.insert(d.end(), stamp.begin(), stamp.end());
    d.insert(d.end(), value.begin(), value.end());
    d.push_back(0);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    Link::STREAM_PACKET kind;
    bool sample;
    aErr err;
    uint32_t value;
    uint8_t subindex;
  } cases[] = {
      {"u8", sampleData(1, {0xAB}, -1), Link::STREAM_PACKET_U8, true, aErrNone, 0xAB, 0},
      {"u16", sampleData(2, {0xAB, 0xCD}, -1), Link::STREAM_PACKET_U16, true, aErrNone, 0xABCD, 0},
      {"u32", sampleData(3, {1, 2, 3, 4}, -1), Link::STREAM_PACKET_U32, true, aErrNone, 0x01020304, 0},
      {"sub u8", sampleData(5, {0x7F}, 9), Link::STREAM_PACKET_SUBINDEX_U8, true, aErrNone, 0x7F, 9},
      {"sub u16", sampleData(6, {1, 2}, 9), Link::STREAM_PACKET_SUBINDEX_U16, true, aErrNone, 0x0102, 9},
      {"sub u32", sampleData(7, {1, 2, 3, 4}, 9), Link::STREAM_PACKET_SUBINDEX_U32, true, aErrNone, 0x01020304, 9},
      {"u32 too long", sampleData(3, {1, 2, 3, 4, 5}, -1), Link::STREAM_PACKET_U32, false, aErrPacket, 0, 0},
      {"block part", {3, 27, 0x40, 3, 1, 2, 0x81}, Link::STREAM_PACKET_BYTES, false, aErrSize, 0, 0},
      {"kind 0", {3, 27, 0x40, 0, 1, 2, 0}, Link::STREAM_PACKET_UNKNOWN, false, aErrUnknown, 0, 0},
      {"kind 8", {3, 27, 0x40, 8, 1, 2, 0}, Link::STREAM_PACKET_UNKNOWN, false, aErrUnknown, 0, 0},
      {"no stream bit", {3, 27, 0x00, 3, 1, 2, 0}, Link::STREAM_PACKET_UNKNOWN, false, aErrPacket, 0, 0},
      {"get option", {3, 0x45, 0x40, 3, 1, 2, 0}, Link::STREAM_PACKET_UNKNOWN, false, aErrPacket, 0, 0},
      {"too short", {3, 27, 0x40, 3}, Link::STREAM_PACKET_UNKNOWN, false, aErrPacket, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aPacket* packet = makePacket(2, c.data);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(Link::getStreamPacketType(packet), c.kind);
    // isStreamPacket is true for every known kind, the too-long and block-part packets included.
    // isStreamSample is true only for well-formed samples.
    EXPECT_EQ(Link::isStreamPacket(packet), c.kind != Link::STREAM_PACKET_UNKNOWN);
    EXPECT_EQ(Link::isStreamSample(packet), c.sample);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    // The preset 0xEE makes the plain kinds prove that they write a subindex of 0.
    uint8_t subindex = 0xEE;
    EXPECT_EQ(Link::getStreamSample(packet, &timestamp, &value, &subindex), c.err);
    if (c.err == aErrNone) {
      EXPECT_EQ(timestamp, 0x0000000102030405ull);
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(subindex, c.subindex);
    }
    aPacket_Destroy(&packet);
  }
  EXPECT_TRUE(Link::isSubindexType(Link::STREAM_PACKET_SUBINDEX_U8));
  EXPECT_FALSE(Link::isSubindexType(Link::STREAM_PACKET_U32));
  EXPECT_FALSE(Link::isSubindexType(Link::STREAM_PACKET_BYTES));
}

TEST(StreamHelpers, NotConnected) {
  Link link("offline");
  Link::StreamStatusEntry entry;
  size_t count = 0;
  uint8_t state = 0;
  // Without a connection, status, enable and the streaming query return aErrConnection, and the
  // key filter yields an empty list.
  EXPECT_EQ(link.getStreamStatus(2, 3, 0xFF, 0, 0xFF, &entry, 1, &count), aErrConnection);
  EXPECT_EQ(link.enableStream(2, 3, 0xFF, 0, true), aErrConnection);
  EXPECT_TRUE(link.filterActiveStreamKeys(2, 0xFF, 0xFF, 0xFF, 0xFF).empty());
  EXPECT_EQ(link.isLinkStreaming(2, &state), aErrConnection);
}

}  // namespace
