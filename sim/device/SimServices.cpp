/*
 * Answers the slot, factory-data and stream commands that receive routes here, pushing zero or
 * more reply packets into the caller's vector. Slot reads and writes go through handles opened by
 * options 3 and 4 and kept in a map. Factory transfers share one read cursor and one write buffer
 * across all items, reset by a packet with the first flag. Streams keep a list of subscription
 * keys that tick matches against the fixed sources at the set rate. Faults come from the
 * FaultCheck callback by kind, so an armed fault can turn a reply into an error or a wrong
 * checksum.
 */
#include "SimServices.h"

#include <algorithm>
#include <sstream>

namespace qmsim {

namespace {

constexpr uint8_t kCmdSlots = 4;
constexpr uint8_t kCmdStreams = 0x5D;
constexpr uint8_t kCmdFactory = 0x5E;
constexpr uint8_t kErrorBit = 0x80;

constexpr uint8_t kErrBusy = 5;
constexpr uint8_t kErrPermission = 12;
constexpr uint8_t kErrSize = 14;
constexpr uint8_t kErrShortCommand = 27;
constexpr uint8_t kErrIndexRange = 26;
constexpr uint8_t kErrInvalidOption = 29;
constexpr uint8_t kErrInvalidHandle = 30;  // aErrResource

constexpr size_t kSlotChunk = 25;     // data bytes per slot read reply
constexpr size_t kFactoryChunk = 26;  // data bytes per factory-data reply
constexpr size_t kFactoryMax = 1024;  // bytes an item holds
constexpr size_t kMaxHandles = 8;

// Factory-data flags in the item byte.
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryClose = 0x20;
constexpr uint8_t kFactoryData = 0x10;

constexpr int kMaxSamplesPerTick = 2000;

// Writes the low `bytes` bytes of x big-endian: x = 0x1234, bytes = 2 appends 0x12, 0x34.
void put(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}

// The top byte must equal the module exactly; each lower byte matches its field or is the 0xFF
// wildcard. For module 6, key 0x0603FFFF matches the three command-3 sources but not the 0x12 one.
bool matches(uint32_t subscription, uint8_t module, const StreamSource& s) {
  auto field = [&](int shift, uint8_t value) {
    uint8_t want = uint8_t(subscription >> shift);
    return want == 0xFF || want == value;
  };
  return uint8_t(subscription >> 24) == module && field(16, s.command) && field(8, s.option) &&
         field(0, s.index);
}

}  // namespace

// Each store's capacity list becomes empty slots. stores_ is not resized after this, so the Slot
// pointers held by handles stay valid.
Services::Services(uint8_t module, const ServicesConfig& config, FaultCheck fault)
    : module_(module), fault_(std::move(fault)), rateHz_(config.streamRateHz), started_(Clock::now()) {
  for (const auto& store : config.stores) {
    stores_.emplace_back();
    for (uint16_t capacity : store) stores_.back().push_back(Slot{capacity, {}});
  }
  // Streamable system values (temperature, input voltage, input current) and
  // one value of a measurement class with a subindex.
  sources_ = {{3, 27, 0, 3, 0}, {3, 12, 0, 3, 0}, {3, 21, 0, 3, 0}, {0x12, 1, 0, 6, 2}};
  counters_.assign(sources_.size(), 0);
  next_ = started_;
}

bool Services::isFaultKind(const std::string& kind) {
  return kind == "slot-open" || kind == "slot-sum" || kind == "transfer-error" || kind == "stream-enable";
}

void Services::receive(const Packet& in, std::vector<Packet>& out) {
  // Unknown commands get no reply at all.
  switch (in.data[0]) {
    case kCmdSlots: return slots(in, out);
    case kCmdFactory: return factory(in, out);
    case kCmdStreams: return streams(in, out);
    default: return;
  }
}

Services::Slot* Services::slot(uint8_t store, uint8_t index) {
  if (store >= stores_.size() || index >= stores_[store].size()) return nullptr;
  return &stores_[store][index];
}

void Services::slots(const Packet& in, std::vector<Packet>& out) {
  // Too short to carry a key: the reply echoes the option (0 if even that is missing) with the
  // error bit, then a zero key.
  if (in.length < 3) {
    out.push_back(Packet(module_, {kCmdSlots, uint8_t((in.length > 1 ? in.data[1] : 0) | kErrorBit), 0, kErrShortCommand}));
    return;
  }
  uint8_t option = in.data[1];
  auto fail = [&](std::initializer_list<uint8_t> key, uint8_t code) {
    std::vector<uint8_t> reply{kCmdSlots, uint8_t(option | kErrorBit)};
    reply.insert(reply.end(), key);
    reply.push_back(code);
    out.push_back(Packet(module_, reply));
  };
  // Options 1 and 2 report capacity and used length; 3 opens for reading, 4 opens for writing and
  // empties the slot first.
  if (option >= 1 && option <= 4) {
    if (in.length < 4) return fail({in.data[2], 0}, kErrShortCommand);
    uint8_t store = in.data[2], index = in.data[3];
    Slot* s = slot(store, index);
    if (!s) return fail({store, index}, kErrIndexRange);
    if (option == 1 || option == 2) {
      std::vector<uint8_t> reply{kCmdSlots, option, store, index};
      put(reply, option == 1 ? s->capacity : uint32_t(s->bytes.size()), 2);
      out.push_back(Packet(module_, reply));
      return;
    }
    int code = 0;
    // A fault value of 0 falls back to the permission error.
    if (fault_("slot-open", -1, &code)) return fail({store, index}, uint8_t(code ? code : kErrPermission));
    if (handles_.size() >= kMaxHandles) return fail({store, index}, kErrBusy);
    while (handles_.count(nextHandle_) || nextHandle_ == 255) ++nextHandle_;
    uint8_t handle = nextHandle_++;
    handles_[handle] = Handle{s, option == 4};
    if (option == 4) s->bytes.clear();
    out.push_back(Packet(module_, {kCmdSlots, option, store, index, handle}));
    return;
  }
  // Every other option, 0 and 5 included, names a handle in data[2]; unknown options still fail on
  // a bad handle first.
  uint8_t handleId = in.data[2];
  auto it = handles_.find(handleId);
  if (it == handles_.end()) return fail({handleId}, kErrInvalidHandle);
  Handle& h = it->second;
  switch (option) {
    case 6:
    case 7: {
      // An armed transfer error hits the data packet with its number
      // (0 = the first after the open).
      if (fault_("transfer-error", h.packets++, nullptr)) return fail({handleId}, kErrBusy);
      if (option == 6) {
        if (h.writing) return fail({handleId}, kErrPermission);
        // Bytes left from the cursor, at most 25. A 60-byte slot reads as 25, 25, 10, then empty
        // replies.
        size_t n = std::min(kSlotChunk, h.slot->bytes.size() - std::min(h.at, h.slot->bytes.size()));
        Packet reply(module_, {kCmdSlots, 6, handleId});
        std::copy_n(h.slot->bytes.data() + h.at, n, reply.data + 3);
        reply.length = uint8_t(3 + n);
        h.at += n;
        out.push_back(reply);
        return;
      }
      if (!h.writing) return fail({handleId}, kErrPermission);
      size_t n = in.length - 3u;
      if (h.slot->bytes.size() + n > h.slot->capacity) return fail({handleId}, kErrSize);
      uint8_t sum = 0;
      for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + in.data[3 + i]);
      h.slot->bytes.insert(h.slot->bytes.end(), in.data + 3, in.data + in.length);
      // The data is already stored; only the echoed 8-bit sum is off by one.
      if (fault_("slot-sum", -1, nullptr)) sum = uint8_t(sum + 1);
      out.push_back(Packet(module_, {kCmdSlots, 7, handleId, sum}));
      return;
    }
    case 8:
      // Closing frees the handle id; the slot's contents stay.
      handles_.erase(it);
      out.push_back(Packet(module_, {kCmdSlots, 8, handleId, 0}));
      return;
    default:
      return fail({handleId}, kErrInvalidOption);
  }
}

void Services::factory(const Packet& in, std::vector<Packet>& out) {
  if (in.length < 2) return;
  // High nibble is flags, low nibble the item 0-15 that indexes factory_.
  uint8_t flags = in.data[1] & 0xF0;
  uint8_t item = in.data[1] & 0x0F;
  auto fail = [&](uint8_t code) { out.push_back(Packet(module_, {kCmdFactory, uint8_t(item | kErrorBit), code})); };
  // The count is big-endian in data[2..3]. The transfer ends even when the count is wrong, and
  // then factory_ keeps its old contents.
  if (flags == kFactoryClose) {
    // Closing a transfer: a write is committed when its count is right.
    if (in.length < 4) return fail(kErrShortCommand);
    size_t count = size_t(in.data[2]) << 8 | in.data[3];
    int writing = factoryItem_;
    factoryItem_ = -1;
    if (writing >= 0) {
      if (count != factoryWrite_.size()) return fail(kErrSize);
      factory_[writing] = factoryWrite_;
    }
    factoryWrite_.clear();
    out.push_back(Packet(module_, {kCmdFactory, 0}));
    return;
  }
  // A first packet starts a transfer: with the data flag it is a write to this item, otherwise a
  // read from the shared cursor's start.
  if (flags & kFactoryFirst) {
    factoryRead_ = 0;
    factoryWrite_.clear();
    factoryPackets_ = 0;
    factoryItem_ = (flags & kFactoryData) ? item : -1;
  }
  // Counts every non-close packet since the last first packet.
  if (fault_("transfer-error", factoryPackets_++, nullptr)) return fail(kErrBusy);
  if (flags & kFactoryData) {
    // Write packets must name the item that the first packet opened.
    if (factoryItem_ != item) return fail(kErrPermission);
    // No item may grow beyond 1024 bytes.
    if (factoryWrite_.size() + in.length - 2u > kFactoryMax) return fail(kErrSize);
    factoryWrite_.insert(factoryWrite_.end(), in.data + 2, in.data + in.length);
    out.push_back(Packet(module_, {kCmdFactory, item}));
    return;
  }
  const std::vector<uint8_t>& data = factory_[item];
  // At most 26 bytes from the cursor: 60 stored bytes read as 26, 26, 8, then empty replies.
  size_t n = std::min(kFactoryChunk, data.size() - std::min(factoryRead_, data.size()));
  Packet reply(module_, {kCmdFactory, item});
  std::copy_n(data.data() + factoryRead_, n, reply.data + 2);
  reply.length = uint8_t(2 + n);
  factoryRead_ += n;
  out.push_back(reply);
}

void Services::streams(const Packet& in, std::vector<Packet>& out) {
  if (in.length < 3) return;
  uint8_t option = in.data[1];
  auto fail = [&](uint8_t replyOption, uint8_t code) {
    out.push_back(Packet(module_, {kCmdStreams, replyOption, uint8_t((in.data[2] & 0x1F) | kErrorBit), code}));
  };
  // The query replies with option 1 and a 0/1 flag, without needing a key.
  if (option == 0x41) {  // is streaming
    out.push_back(Packet(module_, {kCmdStreams, 1, 0, uint8_t(streaming() ? 1 : 0)}));
    return;
  }
  // Only enable (0x81) and disable (0x82) are accepted; replies set bit 0x40, so 0x81 answers as
  // 0xC1.
  if (option != 0x81 && option != 0x82) return fail(uint8_t((option & 0x3F) | 0xC0), kErrInvalidOption);
  uint8_t replyOption = uint8_t(option | 0x40);
  if (in.length != 7) return fail(replyOption, kErrSize);
  // Big-endian key from data[3..6]; its top byte is the module that matches compares.
  uint32_t key = uint32_t(in.data[3]) << 24 | uint32_t(in.data[4]) << 16 | uint32_t(in.data[5]) << 8 | in.data[6];
  int code = 0;
  if (fault_("stream-enable", -1, &code)) return fail(replyOption, uint8_t(code ? code : kErrBusy));
  auto found = std::find(subscriptions_.begin(), subscriptions_.end(), key);
  // Re-enabling a key adds no duplicate; resetting next_ makes the first sample due at once.
  // Disabling an absent key still replies with success.
  if (option == 0x81) {
    if (found == subscriptions_.end()) subscriptions_.push_back(key);
    next_ = Clock::now();
  } else if (found != subscriptions_.end()) {
    subscriptions_.erase(found);
  }
  out.push_back(Packet(module_, {kCmdStreams, replyOption, 0}));
}

Packet Services::sample(const StreamSource& s, uint32_t value) const {
  // Microseconds of the host's monotonic clock, so that a program on the
  // same machine can tell how long a sample took to reach it.
  uint64_t stamp = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
  // Option keeps its low 6 bits; index keeps its low 5 bits plus the 0x40 flag.
  std::vector<uint8_t> data{s.command, uint8_t(s.option & 0x3F), uint8_t((s.index & 0x1F) | 0x40), s.kind};
  bool subindexed = s.kind >= 5 && s.kind <= 7;
  if (subindexed) data.push_back(s.subindex);
  put(data, uint32_t(stamp >> 32), 4);
  put(data, uint32_t(stamp), 4);
  // Kind 1/5 gives 1 byte, 2/6 gives 2, others 4. The 0x12 source (kind 6, subindex 2) with value
  // 0x0102 gives 4 header bytes, subindex, 8 stamp bytes, 0x01 0x02, sequence: 16 bytes.
  int width = (s.kind == 1 || s.kind == 5) ? 1 : (s.kind == 2 || s.kind == 6) ? 2 : 4;
  put(data, value, width);
  data.push_back(0);  // sequence byte: a sample is one packet
  return Packet(module_, data);
}

void Services::setRate(int hz) {
  // Restarts the schedule at now; hz <= 0 stops samples, because tick returns early and nextSample
  // gives max().
  rateHz_ = hz;
  next_ = Clock::now();
}

Services::Clock::time_point Services::nextSample() const {
  // max() means nothing is scheduled.
  return streaming() && rateHz_ > 0 ? next_ : Clock::time_point::max();
}

void Services::tick(Clock::time_point now, std::vector<Packet>& out) {
  if (!streaming() || rateHz_ <= 0 || now < next_) return;
  // Each round emits one sample per source matched by any subscription; a counter advances only
  // when its sample is sent. At 10 Hz the period is 100 ms; 350 ms behind runs 4 rounds and moves
  // next_ ahead by 400 ms.
  auto period = std::chrono::nanoseconds(1000000000LL / rateHz_);
  int rounds = 0;
  while (next_ <= now && rounds < kMaxSamplesPerTick) {
    for (size_t i = 0; i < sources_.size(); ++i) {
      bool wanted = false;
      for (uint32_t sub : subscriptions_) wanted = wanted || matches(sub, module_, sources_[i]);
      if (wanted) out.push_back(sample(sources_[i], counters_[i]++));
    }
    next_ += period;
    ++rounds;
  }
  // Past 2000 rounds the backlog is dropped, not sent.
  if (next_ <= now) next_ = now + period;  // too far behind: skip, don't flood
}

std::string Services::status() const {
  std::ostringstream s;
  s << "streams " << subscriptions_.size() << " rate " << rateHz_;
  return s.str();
}

}  // namespace qmsim
