// ctest-labels: threaded
#include "packetfifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Generous bound for "returns promptly": far below the waiters' own
// deadlines, far above any scheduling delay on a loaded machine.
constexpr auto kPrompt = 60s;
// 600000 ms is ten minutes, ten times kPrompt, so a waiter that returns within kPrompt cannot have
// returned by timing out.
constexpr uint32_t kForever = 600000;  // ms

// Lets unique_ptr free packets through aPacket_Destroy, which takes the address of the pointer.
struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

// A packet carrying a 16-bit tag in data bytes 0-1.
Packet sTagged(uint16_t tag, uint8_t address = 2) {
  // High byte first: tag 0x1234 gives data {0x12, 0x34}, and sTag joins them back in that order.
  const uint8_t data[] = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
  return Packet(aPacket_CreateWithData(address, 2, data));
}

uint16_t sTag(const aPacket* p) { return static_cast<uint16_t>(p->data[0] << 8 | p->data[1]); }

// Owns one FIFO number per test. The destructor skips Destroy when the number is 0, which is what
// Destroy leaves in id when a test has already destroyed the FIFO.
struct Fifo {
  aPacketFifoId id = aPacketFifo_Create();
  ~Fifo() {
    if (id) aPacketFifo_Destroy(&id);
  }
  // The temporary packet is freed at the end of the statement, so this works only because Put
  // keeps its own copy.
  void put(uint16_t tag, uint8_t address = 2) {
    ASSERT_EQ(aPacketFifo_Put(id, sTagged(tag, address).get()), aErrNone);
  }
};

bool sAddressIs(const aPacket* p, void* ref) { return p->address == *static_cast<uint8_t*>(ref); }
bool sAcceptAll(const aPacket*, void*) { return true; }

// The caller's packet is changed and freed after Put, yet Get returns the original tag. Put
// therefore queued a copy, and Get hands back a new packet that the caller owns and destroys.
TEST(aPacketFifo, PutGetCopiesPackets) {
  Fifo fifo;
  ASSERT_NE(fifo.id, 0u);
  Packet sent = sTagged(0x1234, 6);
  ASSERT_EQ(aPacketFifo_Put(fifo.id, sent.get()), aErrNone);
  sent->data[0] = 0;
  sent.reset();  // the queued copy does not depend on the caller's packet
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1u);

  Packet got(aPacketFifo_Get(fifo.id));
  ASSERT_TRUE(got);
  EXPECT_TRUE(aVALIDPACKET(got.get()));
  EXPECT_EQ(got->address, 6);
  EXPECT_EQ(got->dataSize, 2);
  EXPECT_EQ(sTag(got.get()), 0x1234);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
}

// Get and Await with timeout 0 both take from the front: tag 1, then tag 2, leaving 3 of the 5.
TEST(aPacketFifo, OldestFirst) {
  Fifo fifo;
  for (uint16_t tag = 1; tag <= 5; ++tag) fifo.put(tag);
  Packet first(aPacketFifo_Get(fifo.id));
  Packet second(aPacketFifo_Await(fifo.id, 0));
  EXPECT_EQ(sTag(first.get()), 1);
  EXPECT_EQ(sTag(second.get()), 2);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 3u);
}

// On an empty FIFO every read returns nullptr, with timeout 0 or 20 ms alike, and a drain removes
// 0.
TEST(aPacketFifo, EmptyFifoGivesNothing) {
  Fifo fifo;
  EXPECT_EQ(aPacketFifo_Get(fifo.id), nullptr);
  EXPECT_EQ(aPacketFifo_Await(fifo.id, 0), nullptr);
  EXPECT_EQ(aPacketFifo_Await(fifo.id, 20), nullptr);
  EXPECT_EQ(aPacketFifo_GetFirst(fifo.id, sAcceptAll, nullptr), nullptr);
  EXPECT_EQ(aPacketFifo_AwaitFirst(fifo.id, sAcceptAll, nullptr, 20), nullptr);
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo.id, sAcceptAll, nullptr), 0u);
}

// A packet whose check field was cleared fails validation. Like nullptr, it is refused with
// aErrParam and never queued.
TEST(aPacketFifo, InvalidPacketsAreRefused) {
  Fifo fifo;
  aPacket dead = PACK;
  dead.check = 0;
  EXPECT_EQ(aPacketFifo_Put(fifo.id, &dead), aErrParam);
  EXPECT_EQ(aPacketFifo_Put(fifo.id, nullptr), aErrParam);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
}

// Fifty numbers in a row are each nonzero and greater than the one before.
TEST(aPacketFifo, NumbersAreUniqueAndNonZero) {
  std::vector<aPacketFifoId> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(aPacketFifo_Create());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(ids[i], 0u);
    if (i > 0) {
      EXPECT_GT(ids[i], ids[i - 1]);
    }
  }
  for (auto& id : ids) EXPECT_EQ(aPacketFifo_Destroy(&id), aErrNone);
}

// Stale, destroyed and zero numbers find nothing and change nothing.
TEST(aPacketFifo, UnknownNumbersAreHarmless) {
  // Destroy clears the caller's variable. For the stale copy, 0 and the all-ones number: Put gives
  // aErrParam, every read returns nothing, and Destroy gives aErrNotFound and leaves its argument
  // unchanged.
  aPacketFifoId id = aPacketFifo_Create();
  const aPacketFifoId stale = id;
  ASSERT_EQ(aPacketFifo_Put(id, sTagged(1).get()), aErrNone);
  ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
  EXPECT_EQ(id, 0u);

  Packet packet = sTagged(2);
  for (aPacketFifoId number : {stale, aPacketFifoId{0}, ~aPacketFifoId{0}}) {
    EXPECT_EQ(aPacketFifo_Put(number, packet.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(number), 0u);
    EXPECT_EQ(aPacketFifo_Get(number), nullptr);
    EXPECT_EQ(aPacketFifo_Await(number, 10), nullptr);
    EXPECT_EQ(aPacketFifo_GetFirst(number, sAcceptAll, nullptr), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(number, sAcceptAll, nullptr, 10), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(number, sAcceptAll, nullptr), 0u);
    aPacketFifoId copy = number;
    EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNotFound);
    EXPECT_EQ(copy, number);
  }
  EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
}

// Filling to capacity gives length 1000. One more Put keeps the length at 1000 by dropping only
// the oldest packet, tag 0.
TEST(aPacketFifo, OverflowDropsOnlyTheOldestPacket) {
  Fifo fifo;
  for (uint16_t tag = 0; tag < aPACKETFIFO_CAPACITY; ++tag) fifo.put(tag);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1000u);
  fifo.put(1000);  // the 1001st
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1000u);

  // Tags 1 to 1000 are left, in order: only tag 0 went.
  for (uint16_t tag = 1; tag <= 1000; ++tag) {
    Packet next(aPacketFifo_Get(fifo.id));
    ASSERT_TRUE(next);
    ASSERT_EQ(sTag(next.get()), tag);
  }
  EXPECT_EQ(aPacketFifo_Get(fifo.id), nullptr);
}

// A waiter whose packet is the oldest when a flood overflows the FIFO gets
// it, whether it woke before the flood or not.
TEST(aPacketFifo, OverflowNeverDropsAPacketAWaiterAccepts) {
  // Repeated 20 times because the moment the waiter wakes, relative to the flood, differs between
  // rounds.
  for (int round = 0; round < 20; ++round) {
    Fifo fifo;
    std::atomic<bool> waiting{false};
    struct Want {
      std::atomic<bool>* waiting;
      uint8_t address;
    } want{&waiting, 8};
    // Raises waiting each time it is consulted, so the main thread knows the waiter is searching.
    // It accepts only address 8.
    auto proc = [](const aPacket* p, void* ref) {
      auto* w = static_cast<Want*>(ref);
      *w->waiting = true;
      return p->address == w->address;
    };
    auto got = std::async(std::launch::async, [&] {
      return Packet(aPacketFifo_AwaitFirst(fifo.id, proc, &want, kForever));
    });
    fifo.put(1);  // seen and refused: the waiter is in place
    while (!waiting) std::this_thread::sleep_for(1ms);
    fifo.put(0x0808, 8);
    // 1005 more puts overflow the FIFO while the address-8 packet is about to become the oldest.
    // The waiter must still get it instead of it being dropped. After 1 + 1 + 1005 puts and one
    // removal, the length settles at 1000.
    for (uint16_t tag = 0; tag < aPACKETFIFO_CAPACITY + 5; ++tag) fifo.put(tag);
    ASSERT_EQ(got.wait_for(kPrompt), std::future_status::ready);
    Packet packet = got.get();
    ASSERT_TRUE(packet);
    EXPECT_EQ(sTag(packet.get()), 0x0808);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1000u);
  }
}

// On a full FIFO, PutBounded with timeout 0 or 30 returns aErrOverrun and, unlike Put, drops
// nothing, so the front is still tag 0.
TEST(aPacketFifo, BoundedPutWaitsForRoomAndOtherwiseReportsOverrun) {
  Fifo fifo;
  for (uint16_t tag = 0; tag < aPACKETFIFO_CAPACITY; ++tag) {
    ASSERT_EQ(aPacketFifo_PutBounded(fifo.id, sTagged(tag).get(), 0), aErrNone);
  }
  EXPECT_EQ(aPacketFifo_PutBounded(fifo.id, sTagged(5000).get(), 0), aErrOverrun);
  EXPECT_EQ(aPacketFifo_PutBounded(fifo.id, sTagged(5001).get(), 30), aErrOverrun);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1000u);
  Packet front(aPacketFifo_Get(fifo.id));
  ASSERT_TRUE(front);
  EXPECT_EQ(sTag(front.get()), 0);  // nothing was dropped to make room

  // Room made by a reader lets a waiting sender in.
  fifo.put(1000);
  auto sender = std::async(std::launch::async, [&] {
    return aPacketFifo_PutBounded(fifo.id, sTagged(7000).get(), kForever);
  });
  std::this_thread::sleep_for(20ms);
  // Taking one packet frees a slot, which admits the waiting sender, bringing the length back to
  // 1000.
  Packet taken(aPacketFifo_Get(fifo.id));
  ASSERT_EQ(sender.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(sender.get(), aErrNone);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1000u);

  // Destruction releases a waiting sender.
  auto late = std::async(std::launch::async, [&] {
    // The FIFO is full again, so this sender blocks, and destroying the FIFO must end its wait
    // with aErrParam.
    return aPacketFifo_PutBounded(fifo.id, sTagged(7001).get(), kForever);
  });
  std::this_thread::sleep_for(20ms);
  // Clears fifo.id, so the Fifo destructor skips a second Destroy.
  aPacketFifo_Destroy(&fifo.id);
  ASSERT_EQ(late.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(late.get(), aErrParam);
}

// Mark is 0 on a new FIFO and 2 after two puts. AwaitFirstSince with that mark passes over packets
// put before it without removing them.
TEST(aPacketFifo, AwaitSinceAMarkIgnoresOlderPackets) {
  Fifo fifo;
  EXPECT_EQ(aPacketFifo_Mark(fifo.id), 0u);
  fifo.put(1);
  fifo.put(2);
  const aPacketFifoMark mark = aPacketFifo_Mark(fifo.id);
  EXPECT_EQ(mark, 2u);
  EXPECT_EQ(aPacketFifo_AwaitFirstSince(fifo.id, sAcceptAll, nullptr, 0, mark), nullptr);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 2u);  // older packets stay queued

  auto got = std::async(std::launch::async, [&] {
    return Packet(aPacketFifo_AwaitFirstSince(fifo.id, sAcceptAll, nullptr, kForever, mark));
  });
  // Gives the waiter time to start; tag 3 is the first put after the mark.
  std::this_thread::sleep_for(10ms);
  fifo.put(3);
  ASSERT_EQ(got.wait_for(kPrompt), std::future_status::ready);
  Packet packet = got.get();
  ASSERT_TRUE(packet);
  EXPECT_EQ(sTag(packet.get()), 3);

  // A mark of 0 admits everything; an unknown FIFO has mark 0.
  Packet oldest(aPacketFifo_AwaitFirstSince(fifo.id, sAcceptAll, nullptr, 0, 0));
  ASSERT_TRUE(oldest);
  EXPECT_EQ(sTag(oldest.get()), 1);
  EXPECT_EQ(aPacketFifo_Mark(0), 0u);
}

// Addresses are 2, 4, 4, and GetFirst wanting 4 removes only the earliest match, tag 2. Tags 1 and
// 3 stay, in order.
TEST(aPacketFifo, GetFirstTakesTheMatchAndKeepsTheRest) {
  Fifo fifo;
  fifo.put(1, 2);  // A
  fifo.put(2, 4);  // B
  fifo.put(3, 4);
  uint8_t address = 4;
  Packet b(aPacketFifo_GetFirst(fifo.id, sAddressIs, &address));
  ASSERT_TRUE(b);
  EXPECT_EQ(sTag(b.get()), 2);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 2u);
  Packet a(aPacketFifo_Get(fifo.id));
  EXPECT_EQ(sTag(a.get()), 1);

  // No queued packet has address 8, so both calls return nullptr and the length stays 1.
  address = 8;
  EXPECT_EQ(aPacketFifo_GetFirst(fifo.id, sAddressIs, &address), nullptr);
  EXPECT_EQ(aPacketFifo_AwaitFirst(fifo.id, sAddressIs, &address, 0), nullptr);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1u);
}

// A proc may fill in the caller's record; a null proc takes the oldest.
TEST(aPacketFifo, ProcWritesThroughReference) {
  Fifo fifo;
  fifo.put(0x0101);
  fifo.put(0x0202);
  struct Reply {
    uint16_t wanted;
    uint16_t seen = 0;
  } reply{0x0202};
  // The proc writes the accepted tag through ref, so the caller also learns what matched. The null
  // proc below takes the oldest packet.
  auto proc = [](const aPacket* p, void* ref) {
    auto* r = static_cast<Reply*>(ref);
    if (sTag(p) != r->wanted) return false;
    r->seen = sTag(p);
    return true;
  };
  Packet got(aPacketFifo_AwaitFirst(fifo.id, proc, &reply, 0));
  ASSERT_TRUE(got);
  EXPECT_EQ(reply.seen, 0x0202);
  Packet oldest(aPacketFifo_GetFirst(fifo.id, nullptr, nullptr));
  ASSERT_TRUE(oldest);
  EXPECT_EQ(sTag(oldest.get()), 0x0101);
}

TEST(aPacketFifo, DrainKeepsOrderOfTheRest) {
  Fifo fifo;
  // Tags 0, 3, 6 and 9 get address 4 and the rest address 2.
  for (uint16_t tag = 0; tag < 10; ++tag) fifo.put(tag, tag % 3 == 0 ? 4 : 2);
  std::vector<uint16_t> asked;
  struct Ref {
    std::vector<uint16_t>* asked;
  } ref{&asked};
  auto proc = [](const aPacket* p, void* r) {
    static_cast<Ref*>(r)->asked->push_back(sTag(p));
    return p->address == 4;
  };
  // The proc is asked once per packet in queue order. Accepted packets are removed and counted,
  // and refused ones keep their order.
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo.id, proc, &ref), 4u);  // tags 0, 3, 6, 9
  EXPECT_EQ(asked, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  std::vector<uint16_t> rest;
  while (Packet p{aPacketFifo_Get(fifo.id)}) rest.push_back(sTag(p.get()));
  EXPECT_EQ(rest, (std::vector<uint16_t>{1, 2, 4, 5, 7, 8}));

  for (uint16_t tag = 0; tag < 7; ++tag) fifo.put(tag);
  // With accept-all, the drain empties the FIFO and returns the number removed.
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo.id, sAcceptAll, nullptr), 7u);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
}

// Waiting for a match while other packets keep arriving: every packet is
// offered to the proc exactly once, not again at every wake-up.
TEST(aPacketFifo, AwaitFirstAsksOncePerPacket) {
  Fifo fifo;
  // Queued before the waiter starts, so its first search asks about tag 100 and total reaches 1
  // before tag 1 is put.
  fifo.put(100, 2);  // queued before the wait starts
  struct Seen {
    std::mutex mutex;
    std::map<uint16_t, int> asks;
    std::atomic<int> total{0};
  } seen;
  // Counts asks per tag under the mutex, plus an atomic total that the main thread polls.
  auto proc = [](const aPacket* p, void* ref) {
    auto* s = static_cast<Seen*>(ref);
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->asks[sTag(p)]++;
    }
    s->total++;
    return p->address == 8;
  };
  auto waiter = std::async(std::launch::async,
                           [&] { return Packet(aPacketFifo_AwaitFirst(fifo.id, proc, &seen, kForever)); });
  // Each non-matching packet goes in only after the waiter has looked at the
  // previous one, so the waiter wakes up and searches again for every one.
  for (uint16_t tag = 1; tag <= 20; ++tag) {
    while (seen.total.load() < tag) std::this_thread::yield();
    // Tag n goes in only after total reaches n, that is, once the waiter has asked about every
    // earlier packet.
    fifo.put(tag, 2);
  }
  while (seen.total.load() < 21) std::this_thread::yield();
  // After 21 refusals (tag 100 plus tags 1 to 20), the only address-8 packet is put.
  fifo.put(999, 8);
  ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
  Packet got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(sTag(got.get()), 999);
  EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 21u);  // the non-matching ones stay
  std::lock_guard<std::mutex> lock(seen.mutex);
  // 22 distinct tags, each asked about exactly once, and the 21 refused packets stay queued.
  EXPECT_EQ(seen.asks.size(), 22u);
  for (const auto& [tag, count] : seen.asks) EXPECT_EQ(count, 1) << "tag " << tag;
}

// Await blocks until a packet is put and returns it.
TEST(aPacketFifo, AwaitWakesForAPacket) {
  Fifo fifo;
  auto waiter = std::async(std::launch::async,
                           [&] { return Packet(aPacketFifo_Await(fifo.id, kForever)); });
  fifo.put(77);
  ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
  Packet got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(sTag(got.get()), 77);
}

// Destroying a FIFO wakes its waiters at once; they return nothing.
TEST(aPacketFifo, DestroyWakesAwaitFirst) {
  aPacketFifoId id = aPacketFifo_Create();
  ASSERT_EQ(aPacketFifo_Put(id, sTagged(1, 2).get()), aErrNone);
  std::atomic<int> asked{0};
  auto proc = [](const aPacket*, void* ref) {
    ++*static_cast<std::atomic<int>*>(ref);
    return false;
  };
  // The number is captured by value because Destroy clears id.
  auto waiter = std::async(std::launch::async, [&asked, proc, number = id] {
    return Packet(aPacketFifo_AwaitFirst(number, proc, &asked, kForever));
  });
  // Once the queued packet was refused the waiter is searching or waiting.
  while (asked.load() < 1) std::this_thread::yield();
  // Kept for the length check below, since Destroy clears id.
  const aPacketFifoId number = id;
  ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
  ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  // asked stays at 1: after Destroy, the waiter returns without searching again.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(aPacketFifo_GetLength(number), 0u);
}

TEST(aPacketFifo, DestroyWakesAwait) {
  // Whether the waiter is already waiting when the FIFO goes or finds the
  // number gone, it must return nothing long before its deadline.
  for (int round = 0; round < 10; ++round) {
    aPacketFifoId id = aPacketFifo_Create();
    std::atomic<bool> started{false};
    auto waiter = std::async(std::launch::async, [&started, number = id] {
      started = true;
      return Packet(aPacketFifo_Await(number, kForever));
    });
    while (!started.load()) std::this_thread::yield();
    // Odd rounds sleep, so the waiter is more likely inside Await. Even rounds destroy at once, so
    // Await may find the number already gone.
    if (round % 2) std::this_thread::sleep_for(10ms);  // more often really waiting
    ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
  }
}

// Several producers and consumers on one FIFO: every packet arrives exactly
// once, in each producer's order.
TEST(aPacketFifo, ProducersAndConsumers) {
  // Three producers each put 300 tags of the form producer * 1000 + index, and two consumers share
  // them.
  Fifo fifo;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 300;
  std::atomic<int> received{0};
  std::vector<std::vector<uint16_t>> got(2);
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      while (received.load() < kProducers * kPerProducer) {
        // The 50 ms timeout lets consumers recheck received and exit once all 900 have arrived.
        Packet p(aPacketFifo_Await(fifo.id, 50));
        if (!p) continue;
        got[c].push_back(sTag(p.get()));
        received++;
      }
    });
  }
  for (int producer = 0; producer < kProducers; ++producer) {
    threads.emplace_back([&, producer] {
      for (int i = 0; i < kPerProducer; ++i) {
        const uint16_t tag = static_cast<uint16_t>(producer * 1000 + i);
        while (aPacketFifo_GetLength(fifo.id) > 500) std::this_thread::yield();
        ASSERT_EQ(aPacketFifo_Put(fifo.id, sTagged(tag).get()), aErrNone);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::map<uint16_t, int> count;
  for (const auto& list : got) {
    std::map<int, int> lastPerProducer;
    for (uint16_t tag : list) {
      count[tag]++;
      // Tag 2017 is producer 2, index 17. Within each consumer's list, a producer's indexes must
      // rise.
      const int producer = tag / 1000;
      auto last = lastPerProducer.find(producer);
      if (last != lastPerProducer.end()) {
        EXPECT_GT(tag % 1000, last->second);
      }
      lastPerProducer[producer] = tag % 1000;
    }
  }
  // 900 distinct tags, each received once.
  EXPECT_EQ(count.size(), size_t(kProducers * kPerProducer));
  for (const auto& [tag, n] : count) EXPECT_EQ(n, 1) << tag;
}

// Threads using a number while another destroys it: nothing crashes, every
// call returns, and the number is gone afterwards.
TEST(aPacketFifo, DestroyRacesWithUsers) {
  for (int round = 0; round < 20; ++round) {
    aPacketFifoId id = aPacketFifo_Create();
    const aPacketFifoId number = id;
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int u = 0; u < 3; ++u) {
      users.emplace_back([&, u] {
        Packet packet = sTagged(static_cast<uint16_t>(u));
        while (!stop.load()) {
          aPacketFifo_Put(number, packet.get());
          // Results are ignored, because each call may meet the FIFO alive or already destroyed.
          // Returned packets are freed at once.
          Packet(aPacketFifo_AwaitFirst(number, sAcceptAll, nullptr, 5));
          Packet(aPacketFifo_Await(number, 5));
          aPacketFifo_DrainPackets(number, sAcceptAll, nullptr);
          aPacketFifo_GetLength(number);
        }
      });
    }
    while (aPacketFifo_GetLength(number) == 0 && round % 2 == 0) std::this_thread::yield();
    // Even rounds destroy only after some packet has been put; odd rounds destroy at once.
    EXPECT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    // Set after Destroy, so users keep calling on the destroyed number for a while.
    stop = true;
    for (auto& t : users) t.join();
    // After every user has stopped, the number reads as empty and refuses puts.
    EXPECT_EQ(aPacketFifo_GetLength(number), 0u);
    EXPECT_EQ(aPacketFifo_Put(number, sTagged(1).get()), aErrParam);
  }
}

}  // namespace
