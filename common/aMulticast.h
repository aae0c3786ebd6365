/* IPv4 multicast endpoints for finding brokers on this host: a receiver bound
 * to a group's port (without address reuse, so a port held by another
 * receiver cannot be bound again) or an unbound sender to the group. */
#ifndef QUILLOMAT_AMULTICAST_H
#define QUILLOMAT_AMULTICAST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aMulticast aMulticast;

/* Addresses in network byte order; an interface of 0 or 127.0.0.1 means
 * 127.0.0.1. Receives time out after 1 s. Null on any failure. */
aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              bool sender);

/* Bytes sent; -2 for a null endpoint, -3 for a receiver, -1 on failure. */
int aMulticast_Send(aMulticast* endpoint, const uint8_t* data, size_t length);

/* Bytes received into `buffer`; -2 for a null endpoint, -3 for a sender, -1
 * on failure or time-out. */
int aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t size);

/* The socket descriptor, for waiting on it beside other sockets; -1 for
 * null. */
int aMulticast_Descriptor(const aMulticast* endpoint);

/* Frees the endpoint and nulls the pointer; -2 when already null. */
int aMulticast_Destroy(aMulticast** endpoint);

#ifdef __cplusplus
}
#endif

#endif
