// Store slots and factory data against the device emulator over TCP: what
// the device receives, what comes back, and the faults of a transfer.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Link.h"
#include "qm_sim_link.h"

using namespace Ostrevan::Quillomat;
using qmtest::kSimModule;

namespace {

// Byte i is first + 7 * i, truncated to 8 bits. For example pattern(3, 1) gives 1, 8, 15. Callers
// pass a first byte that depends on the length, so each length's data differs.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
  return bytes;
}

// Counts occurrences, overlapping ones included, because each search restarts one character after
// the previous hit. For example "aa" occurs 2 times in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Slots [[1024, 1024], [256]] give store 0 two slots and store 1 a single slot. The capacity test
// confirms 256 for store 1 slot 0 and aErrIndexRange for store 1 slot 1.
class StoreSlotTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qmtest::connectToSim(link, sim)); }
  // Arms a fault in the emulator. Callers check that the reply starts with "ok".
  std::string fault(const std::string& what) { return sim.control("fault 40F5849A " + what); }

  simtest::Sim sim{simtest::configJson(simtest::deviceJson(R"("slots": [[1024, 1024], [256]])"))};
  Link link{"slots"};
};

TEST_F(StoreSlotTest, WritesReadBackByteForByte) {
  // 0 is the empty transfer, 25 and 26 sit on either side of one full packet, and 1000 spans many
  // packets close to the 1024-byte slot.
  for (size_t length : {0u, 1u, 25u, 26u, 1000u}) {
    SCOPED_TRACE(length);
    auto data = pattern(length, static_cast<uint8_t>(length));
    ASSERT_EQ(link.loadStoreSlot(kSimModule, 0, 1, data.data(), data.size()), aErrNone);
    // Starts at 99, which matches none of the lengths, so a call that left the value untouched
    // fails the check.
    size_t size = 99;
    ASSERT_EQ(link.storeSlotSize(kSimModule, 0, 1, &size), aErrNone);
    EXPECT_EQ(size, length);
    // The buffer is filled with 0xEE and sized to the slot, and only the first length bytes are
    // compared.
    std::vector<uint8_t> back(1024, 0xEE);
    size_t delivered = 99;
    ASSERT_EQ(link.unloadStoreSlot(kSimModule, 0, 1, back.data(), back.size(), &delivered), aErrNone);
    ASSERT_EQ(delivered, length);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  }
}

TEST_F(StoreSlotTest, TwentySixBytesGoAsTwoPacketsEachWithItsSum) {
  auto data = pattern(26, 1);
  ASSERT_EQ(link.loadStoreSlot(kSimModule, 0, 0, data.data(), data.size()), aErrNone);
  // Waits for the closing request, so the emulator's log is complete before it is searched.
  ASSERT_TRUE(sim.waitLog("rx 40F5849A tcp:1 02 03 04 08"));
  std::string log = sim.packetLog();
  // 25 data bytes after 4, 7, handle; then 1 byte; each answered with its sum.
  EXPECT_EQ(count(log, "rx 40F5849A tcp:1 02 1C 04 07 00"), 1u);
  EXPECT_EQ(count(log, "rx 40F5849A tcp:1 02 04 04 07 00"), 1u);
  // The expected sum is the 25 bytes added and truncated to 8 bits. For the second packet, which
  // holds one byte, the sum is simply data[25].
  uint8_t first = static_cast<uint8_t>(std::accumulate(data.begin(), data.begin() + 25, 0));
  char sums[64];
  std::snprintf(sums, sizeof sums, "tx 40F5849A tcp:1 02 04 04 07 00 %02X", first);
  EXPECT_NE(log.find(sums), std::string::npos) << log;
  std::snprintf(sums, sizeof sums, "tx 40F5849A tcp:1 02 04 04 07 00 %02X", data[25]);
  EXPECT_NE(log.find(sums), std::string::npos);
}

TEST_F(StoreSlotTest, WrongSumIsAnIOErrorAndTheSlotIsClosed) {
  ASSERT_EQ(fault("slot-sum").substr(0, 2), "ok");
  auto data = pattern(40, 3);
  EXPECT_EQ(link.loadStoreSlot(kSimModule, 0, 0, data.data(), data.size()), aErrIO);
  // The first error ends the transfer: one write, then the close.
  ASSERT_TRUE(sim.waitLog("rx 40F5849A tcp:1 02 03 04 08 00"));
  // 40 bytes would need two writes of 25 and 15. A count of 2 therefore proves that the second
  // write was never sent.
  EXPECT_EQ(count(sim.packetLog(), "04 07 00"), 2u);  // one request, one acknowledgement
  // The device's handle was given back: the next transfer works.
  EXPECT_EQ(link.loadStoreSlot(kSimModule, 0, 0, data.data(), data.size()), aErrNone);
}

// With the fault armed, the 60-byte load, which takes packets of 25, 25 and 10, ends with aErrBusy
// instead of a generic I/O error.
TEST_F(StoreSlotTest, ErrorReplyInTheMiddleEndsTheTransferWithTheDeviceCode) {
  ASSERT_EQ(fault("transfer-error 1").substr(0, 2), "ok");
  auto data = pattern(60, 5);
  EXPECT_EQ(link.loadStoreSlot(kSimModule, 0, 0, data.data(), data.size()), aErrBusy);
  ASSERT_TRUE(sim.waitLog("rx 40F5849A tcp:1 02 03 04 08"));
  // This load also puts known data in slot 0 for the unload below.
  ASSERT_EQ(link.loadStoreSlot(kSimModule, 0, 0, data.data(), data.size()), aErrNone);
  ASSERT_EQ(fault("transfer-error 2").substr(0, 2), "ok");
  std::vector<uint8_t> back(100);
  size_t delivered = 77;
  // The 60 bytes would need three reads. Here the unload stops at the armed error, and the 50
  // bytes of the two earlier reads stay in back.
  EXPECT_EQ(link.unloadStoreSlot(kSimModule, 0, 0, back.data(), back.size(), &delivered), aErrBusy);
  EXPECT_EQ(delivered, 77u);  // only a complete read reports a count
  // Two reads went well; their bytes are in the buffer.
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 50, back.begin()));
}

// 100 stored bytes into a 40-byte buffer: all 40 bytes are filled and counted in delivered. Unlike
// the busy error above, the count is reported together with aErrOverrun.
TEST_F(StoreSlotTest, SmallBufferGetsThatManyBytesAndOverrun) {
  auto data = pattern(100, 9);
  ASSERT_EQ(link.loadStoreSlot(kSimModule, 0, 1, data.data(), data.size()), aErrNone);
  std::vector<uint8_t> back(40, 0);
  size_t delivered = 0;
  EXPECT_EQ(link.unloadStoreSlot(kSimModule, 0, 1, back.data(), back.size(), &delivered), aErrOverrun);
  EXPECT_EQ(delivered, 40u);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
}

TEST_F(StoreSlotTest, RefusedOpenIsAMediaErrorBothWays) {
  // Arms a refusal of the open. Both directions then fail with aErrMedia, and the unload leaves
  // delivered at its preset 5.
  ASSERT_EQ(fault("slot-open 12 2").substr(0, 2), "ok");
  uint8_t byte = 1;
  EXPECT_EQ(link.loadStoreSlot(kSimModule, 0, 0, &byte, 1), aErrMedia);
  size_t delivered = 5;
  EXPECT_EQ(link.unloadStoreSlot(kSimModule, 0, 0, &byte, 1, &delivered), aErrMedia);
  EXPECT_EQ(delivered, 5u);
  // Nothing was opened, so nothing was closed.
  EXPECT_EQ(count(sim.packetLog(), "04 08"), 0u);
}

// Store 1 slot 0 holds 256 bytes. An out-of-range slot or store gives aErrIndexRange, a null out
// pointer gives aErrParam, and 257 bytes, one more than the capacity, are refused with aErrSize.
TEST_F(StoreSlotTest, CapacityAndDeviceErrors) {
  size_t capacity = 0;
  ASSERT_EQ(link.storeSlotCapacity(kSimModule, 1, 0, &capacity), aErrNone);
  EXPECT_EQ(capacity, 256u);
  EXPECT_EQ(link.storeSlotCapacity(kSimModule, 1, 1, &capacity), aErrIndexRange);
  EXPECT_EQ(link.storeSlotSize(kSimModule, 7, 0, &capacity), aErrIndexRange);
  EXPECT_EQ(link.storeSlotSize(kSimModule, 0, 0, nullptr), aErrParam);
  auto big = pattern(257, 0);
  EXPECT_EQ(link.loadStoreSlot(kSimModule, 1, 0, big.data(), big.size()), aErrSize);
}

TEST_F(StoreSlotTest, ShortErrorReplyIsABrokenPacket) {
  // An error reply to a size query without room for its code.
  ASSERT_EQ(sim.control("send 40F5849A 02 04 04 82 00 01").substr(0, 2), "ok");
  // The sleep lets the injected packet reach the link before the query. The query must then take
  // it as its reply and reject it as aErrPacket.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t size = 0;
  EXPECT_EQ(link.storeSlotSize(kSimModule, 0, 1, &size), aErrPacket);
  ASSERT_EQ(sim.control("send 40F5849A 02 04 04 81 00 01").substr(0, 2), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(link.storeSlotCapacity(kSimModule, 0, 1, &size), aErrPacket);
}

// A Link that was never connected returns aErrConnection from every store-slot and factory-data
// call.
TEST(StoreSlotOffline, NotConnected) {
  Link link("offline");
  size_t n = 0;
  uint8_t byte = 0;
  EXPECT_EQ(link.storeSlotSize(2, 0, 0, &n), aErrConnection);
  EXPECT_EQ(link.storeSlotCapacity(2, 0, 0, &n), aErrConnection);
  EXPECT_EQ(link.loadStoreSlot(2, 0, 0, &byte, 1), aErrConnection);
  EXPECT_EQ(link.unloadStoreSlot(2, 0, 0, &byte, 1, &n), aErrConnection);
  EXPECT_EQ(link.getFactoryData(2, 0, &byte, 1, &n), aErrConnection);
  EXPECT_EQ(link.setFactoryData(2, 0, &byte, 1), aErrConnection);
}

// 0x1C is 28 bytes: 5E, the item byte and 26 data bytes. 52 bytes therefore take exactly two
// packets. The closing byte 0x34 is the count 52.
TEST_F(StoreSlotTest, FactoryDataGoesInTwentySixBytePacketsWithAClosingCount) {
  auto data = pattern(52, 11);
  ASSERT_EQ(link.setFactoryData(kSimModule, 3, data.data(), data.size()), aErrNone);
  std::string log = sim.packetLog();
  EXPECT_EQ(count(log, "rx 40F5849A tcp:1 02 1C 5E 53"), 1u);  // first packet: item 3 | 0x50
  EXPECT_EQ(count(log, "rx 40F5849A tcp:1 02 1C 5E 13"), 1u);  // then item 3 | 0x10
  EXPECT_EQ(count(log, "rx 40F5849A tcp:1 02 04 5E 20 00 34"), 1u);  // closing count 52

  // The buffer is one byte larger than the data, which gives the extra byte of room that the read
  // requires.
  std::vector<uint8_t> back(53, 0);
  size_t delivered = 0;
  ASSERT_EQ(link.getFactoryData(kSimModule, 3, back.data(), back.size(), &delivered), aErrNone);
  ASSERT_EQ(delivered, 52u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  // Exactly the data's length leaves no room for the byte more it needs.
  EXPECT_EQ(link.getFactoryData(kSimModule, 3, back.data(), 52, &delivered), aErrOverrun);
}

// Five bytes fit in one packet. The item is then emptied, and a fault is armed so that a 60-byte
// write ends with the device's busy code.
TEST_F(StoreSlotTest, FactoryDataShortItemsEmptyWritesAndErrors) {
  auto data = pattern(5, 2);
  ASSERT_EQ(link.setFactoryData(kSimModule, 7, data.data(), data.size()), aErrNone);
  uint8_t back[32] = {};
  size_t delivered = 0;
  ASSERT_EQ(link.getFactoryData(kSimModule, 7, back, sizeof back, &delivered), aErrNone);
  EXPECT_EQ(delivered, 5u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back));
  // An empty write sends only the closing packet, with count 0.
  ASSERT_EQ(link.setFactoryData(kSimModule, 7, nullptr, 0), aErrNone);
  EXPECT_TRUE(sim.waitLog("rx 40F5849A tcp:1 02 04 5E 20 00 00"));
  ASSERT_EQ(fault("transfer-error 1").substr(0, 2), "ok");
  auto more = pattern(60, 4);
  EXPECT_EQ(link.setFactoryData(kSimModule, 7, more.data(), more.size()), aErrBusy);
}

}  // namespace
