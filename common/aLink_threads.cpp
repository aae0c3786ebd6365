/* The two threads of a running link: the input thread reads the stream byte
 * by byte, keeps in step with the device, answers heartbeats and queues every
 * other packet for callers; the output thread writes the queued packets.
 *
 * Callers and the threads meet only in the FIFOs, in the user filter (under
 * the filter mutex), in the atomic flags of the record and at the stream's
 * write lock: a caller whose packet has nothing queued before it writes it
 * itself instead of waking the output thread. The record outlives both
 * threads: they are joined before it is stopped or freed. */
#include <chrono>
#include <mutex>

#include "aDefs.h"
#include "aLinkManagerInternal.h"
#include "aPacketDebug.h"
#include "aStreamsocket.h"
#include "unix_time.h"

namespace {

using sClock = std::chrono::steady_clock;

/* While syncing, an idle stream repeats the burst of requests; a stream that
 * answers at once when it has nothing is asked again only after this long
 * without a byte or a burst, so that the bytes of an answer (which a framed
 * stream hands out between idle results) are not cut off by a new burst. */
constexpr auto kSyncRetry = std::chrono::milliseconds(100);
/* A read that reports "nothing yet" faster than this did not wait; after
 * kFastIdleLimit of those in a row the thread naps 1 ms per read, so that a
 * link over a stream without a read time-out does not spin. */
constexpr auto kFastIdle = std::chrono::microseconds(200);
constexpr int kFastIdleLimit = 32;
/* After a failed read the input thread waits this long before the next one
 * (a stop ends the wait). */
constexpr uint32_t kErrorPause = 100;
/* The output thread waits for packets in slices of this length; a stop
 * queues the route request, which wakes it at once. */
constexpr uint32_t kOutputSlice = 1000;

struct sInput {
  aLinkRecord* record;
  sClock::time_point lastSyncActivity;  /* last burst or byte while syncing */
  sClock::time_point lastBurst;
  bool burstQueued;
  int fastIdle;
  uint32_t generation;  /* connections the stream has made so far */
};

const char* sSyncStateName(uint32_t state) {
  switch (state) {
    case kSyncStateStart: return "kSyncStateStart";
    case kSyncStateByte1: return "kSyncStateByte1";
    case kSyncStateByte2: return "kSyncStateByte2";
    case kSyncStateByte3: return "kSyncStateByte3";
    case kSyncStateByte4: return "kSyncStateByte4";
    default: return "kSyncStateNone";
  }
}

void sDebugPacket(const char* where, aLinkRef link, const aPacket* packet) {
  if (!aDefs_DebugEnabled(aDEBUG_PACKET)) return;
  aDefs_DebugPrintf(aDEBUG_PACKET, " %s(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", where,
                    (int)link, packet->address, packet->dataSize, packet->data[0],
                    packet->data[1], packet->data[2]);
}

/* Restarts the handshake and queues a burst of synchronisation requests.
 * Bursts are at least kSyncRetry apart: bytes that do not fit while the
 * answers to the last burst are still coming restart the state machine only,
 * so a device that sends garbage does not get six requests per byte. */
void sStartSync(sInput* in) {
  aLinkRecord* record = in->record;
  record->status = kLinkSyncing;
  record->syncState = kSyncStateStart;
  aPacket_Reset(record->packet);
  const auto now = sClock::now();
  in->lastSyncActivity = now;
  if (in->burstQueued && now - in->lastBurst < kSyncRetry) {
    record->syncState = kSyncStateByte1;
    return;
  }
  aDefs_DebugPrintf(aDEBUG_LINK, "syncStart\n");
  bool queued = true;
  aPacket* request = aPacket_CreateWithData(aLINK_SYNC_ADDRESS, 0, (const uint8_t*)"");
  for (int i = 0; i < aLINK_SYNC_BURST && request && queued; i++) {
    queued = aPacketFifo_PutBounded(record->outputFifo, request, 0) == aErrNone;
  }
  if (request && queued) {
    record->syncState = kSyncStateByte1;
    in->burstQueued = true;
    in->lastBurst = now;
  }
  if (request) aPacket_Destroy(&request);
}

/* The handshake: the device answers each request with its address and a 0,
 * so the engine is in step after address, 0, address, 0. */
void sSyncByte(sInput* in, uint8_t byte) {
  aLinkRecord* record = in->record;
  uint32_t state = record->syncState;
  in->lastSyncActivity = sClock::now();
  aDefs_DebugPrintf(aDEBUG_LINK, "sByte %d\n%s\n", byte, sSyncStateName(state));
  switch (state) {
    case kSyncStateStart:
      sStartSync(in);
      break;
    case kSyncStateByte1:
      if (byte != 0 && (byte & 1) == 0) {
        record->syncAddress = byte;
        record->syncState = kSyncStateByte2;
        aDefs_DebugPrintf(aDEBUG_LINK, "sync2\n");
      } else {
        sStartSync(in);
      }
      break;
    case kSyncStateByte2:
      if (byte == 0) {
        record->syncState = kSyncStateByte3;
        aDefs_DebugPrintf(aDEBUG_LINK, "sync3\n");
      } else {
        record->syncState = kSyncStateStart;
      }
      break;
    case kSyncStateByte3:
      if (byte == record->syncAddress) {
        record->syncState = kSyncStateByte4;
        aDefs_DebugPrintf(aDEBUG_LINK, "sync4\n");
      } else {
        record->syncState = kSyncStateStart;
      }
      break;
    case kSyncStateByte4:
      if (byte == 0) {
        record->syncState = kSyncStateNone;
        record->status = kLinkRunning;
        aDefs_DebugPrintf(aDEBUG_LINK, "synced\n");
      } else {
        record->syncState = kSyncStateStart;
      }
      break;
    default:
      aDefs_DebugPrintf(aDEBUG_LINK, "sync default\n");
      sStartSync(in);
      break;
  }
}

/* Nothing to read right now. */
void sIdle(sInput* in, sClock::duration waited) {
  aLinkRecord* record = in->record;
  uint32_t status = record->status;
  if (status == kLinkInputError ||
      (status == kLinkSyncing && (record->syncState == kSyncStateNone ||
                                  sClock::now() - in->lastSyncActivity >= kSyncRetry))) {
    sStartSync(in);
  }
  if (waited >= kFastIdle) {
    in->fastIdle = 0;
  } else if (++in->fastIdle > kFastIdleLimit) {
    aTime_MSSleep(1);
  }
}

/* The device's heartbeat (command 0, two data bytes) is answered here, with
 * the value + 2, and not queued for callers. */
bool sHandleHeartbeat(aLinkRecord* record, const aPacket* packet) {
  if (packet->dataSize != 2 || packet->data[0] != 0) return false;
  aDefs_DebugPrintf(aDEBUG_PACKET,
                    " sHandleHBBackChannel(%d) ==> received HB packet [data size = %d][%d,%d]\n",
                    (int)record->linkNumber, packet->dataSize, packet->data[0], packet->data[1]);
  if (record->heartbeatState > 1) return false;
  if (packet->data[1] == 0) {
    record->heartbeatState = kHBSendingUp;
    aDefs_DebugPrintf(aDEBUG_PACKET, " sHandleHBBackChannel(%d) %s\n", (int)record->linkNumber,
                      "sending HB UP");
  } else if (packet->data[1] == 1) {
    record->heartbeatState = kHBSendingDown;
    aDefs_DebugPrintf(aDEBUG_PACKET, " sHandleHBBackChannel(%d) %s\n", (int)record->linkNumber,
                      "sending HB DOWN");
  }
  const uint8_t answer[2] = {0, (uint8_t)(packet->data[1] + 2)};
  aPacket* reply = aPacket_CreateWithData(packet->address, 2, answer);
  if (reply) {
    aPacketFifo_PutBounded(record->outputFifo, reply, 0);
    aPacket_Destroy(&reply);
  }
  record->heartbeatState = kHBIdle;
  return true;
}

/* A complete packet: the user filter, the heartbeat, or the input FIFO.
 * False when the FIFO refused it. */
bool sHandlePacket(aLinkRecord* record) {
  const aPacket* packet = record->packet;
  sDebugPacket("sHandlePacket", record->linkNumber, packet);
  aPacketLog_Record(record->packetLog, aPACKETLOG_RECEIVED, packet);
  bool consumed = false;
  aMutex_Lock(record->filterMutex);
  if (record->userFilter) consumed = record->userFilter(packet, record->userFilterReference);
  aMutex_Unlock(record->filterMutex);
  if (consumed || sHandleHeartbeat(record, packet)) return true;
  return aPacketFifo_Put(record->inputFifo, packet) == aErrNone;
}

void sPacketByte(sInput* in, uint8_t byte) {
  aLinkRecord* record = in->record;
  aErr err = aPacket_AddByte(record->packet, byte);
  /* Module addresses are even: an odd address byte means the engine has lost
   * its place in the byte stream, as does a byte the assembler refuses. */
  if (err != aErrNone || (record->packet->fillCount == 1 && (byte & 1))) {
    aDefs_DebugPrintf(aDEBUG_LINK, "Out of sync\n");
    sStartSync(in);
    return;
  }
  if (!aPacket_IsComplete(record->packet)) return;
  if (!sHandlePacket(record)) record->status = kLinkPacketError;
  aPacket_Reset(record->packet);
}

aErr sWritePacket(aStreamRef stream, const aPacket* packet) {
  uint8_t bytes[aPACKET_MAX_BYTES];
  size_t length = 0;
  aErr err = aPacket_GetBytes(packet, bytes, sizeof bytes, &length);
  if (err == aErrNone) err = aStream_Write(stream, bytes, length);
  return err;
}

/* The route request a stop queues (after setting kLinkStopping): once it is
 * written, the output thread winds down at once instead of waiting out its
 * slice. */
bool sIsStopRoute(const aLinkRecord* record, const aPacket* packet) {
  return packet->address == aLINK_ROUTE_ADDRESS && packet->dataSize == 1 &&
         packet->data[0] == 0 && record->status == kLinkStopping;
}

/* Combines the awaited packet with whatever else is queued, up to one buffer,
 * and writes them with one call; packets are never split across writes. */
aErr sWritePooled(aLinkRecord* record, const aPacket* first, bool* stopRoute) {
  uint8_t pool[aLINK_POOL_SIZE];
  size_t used = 0;
  aErr err = aPacket_GetBytes(first, pool, sizeof pool, &used);
  if (err != aErrNone) return err;
  while (used <= aLINK_POOL_FILL) {
    aPacket* next = aPacketFifo_Get(record->outputFifo);
    if (!next) break;
    size_t length = 0;
    if (aPacket_GetBytes(next, pool + used, sizeof pool - used, &length) == aErrNone) {
      used += length;
    }
    if (sIsStopRoute(record, next)) *stopRoute = true;
    aPacket_Destroy(&next);
  }
  return aStream_Write(record->stream, pool, used);
}

/* Writes what the output FIFO holds, oldest first; the caller holds the
 * write lock. True once the route request of a stop has been written. A stop
 * ends the loop between packets: each write may wait for room, and the
 * winding down drops what a stream that takes no bytes would never send. */
bool sWriteQueued(aLinkRecord* record) {
  while (record->running) {
    aPacket* packet = aPacketFifo_Get(record->outputFifo);
    if (!packet) break;
    sDebugPacket("sOutPipeProcess", record->linkNumber, packet);
    /* Recorded before the write, so that a request always precedes its reply
     * in the log. Pooled writes record only the packet that starts them. */
    aPacketLog_Record(record->packetLog, aPACKETLOG_SENT, packet);
    bool stopRoute = sIsStopRoute(record, packet);
    if (record->pooled) {
      aErr err = sWritePooled(record, packet, &stopRoute);
      if (err != aErrNone) {
        aDefs_DebugPrintf(aDEBUG_LINK, "sOutPipeProcess error writing pooled: %d\n", (int)err);
      }
    } else {
      aErr err = sWritePacket(record->stream, packet);
      if (err != aErrNone) {
        aDefs_DebugPrintf(aDEBUG_LINK, "sOutPipeProcess error writing: %d\n", (int)err);
      }
    }
    aPacket_Destroy(&packet);
    if (stopRoute) return true;
  }
  return false;
}

}  // namespace

extern "C" {

void* _aLink_InputThread(void* argument) {
  aLinkRecord* record = static_cast<aLinkRecord*>(argument);
  sInput in{record, sClock::now(), sClock::now(), false, 0,
            aStream_SocketGeneration(record->stream)};
  record->heartbeatState = kHBIdle;
  record->syncAddress = 1;
  record->inputStarted = true;
  record->status = kLinkRunning;
  record->syncState = kSyncStateNone;
  aDefs_DebugPrintf(aDEBUG_LINK, " sInPipeProcess(%d) -- syncing\n", (int)record->linkNumber);
  while (record->running) {
    uint8_t byte = 0;
    const auto before = sClock::now();
    aErr err = aStream_Read(record->stream, &byte, 1);
    if (!record->running) break;
    const uint32_t generation = aStream_SocketGeneration(record->stream);
    if (generation != in.generation) {
      /* The stream re-made its connection: the packet begun on the old one
       * will never be completed, and the new byte stream has to be found
       * again. Bytes already read from the new connection go to the
       * handshake, which discards them. */
      in.generation = generation;
      aDefs_DebugPrintf(aDEBUG_LINK, " sInPipeProcess(%d) reconnected\n",
                        (int)record->linkNumber);
      sStartSync(&in);
    }
    if (err == aErrNotReady) {
      sIdle(&in, sClock::now() - before);
      continue;
    }
    in.fastIdle = 0;
    if (err != aErrNone) {
      record->status = kLinkInputError;
      aDefs_DebugPrintf(aDEBUG_LINK, " sInPipeProcess(%d) IO_ERROR [aStream_Read()==>%d]\n",
                        (int)record->linkNumber, (int)err);
      record->pauseWhileRunning(kErrorPause);
    } else if (record->status == kLinkSyncing) {
      sSyncByte(&in, byte);
    } else {
      sPacketByte(&in, byte);
    }
  }
  aDefs_DebugPrintf(aDEBUG_LINK, " sInPipeProcess(%d) terminating\n", (int)record->linkNumber);
  return nullptr;
}

void* _aLink_OutputThread(void* argument) {
  aLinkRecord* record = static_cast<aLinkRecord*>(argument);
  record->outputStarted = true;
  record->status.notify();
  bool stopRoute = false;
  while (record->running && !stopRoute) {
    if (!aPacketFifo_AwaitAny(record->outputFifo, kOutputSlice)) continue;
    std::lock_guard<std::mutex> hold(record->writeMutex);
    stopRoute = sWriteQueued(record);
  }
  /* Winding down: what is still queued (the route request of the stop among
   * it) leaves one packet per write. After a failed write the rest is
   * dropped, so that a stream that no longer takes bytes cannot hold up the
   * stop for every queued packet. Taking the write lock also waits out a
   * caller's write still under way. */
  std::lock_guard<std::mutex> hold(record->writeMutex);
  bool writing = true;
  while (aPacket* packet = aPacketFifo_Get(record->outputFifo)) {
    if (writing && sWritePacket(record->stream, packet) != aErrNone) writing = false;
    aPacket_Destroy(&packet);
  }
  aDefs_DebugPrintf(aDEBUG_LINK, " sOutPipeProcess(%d) terminating\n", (int)record->linkNumber);
  return nullptr;
}

bool _aLink_WriteNow(aLinkRecord* record, const aPacket* packet, aErr* result) {
  std::unique_lock<std::mutex> hold(record->writeMutex, std::try_to_lock);
  if (!hold.owns_lock()) return false;  /* the output thread is writing */
  const uint32_t status = record->status;
  if (!record->running || status == kLinkStarting || status == kLinkStopping ||
      status == kLinkStopped || status == kLinkNoStream)
    return false;
  if (aPacketFifo_GetLength(record->outputFifo) != 0) return false;
  uint8_t bytes[aPACKET_MAX_BYTES];
  size_t length = 0;
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) != aErrNone) return false;
  sDebugPacket("sOutPipeProcess", record->linkNumber, packet);
  aPacketLog_Record(record->packetLog, aPACKETLOG_SENT, packet);
  *result = aStream_Write(record->stream, bytes, length);
  if (*result != aErrNone) {
    aDefs_DebugPrintf(aDEBUG_LINK, "sOutPipeProcess error writing: %d\n", (int)*result);
  }
  return true;
}

}  /* extern "C" */
