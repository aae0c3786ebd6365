/* The link engine: creation and sharing of links, their life cycle, and the
 * packet calls. The link table and record are in aLinkManagerInternal.cpp,
 * the two threads of a running link in aLink_threads.cpp, and the kinds of
 * link with their streams on the platform side (unix_linkkinds.cpp). */
#include "aLink.h"

#include <chrono>

#include "aDefs.h"
#include "aLinkManagerInternal.h"
#include "aServer_ZeroMQ.h"
#include "unix_time.h"

namespace {

/* aLink_Sync waits this long for the handshake. */
constexpr auto kSyncWait = std::chrono::milliseconds(2000);
/* A sender waits this long for room in a full output FIFO before it is told
 * aErrOverrun; the output thread frees a place with every packet it writes. */
constexpr uint32_t kPutWaitMs = 2000;

/* aLink_CreateServer: tries to learn the module's address and model. */
constexpr int kServerConfigTries = 5;
constexpr int kServerConfigDelay = 10;

const uint32_t kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

bool sAcceptAll(const aPacket*, void*) { return true; }

/* Takes out an entry whose creation failed, with whatever its record holds. */
void sDiscard(aLinkRef link) {
  std::unique_ptr<aLinkEntry> entry = _aLinkTable_Remove(link);
  if (entry && entry->record) entry->record->close();
}

aErr sQueueRoute(aPacketFifoId fifo, bool flag, uint32_t waitMs) {
  uint8_t data = flag ? 1 : 0;
  aPacket* route = aPacket_CreateWithData(aLINK_ROUTE_ADDRESS, 1, &data);
  if (!route) return aErrMemory;
  aErr err = aPacketFifo_PutBounded(fifo, route, waitMs);
  aPacket_Destroy(&route);
  return err;
}

/* Init (the link owns `stream` from here), first use, start. False after a
 * failure, which has released the entry and the stream. */
bool sInitAndStart(aLinkRef link, aStreamRef stream) {
  if (aLink_Init(link, stream) != link) {
    aStream_Destroy(&stream);
    sDiscard(link);
    return false;
  }
  _aLinkTable_ChangeUseCount(link, 1, nullptr);
  if (aLink_Start(link) != aErrNone) {
    sDiscard(link);
    return false;
  }
  return true;
}

/* The one body of the create functions: share a link to the same device, or
 * make the kind's stream and a new link over it. */
aLinkRef sCreate(const aLinkIdentity& identity, const char* what) {
  const aLinkKind* kind = _aLinkKind_Find(identity.kind);
  if (!kind || !kind->makeStream) return 0;
  bool refused = false;
  aLinkRef shared = _aLinkTable_Share(identity, &refused);
  if (refused) {
    aDefs_DebugPrintf(aDEBUG_LINK, "%s: link to %08X is served by a broker\n", what,
                      identity.identifier0);
    return 0;
  }
  if (shared) return shared;
  aLinkRef link = _aLinkTable_Add(identity.kind, identity.identifier0, identity.identifier1,
                                  identity.identifier2);
  if (!link) return 0;
  aStreamRef stream = nullptr;
  if (kind->makeStream(identity, &stream) != aErrNone || !stream) {
    sDiscard(link);
    return 0;
  }
  if (!sInitAndStart(link, stream)) return 0;
  if (kind->syncOnCreate && aLink_Sync(link) != aErrNone) {
    sDiscard(link);
    return 0;
  }
  return link;
}

}  // namespace

extern "C" {

aLinkRef aLink_Init(aLinkRef link, aStreamRef stream) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record || !record->rebind(stream)) return 0;
  return link;
}

aErr aLink_Start(aLinkRef link) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record) return aErrParam;
  aDefs_DebugPrintf(aDEBUG_LINK, " aLink_Start(%d)\n", (int)link);
  if (record->running) return aErrNone;
  aErr err = record->start();
  if (err == aErrNone) err = sQueueRoute(record->outputFifo, true, kPutWaitMs);
  aDefs_DebugPrintf(aDEBUG_LINK, " leaving aLink_Start(%d)==> error: %d\n", (int)link, (int)err);
  return err;
}

aErr aLink_Stop(aLinkRecord* record) { return record ? record->stop() : aErrParam; }

aErr aLink_Sync(aLinkRef link) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record) return aErrParam;
  aDefs_DebugPrintf(aDEBUG_LINK, " aLink_Sync(%d)\n", (int)link);
  record->status = kLinkSyncing;
  /* A link stopped meanwhile (destroyed by another user) will not get there. */
  record->status.waitUntil(std::chrono::steady_clock::now() + kSyncWait,
                           [&] { return !record->running || record->status == kLinkRunning; });
  aErr err = record->status == kLinkRunning ? aErrNone : aErrNotReady;
  /* Requests still queued and answers to the surplus requests are noise now. */
  aPacketFifo_DrainPackets(record->outputFifo, sAcceptAll, nullptr);
  aTime_MSSleep(100);
  aPacketFifo_DrainPackets(record->inputFifo, sAcceptAll, nullptr);
  return err;
}

aErr aLink_ResetLink(const aLinkEntry* entry) {
  if (!entry || !entry->record) return aErrParam;
  /* Only kinds that can make their stream again from the entry can reset. */
  const aLinkKind* kind = _aLinkKind_Find(entry->kind);
  if (!kind || !kind->resettable || !kind->makeStream) return aErrParam;
  const aLinkIdentity identity{entry->kind, entry->identifier0, entry->identifier1,
                               entry->identifier2, nullptr, 0};
  aErr err = entry->record->reset(kind->makeStream, identity);
  if (err == aErrNone) err = sQueueRoute(entry->record->outputFifo, true, kPutWaitMs);
  return err;
}

aErr aLink_Reset(aLinkRef link) {
  aLinkEntry entry;
  if (!_aLinkTable_GetEntry(link, &entry) || !entry.record) return aErrParam;
  return aLink_ResetLink(&entry);
}

aErr aLink_Destroy(aLinkRef* link) {
  if (!link) return aErrParam;
  aLinkRef number = *link;
  *link = 0;
  aDefs_DebugPrintf(aDEBUG_LINK, "aLink_Destroy(%d)\n", (int)number);
  bool found = false;
  std::unique_ptr<aLinkEntry> entry = _aLinkTable_Release(number, &found);
  if (!found) return aErrParam;
  if (!entry) return aErrNone;
  aDefs_DebugPrintf(aDEBUG_LINK, "aLink_Destroy(%d) destroy link item\n", (int)number);
  if (!entry->record) return aErrUnknown;
  entry->record->removeUserFilter();
  /* Threads and FIFOs go now, so that waiters return at once; the memory
   * follows when the last caller holding the record lets go. */
  entry->record->close();
  if (entry->server) {
    aServer* server = static_cast<aServer*>(entry->server);
    aServer_Destroy(&server);
  }
  if (entry->servedLink) {
    aLinkRef served = entry->servedLink;
    aLink_Destroy(&served);
  }
  return aErrNone;
}

uint32_t aLink_GetStatus(aLinkRef link) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  return record ? record->status.load() : (uint32_t)kLinkNoStream;
}

uint32_t aLink_AwaitStatusChange(aLinkRef link, uint32_t status, uint32_t timeoutMs) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record) return kLinkNoStream;
  record->status.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                           [&] { return record->status != status; });
  return record->status.load();
}

aErr aLink_ForceRoute(aLinkRef link, bool flag) {
  aLinkEntry entry;
  if (!_aLinkTable_GetEntry(link, &entry)) return aErrNotFound;
  if (!entry.record) return aErrParam;
  return sQueueRoute(entry.record->outputFifo, flag, kPutWaitMs);
}

/* --- Creation --- */

aLinkRef aLink_CreateUSB(uint32_t serialNumber) {
  return sCreate(aLinkIdentity{kLinkKindUSB, serialNumber, 0, 0, nullptr, 0}, "aLink_CreateUSB");
}

aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
  return sCreate(aLinkIdentity{kLinkKindTCPIP, serialNumber, address, port, nullptr, 0},
                 "aLink_CreateTCPIP");
}

aLinkRef aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
  int index = -1;
  for (int i = 0; i < (int)(sizeof kBaudRates / sizeof kBaudRates[0]); i++) {
    if (kBaudRates[i] == baudRate) index = i;
  }
  if (index < 0 || !portName) return 0;
  return sCreate(
      aLinkIdentity{kLinkKindSerial, serialNumber, 0, 0, portName, (uint32_t)index},
      "aLink_CreateSerial");
}

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef reference) {
  if (reference) {
    if (!_aLinkTable_ChangeUseCount(reference, 1, nullptr)) {
      aDefs_DebugPrintf(aDEBUG_LINK, "The provided ref is invalid.\n");
      return 0;
    }
    return reference;
  }
  /* Every new client is a link of its own: the client count tells them apart. */
  return sCreate(
      aLinkIdentity{kLinkKindClient, address, port, _aLinkTable_NextClient(), nullptr, 0},
      "aLink_CreateClient");
}

aLinkRef aLink_CreateServer(aLinkRef link, uint16_t* outPort, uint32_t* interfaceAddress,
                            bool localOnly) {
  aLinkEntry entry;
  if (!outPort || !interfaceAddress || link == 0 || !_aLinkTable_GetEntry(link, &entry)) {
    return 0;
  }
  /* One broker per link: a second would fight the first for its packets. */
  if (entry.server) return 0;
  aServer* server = aServer_Create(link, *interfaceAddress, localOnly);
  if (!server || !_aLinkTable_Attach(link, server, 0)) {
    aServer_Destroy(&server);
    aDefs_DebugPrintf(aDEBUG_SERVER, "Failed to create server\n");
    return 0;
  }
  /* From here the direct link owns the server and frees it with itself. */
  uint16_t port = 0;
  uint32_t address = 0;
  aLinkRef client = 0;
  if (aServer_Start(server) == aErrNone && aServer_GetPort(server, &port) == aErrNone &&
      aServer_GetInterface(server, &address) == aErrNone) {
    client = aLink_CreateClient(address, port, 0);
  }
  if (client) _aLinkTable_Attach(client, nullptr, link);
  bool configured = false;
  for (int attempt = 0; client && attempt < kServerConfigTries && !configured; attempt++) {
    uint8_t module = 0;
    uint8_t model = 0;
    configured = _aLink_GetModuleAddress(client, &module) == aErrNone &&
                 aServer_SetModuleAddress(server, module) == aErrNone &&
                 _aLink_GetModel(client, module, &model) == aErrNone &&
                 aServer_SetModel(server, model) == aErrNone;
    if (!configured) {
      aServer_FlushFIFO(server);
      aTime_MSSleep(kServerConfigDelay);
    }
  }
  if (!configured) {
    aDefs_DebugPrintf(aDEBUG_SERVER, "Failed to create server\n");
    if (client) {
      /* The client must not release the direct link: the caller still holds
       * that use. */
      _aLinkTable_Attach(client, nullptr, 0);
      aLink_Destroy(&client);
    }
    return 0;
  }
  *outPort = port;
  *interfaceAddress = address;
  return client;
}

aLinkRef aLink_Create(aStreamRef stream) {
  aLinkRef link = _aLinkTable_Add(kLinkKindStream, 0xFFFFFFFFu, 0, 0);
  if (!link) {
    aStream_Destroy(&stream);
    return 0;
  }
  return sInitAndStart(link, stream) ? link : 0;
}

/* --- Packets --- */

aErr aLink_PutPacket(aLinkRef link, const aPacket* packet) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record) return aErrParam;
  aErr written = aErrNone;
  if (_aLink_WriteNow(record.get(), packet, &written)) return written;
  return aPacketFifo_PutBounded(record->outputFifo, packet, kPutWaitMs);
}

aPacket* aLink_GetPacket(aLinkRef link) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  return record ? aPacketFifo_Get(record->inputFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(aLinkRef link, uint32_t timeoutMs) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  return record ? aPacketFifo_Await(record->inputFifo, timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef link, aPacketFifoProc proc, void* reference) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  return record ? aPacketFifo_GetFirst(record->inputFifo, proc, reference) : nullptr;
}

aLinkMark aLink_InputMark(aLinkRef link) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  return record ? aPacketFifo_Mark(record->inputFifo) : 0;
}

aPacket* aLink_AwaitFirst(aLinkRef link, aPacketFifoProc proc, void* reference,
                          uint32_t timeoutMs) {
  return aLink_AwaitFirstSince(link, proc, reference, timeoutMs, 0);
}

aPacket* aLink_AwaitFirstSince(aLinkRef link, aPacketFifoProc proc, void* reference,
                               uint32_t timeoutMs, aLinkMark since) {
  /* Measured on the monotonic clock, so a change of the system time does not
   * stretch or cut the wait. */
  const auto start = std::chrono::steady_clock::now();
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record) return nullptr;
  aPacket* found = nullptr;
  bool first = true;
  for (;;) {
    if (!record->running || record->status != kLinkRunning) break;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    if (!first && elapsed >= (long long)timeoutMs) break;
    first = false;
    uint32_t left = elapsed >= (long long)timeoutMs ? 0 : timeoutMs - (uint32_t)elapsed;
    found = aPacketFifo_AwaitFirstSince(record->inputFifo, proc, reference, left, since);
    if (found) break;
  }
  return found;
}

size_t aLink_DrainPackets(aLinkRef link, aPacketFifoProc proc, void* reference) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  return record ? aPacketFifo_DrainPackets(record->inputFifo, proc, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef link, aLinkPacketFilter filter, void* reference) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record || !record->filterMutex) return aErrParam;
  aMutex_Lock(record->filterMutex);
  record->userFilter = filter;
  record->userFilterReference = filter ? reference : nullptr;
  aMutex_Unlock(record->filterMutex);
  return aErrNone;
}

aErr aLink_EnablePooledPackets(aLinkRef link, bool enable) {
  aLinkRecordRef record = _aLinkTable_FindRecord(link);
  if (!record) return aErrParam;
  record->pooled = enable;
  return aErrNone;
}

/* --- Broker configuration queries --- */

aErr _aLink_GetModuleAddress(aLinkRef link, uint8_t* address) {
  if (!address) return aErrParam;
  aPacket* query = aPacket_CreateWithData(aLINK_SYNC_ADDRESS, 0, (const uint8_t*)"");
  if (!query) return aErrMemory;
  aErr err = aLink_PutPacket(link, query);
  aPacket_Destroy(&query);
  if (err != aErrNone) return err;
  aPacket* reply = aLink_AwaitPacket(link, 1000);
  if (!reply) return aErrTimeout;
  err = reply->dataSize == 0 && reply->address != 0 ? aErrNone : aErrIO;
  if (err == aErrNone) *address = reply->address;
  aPacket_Destroy(&reply);
  return err;
}

aErr _aLink_GetModel(aLinkRef link, uint8_t address, uint8_t* model) {
  if (!model) return aErrParam;
  const uint8_t request[] = {3, 0x48, 0x20};
  aPacket* query = aPacket_CreateWithData(address, sizeof request, request);
  if (!query) return aErrMemory;
  aErr err = aLink_PutPacket(link, query);
  aPacket_Destroy(&query);
  if (err != aErrNone) return err;
  aPacket* reply = aLink_AwaitPacket(link, 1000);
  if (!reply) return aErrTimeout;
  err = reply->dataSize == 4 && reply->address == address && reply->data[0] == 3 ? aErrNone
                                                                                 : aErrIO;
  if (err == aErrNone) *model = reply->data[3];
  aPacket_Destroy(&reply);
  return err;
}

}  /* extern "C" */
