/* The broker server's record and the pieces its workers share. Each ZeroMQ
 * socket belongs to exactly one thread (noted per field). */
#ifndef QUILLOMAT_ASERVERINTERNAL_H
#define QUILLOMAT_ASERVERINTERNAL_H

#ifndef __cplusplus
#error "aServerInternal.h is a C++ header"
#endif

#include <czmq.h>

#include <atomic>
#include <cstdint>

#include "aPacket.h"
#include "aServer_ZeroMQ.h"
#include "aZmq.h"
#include "discover.h"

#define aSERVER_CHECK 0x5E4E

/* Stream samples wait in a buffer of this size; it is sent when a heartbeat
 * arrives or when another packet of 30 bytes might not fit. */
#define aSERVER_STREAM_BUFFER 4096
#define aSERVER_STREAM_FILL (aSERVER_STREAM_BUFFER - aPACKET_MAX_BYTES - 1)

/* A byte-block set that has not seen its last packet is forgotten after
 * this many further frontend messages or this many milliseconds. */
#define aSERVER_POOL_TTL 2000
#define aSERVER_POOL_AGE_MS 2000

/* Replies are awaited this long per packet. */
#define aSERVER_REPLY_WAIT_MS 2000

/* Control message of the broker worker: forget unfinished byte blocks. */
#define aSERVER_CMD_FLUSH "FLUSH"

struct aServer {
  uint16_t check;
  aLinkRef servedLink;
  uint32_t serialNumber;
  uint32_t publishedType;
  bool localOnly;
  uint32_t interfaceAddress; /* network order; what the frontend binds */
  uint32_t hostAddress;      /* announced in the network specifier */
  uint16_t frontendPort;
  std::atomic<uint8_t> model;
  std::atomic<uint8_t> moduleAddress;
  bool beaconMode;

  zsock_t* frontend;     /* broker worker */
  zsock_t* syncBroker;   /* broker worker: requests out, replies in */
  zsock_t* syncWorker;   /* sync worker */
  zsock_t* streamBroker; /* broker worker: sample batches in */
  zsock_t* streamFilter; /* the served link's input thread */
  zactor_t* beacon;      /* broker worker (beacon mode) */
  aZmqWorker brokerWorker;
  aZmqWorker syncWorkerThread;
  aZmqWorker discoveryWorker; /* multicast mode */
  bool filterInstalled;
  /* What the broker worker keeps per client, for diagnostics. */
  std::atomic<uint32_t> streamingClients;
  std::atomic<uint32_t> openBlocks;

  /* Filter state: only the served link's input thread touches it. */
  uint8_t streamBuffer[aSERVER_STREAM_BUFFER];
  uint16_t streamFill;
};

/* The 128-byte linkSpec this broker announces. */
void _aServer_NetworkSpec(const aServer* server, linkSpec* specifier);

/* The worker bodies (aZmqWorker); the argument is the server. */
void _aServer_BrokerWorker(zsock_t* pipe, void* server);
void _aServer_SyncWorker(zsock_t* pipe, void* server);
void _aServer_MulticastWorker(zsock_t* pipe, void* server);

/* The served link's packet filter: takes stream samples out of the link's
 * flow and batches them for the broker worker. */
bool _aServer_StreamFilter(const aPacket* packet, void* server);

extern "C" {

/* A packet from one packet frame: 2 to 30 bytes whose length byte matches the
 * frame. Null for anything else (the frame is not passed on). */
aPacket* aServer_PacketFromFrame(const uint8_t* data, size_t size);

}

/* The packet's byte form as a new frame. */
zframe_t* _aServer_FrameFromPacket(const aPacket* packet);

/* True for a full byte-block packet whose continue bit says more follow: no
 * reply comes for it. */
bool _aServer_PacketContinues(const aPacket* packet);

#endif
