/* The link table and the link record. The table is a list of entries, newest
 * first, with the number counter and every use count under one process-wide
 * mutex, held only inside the table functions and never while a link's own
 * locks are taken. Lookups hand out strong references to records, so a link
 * destroyed meanwhile stays in memory until its last user lets go. */
#include "aLinkManagerInternal.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "aDefs.h"
#include "aPacketDebug.h"
#include "aStreamsocket.h"
#include "unix_time.h"

aLinkTable _links = {nullptr, 1, nullptr};
uint32_t _clientCount = 0;

namespace {

/* A start waits this long for both threads to run. */
constexpr auto kStartWait = std::chrono::milliseconds(2000);
/* A reset's stream attempts, 100 ms apart. */
constexpr int kResetTries = 20;
constexpr int kResetDelay = 100;

std::once_flag sTableOnce;

/* Locks the table for the lifetime of the object, creating the mutex on
 * first use. */
class sTableLock {
 public:
  sTableLock() {
    std::call_once(sTableOnce, [] { _links.mutex = aMutex_Create("aLink_Managed"); });
    aMutex_Lock(_links.mutex);
  }
  ~sTableLock() { aMutex_Unlock(_links.mutex); }
  sTableLock(const sTableLock&) = delete;
  sTableLock& operator=(const sTableLock&) = delete;
};

/* Caller holds the table lock. */
aLinkEntry* sFind(aLinkRef link) {
  if (link == 0) return nullptr;
  for (aLinkEntry* entry = _links.head; entry; entry = entry->next) {
    if (entry->linkNumber == link) return entry;
  }
  return nullptr;
}

/* Caller holds the table lock. */
std::unique_ptr<aLinkEntry> sUnlink(aLinkRef link) {
  for (aLinkEntry** at = &_links.head; *at; at = &(*at)->next) {
    if ((*at)->linkNumber == link) {
      aLinkEntry* entry = *at;
      *at = entry->next;
      entry->next = nullptr;
      return std::unique_ptr<aLinkEntry>(entry);
    }
  }
  return nullptr;
}

bool sAcceptAll(const aPacket*, void*) { return true; }

void sDrain(aPacketFifoId fifo) {
  if (fifo) aPacketFifo_DrainPackets(fifo, sAcceptAll, nullptr);
}

}  // namespace

/* --- The record --- */

aLinkRecord::aLinkRecord(aLinkRef number)
    : linkNumber(number), inputProc(_aLink_InputThread), outputProc(_aLink_OutputThread) {
  char name[64];
  std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", (void*)this);
  inputFifo = aPacketFifo_Create();
  outputFifo = aPacketFifo_Create();
  packet = aPacket_Create();
  filterMutex = aMutex_Create(name);
  if (inputFifo && outputFifo && packet && filterMutex) check = aLINK_CHECK;
}

aLinkRecord::~aLinkRecord() {
  close();
  if (packet) aPacket_Destroy(&packet);
  if (logMutex) aMutex_Destroy(&logMutex);
  aPacketLog* log = packetLog.exchange(nullptr);
  aPacketLog_Destroy(&log);
  if (filterMutex) aMutex_Destroy(&filterMutex);
  if (stream) aStream_Destroy(&stream);
  check = 0;
}

void aLinkRecord::removeUserFilter() {
  if (!filterMutex) return;
  aMutex_Lock(filterMutex);
  userFilter = nullptr;
  userFilterReference = nullptr;
  aMutex_Unlock(filterMutex);
}

void aLinkRecord::pauseWhileRunning(uint32_t ms) {
  status.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                   [this] { return !running; });
}

bool aLinkRecord::rebind(aStreamRef replacement) {
  std::lock_guard<std::mutex> hold(lifecycle_);
  return rebindLocked(replacement);
}

bool aLinkRecord::rebindLocked(aStreamRef replacement) {
  if (closed_ || !ok() || running || inputThread || outputThread) return false;
  sDrain(inputFifo);
  sDrain(outputFifo);
  if (stream && stream != replacement) aStream_Destroy(&stream);
  stream = replacement;
  aPacket_Reset(packet);
  status = stream ? kLinkStopped : kLinkNoStream;
  heartbeatState = kHBIdle;
  syncState = kSyncStateNone;
  syncAddress = 0;
  inputStarted = false;
  outputStarted = false;
  removeUserFilter();
  /* The packet log stays: its reader may be draining it right now, and
   * whoever enabled it still wants the packets after a reset. */
  pooled = false;
  return true;
}

aErr aLinkRecord::start() {
  std::lock_guard<std::mutex> hold(lifecycle_);
  return startLocked();
}

aErr aLinkRecord::startLocked() {
  if (closed_ || !ok()) return aErrParam;
  if (running) return aErrNone;
  if (!stream) return aErrConnection;
  running = true;
  status = kLinkStarting;
  heartbeatState = kHBIdle;
  inputStarted = false;
  outputStarted = false;
  inputThread = aThread_Create(inputProc, this);
  if (inputThread) outputThread = aThread_Create(outputProc, this);
  if (!inputThread || !outputThread) {
    /* Wind down the thread that did start, so nothing runs unseen. */
    running = false;
    if (inputThread) aThread_Destroy(&inputThread);
    inputStarted = false;
    status = kLinkStopped;
    return aErrResource;
  }
  const bool started = status.waitUntil(std::chrono::steady_clock::now() + kStartWait, [this] {
    return inputStarted && outputStarted && status == kLinkRunning;
  });
  return started ? aErrNone : aErrIndexRange;
}

aErr aLinkRecord::stop() {
  std::lock_guard<std::mutex> hold(lifecycle_);
  return stopLocked();
}

aErr aLinkRecord::stopLocked() {
  aDefs_DebugPrintf(aDEBUG_LINK, " aLink_Stop(%d)\n", (int)linkNumber);
  if (!inputThread || !outputThread) return aErrNone;
  status = kLinkStopping;
  aErr err = aErrNone;
  uint8_t flag = 0;
  aPacket* route = aPacket_CreateWithData(aLINK_ROUTE_ADDRESS, 1, &flag);
  if (route) {
    aPacketFifo_PutBounded(outputFifo, route, 0);
    aPacket_Destroy(&route);
  }
  running = false;
  /* Wake the input thread from its wait for bytes or its pause after an
   * error, so the stop does not wait them out. */
  status.notify();
  aStream_SocketInterrupt(stream);
  if (aThread_Destroy(&inputThread) != 0) err = aErrUnknown;
  if (aThread_Destroy(&outputThread) != 0) err = aErrUnknown;
  inputStarted = false;
  outputStarted = false;
  aPacket_Reset(packet);
  status = kLinkStopped;
  heartbeatState = kHBIdle;
  aDefs_DebugPrintf(aDEBUG_LINK, " leaving aLink_Stop(%d)==>%d\n", (int)linkNumber, (int)err);
  return err;
}

aErr aLinkRecord::reset(aErr (*make)(const aLinkIdentity&, aStreamRef*),
                        const aLinkIdentity& identity) {
  std::lock_guard<std::mutex> hold(lifecycle_);
  if (closed_) return aErrParam;
  aErr err = stopLocked();
  if (stream) aStream_Destroy(&stream);
  status = kLinkNoStream;
  aStreamRef made = nullptr;
  for (int attempt = 0; attempt < kResetTries && !closing_; attempt++) {
    err = make(identity, &made);
    if (err == aErrNone && made) break;
    made = nullptr;
    aTime_MSSleep(kResetDelay);
  }
  /* Without a stream the link stays, stopped, for the caller to destroy or
   * to reset again later. */
  if (!made) return err == aErrNone ? aErrResource : err;
  if (!rebindLocked(made)) {
    aStream_Destroy(&made);
    return aErrResource;
  }
  return startLocked();
}

void aLinkRecord::close() {
  closing_ = true;  /* before the lock, which a reset may hold while it retries */
  std::lock_guard<std::mutex> hold(lifecycle_);
  if (closed_) return;
  stopLocked();
  closed_ = true;
  aPacketFifoId fifo = inputFifo.exchange(0);
  if (fifo) aPacketFifo_Destroy(&fifo);
  fifo = outputFifo.exchange(0);
  if (fifo) aPacketFifo_Destroy(&fifo);
}

/* --- The table --- */

aLinkRef _aLinkTable_Add(uint32_t kind, uint32_t id0, uint32_t id1, uint32_t id2) {
  std::unique_ptr<aLinkEntry> entry(new (std::nothrow) aLinkEntry());
  if (!entry) return 0;
  entry->kind = kind;
  entry->identifier0 = id0;
  entry->identifier1 = id1;
  entry->identifier2 = id2;
  aLinkRef number;
  {
    sTableLock lock;
    number = _links.nextNumber++;
    if (_links.nextNumber == 0) _links.nextNumber = 1;
  }
  try {
    entry->record = std::make_shared<aLinkRecord>(number);
  } catch (...) {
    return 0;
  }
  if (!entry->record->ok()) return 0;
  entry->linkNumber = number;
  sTableLock lock;
  entry->next = _links.head;
  _links.head = entry.release();
  return number;
}

aLinkRef _aLinkTable_Share(const aLinkIdentity& wanted, bool* refused) {
  if (refused) *refused = false;
  const aLinkKind* kind = _aLinkKind_Find(wanted.kind);
  if (!kind || !kind->sameDevice) return 0;
  sTableLock lock;
  for (aLinkEntry* entry = _links.head; entry; entry = entry->next) {
    if (entry->useCount <= 0 || entry->kind != wanted.kind) continue;
    const aLinkIdentity held{entry->kind, entry->identifier0, entry->identifier1,
                             entry->identifier2, nullptr, 0};
    if (!kind->sameDevice(held, wanted)) continue;
    if (kind->refuseServed && entry->server) {
      if (refused) *refused = true;
      return 0;
    }
    entry->useCount++;
    aDefs_DebugPrintf(aDEBUG_LINK, " sChangeUseCount(%d, %+d) ==> %d\n",
                      (int)entry->linkNumber, 1, (int)entry->useCount);
    return entry->linkNumber;
  }
  return 0;
}

uint32_t _aLinkTable_NextClient(void) {
  sTableLock lock;
  return _clientCount++;
}

bool _aLinkTable_Attach(aLinkRef link, void* server, aLinkRef servedLink) {
  sTableLock lock;
  aLinkEntry* entry = sFind(link);
  if (!entry) return false;
  if (server) entry->server = server;
  entry->servedLink = servedLink;
  return true;
}

aLinkRecordRef _aLinkTable_FindRecord(aLinkRef link) {
  sTableLock lock;
  aLinkEntry* entry = sFind(link);
  return entry ? entry->record : nullptr;
}

bool _aLinkTable_GetEntry(aLinkRef link, aLinkEntry* copy) {
  sTableLock lock;
  aLinkEntry* entry = sFind(link);
  if (!entry) return false;
  if (copy) {
    *copy = *entry;
    copy->next = nullptr;
  }
  return true;
}

bool _aLinkTable_ChangeUseCount(aLinkRef link, int delta, int16_t* count) {
  sTableLock lock;
  aLinkEntry* entry = sFind(link);
  if (!entry) return false;
  entry->useCount = (int16_t)(entry->useCount + delta);
  aDefs_DebugPrintf(aDEBUG_LINK, " sChangeUseCount(%d, %+d) ==> %d\n", (int)link, delta,
                    (int)entry->useCount);
  if (count) *count = entry->useCount;
  return true;
}

std::unique_ptr<aLinkEntry> _aLinkTable_Release(aLinkRef link, bool* found) {
  sTableLock lock;
  aLinkEntry* entry = sFind(link);
  if (found) *found = entry != nullptr;
  if (!entry) return nullptr;
  entry->useCount--;
  aDefs_DebugPrintf(aDEBUG_LINK, " sChangeUseCount(%d, %+d) ==> %d\n", (int)link, -1,
                    (int)entry->useCount);
  aDefs_DebugPrintf(aDEBUG_LINK, "aLink_Destroy use_count: %d\n", (int)entry->useCount);
  if (entry->useCount > 0) return nullptr;
  return sUnlink(link);
}

std::unique_ptr<aLinkEntry> _aLinkTable_Remove(aLinkRef link) {
  sTableLock lock;
  return sUnlink(link);
}
