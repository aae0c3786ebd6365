/* Helpers the broker and its client stream share. */
#ifndef QUILLOMAT_AZMQ_H
#define QUILLOMAT_AZMQ_H

#ifndef __cplusplus
#error "aZmq.h is a C++ header"
#endif

#include <czmq.h>

/* Called before any ZeroMQ object is made: keeps czmq from installing its
 * own SIGINT/SIGTERM handlers, which would swallow the program's signals. */
void aZmq_Prepare();

/* Sends a frame without blocking, trying `tries` times 1 ms apart; the frame
 * is consumed either way. False when every try failed. */
bool aZmq_SendRetrying(zframe_t** frame, void* socket, int tries);

#endif
