/* The broker server's life cycle, its device exchange (sync worker), the
 * stream filter on the served link, and local multicast discovery. The broker
 * worker itself is in aServer_Broker.cpp. */
#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "aDefs.h"
#include "aLinkManagerInternal.h"
#include "aMulticast.h"
#include "aServerInternal.h"
#include "aUEI.h"
#include "aZmq.h"
#include "zBeaconInterface.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu; /* 127.0.0.1, network order */
// Passed to aDiscovery_GetIPv4Interfaces as the capacity of the interface array.
constexpr uint32_t kMaxInterfaces = 50;
// claim makes up to this many full sweeps over the discovery slots, so it tries at most 50 ×
// aDISCOVERY_MULTICAST_SLOTS socket pairs before giving up.
constexpr int kSlotSearches = 50;
constexpr int kWorkerWaitMs = 1000;
// Reply waits are cut into slices of this length, so a stop request on the worker pipe is noticed
// within about one slice instead of after the whole aSERVER_REPLY_WAIT_MS.
constexpr int kReplySliceMs = 50;

// Drain predicate that takes every queued packet.
bool sAcceptAll(const aPacket*, void*) { return true; }

// Only peeks at the actor pipe; the stop message stays queued, so the sync worker's poller still
// sees it after sExchange returns and ends its loop.
bool sStopRequested(zsock_t* pipe) { return (zsock_events(pipe) & ZMQ_POLLIN) != 0; }

/* Puts one request's packets into the served link and collects the replies:
 * after a packet that expects one, wait for a packet, and go on while the
 * last reply says more of a byte block follow. Stops early when the worker
 * is told to stop. */
zmsg_t* sExchange(aServer* server, zsock_t* pipe, zmsg_t* request) {
  // The broker puts the client identity first; it is taken off so only packet frames reach the
  // device, and it goes back in front of the reply at the end.
  zframe_t* identity = zmsg_pop(request);
  zmsg_t* reply = zmsg_new();
  bool expectReply = false;
  /* Whatever is queued now answers nobody's request; left there it would be
   * taken for this one's reply. */
  aLink_DrainPackets(server->servedLink, sAcceptAll, nullptr);
  // zmsg_first/zmsg_next walk the frames without removing them; the request keeps ownership and
  // the caller destroys it.
  for (zframe_t* frame = zmsg_first(request); frame; frame = zmsg_next(request)) {
    aPacket* packet = aServer_PacketFromFrame(zframe_data(frame), zframe_size(frame));
    if (!packet) continue; /* checked by the broker already */
    aErr err = aLink_PutPacket(server->servedLink, packet);
    if (err != aErrNone) {
      aDefs_DebugPrintf(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", (int)err);
      expectReply = false;
      aPacket_Destroy(&packet);
      break;
    }
    // Only the last packet put decides whether a reply is awaited. For a byte-block set of three
    // packets where the first two carry the continue bit, a reply is expected only after the
    // third; route-address packets expect none.
    expectReply = packet->address != aLINK_ROUTE_ADDRESS && !_aServer_PacketContinues(packet);
    aPacket_Destroy(&packet);
  }
  // Each answer that itself continues a byte block keeps the loop going for one more packet.
  bool more = expectReply;
  while (more) {
    aPacket* answer = nullptr;
    for (int waited = 0; !answer && waited < aSERVER_REPLY_WAIT_MS && !sStopRequested(pipe);
         waited += kReplySliceMs) {
      answer = aLink_AwaitPacket(server->servedLink, kReplySliceMs);
    }
    // A time-out or a stop request ends collection; answers gathered so far are still returned.
    if (!answer) break;
    more = _aServer_PacketContinues(answer);
    // An answer that cannot be turned into bytes adds no frame, but it still decides whether more
    // are awaited.
    zframe_t* frame = _aServer_FrameFromPacket(answer);
    if (frame) zmsg_append(reply, &frame);
    aPacket_Destroy(&answer);
  }
  // Only logged: the reply then holds at most the identity, and the sync worker sends nothing
  // back.
  if (expectReply && zmsg_size(reply) == 0) {
    aDefs_DebugPrintf(aDEBUG_SERVER, "Failed to AWAIT packet\n");
  }
  // With the identity in front, the reply has more than one frame only if at least one answer was
  // added.
  if (identity) zmsg_prepend(reply, &identity);
  return reply;
}

/* Receives the multicast probe of this host's clients on the lowest free
 * slot and answers it with the network specifier. */
struct MulticastSlot {
  // Both sockets come from the same slot, so the probe port and the reply port share one offset.
  aMulticast* receiver = nullptr;
  aMulticast* sender = nullptr;
  ~MulticastSlot() {
    aMulticast_Destroy(&receiver);
    aMulticast_Destroy(&sender);
  }
  // Tries slots from the lowest. If slot 0's probe port cannot be opened, it moves on to slot 1
  // and binds aDISCOVERY_MULTICAST_PORT + 1 and aDISCOVERY_MULTICAST_REPLY_PORT + 1. Returns true
  // holding both sockets, or false.
  bool claim(uint32_t group) {
    for (int search = 0; search < kSlotSearches; search++) {
      for (int slot = 0; slot < aDISCOVERY_MULTICAST_SLOTS; slot++) {
        receiver = aMulticast_Create(kLoopback, group,
                                     (uint16_t)(aDISCOVERY_MULTICAST_PORT + slot), false);
        sender = aMulticast_Create(kLoopback, group,
                                   (uint16_t)(aDISCOVERY_MULTICAST_REPLY_PORT + slot), true);
        if (receiver && sender) {
          aDefs_DebugPrintf(aDEBUG_SERVER, "Discovery port offset: %d\n", slot);
          return true;
        }
        // A half-created pair is released before the next slot, so only a complete pair is ever
        // kept.
        aMulticast_Destroy(&receiver);
        aMulticast_Destroy(&sender);
      }
    }
    return false;
  }
};

/* Chooses the discovery mode. Beacon mode serves a network: the beacon binds
 * to the configured interface (or the host's first one) and the frontend
 * listens on that address, which the announcement names. Otherwise this host
 * only: 127.0.0.1 and the local multicast probe. */
void sConfigureDiscovery(aServer* server) {
  uint32_t interfaces[kMaxInterfaces];
  uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  // Defaults come first, so every early return leaves beaconMode false.
  server->hostAddress = kLoopback;
  server->beaconMode = false;
  if (server->localOnly || count == 0) {
    server->interfaceAddress = kLoopback;
    return;
  }
  uint32_t chosen = server->interfaceAddress;
  // An unset or loopback choice falls back to the first interface found.
  if (chosen == 0 || chosen == kLoopback) chosen = interfaces[0];
  char text[INET_ADDRSTRLEN];
  // A zero result is treated as failure: no beacon, and interfaceAddress keeps the value given to
  // aServer_Create.
  if (aDiscovery_ConvertIPv4Interface(chosen, text, sizeof text) == 0) return;
  aDefs_DebugPrintf(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", text,
                    (int)chosen);
  // The interface setting made here is in force only until restoreAndUnlock, a span that covers
  // creating and configuring the beacon.
  if (!zBeaconInterface_backupSetAndLock(text)) return;
  server->beacon = zactor_new(zbeacon, nullptr);
  char* hostname = nullptr;
  if (server->beacon) {
    zsock_send(server->beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
    // The beacon answers CONFIGURE with a hostname; beacon mode is used only if it parses as an
    // IPv4 address below.
    hostname = zstr_recv(server->beacon);
  }
  zBeaconInterface_restoreAndUnlock();
  in_addr host{};
  if (hostname && inet_pton(AF_INET, hostname, &host) == 1) {
    aDefs_DebugPrintf(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n", hostname,
                      aDISCOVERY_BEACON_PORT);
    // The frontend binds to the beacon's address, and the published specifier names the same one.
    server->hostAddress = host.s_addr;
    server->interfaceAddress = host.s_addr;
    // Only beacons that start with the discovery prefix reach the broker, which compares the
    // prefix again.
    zsock_send(server->beacon, "sb", "SUBSCRIBE", aDISCOVERY_BEACON,
               (size_t)aDISCOVERY_BEACON_SIZE);
    // Bounds onBeacon's reads from the beacon actor to 100 ms.
    zsock_set_rcvtimeo(server->beacon, 100);
    server->beaconMode = true;
  } else {
    /* No usable network for beacons: serve this host only. */
    zactor_destroy(&server->beacon);
    server->interfaceAddress = kLoopback;
  }
  zstr_free(&hostname);
}

// Returns 0 only when both ends of the in-process pipe exist.
int sBindPair(zsock_t** bound, zsock_t** connected) {
  *bound = zsys_create_pipe(connected);
  return *bound && *connected ? 0 : -1;
}

// The filter goes first so the link's input thread stops writing to streamFilter. Workers stop
// before the sockets they poll are destroyed. Both aServer_Start's failure path and
// aServer_Destroy call this, on servers that may be only partly started.
void sStop(aServer* server) {
  if (server->filterInstalled) {
    aLink_InstallUserPacketFilter(server->servedLink, nullptr, nullptr);
    server->filterInstalled = false;
  }
  server->syncWorkerThread.stop();
  server->brokerWorker.stop();
  server->discoveryWorker.stop();
  zactor_destroy(&server->beacon);
  zsock_destroy(&server->frontend);
  zsock_destroy(&server->syncBroker);
  zsock_destroy(&server->syncWorker);
  zsock_destroy(&server->streamBroker);
  zsock_destroy(&server->streamFilter);
  aDefs_DebugPrintf(aDEBUG_SERVER, "server task exit\n");
}

// Accepts only a non-null server whose check field holds aSERVER_CHECK; aServer_Destroy clears the
// field before deleting.
aServer* sValid(const aServer* server) {
  return server && server->check == aSERVER_CHECK ? const_cast<aServer*>(server) : nullptr;
}

}  // namespace

/* --- Shared pieces --- */

aPacket* aServer_PacketFromFrame(const uint8_t* data, size_t size) {
  // A frame is an address byte, a data-length byte, then the data. {addr, 1, x} gives a one-byte
  // packet, while {addr, 2, x} is rejected because 2 + 2 ≠ 3.
  if (!data || size < 2 || size > aPACKET_MAX_BYTES) return nullptr;
  if ((size_t)data[1] + 2 != size) return nullptr;
  return aPacket_CreateWithData(data[0], data[1], data + 2);
}

zframe_t* _aServer_FrameFromPacket(const aPacket* packet) {
  uint8_t bytes[aPACKET_MAX_BYTES];
  size_t length = 0;
  // Null when the packet's bytes cannot be obtained into an aPACKET_MAX_BYTES buffer.
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) != aErrNone) return nullptr;
  return zframe_new(bytes, length);
}

bool _aServer_PacketContinues(const aPacket* packet) {
  // True for a full byte-block packet with the continue bit set, meaning more of the block follow.
  return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
         aUEI_getBytesContinue(packet);
}

void _aServer_NetworkSpec(const aServer* server, linkSpec* specifier) {
  std::memset(specifier, 0, sizeof *specifier);
  specifier->type = (linkType)server->publishedType;
  specifier->serial_num = server->serialNumber;
  specifier->module = server->moduleAddress;
  specifier->model = server->model;
  specifier->t.ip.ip_address = server->localOnly ? kLoopback : server->hostAddress;
  specifier->t.ip.ip_port = server->frontendPort;
  aDefs_DebugPrintf(aDEBUG_SERVER, "Creating Network linkSpec: Address: %d, Port: %d\n",
                    (int)specifier->t.ip.ip_address, (int)specifier->t.ip.ip_port);
}

// Runs for packets arriving on the served link. It returns true only for stream packets, whose
// bytes are appended to streamBuffer and sent to the broker in batches.
bool _aServer_StreamFilter(const aPacket* packet, void* reference) {
  aServer* server = static_cast<aServer*>(reference);
  bool consumed = false;
  if (aUEI_isStreamPacket(packet)) {
    size_t length = 0;
    // If GetBytes fails, those bytes are lost, but the packet still counts as consumed.
    if (aPacket_GetBytes(packet, server->streamBuffer + server->streamFill,
                         sizeof server->streamBuffer - server->streamFill, &length) == aErrNone) {
      server->streamFill = (uint16_t)(server->streamFill + length);
    }
    consumed = true;
  }
  // Such a two-byte packet flushes whatever is buffered, even below the fill threshold.
  bool heartbeat = packet->dataSize == 2 && packet->data[0] == 0;
  // A batch goes out once the fill passes aSERVER_STREAM_FILL or on that packet; an empty buffer
  // never sends.
  if ((heartbeat || server->streamFill > aSERVER_STREAM_FILL) && server->streamFill > 0) {
    zframe_t* batch = zframe_new(server->streamBuffer, server->streamFill);
    /* A broker that cannot keep up loses this batch rather than stalling the
     * link's input. */
    if (batch) aZmq_SendRetrying(&batch, zsock_resolve(server->streamFilter), 1);
    // Reset even when the send failed, so later samples start from an empty buffer.
    server->streamFill = 0;
  }
  return consumed;
}

/* --- Workers --- */

void _aServer_SyncWorker(zsock_t* pipe, void* argument) {
  aServer* server = static_cast<aServer*>(argument);
  zpoller_t* poller = zpoller_new(pipe, server->syncWorker, nullptr);
  zsock_signal(pipe, 0);
  while (poller) {
    void* which = zpoller_wait(poller, kWorkerWaitMs);
    // Any message on the pipe is taken as a stop.
    if (which == pipe || zpoller_terminated(poller)) break;
    if (which != server->syncWorker) continue;
    zmsg_t* request = zmsg_recv(server->syncWorker);
    if (!request) continue;
    // Blocks this worker until the replies arrive or time out, so the device handles one request
    // at a time.
    zmsg_t* reply = sExchange(server, pipe, request);
    zmsg_destroy(&request);
    /* Only replies go back; the identity rides in front of them. */
    if (reply && zmsg_size(reply) > 1 && zmsg_send(&reply, server->syncWorker) != 0) {
      aDefs_DebugPrintf(aDEBUG_SERVER, "failed to send sync message\n");
    }
    zmsg_destroy(&reply);
  }
  zpoller_destroy(&poller);
}

void _aServer_MulticastWorker(zsock_t* pipe, void* argument) {
  aServer* server = static_cast<aServer*>(argument);
  in_addr group{};
  inet_pton(AF_INET, aDISCOVERY_MULTICAST_GROUP, &group);
  MulticastSlot slot;
  bool claimed = slot.claim(group.s_addr);
  zsock_signal(pipe, 0);
  // Item 0 is the actor pipe and item 1 the receiver's descriptor; when claim failed, only the
  // pipe is polled.
  zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                             {nullptr, aMulticast_Descriptor(slot.receiver), ZMQ_POLLIN, 0}};
  const int count = claimed ? 2 : 1;
  for (;;) {
    // EINTR only repeats the poll; any other poll error ends the worker.
    if (zmq_poll(items, count, kWorkerWaitMs) < 0 && zmq_errno() != EINTR) break;
    if (items[0].revents & ZMQ_POLLIN) break;
    if (count < 2 || !(items[1].revents & ZMQ_POLLIN)) continue;
    uint8_t request[4];
    int got = aMulticast_Receive(slot.receiver, request, sizeof request);
    const uint8_t magic[4] = {0xBA, 0xDC, 0xCD, 0xAB};
    if (got == 4 && std::memcmp(request, magic, 4) == 0) {
      aDefs_DebugPrintf(aDEBUG_SERVER, "We got the multicast magic value\n");
      // Until aServer_SetModel sets a model, probes get no answer.
      if (server->model == 0) {
        aDefs_DebugPrintf(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
        continue;
      }
      linkSpec specifier;
      _aServer_NetworkSpec(server, &specifier);
      int sent = aMulticast_Send(slot.sender, reinterpret_cast<const uint8_t*>(&specifier),
                                 sizeof specifier);
      aDefs_DebugPrintf(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
    } else if (got >= 0) {
      aDefs_DebugPrintf(aDEBUG_SERVER, "We something else on multicast\n");
    }
  }
  aDefs_DebugPrintf(aDEBUG_SERVER, "multicast task exit\n");
}

/* --- Public functions --- */

extern "C" {

aServer* aServer_Create(aLinkRef servedLink, uint32_t interfaceAddress, bool localOnly) {
  aLinkEntry entry;
  if (!_aLinkTable_GetEntry(servedLink, &entry)) {
    aDefs_DebugPrintf(aDEBUG_SERVER, "Could not find device Item\n");
    return nullptr;
  }
  if (entry.kind != kLinkKindUSB && entry.kind != kLinkKindTCPIP &&
      entry.kind != kLinkKindSerial) {
    aDefs_DebugPrintf(aDEBUG_SERVER, "Unhandled linkType: %d\n", (int)entry.kind);
    return nullptr;
  }
  aServer* server = new (std::nothrow) aServer();
  if (!server) return nullptr;
  server->check = aSERVER_CHECK;
  server->servedLink = servedLink;
  server->serialNumber = entry.identifier0;
  // _aServer_NetworkSpec casts this value to linkType when it builds the specifier.
  server->publishedType = entry.kind + 4;
  server->localOnly = localOnly;
  // sConfigureDiscovery may replace this on Start.
  server->interfaceAddress = interfaceAddress ? interfaceAddress : kLoopback;
  server->hostAddress = kLoopback;
  return server;
}

aErr aServer_Start(aServer* server) {
  if (!sValid(server)) return aErrParam;
  // Starting a running server does nothing and reports success.
  if (server->brokerWorker.running()) return aErrNone;
  aZmq_Prepare();
  // Must run before binding, because beacon mode replaces interfaceAddress with the beacon's
  // address.
  sConfigureDiscovery(server);
  server->frontend = zsock_new(ZMQ_ROUTER);
  if (server->frontend) {
    /* A reply to a client that has gone fails at once instead of being
     * dropped silently, so the broker can forget that client. */
    zsock_set_router_mandatory(server->frontend, 1);
    char text[INET_ADDRSTRLEN];
    aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text);
    // The port is a wildcard, so zsock_bind returns the port it picked; failure yields a
    // non-positive value, stored as 0.
    int port = zsock_bind(server->frontend, "tcp://%s:*", text);
    aDefs_DebugPrintf(aDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, text);
    server->frontendPort = port > 0 ? (uint16_t)port : 0;
  }
  // Port 0 marks a missing or failed frontend, and the chain stops at the first failure.
  bool ok = server->frontendPort != 0 &&
            sBindPair(&server->syncBroker, &server->syncWorker) == 0 &&
            sBindPair(&server->streamBroker, &server->streamFilter) == 0;
  aDefs_DebugPrintf(aDEBUG_SERVER, "_initServer: server->frontendPort: %d\n",
                    (int)server->frontendPort);
  // Workers start in this order; the multicast discovery worker starts only without beacon mode.
  ok = ok && server->syncWorkerThread.start(_aServer_SyncWorker, server) &&
       server->brokerWorker.start(_aServer_BrokerWorker, server) &&
       (server->beaconMode || server->discoveryWorker.start(_aServer_MulticastWorker, server));
  if (ok) {
    // Installed last, once the streamFilter pipe and the broker that reads it exist.
    ok = aLink_InstallUserPacketFilter(server->servedLink, _aServer_StreamFilter, server) ==
         aErrNone;
    server->filterInstalled = ok;
  }
  if (!ok) {
    aDefs_DebugPrintf(aDEBUG_SERVER, "Could not find open port\n");
    sStop(server);
    return aErrResource;
  }
  // Discards packets queued on the link before serving began.
  aLink_DrainPackets(server->servedLink, sAcceptAll, nullptr);
  return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
  if (!server || !sValid(*server)) return aErrParam;
  sStop(*server);
  (*server)->check = 0;
  delete *server;
  *server = nullptr;
  return aErrNone;
}

aErr aServer_GetPort(const aServer* server, uint16_t* port) {
  if (!sValid(server) || !port) return aErrParam;
  *port = server->frontendPort;
  return aErrNone;
}

aErr aServer_GetInterface(const aServer* server, uint32_t* interfaceAddress) {
  if (!sValid(server) || !interfaceAddress) return aErrParam;
  *interfaceAddress = server->interfaceAddress;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
  if (!sValid(server)) return aErrParam;
  server->moduleAddress = address;
  return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
  if (!sValid(server)) return aErrParam;
  server->model = model;
  return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
  // A running broker is required, because the command travels over its pipe; on it the broker
  // drops every pool.
  if (!sValid(server) || !server->brokerWorker.running()) return aErrParam;
  aDefs_DebugPrintf(aDEBUG_SERVER, "aServer_FlushFIFO\n");
  return zstr_send(server->brokerWorker.pipe(), aSERVER_CMD_FLUSH) == 0 ? aErrNone : aErrIO;
}

}  /* extern "C" */
