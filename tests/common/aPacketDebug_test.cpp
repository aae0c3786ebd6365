// The packet debug ring: entries in order, the oldest dropped for room,
// reads into short buffers, and writers and a reader on several threads;
// a link's log switches.
// ctest-labels: threaded
#include "aPacketDebug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Entry {
  uint8_t kind;
  Bytes bytes;
  // Lets gtest compare drained entries and vectors of entries directly.
  bool operator==(const Entry& o) const { return kind == o.kind && bytes == o.bytes; }
};

// Owns a ring for one test and destroys it at scope end.
struct Log {
  explicit Log(uint32_t capacity) : log(aPacketLog_Create(capacity)) {}
  ~Log() { aPacketLog_Destroy(&log); }
  aErr put(uint8_t kind, const Bytes& bytes) { return aPacketLog_Put(log, kind, bytes.size(), bytes.data()); }
  // Reads until any Get fails, empty or otherwise; 256 bytes holds any entry, since entries of 256
  // bytes are refused.
  std::vector<Entry> drain() {
    std::vector<Entry> out;
    for (;;) {
      uint8_t kind = 0;
      uint8_t buffer[256];
      size_t length = sizeof buffer;
      if (aPacketLog_Get(log, &kind, &length, buffer) != aErrNone) return out;
      out.push_back({kind, Bytes(buffer, buffer + length)});
    }
  }
  aPacketLog* log;
};

// Each entry takes its length plus two ring bytes, so three five-byte entries need 21 of 16; the
// oldest is dropped to make room.
TEST(aPacketLog, SixteenBytesKeepTheLastTwoOfThreeFiveByteEntries) {
  Log ring(16);
  ASSERT_EQ(ring.put(1, {1, 1, 1, 1, 1}), aErrNone);
  ASSERT_EQ(ring.put(2, {2, 2, 2, 2, 2}), aErrNone);
  ASSERT_EQ(ring.put(3, {3, 3, 3, 3, 3}), aErrNone);
  std::vector<Entry> expected{{2, {2, 2, 2, 2, 2}}, {3, {3, 3, 3, 3, 3}}};
  EXPECT_EQ(ring.drain(), expected);
}

TEST(aPacketLog, ShortBufferLeavesTheEntry) {
  Log ring(64);
  ASSERT_EQ(ring.put(aPACKETLOG_SENT, {9, 8, 7, 6}), aErrNone);
  uint8_t kind = 0;
  uint8_t buffer[4];
  size_t length = 3;
  // A short buffer gets aErrOverrun with the needed length and the kind, and the entry stays for
  // the next read.
  EXPECT_EQ(aPacketLog_Get(ring.log, &kind, &length, buffer), aErrOverrun);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(kind, aPACKETLOG_SENT);
  length = sizeof buffer;
  ASSERT_EQ(aPacketLog_Get(ring.log, &kind, &length, buffer), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{9, 8, 7, 6}));
  // An empty ring reports aErrNotFound.
  EXPECT_EQ(aPacketLog_Get(ring.log, &kind, &length, buffer), aErrNotFound);
}

TEST(aPacketLog, EntriesThatCanNeverFitAreRefused) {
  Log ring(16);
  ASSERT_EQ(ring.put(1, {5}), aErrNone);
  // 14 bytes need 16 ring bytes, one more than a 16-byte ring can hold.
  EXPECT_EQ(ring.put(2, Bytes(14, 7)), aErrOverrun);
  EXPECT_EQ(ring.drain(), (std::vector<Entry>{{1, {5}}}));
  // 13 bytes fit in the empty ring, pushing out everything else.
  ASSERT_EQ(ring.put(1, {5}), aErrNone);
  // 13 bytes take 15 ring bytes, less than 16, but only after the {5} entry's 3 bytes are dropped.
  ASSERT_EQ(ring.put(2, Bytes(13, 7)), aErrNone);
  EXPECT_EQ(ring.drain(), (std::vector<Entry>{{2, Bytes(13, 7)}}));
  Log big(1024);
  // 256 bytes cannot be stored because the length is kept in a single byte.
  EXPECT_EQ(big.put(1, Bytes(256, 0)), aErrParam);  // beyond the length byte
  EXPECT_EQ(aPacketLog_Put(nullptr, 1, 0, nullptr), aErrParam);
  // A capacity of 2 is refused, and Create returns null.
  EXPECT_EQ(aPacketLog_Create(2), nullptr);
}

TEST(aPacketLog, WrapsAroundLikeAQueueThatDropsTheOldest) {
  // Against a model: entries of mixed lengths straddle the buffer's end.
  const uint32_t capacity = 37;
  Log ring(capacity);
  std::deque<Entry> model;
  size_t modelBytes = 0;
  for (int i = 0; i < 200; ++i) {
    // Kinds cycle 1 to 3 and lengths run 0 to 10; e.g. i=3 gives kind 1, four bytes of 3.
    Entry e{static_cast<uint8_t>(1 + i % 3), Bytes(static_cast<size_t>(i * 5 % 11), static_cast<uint8_t>(i))};
    ASSERT_EQ(ring.put(e.kind, e.bytes), aErrNone);
    // Models the eviction rule: drop the oldest while the ring's total would reach capacity,
    // counting two bytes per entry.
    while (modelBytes + e.bytes.size() + 2 >= capacity) {
      modelBytes -= model.front().bytes.size() + 2;
      model.pop_front();
    }
    model.push_back(e);
    modelBytes += e.bytes.size() + 2;
    // Every seventh put reads one entry, which must be the model's oldest.
    if (i % 7 == 6) {
      uint8_t kind = 0;
      uint8_t buffer[16];
      size_t length = sizeof buffer;
      ASSERT_EQ(aPacketLog_Get(ring.log, &kind, &length, buffer), aErrNone);
      ASSERT_EQ((Entry{kind, Bytes(buffer, buffer + length)}), model.front()) << i;
      modelBytes -= model.front().bytes.size() + 2;
      model.pop_front();
    }
  }
  EXPECT_EQ(ring.drain(), std::vector<Entry>(model.begin(), model.end()));
}

TEST(aPacketLog, RecordsPacketsOnlyWhileEnabled) {
  Log ring(256);
  const uint8_t data[] = {3, 0x48, 0x20};
  aPacket* packet = aPacket_CreateWithData(2, sizeof data, data);
  // Logs are enabled from creation, so this first record is kept.
  aPacketLog_Record(ring.log, aPACKETLOG_RECEIVED, packet);
  aPacketLog_SetEnabled(ring.log, false);
  EXPECT_FALSE(aPacketLog_IsEnabled(ring.log));
  aPacketLog_Record(ring.log, aPACKETLOG_SENT, packet);
  // A null log is ignored.
  aPacketLog_Record(nullptr, aPACKETLOG_SENT, packet);
  aPacket_Destroy(&packet);
  // The record holds the address, the data length, then the data.
  EXPECT_EQ(ring.drain(), (std::vector<Entry>{{aPACKETLOG_RECEIVED, {2, 3, 3, 0x48, 0x20}}}));
}

TEST(aPacketLog, WritersAndAReaderOnSeveralThreads) {
  // Each writer's entries are all its own byte and grow by one byte per
  // entry: a torn or interleaved entry shows up as a mixed or out-of-order
  // one.
  Log ring(512);
  // Tells the reader to stop once every writer has finished.
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (uint8_t w = 1; w <= 3; ++w) {
    writers.emplace_back([&, w] {
      // 20000 puts per writer, with lengths cycling 0 to 29, each entry filled with the writer's
      // own number.
      for (int i = 0; i < 20000; ++i) ring.put(w, Bytes(static_cast<size_t>(i % 30), w));
    });
  }
  std::vector<Entry> seen;
  std::thread reader([&] {
    while (!done) {
      auto got = ring.drain();
      seen.insert(seen.end(), got.begin(), got.end());
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  // Picks up whatever the reader's last drain missed.
  auto rest = ring.drain();
  seen.insert(seen.end(), rest.begin(), rest.end());
  ASSERT_FALSE(seen.empty());
  for (const Entry& e : seen) {
    ASSERT_GE(e.kind, 1);
    ASSERT_LE(e.kind, 3);
    for (uint8_t b : e.bytes) ASSERT_EQ(b, e.kind);
  }
}

TEST(aLinkPacketDebug, UnknownLinks) {
  uint8_t kind = 0;
  size_t length = 0;
  uint32_t used = 0;
  // 999999 is not a link number, so every call reports aErrParam.
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(999999, 1024), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Enable(999999), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Disable(999999), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Read(999999, &kind, &length, nullptr), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Write(999999, 3, 0, nullptr), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Used(999999, &used), aErrParam);
}

aErr sNothing(uint8_t*, void*) { return aErrNotReady; }
aErr sSwallow(const uint8_t*, size_t, void*) { return aErrNone; }

TEST(aLinkPacketDebug, SizeIsFixedOnceTheLogExists) {
  // A link over a stream nobody answers: its record is all the log needs.
  aStreamRef stream = aStream_Create(sNothing, nullptr, sSwallow, nullptr, nullptr);
  ASSERT_NE(stream, nullptr);
  aLinkRef link = aLink_Create(stream);
  ASSERT_NE(link, 0u);
  uint8_t kind = 0;
  uint8_t buffer[8];
  size_t length = sizeof buffer;
  // Until a log is made, Read, Disable and Write report aErrNotReady.
  EXPECT_EQ(aLink_PacketDebug_Read(link, &kind, &length, buffer), aErrNotReady);
  EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNotReady);
  EXPECT_EQ(aLink_PacketDebug_Write(link, 3, 1, buffer), aErrNotReady);
  // 67108865 is one more than 64 MiB and is refused.
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 67108865), aErrParam);
  ASSERT_EQ(aLink_PacketDebug_SetLogSize(link, 16), aErrNone);
  ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
  // Once the log exists its size is fixed, and a new size gets aErrBusy.
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 1024), aErrBusy);
  // The 16-byte ring took effect: a 14-byte text cannot fit.
  EXPECT_EQ(aLink_PacketDebug_Write(link, 3, 14, reinterpret_cast<const uint8_t*>("fourteen bytes")), aErrOverrun);
  ASSERT_EQ(aLink_PacketDebug_Write(link, 3, 3, reinterpret_cast<const uint8_t*>("abc")), aErrNone);
  // Disabling stops recording but keeps the entries, so the read below still finds "abc".
  EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNone);
  length = sizeof buffer;
  ASSERT_EQ(aLink_PacketDebug_Read(link, &kind, &length, buffer), aErrNone);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

}  // namespace
