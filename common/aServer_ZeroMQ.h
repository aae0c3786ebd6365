/* The network broker: serves one direct device link to any number of clients
 * over ZeroMQ. Clients send packet frames (address, data length, data) to the
 * frontend ROUTER; the broker hands requests to the device one at a time,
 * routes each reply to the client that asked, keeps a client's multi-packet
 * byte blocks together, fans stream samples out to the clients that enabled
 * streaming, and answers discovery (local multicast or UDP beacons). */
#ifndef QUILLOMAT_ASERVER_ZEROMQ_H
#define QUILLOMAT_ASERVER_ZEROMQ_H

#include <stdbool.h>
#include <stdint.h>

#include "aError.h"
#include "aLink.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aServer aServer;

/* A server for the direct (USB, TCP/IP or serial) link `servedLink`.
 * `interfaceAddress` (IPv4, network byte order; 0 means 127.0.0.1) chooses
 * the network it serves; a `localOnly` server listens on 127.0.0.1 only and
 * answers only this host's multicast probes. Null for an unknown link or
 * another kind of link. */
aServer* aServer_Create(aLinkRef servedLink, uint32_t interfaceAddress, bool localOnly);

/* Binds the frontend, starts the workers and takes the link's stream samples.
 * aErrResource when a socket, port or worker could not be set up, aErrParam
 * for null. */
aErr aServer_Start(aServer* server);

/* Stops every worker (in bounded time) and frees everything; nulls the
 * pointer. aErrParam for null. */
aErr aServer_Destroy(aServer** server);

aErr aServer_GetPort(const aServer* server, uint16_t* port);
/* The address the frontend listens on, which clients connect to. */
aErr aServer_GetInterface(const aServer* server, uint32_t* interfaceAddress);

/* The served module's address and model for discovery answers; without a
 * model the broker answers no discovery. */
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);

/* Forgets every client's unfinished byte-block set. */
aErr aServer_FlushFIFO(aServer* server);

#ifdef __cplusplus
}
#endif

#endif
