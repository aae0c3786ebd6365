// Stream subscriptions: the stream table, the filter on the link's input
// thread that takes stream packets out of the flow, and the worker that runs
// subscribers' callbacks.
#include <algorithm>

#include "Entity.h"
#include "LinkServices.h"
#include "aUEI.h"

namespace Ostrevan {
namespace Quillomat {
namespace {

constexpr uint8_t kCmdStreams = 0x5D;
constexpr uint8_t kStreamEnable = 1;
constexpr uint8_t kStreamDisable = 2;
constexpr uint8_t kIsStreaming = 1;
constexpr uint32_t kQueueSlots = Link::STREAM_QUEUE_JOBS + 1;
// Byte positions of the index, option, command and subindex fields inside a stream key. OR'ing one
// into a key sets that field to 0xFF.
constexpr uint64_t kIndexMask = 0xFFull;
constexpr uint64_t kOptionMask = 0xFF00ull;
constexpr uint64_t kCommandMask = 0xFF0000ull;
constexpr uint64_t kSubindexMask = 0xFF00000000ull;

// Data length of a valid sample by kind (0: not a sample kind).
uint8_t sSampleLength(Link::STREAM_PACKET kind) {
  // Indexed by the low three bits of the kind. Kinds 4 and 0 yield 0, so they never count as
  // samples.
  static const uint8_t lengths[8] = {0, 14, 15, 17, 0, 15, 16, 18};
  return lengths[kind & 7];
}

// Reads count bytes big-endian. For example, {0x01, 0x02} gives 0x0102.
uint64_t sReadBig(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

// --- The callback worker ---

struct CallbackWorker::State {
  // Single-producer, single-consumer queue: the link's filter thread pushes and only the worker
  // thread pops.
  LocklessQueue_SPSC<asyncPacket, kQueueSlots> queue;
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<bool> sleeping{false};
  std::atomic<bool> stopping{false};
};

CallbackWorker::CallbackWorker() : m_state(std::make_shared<State>()) {
  // The thread holds its own shared_ptr to the state, so the state lives on if the thread is
  // detached in stop.
  m_thread = std::thread(run, m_state);
}

CallbackWorker::~CallbackWorker() { stop(); }

void CallbackWorker::run(std::shared_ptr<State> state) {
  asyncPacket job;
  while (!state->stopping) {
    if (state->queue.pop(job)) {
      // Each job owns a packet copy, which is destroyed after its callback returns.
      job.callback(job.packet, job.reference);
      aPacket_Destroy(&job.packet);
      job.callback = nullptr;
      continue;
    }
    // Announce the sleep before the last look at the queue: a producer that
    // published a job after that look sees the flag and wakes us.
    std::unique_lock<std::mutex> guard(state->lock);
    state->sleeping = true;
    state->wake.wait(guard, [&] { return state->stopping || !state->queue.empty(); });
    state->sleeping = false;
  }
  while (state->queue.pop(job)) aPacket_Destroy(&job.packet);
}

bool CallbackWorker::push(asyncPacket&& job) {
  if (!m_state->queue.push(std::move(job))) return false;
  // Taking and releasing the lock waits for a worker that has set sleeping to reach its wait. The
  // notify then cannot fall between its predicate check and its block.
  if (m_state->sleeping) {
    { std::lock_guard<std::mutex> guard(m_state->lock); }
    m_state->wake.notify_one();
  }
  return true;
}

void CallbackWorker::stop() {
  if (!m_thread.joinable()) return;
  {
    // stopping is set under the lock so the wait's predicate cannot miss it.
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->stopping = true;
  }
  m_state->wake.notify_one();
  // From a callback the thread cannot wait for itself: it ends once the
  // callback returns, keeping its state alive until then.
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();
  } else {
    m_thread.join();
  }
}

// --- The stream table and its filter ---

bool streamKeyMatches(uint64_t key, uint8_t module, uint8_t command, uint8_t option,
                      uint8_t index, uint8_t subindex) {
  // A field matches when the wanted value is the wildcard or equal to the key's. The module
  // address never takes a wildcard.
  auto element = [key](Link::STREAM_KEY e) { return Link::getStreamKeyElement(key, e); };
  auto matches = [](uint8_t have, uint8_t want) { return want == Link::STREAM_WILDCARD || have == want; };
  return element(Link::STREAM_KEY_MODULE_ADDRESS) == module &&
         matches(element(Link::STREAM_KEY_CMD), command) &&
         matches(element(Link::STREAM_KEY_OPTION), option) &&
         matches(element(Link::STREAM_KEY_INDEX), index) &&
         matches(element(Link::STREAM_KEY_SUBINDEX), subindex);
}

// Removes every entry under this module, command, option and index, whatever its subindex. That
// includes the concrete entries created from samples.
void LinkServices::erase(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  std::lock_guard<std::mutex> guard(tableLock);
  for (auto it = table.begin(); it != table.end();) {
    if (streamKeyMatches(it->first, module, command, option, index, Link::STREAM_WILDCARD)) {
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

void LinkServices::queue(const StreamEntry& entry, const aPacket* packet) {
  // Entries with no callback, such as those created from samples or by enableStream, queue
  // nothing. A full queue or a failed copy counts as one dropped callback.
  if (!entry.callback || !m_worker) return;
  asyncPacket job{entry.callback, entry.reference, aPacket_Copy(packet)};
  if (!job.packet || !m_worker->push(std::move(job))) {
    aPacket_Destroy(&job.packet);
    dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

bool LinkServices::linkStreamFilter(const aPacket* packet, void* reference) {
  auto* self = static_cast<LinkServices*>(reference);
  Link::STREAM_PACKET kind = Link::getStreamPacketType(packet);
  if (kind == Link::STREAM_PACKET_UNKNOWN) return false;
  const uint8_t* data = packet->data;
  // Only the subindex kinds carry a subindex byte at data[4]; every other kind keys with subindex
  // 0.
  uint8_t subindex = Link::isSubindexType(kind) ? data[4] : 0;
  uint64_t exact = Link::createStreamKey(packet->address, data[0], data[1] & 0x3F, data[2] & 0x1F,
                                         subindex);
  uint64_t timestamp = 0;
  uint32_t value = 0;
  // When the packet is not a complete sample, value is not updated. The entry then only receives
  // callbacks.
  bool sample = Link::getStreamSample(packet, &timestamp, &value, &subindex) == aErrNone;

  std::lock_guard<std::mutex> guard(self->tableLock);
  auto found = self->table.find(exact);
  if (found != self->table.end()) {
    self->queue(found->second, packet);
    if (sample) {
      found->second.value = value;
      found->second.fresh = true;
    }
  }
  // Subscriptions with wildcards: every combination of 0xFF in the index,
  // option, command and subindex bytes (bit 0 index ... bit 3 subindex).
  static const uint64_t parts[4] = {kIndexMask, kOptionMask, kCommandMask, kSubindexMask};
  bool matched = false;
  // Fifteen combinations from 1 to 15 cover every non-empty set of wildcard fields. For example,
  // combination 5 (bits 0 and 2) looks up the key with index and command set to 0xFF. One packet
  // can reach several callbacks this way.
  for (unsigned combination = 1; combination < 16; ++combination) {
    uint64_t mask = 0;
    for (unsigned bit = 0; bit < 4; ++bit)
      if (combination & (1u << bit)) mask |= parts[bit];
    auto wildcard = self->table.find(exact | mask);
    if (wildcard == self->table.end()) continue;
    matched = true;
    self->queue(wildcard->second, packet);
  }
  // A sample that matched only wildcard subscriptions creates a concrete entry, so getStreamValue
  // and getStreamStatus can later read its value.
  if (found == self->table.end() && matched && sample) {
    StreamEntry entry;
    entry.key = exact;
    entry.fresh = true;
    entry.value = value;
    self->table.emplace(exact, std::move(entry));
  }
  // Every recognised stream packet is claimed here, whether or not any subscription matched it.
  return true;
}

aErr LinkServices::updateFilter(uint32_t linkId) {
  std::unique_ptr<CallbackWorker> retired;
  aErr err = aErrNone;
  {
    std::lock_guard<std::mutex> guard(m_filterLock);
    bool subscribed;
    {
      std::lock_guard<std::mutex> table_guard(tableLock);
      // Keys created by registration always carry a wildcard subindex, so this tests whether any
      // explicit subscription remains. Entries created from samples alone do not count.
      subscribed = std::any_of(table.begin(), table.end(), [](const auto& entry) {
        return Link::getStreamKeyElement(entry.first, Link::STREAM_KEY_SUBINDEX) == Link::STREAM_WILDCARD;
      });
    }
    if (subscribed) {
      // Returning from inside the guarded block releases m_filterLock, and the filter stays as it
      // was.
      if (!linkId) return aErrConnection;
      // The worker exists before the filter can queue a job for it.
      if (!m_worker) m_worker = std::make_unique<CallbackWorker>();
      // Installed again on every change: a link reset clears the engine's
      // filter.
      err = aLink_InstallUserPacketFilter(linkId, linkStreamFilter, this);
      if (err == aErrNone) m_filterLink = linkId;
    } else {
      // Removing waits for a filter call in progress, so no job is queued
      // after this.
      if (m_filterLink) aLink_InstallUserPacketFilter(m_filterLink, nullptr, nullptr);
      m_filterLink = 0;
      std::lock_guard<std::mutex> table_guard(tableLock);
      table.clear();
      // The worker is taken out under the lock but stopped after it is released. A callback that
      // itself reaches updateFilter can then take m_filterLock and return, instead of both waiting
      // forever.
      retired = std::move(m_worker);
    }
  }
  if (retired) retired->stop();
  return err;
}

void LinkServices::stopStreams() {
  {
    std::lock_guard<std::mutex> guard(tableLock);
    table.clear();
  }
  // With the table empty, updateFilter takes its removal branch. A zero linkId is enough there
  // because it uses the remembered m_filterLink.
  updateFilter(0);
}

// --- Link: key and sample helpers ---

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
  // Bit offsets by element: the module at 24, command 16, option 8, index 0, subindex 32, matching
  // the masks above.
  static const unsigned shifts[5] = {24, 16, 8, 0, 32};
  return static_cast<uint8_t>(key >> shifts[element % 5]);
}

Link::STREAM_PACKET Link::getStreamPacketType(const aPacket* packet) {
  if (!aUEI_isStreamPacket(packet)) return STREAM_PACKET_UNKNOWN;
  uint8_t sequence = packet->data[packet->dataSize - 1];
  // A nonzero last byte marks the packet as part of a multi-packet block, whatever its kind byte
  // says.
  if (sequence != 0) return STREAM_PACKET_BYTES;  // a sequence or continue bit: part of a block
  uint8_t kind = packet->data[3];
  return kind >= 1 && kind <= 7 ? static_cast<STREAM_PACKET>(kind) : STREAM_PACKET_UNKNOWN;
}

bool Link::isStreamPacket(const aPacket* packet) {
  return getStreamPacketType(packet) != STREAM_PACKET_UNKNOWN;
}

bool Link::isSubindexType(STREAM_PACKET type) {
  return type >= STREAM_PACKET_SUBINDEX_U8 && type <= STREAM_PACKET_SUBINDEX_U32;
}

bool Link::isStreamSample(const aPacket* packet) {
  STREAM_PACKET kind = getStreamPacketType(packet);
  uint8_t length = sSampleLength(kind);
  // A sample must have exactly its kind's length and end in a zero sequence byte.
  return length != 0 && packet->dataSize == length && packet->data[length - 1] == 0;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
  if (!aUEI_isStreamPacket(packet)) return aErrPacket;
  STREAM_PACKET kind = getStreamPacketType(packet);
  if (kind == STREAM_PACKET_BYTES) return aErrSize;
  if (kind == STREAM_PACKET_UNKNOWN) return aErrUnknown;
  if (packet->dataSize != sSampleLength(kind)) return aErrPacket;
  bool indexed = isSubindexType(kind);
  // The eight-byte timestamp starts after the header, one byte later for the subindex kinds. The
  // value of 1, 2 or 4 bytes follows it.
  const uint8_t* at = packet->data + (indexed ? 5 : 4);
  static const size_t widths[8] = {0, 1, 2, 4, 0, 1, 2, 4};
  if (timestamp) *timestamp = sReadBig(at, 8);
  if (value) *value = static_cast<uint32_t>(sReadBig(at + 8, widths[kind]));
  if (subindex) *subindex = indexed ? packet->data[4] : 0;
  return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  if (high) *high = static_cast<uint32_t>(timestamp >> 32);
  if (low) *low = static_cast<uint32_t>(timestamp);
}

// --- Link: subscriptions ---

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* reference) {
  // Odd module addresses are refused before any table change.
  if (module & 1) return aErrParam;
  LinkServices& services = *m_services;
  uint64_t key = createStreamKey(module, command, option, index, STREAM_WILDCARD);
  if (enable) {
    std::lock_guard<std::mutex> guard(services.tableLock);
    // operator[] creates the entry or overwrites an earlier callback and reference for the same
    // key.
    LinkServices::StreamEntry& entry = services.table[key];
    entry.key = key;
    entry.callback = std::move(callback);
    entry.reference = reference;
  } else {
    services.erase(module, command, option, index);
  }
  aErr err = services.updateFilter(linkId());
  if (err == aErrNone) {
    // Tell the device: module, command, option and index as one value.
    uei request;
    request.module = module;
    request.command = kCmdStreams;
    request.option = static_cast<uint8_t>((enable ? kStreamEnable : kStreamDisable) | ueiOPTION_SET);
    request.specifier = ueiSPECIFIER_REQUEST;
    request.type = ueiTypeInt;
    // The cast keeps the low 32 bits of the key: module, command, option and index. The wildcard
    // subindex byte at bit 32 is not sent.
    request.v.intVal = static_cast<uint32_t>(key);
    err = sendUEI(request);
    if (err == aErrNone) {
      uei reply;
      reply.module = module;
      reply.command = kCmdStreams;
      reply.option = static_cast<uint8_t>(request.option | ueiOPTION_GET);
      reply.specifier = 0;
      err = receiveUEI(module, reply.command, reply.option, reply.specifier, &reply);
      // An error reply carries the device's code in its byte value.
      if (err == aErrNone && (reply.specifier & ueiSPECIFIER_ERROR)) err = static_cast<aErr>(reply.v.byteVal);
    }
  }
  if (err != aErrNone) {
    // A failed enable leaves no subscription behind.
    services.erase(module, command, option, index);
    services.updateFilter(linkId());
  }
  return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
  // Subscribes or unsubscribes without a callback, so matching packets update values but run
  // nothing.
  return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (!state) return aErrParam;
  uei request;
  request.module = module;
  request.command = kCmdStreams;
  request.option = kIsStreaming | ueiOPTION_GET;
  request.specifier = ueiSPECIFIER_REQUEST;
  aErr err = sendUEI(request);
  if (err != aErrNone) return err;
  uei reply;
  reply.module = module;
  reply.command = kCmdStreams;
  reply.option = kIsStreaming;
  reply.specifier = 0;
  err = receiveUEI(module, reply.command, reply.option, reply.specifier, &reply);
  if (err != aErrNone) return err;
  // The byte value holds the device's code on error and the streaming state otherwise.
  if (reply.specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(reply.v.byteVal);
  *state = reply.v.byteVal;
  return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
  LinkServices& services = *m_services;
  // lock is false for callers that already hold tableLock; a second lock of the same mutex would
  // block forever.
  std::unique_lock<std::mutex> guard(services.tableLock, std::defer_lock);
  if (lock) guard.lock();
  std::vector<uint64_t> keys;
  for (const auto& entry : services.table)
    if (streamKeyMatches(entry.first, module, command, option, index, subindex)) keys.push_back(entry.first);
  return keys;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                           size_t* count) {
  if (!isConnected()) return aErrConnection;
  if (!entries || !count || capacity == 0) return aErrParam;
  // Keys are collected under one lock and looked up again under another. Entries may vanish in
  // between, and the lookup below skips those.
  std::vector<uint64_t> keys = filterActiveStreamKeys(module, command, option, index, subindex);
  LinkServices& services = *m_services;
  std::lock_guard<std::mutex> guard(services.tableLock);
  *count = 0;
  for (uint64_t key : keys) {
    bool concrete = true;
    // Only keys with no wildcard in command, option, index or subindex are reported, which leaves
    // out the subscriptions themselves.
    for (int e = STREAM_KEY_CMD; e <= STREAM_KEY_SUBINDEX; ++e)
      concrete = concrete && getStreamKeyElement(key, static_cast<STREAM_KEY>(e)) != STREAM_WILDCARD;
    if (!concrete) continue;
    auto entry = services.table.find(key);
    if (entry == services.table.end()) continue;  // removed since it was collected
    // When more entries match than fit, the first capacity entries are filled, count equals
    // capacity, and aErrSize is returned.
    if (*count == capacity) return aErrSize;
    entries[(*count)++] = {key, entry->second.value};
  }
  return aErrNone;
}

uint64_t Link::droppedStreamCallbacks() const { return m_services->dropped.load(); }

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
  LinkServices& services = *m_services;
  std::lock_guard<std::mutex> guard(services.tableLock);
  auto entry = services.table.find(createStreamKey(module, command, option, index, subindex));
  if (entry == services.table.end()) return aErrNotFound;
  // The value is written even when stale. Reading clears fresh, so a second read before the next
  // sample returns aErrStreamStale.
  if (value) *value = entry->second.value;
  if (!entry->second.fresh) return aErrStreamStale;
  entry->second.fresh = false;
  return aErrNone;
}

}  // namespace Quillomat
}  // namespace Ostrevan
