// Store slots (numbered memory areas read and written through open, read or
// write, close with a handle) and factory-data items. Each request waits for
// its own reply on the caller's thread.
#include <algorithm>
#include <cstring>

#include "Link.h"
#include "aUEI.h"

namespace Ostrevan {
namespace Quillomat {
namespace {

// Command byte for every slot request. The option codes below sit in byte 1 of the request, and a
// reply echoes them there with kErrorBit added on failure.
constexpr uint8_t kCmdSlots = 4;
constexpr uint8_t kSlotCapacity = 1;
constexpr uint8_t kSlotSize = 2;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint8_t kSlotRead = 6;
constexpr uint8_t kSlotWrite = 7;
constexpr uint8_t kSlotClose = 8;
// Handle value that sOpenSlot returns when the open fails or gets no reply; callers turn it into
// aErrMedia.
constexpr uint8_t kNoHandle = 255;
// Most payload bytes per write request: 3 header bytes plus 25 data bytes. For example, 60 bytes
// go out as chunks of 25, 25 and 10.
constexpr size_t kSlotChunk = 25;

constexpr uint8_t kCmdFactory = 0x5E;
// Flag OR'd into the item byte of the first request of a factory-data transfer.
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryClose = 0x20;
constexpr uint8_t kFactoryData = 0x10;
// Most data bytes per factory write: 2 header bytes plus 26 data bytes.
constexpr size_t kFactoryChunk = 26;

// Set in a reply's option or item byte when the device reports a failure. Filters mask it off
// before comparing, so error replies still match their request.
constexpr uint8_t kErrorBit = 0x80;
constexpr uint32_t kReplyMs = 1000;
// Opening a slot gets three times the wait of other slot exchanges.
constexpr uint32_t kOpenMs = 3000;

// The request's first bytes say which reply belongs to it.
struct SlotKey {
  uint8_t option;
  uint8_t a;  // store (options 1-4) or handle
  uint8_t b;  // slot (options 1-4)
};

// Accepts a reply only if it has more than three bytes and carries the slot command and the
// awaited option. For options 1 to 4 it must also name the same store and slot. For read, write
// and close, byte 2 must be the same handle.
bool sSlotFilter(const aPacket* packet, void* reference) {
  const auto* key = static_cast<const SlotKey*>(reference);
  if (!aVALIDPACKET(packet) || packet->dataSize <= 3) return false;
  const uint8_t* d = packet->data;
  if (d[0] != kCmdSlots || (d[1] & ~kErrorBit) != key->option) return false;
  if (key->option <= kSlotOpenWrite) return d[2] == key->a && d[3] == key->b;
  return d[2] == key->a;
}

struct FactoryKey {
  uint8_t item;
};

// A factory reply needs at least the command and the item byte. The item is compared with the
// error bit masked off, so an error reply for the item is still taken.
bool sFactoryFilter(const aPacket* packet, void* reference) {
  const auto* key = static_cast<const FactoryKey*>(reference);
  return aVALIDPACKET(packet) && packet->dataSize >= 2 && packet->data[0] == kCmdFactory &&
         (packet->data[1] & ~kErrorBit) == key->item;
}

// Sends one request to the module; the reply that `filter` accepts, or null
// (sets `err`).
aPacket* sRequest(uint32_t linkId, uint8_t module, const uint8_t* data, uint8_t length,
                  aPacketFifoProc filter, void* key, uint32_t timeoutMs, aErr* err) {
  // The request packet is destroyed right after sending, whatever the send result. Only the reply
  // outlives this call, and the caller must destroy it.
  aPacket* request = aPacket_CreateWithData(module, length, data);
  if (!request) {
    *err = aErrResource;
    return nullptr;
  }
  *err = aLink_PutPacket(linkId, request);
  aPacket_Destroy(&request);
  if (*err != aErrNone) return nullptr;
  aPacket* reply = aLink_AwaitFirst(linkId, filter, key, timeoutMs);
  if (!reply) *err = aErrTimeout;
  return reply;
}

aPacket* sSlotRequest(uint32_t linkId, uint8_t module, const uint8_t* data, uint8_t length,
                      uint32_t timeoutMs, aErr* err) {
  // The key is built from the request's own bytes 1 to 3. Three-byte requests (read and close)
  // have no byte 3, so b is 0; the filter never looks at b for those options. For a write, b holds
  // the first payload byte and is likewise unused.
  SlotKey key{data[1], data[2], length > 3 ? data[3] : uint8_t(0)};
  return sRequest(linkId, module, data, length, sSlotFilter, &key, timeoutMs, err);
}

// Capacity or size: a 16-bit value, or the device's code.
aErr sSlotQuery(uint32_t linkId, uint8_t module, uint8_t option, uint8_t store, uint8_t slot,
                size_t* out) {
  const uint8_t request[] = {kCmdSlots, option, store, slot};
  aErr err = aErrNone;
  aPacket* reply = sSlotRequest(linkId, module, request, sizeof request, kReplyMs, &err);
  if (!reply) return err;
  // A successful reply is exactly six bytes, with a 16-bit value at byte 4. An error reply carries
  // the device's code at byte 4.
  if (reply->data[1] & kErrorBit) {
    // An error reply too short to carry its code is a broken packet.
    err = reply->dataSize > 4 ? static_cast<aErr>(reply->data[4]) : aErrPacket;
  } else if (reply->dataSize == 6) {
    *out = static_cast<size_t>(aUEI_RetrieveShort(reply->data + 4));
  } else {
    err = aErrUnknown;
  }
  aPacket_Destroy(&reply);
  return err;
}

// Any failure here, timeout or device error alike, collapses to kNoHandle, and the aErr from the
// request is not passed on.
uint8_t sOpenSlot(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint8_t option) {
  const uint8_t request[] = {kCmdSlots, option, store, slot};
  aErr err = aErrNone;
  aPacket* reply = sSlotRequest(linkId, module, request, sizeof request, kOpenMs, &err);
  if (!reply) return kNoHandle;
  uint8_t handle = (reply->data[1] & kErrorBit) ? kNoHandle : reply->data[4];
  aPacket_Destroy(&reply);
  return handle;
}

aErr sCloseSlot(uint32_t linkId, uint8_t module, uint8_t handle) {
  const uint8_t request[] = {kCmdSlots, kSlotClose, handle};
  aErr err = aErrNone;
  aPacket* reply = sSlotRequest(linkId, module, request, sizeof request, kReplyMs, &err);
  if (!reply) return err;
  // A close reply must be exactly four bytes, with any device code at byte 3.
  if (reply->dataSize != 4) {
    err = aErrIO;
  } else if (reply->data[1] & kErrorBit) {
    err = static_cast<aErr>(reply->data[3]);
  }
  aPacket_Destroy(&reply);
  return err;
}

// 8-bit wrapping sum used to check each write echo. For example, bytes 200 and 100 sum to 44.
uint8_t sSum(const uint8_t* data, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

// The exchange that ends a factory-data transfer: the byte count.
aErr sCloseFactory(uint32_t linkId, uint8_t module, size_t count) {
  // The count goes out big-endian in two bytes, so only its low 16 bits reach the device.
  const uint8_t request[] = {kCmdFactory, kFactoryClose, static_cast<uint8_t>(count >> 8),
                             static_cast<uint8_t>(count)};
  // The close reply echoes item 0 in byte 1.
  FactoryKey key{0};
  aErr err = aErrNone;
  aPacket* reply = sRequest(linkId, module, request, sizeof request, sFactoryFilter, &key, kReplyMs, &err);
  if (!reply) return err;
  if ((reply->data[1] & kErrorBit) && reply->dataSize >= 3) err = static_cast<aErr>(reply->data[2]);
  aPacket_Destroy(&reply);
  return err;
}

}  // namespace

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
  if (!capacity) return aErrParam;
  if (!isConnected()) return aErrConnection;
  return sSlotQuery(linkId(), module, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
  if (!size) return aErrParam;
  if (!isConnected()) return aErrConnection;
  return sSlotQuery(linkId(), module, kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
  // A null pointer is accepted only with a zero length, which opens and closes the slot without
  // writing.
  if (!data && length) return aErrParam;
  if (!isConnected()) return aErrConnection;
  uint32_t id = linkId();
  uint8_t handle = sOpenSlot(id, module, store, slot, kSlotOpenWrite);
  if (handle == kNoHandle) return aErrMedia;
  aErr err = aErrNone;
  // Every chunk is sent in order and the loop stops at the first error. Even then, the handle is
  // still closed below.
  for (size_t sent = 0; sent < length && err == aErrNone;) {
    size_t chunk = std::min(kSlotChunk, length - sent);
    uint8_t request[3 + kSlotChunk] = {kCmdSlots, kSlotWrite, handle};
    std::memcpy(request + 3, data + sent, chunk);
    aPacket* reply = sSlotRequest(id, module, request, static_cast<uint8_t>(3 + chunk), kReplyMs, &err);
    if (!reply) break;
    if (reply->data[1] & kErrorBit) {
      err = static_cast<aErr>(reply->data[3]);
    } else if (reply->dataSize == 4 && reply->data[3] != sSum(data + sent, chunk)) {
      err = aErrIO;
    }
    aPacket_Destroy(&reply);
    sent += chunk;
  }
  aErr closed = sCloseSlot(id, module, handle);
  // The write error wins over the close error, so the first failure is the one reported.
  return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t bufferLength, size_t* delivered) {
  if (!buffer || !delivered) return aErrParam;
  if (!isConnected()) return aErrConnection;
  uint32_t id = linkId();
  size_t size = 0;
  // The slot's size is read before opening, so the loop knows how many bytes to expect.
  aErr err = sSlotQuery(id, module, kSlotSize, store, slot, &size);
  if (err != aErrNone) return err;
  uint8_t handle = sOpenSlot(id, module, store, slot, kSlotOpenRead);
  if (handle == kNoHandle) return aErrMedia;
  // At most the buffer's length is read, even when the slot holds more. For example, with size 100
  // and a 40-byte buffer, 40 bytes are read and copied.
  const size_t wanted = std::min(bufferLength, size);
  size_t read = 0;
  // Each read request returns whatever the device sends after the three header bytes. Extra bytes
  // beyond what is still wanted are dropped.
  while (read < wanted && err == aErrNone) {
    const uint8_t request[] = {kCmdSlots, kSlotRead, handle};
    aPacket* reply = sSlotRequest(id, module, request, sizeof request, kReplyMs, &err);
    if (!reply) break;
    if (reply->data[1] & kErrorBit) {
      err = static_cast<aErr>(reply->data[3]);
    } else if (reply->dataSize <= 3) {
      err = aErrUnknown;  // the device has less than it said
    } else {
      size_t n = std::min<size_t>(reply->dataSize - 3u, wanted - read);
      std::memcpy(buffer + read, reply->data + 3, n);
      read += n;
    }
    aPacket_Destroy(&reply);
  }
  aErr closed = sCloseSlot(id, module, handle);
  if (err == aErrNone) err = closed;
  if (err != aErrNone) return err;
  *delivered = read;
  // After a full read of what fits, a buffer smaller than the slot reports aErrOverrun. delivered
  // still holds the bytes copied, 40 in the example above.
  return bufferLength < size ? aErrOverrun : aErrNone;
}

aErr Link::getFactoryData(uint8_t module, uint8_t item, uint8_t* buffer, size_t bufferLength,
                          size_t* delivered) {
  if (!buffer || !delivered) return aErrParam;
  if (!isConnected()) return aErrConnection;
  uint32_t id = linkId();
  // Only the low four bits of item are sent; the upper bits of that byte carry the first, close
  // and data flags.
  FactoryKey key{static_cast<uint8_t>(item & 0x0F)};
  size_t count = 0;
  aErr err = aErrNone;
  bool first = true;
  bool more = true;  // a full reply means that more follows
  while (err == aErrNone && more) {
    const uint8_t request[] = {kCmdFactory, static_cast<uint8_t>(key.item | (first ? kFactoryFirst : 0))};
    first = false;
    aPacket* reply = sRequest(id, module, request, sizeof request, sFactoryFilter, &key, kReplyMs, &err);
    if (!reply) break;
    size_t length = reply->dataSize;
    // A reply filling a whole packet means another request must follow. A shorter reply ends the
    // transfer.
    more = length == aPACKET_MAX_DATA;
    // The buffer must keep room for one byte more than the data.
    if (count + length - 2 >= bufferLength) {
      err = aErrOverrun;
    } else if (reply->data[1] & kErrorBit) {
      err = length > 2 ? static_cast<aErr>(reply->data[2]) : aErrPacket;
    } else {
      // Data starts after the command and item bytes.
      std::memcpy(buffer + count, reply->data + 2, length - 2);
      count += length - 2;
    }
    aPacket_Destroy(&reply);
  }
  // The close exchange runs only after a transfer without error, and it reports the byte count
  // received.
  if (err == aErrNone) err = sCloseFactory(id, module, count);
  if (err == aErrNone) *delivered = count;
  return err;
}

aErr Link::setFactoryData(uint8_t module, uint8_t item, const uint8_t* data, size_t length) {
  if (!data && length) return aErrParam;
  if (!isConnected()) return aErrConnection;
  uint32_t id = linkId();
  FactoryKey key{static_cast<uint8_t>(item & 0x0F)};
  aErr err = aErrNone;
  size_t sent = 0;
  while (err == aErrNone && sent < length) {
    size_t chunk = std::min(kFactoryChunk, length - sent);
    uint8_t request[2 + kFactoryChunk] = {
        kCmdFactory, static_cast<uint8_t>(key.item | kFactoryData | (sent == 0 ? kFactoryFirst : 0))};
    std::memcpy(request + 2, data + sent, chunk);
    aPacket* reply = sRequest(id, module, request, static_cast<uint8_t>(2 + chunk), sFactoryFilter, &key,
                              kReplyMs, &err);
    if (!reply) break;
    if (reply->data[1] & kErrorBit) {
      err = reply->dataSize > 2 ? static_cast<aErr>(reply->data[2]) : aErrPacket;
    } else if (reply->dataSize != 2) {
      err = aErrSize;
    }
    aPacket_Destroy(&reply);
    sent += chunk;
  }
  // The close reports the total number of bytes sent, so the device can check it against what it
  // stored.
  if (err == aErrNone) err = sCloseFactory(id, module, sent);
  return err;
}

}  // namespace Quillomat
}  // namespace Ostrevan
