/* The link engine's records: the link table and its entries, the link record
 * with its two threads, the link kinds, and the table operations. Used by the
 * engine itself and by modules that attach to a link (packet log, broker
 * server); callers use the numbered functions of aLink.h. C++ only: the
 * fields that the threads and callers share without a lock are atomics. */
#ifndef QUILLOMAT_ALINKMANAGERINTERNAL_H
#define QUILLOMAT_ALINKMANAGERINTERNAL_H

#ifndef __cplusplus
#error "aLinkManagerInternal.h is a C++ header"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "aLink.h"
#include "unix_mutex.h"
#include "unix_thread.h"

/* Check word of a live link record. */
#define aLINK_CHECK 0xCEED

/* Special packets. */
#define aLINK_SYNC_ADDRESS 0xAD   /* synchronisation request / module-address query, no data */
#define aLINK_ROUTE_ADDRESS 0xAF  /* route request, one data byte: 1 on start, 0 on stop */
#define aLINK_SYNC_BURST 6        /* requests queued per synchronisation attempt */

/* Output pooling: one write holds at most this many bytes, and another packet
 * is appended only while the buffer holds at most aLINK_POOL_FILL bytes (room
 * for one more packet of 30 bytes). */
#define aLINK_POOL_SIZE 4096
#define aLINK_POOL_FILL (aLINK_POOL_SIZE - aPACKET_MAX_BYTES)

/* Synchronisation state machine (input thread). */
enum {
  kSyncStateNone = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,  /* waiting for the device's address */
  kSyncStateByte2 = 3,  /* waiting for its 0 length byte */
  kSyncStateByte3 = 4,  /* waiting for the address again */
  kSyncStateByte4 = 5   /* waiting for the second 0 */
};

/* Heartbeat back-channel state. */
enum { kHBIdle = 0, kHBSendingUp = 2, kHBSendingDown = 3 };

/* Link kinds of the table; the values are the linkType values. */
enum {
  kLinkKindStream = 0,  /* caller's stream */
  kLinkKindUSB = 1,
  kLinkKindTCPIP = 2,
  kLinkKindSerial = 3,
  kLinkKindClient = 4   /* broker client (4 to 7) */
};

/* Who a link talks to: the table entry's identifiers, plus what only the
 * creation of a serial stream needs. */
struct aLinkIdentity {
  uint32_t kind;
  uint32_t identifier0;
  uint32_t identifier1;
  uint32_t identifier2;
  const char* portName;  /* serial links, at creation only */
  uint32_t baudIndex;    /* serial links, at creation only */
};

/* One kind of link: how its stream is made and when two links are the same
 * device. Defined with the platform's streams (unix_linkkinds.cpp). */
struct aLinkKind {
  uint32_t kind;
  /* Makes the stream; null for kinds whose stream the caller brings. */
  aErr (*makeStream)(const aLinkIdentity& identity, aStreamRef* stream);
  /* True when an existing entry with `entry`'s identifiers is the device
   * `wanted` names (both of this kind); null: never shared. */
  bool (*sameDevice)(const aLinkIdentity& entry, const aLinkIdentity& wanted);
  bool refuseServed;   /* a link with a broker server attached is not shared */
  bool syncOnCreate;   /* creation waits for the handshake */
  bool resettable;     /* the stream can be made again from the identifiers */
};

/* The kind's description; kinds 4 to 7 share one; null for unknown kinds. */
const aLinkKind* _aLinkKind_Find(uint32_t kind);

struct aPacketLog;  /* packet debug log: a byte ring of recorded packets */

/* The link status: an atomic value whose changes wake the threads waiting
 * for one (a start waiting for its threads, aLink_AwaitStatusChange, an
 * input thread pausing after a read error), so nobody polls it. */
class aLinkStatusCell {
 public:
  explicit aLinkStatusCell(uint32_t value) : value_(value) {}
  aLinkStatusCell(const aLinkStatusCell&) = delete;
  aLinkStatusCell& operator=(const aLinkStatusCell&) = delete;

  operator uint32_t() const { return value_.load(); }
  uint32_t load() const { return value_.load(); }
  aLinkStatusCell& operator=(uint32_t value) {
    if (value_.exchange(value) != value) notify();
    return *this;
  }
  /* Wakes the waiters to look again; for changes of what their conditions
   * read besides the status (the running and started flags). */
  void notify() {
    { std::lock_guard<std::mutex> hold(mutex_); }
    changed_.notify_all();
  }
  /* Waits until `done()` holds or `deadline` passes; the result of done(). */
  template <class Done>
  bool waitUntil(std::chrono::steady_clock::time_point deadline, Done done) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_until(hold, deadline, done);
  }

 private:
  std::atomic<uint32_t> value_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

/* The link proper. It owns its FIFOs, assembly packet, mutexes, stream and
 * threads from construction to destruction; the table and every caller that
 * looked it up hold it by shared pointer, so it lives until the last of them
 * lets go. Its two FIFOs stay the same for its whole life (a reset drains
 * them), so a FIFO number read once stays valid while the record lives. */
class aLinkRecord {
 public:
  /* A record without stream (status kLinkNoStream); ok() tells whether its
   * FIFOs, packet and mutex could be made. */
  explicit aLinkRecord(aLinkRef number);
  ~aLinkRecord();
  aLinkRecord(const aLinkRecord&) = delete;
  aLinkRecord& operator=(const aLinkRecord&) = delete;

  bool ok() const { return check == aLINK_CHECK; }

  /* Takes `stream` (owned from here on success; the caller's on failure) in
   * place of the one held, forgetting queued packets, user filter, packet
   * log and pooling. False while the threads run or after close. */
  bool rebind(aStreamRef stream);
  /* Starts both threads and waits until they run (algorithm of aLink_Start,
   * without the route request). */
  aErr start();
  /* Stops both threads; the route request with flag 0 still leaves. */
  aErr stop();
  /* Stop, then a new stream made by `make`, then start. Resets of one link
   * run one after the other. */
  aErr reset(aErr (*make)(const aLinkIdentity&, aStreamRef*), const aLinkIdentity& identity);
  /* Stops for good: threads end, FIFOs go, so waiters return at once. The
   * memory stays until the last reference is dropped. */
  void close();

  /* Clears the user filter under its mutex, so that it is not called
   * after this returns. */
  void removeUserFilter();

  /* Sleeps up to `ms`, or less when the link is stopped meanwhile. */
  void pauseWhileRunning(uint32_t ms);

  uint16_t check = 0;        /* aLINK_CHECK while initialised */
  const aLinkRef linkNumber;
  std::atomic<bool> running{false};  /* both threads loop while set */
  aLinkStatusCell status{kLinkNoStream};
  std::atomic<aPacketFifoId> inputFifo{0};   /* packets from the device */
  aPacket* packet = nullptr;                 /* being assembled by the input thread */
  std::atomic<aPacketFifoId> outputFifo{0};  /* packets for the device */
  aThreadRef inputThread = nullptr;
  aThreadRef outputThread = nullptr;
  aThreadProc inputProc;
  aThreadProc outputProc;
  std::atomic<bool> inputStarted{false};
  std::atomic<bool> outputStarted{false};
  aStreamRef stream = nullptr;  /* owned */
  std::atomic<uint32_t> heartbeatState{kHBIdle};
  std::atomic<uint32_t> syncState{kSyncStateNone};
  uint8_t syncAddress = 0;
  std::atomic<aPacketLog*> packetLog{nullptr};  /* null until enabled; the input and
                                                   output threads record packets here */
  uint32_t packetLogSize = 0;       /* requested capacity in bytes, 0 = default */
  aMutexRef logMutex = nullptr;     /* "LOG_SEMA_%p", made with the log */
  aLinkPacketFilter userFilter = nullptr;
  void* userFilterReference = nullptr;
  aMutexRef filterMutex = nullptr;  /* "aLink(%p)->userFilterSema" */
  std::atomic<bool> pooled{false};
  /* Held for every write to the stream and for taking packets out of the
   * output FIFO to write them, so that packets leave in the order they were
   * queued whichever thread writes them. */
  std::mutex writeMutex;

 private:
  aErr stopLocked();
  aErr startLocked();
  bool rebindLocked(aStreamRef stream);
  std::mutex lifecycle_;  /* start, stop, rebind, reset and close, one at a time */
  bool closed_ = false;
  std::atomic<bool> closing_{false};  /* a reset waiting for a stream gives up */
};

using aLinkRecordRef = std::shared_ptr<aLinkRecord>;

struct aLinkEntry {
  aLinkRef linkNumber = 0;
  aLinkRef servedLink = 0; /* broker client made for a direct link: that link; else 0 */
  void* server = nullptr;  /* broker server attached to this direct link, or null */
  uint32_t identifier0 = 0;
  uint32_t identifier1 = 0;
  uint32_t identifier2 = 0;
  uint32_t kind = 0;       /* kLinkKind... */
  int16_t useCount = 0;
  aLinkRecordRef record;
  aLinkEntry* next = nullptr;  /* newest first */
};

struct aLinkTable {
  aLinkEntry* head;
  aLinkRef nextNumber; /* starts at 1 */
  aMutexRef mutex;     /* "aLink_Managed", made on first use */
};

extern aLinkTable _links;
extern uint32_t _clientCount;

/* --- Table operations; each takes the table mutex for its own duration. --- */

/* A new entry with the next link number, use count 0 and a record without
 * stream, put at the head of the table; its number, or 0 when memory runs
 * out. */
aLinkRef _aLinkTable_Add(uint32_t kind, uint32_t id0, uint32_t id1, uint32_t id2);

/* Finds a link in use (use count above 0) for the device, by the kind's
 * sharing rule, and adds a use. With the kind's `refuseServed`, a link with a
 * broker server attached is not shared and `*refused` is set. The shared
 * number, or 0. */
aLinkRef _aLinkTable_Share(const aLinkIdentity& wanted, bool* refused);

/* The number of the next broker client (_clientCount, then counted up). */
uint32_t _aLinkTable_NextClient(void);

/* Sets the broker server attached to a direct link (when `server` is not
 * null) and the link a broker client serves; false for an unknown number. */
bool _aLinkTable_Attach(aLinkRef link, void* server, aLinkRef servedLink);

/* The entry's record (a strong reference), or null for an unknown number. */
aLinkRecordRef _aLinkTable_FindRecord(aLinkRef link);

/* A copy of the entry (next cleared); false for an unknown number. */
bool _aLinkTable_GetEntry(aLinkRef link, aLinkEntry* copy);

/* Adds `delta` to the use count; the new count in `*count`. False for an
 * unknown number. */
bool _aLinkTable_ChangeUseCount(aLinkRef link, int delta, int16_t* count);

/* Releases one use. When none is left the entry is taken out of the table
 * and returned for tear-down; otherwise null. `*found` tells whether the
 * number was known. */
std::unique_ptr<aLinkEntry> _aLinkTable_Release(aLinkRef link, bool* found);

/* Takes the entry out of the table regardless of its use count. */
std::unique_ptr<aLinkEntry> _aLinkTable_Remove(aLinkRef link);

extern "C" {

/* Stops the record's threads (aLinkRecord::stop). aErrParam for a null
 * record. */
aErr aLink_Stop(aLinkRecord* record);

/* Stop, new stream of the entry's kind (up to 20 tries, 100 ms apart),
 * start. aErrParam for kinds whose stream cannot be made again. */
aErr aLink_ResetLink(const aLinkEntry* entry);

/* The two thread bodies of a running link (aLink_threads.cpp); the argument
 * is its record, which outlives both threads. */
void* _aLink_InputThread(void* record);
void* _aLink_OutputThread(void* record);

/* Writes `packet` on the caller's thread when nothing is queued before it
 * and the output thread is not writing: one thread hand-off less per
 * request. False (nothing done) when the packet has to be queued instead;
 * otherwise the write's result is in `*result`. */
bool _aLink_WriteNow(aLinkRecord* record, const aPacket* packet, aErr* result);

/* Module-address query over a running link: queues AD 00 and awaits the
 * oldest packet for 1000 ms. aErrIO for an answer that is not an empty packet
 * from a non-zero address, aErrTimeout for none. */
aErr _aLink_GetModuleAddress(aLinkRef link, uint8_t* address);

/* Asks the module at `address` for its model (data 3, 0x48, 0x20) and awaits
 * the oldest packet for 1000 ms: it must come from that address with 4 data
 * bytes, byte 0 = 3; the model is byte 3. aErrIO otherwise, aErrTimeout for
 * none. */
aErr _aLink_GetModel(aLinkRef link, uint8_t address, uint8_t* model);

}  /* extern "C" */

#endif
