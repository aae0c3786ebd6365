/* A byte stream to a device served by a broker: each write goes to the
 * broker's frontend as one frame, and the bytes of the frames the broker
 * sends back are read one at a time. A relay thread owns the broker
 * connection, so the link's input and output threads never share a socket. */
#ifndef QUILLOMAT_ASTREAM_ZEROMQCLIENT_H
#define QUILLOMAT_ASTREAM_ZEROMQCLIENT_H

#include <stdint.h>

#include "aError.h"
#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connects to the broker at `address` (IPv4, network byte order) and `port`.
 * aErrParam for a null out pointer, aErrMemory when a socket or the relay
 * cannot be made, aErrConnection when a connection fails, aErrResource when
 * the stream cannot be made. Reads give aErrNotReady after 100 ms without a
 * frame; putting a byte back gives aErrUnimplemented. */
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);

#ifdef __cplusplus
}
#endif

#endif
