/*
 * Keeps a byte ring of kind/length/payload entries. Put makes room by dropping the oldest whole
 * entries, and Get removes the oldest one, each under the log's mutex. Record turns a packet into
 * its byte form and puts it only while the atomic enabled flag is set. The link-level functions
 * look up the record and load its atomic packetLog pointer. Enable creates the log lazily under
 * sLinkLogLock with the size SetLogSize stored, while Disable only clears the flag and keeps the
 * entries.
 */
#include "aPacketDebug.h"

#include <atomic>
#include <mutex>
#include <new>

#include "aLinkManagerInternal.h"

/* The ring keeps one byte free so that equal indexes always mean empty. One
 * mutex guards indexes and bytes for every writer and the reader. */
struct aPacketLog {
  // This flag is read without the mutex in aPacketLog_Record, so toggling it never waits for a
  // writer.
  std::atomic<bool> enabled{true};
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  uint32_t readIndex = 0;
  uint32_t writeIndex = 0;
  std::mutex lock;
};

namespace {

uint32_t sUsed(const aPacketLog* log) {
  // Adding capacity keeps the unsigned subtraction from wrapping. For example, with capacity 10,
  // write 2 and read 7, the result is (10+2-7)%10 = 5.
  return (log->capacity + log->writeIndex - log->readIndex) % log->capacity;
}

void sPutByte(aPacketLog* log, uint8_t byte) {
  log->buffer[log->writeIndex] = byte;
  log->writeIndex = (log->writeIndex + 1) % log->capacity;
}

uint8_t sByteAt(const aPacketLog* log, uint32_t offset) {
  return log->buffer[(log->readIndex + offset) % log->capacity];
}

/* Serialises creating a link's log and changing its size. */
std::mutex sLinkLogLock;

}  // namespace

extern "C" {

aPacketLog* aPacketLog_Create(uint32_t capacity) {
  // The smallest entry, with no payload, needs 2 bytes, plus the one byte the ring keeps free.
  if (capacity < 3) return nullptr;
  aPacketLog* log = new (std::nothrow) aPacketLog;
  if (!log) return nullptr;
  log->buffer = new (std::nothrow) uint8_t[capacity];
  if (!log->buffer) {
    delete log;
    return nullptr;
  }
  log->capacity = capacity;
  return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t kind, size_t length, const uint8_t* bytes) {
  if (!log || (length && !bytes) || length > aPACKETLOG_MAX_ENTRY) return aErrParam;
  const uint64_t needed = length + 2;
  // One byte stays free, so with capacity 10 the largest entry has a 7-byte payload (needed 9).
  if (needed >= log->capacity) return aErrOverrun;
  std::lock_guard<std::mutex> guard(log->lock);
  // Free space must stay above needed so the write index never reaches the read index. With
  // capacity 10, 6 bytes used and needed 5, the oldest entry is dropped. The loop ends because an
  // empty ring has capacity > needed.
  while (needed >= log->capacity - sUsed(log)) {
    /* Drop the oldest entry: its length byte follows its kind byte. */
    uint32_t dropped = 2u + sByteAt(log, 1);
    log->readIndex = (log->readIndex + dropped) % log->capacity;
  }
  sPutByte(log, kind);
  sPutByte(log, static_cast<uint8_t>(length));
  for (size_t i = 0; i < length; ++i) sPutByte(log, bytes[i]);
  return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* kind, size_t* length, uint8_t* buffer) {
  // A null buffer is allowed with *length 0. An entry with a payload then gives aErrOverrun, and
  // an empty one is consumed.
  if (!log || !kind || !length || (!buffer && *length)) return aErrParam;
  std::lock_guard<std::mutex> guard(log->lock);
  if (log->readIndex == log->writeIndex) return aErrNotFound;
  *kind = sByteAt(log, 0);
  const size_t size = sByteAt(log, 1);
  const size_t room = *length;
  *length = size;
  // The read index does not move, and *length now tells the caller the buffer size a retry needs.
  if (size > room) return aErrOverrun;
  for (size_t i = 0; i < size; ++i) buffer[i] = sByteAt(log, static_cast<uint32_t>(2 + i));
  log->readIndex = static_cast<uint32_t>((log->readIndex + 2 + size) % log->capacity);
  return aErrNone;
}

void aPacketLog_Record(aPacketLog* log, uint8_t kind, const aPacket* packet) {
  if (!log || !log->enabled.load(std::memory_order_relaxed)) return;
  // A packet whose bytes cannot be produced into this buffer is not recorded, and a failed Put is
  // ignored.
  uint8_t bytes[aPACKET_MAX_BYTES];
  size_t length = 0;
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) == aErrNone)
    aPacketLog_Put(log, kind, length, bytes);
}

void aPacketLog_SetEnabled(aPacketLog* log, bool enabled) {
  if (log) log->enabled = enabled;
}

bool aPacketLog_IsEnabled(const aPacketLog* log) { return log && log->enabled; }

uint32_t aPacketLog_Used(aPacketLog* log) {
  if (!log) return 0;
  std::lock_guard<std::mutex> guard(log->lock);
  return sUsed(log);
}

aErr aPacketLog_Destroy(aPacketLog** log) {
  if (!log || !*log) return aErrNone;
  (*log)->enabled = false;
  delete[] (*log)->buffer;
  delete *log;
  *log = nullptr;
  return aErrNone;
}

aErr aLink_PacketDebug_SetLogSize(aLinkRef link, int32_t size) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  // A size of 0 or below is stored as 0, which Enable maps to the default. Sizes 1 and 2 pass
  // here, but Create refuses them, so Enable then returns aErrResource.
  if (!record || (size > 0 && static_cast<uint32_t>(size) > aPACKETLOG_MAX_SIZE)) return aErrParam;
  std::lock_guard<std::mutex> guard(sLinkLogLock);
  if (record->packetLog.load()) return aErrBusy;
  record->packetLogSize = size < 0 ? 0 : static_cast<uint32_t>(size);
  return aErrNone;
}

aErr aLink_PacketDebug_Enable(aLinkRef link) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record) return aErrParam;
  std::lock_guard<std::mutex> guard(sLinkLogLock);
  aPacketLog* log = record->packetLog.load();
  if (!log) {
    // Checking and creating under sLinkLogLock keeps two concurrent Enables from both creating a
    // log.
    log = aPacketLog_Create(record->packetLogSize ? record->packetLogSize : aPACKETLOG_DEFAULT_SIZE);
    if (!log) return aErrResource;
    /* Published whole: the engine's threads record from here on. */
    record->packetLog.store(log);
  }
  aPacketLog_SetEnabled(log, true);
  return aErrNone;
}

aErr aLink_PacketDebug_Disable(aLinkRef link) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record) return aErrParam;
  // This and the following functions only load the pointer without sLinkLogLock; none of them
  // frees the log.
  aPacketLog* log = record->packetLog.load();
  if (!log) return aErrNotReady;
  aPacketLog_SetEnabled(log, false);
  return aErrNone;
}

aErr aLink_PacketDebug_Read(aLinkRef link, uint8_t* kind, size_t* length, uint8_t* buffer) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record) return aErrParam;
  aPacketLog* log = record->packetLog.load();
  if (!log) return aErrNotReady;
  return aPacketLog_Get(log, kind, length, buffer);
}

aErr aLink_PacketDebug_Write(aLinkRef link, uint8_t kind, size_t length, const uint8_t* bytes) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record) return aErrParam;
  aPacketLog* log = record->packetLog.load();
  if (!log) return aErrNotReady;
  return aPacketLog_Put(log, kind, length, bytes);
}

aErr aLink_PacketDebug_Used(aLinkRef link, uint32_t* used) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record || !used) return aErrParam;
  aPacketLog* log = record->packetLog.load();
  if (!log) return aErrNotReady;
  *used = aPacketLog_Used(log);
  return aErrNone;
}

}  /* extern "C" */
