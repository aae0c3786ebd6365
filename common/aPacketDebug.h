/* Packet debug log: a byte ring that records the packets a link sends and
 * receives, in order, plus text entries from callers.
 *
 * Entry in the ring: kind (1 byte), length (1 byte), then `length` bytes.
 * Kinds: aPACKETLOG_SENT (a packet the link wrote), aPACKETLOG_RECEIVED (a
 * packet it received), aPACKETLOG_TEXT (a caller's text). Packet entries hold
 * the packet's byte form (address, data length, data). When the ring is full
 * the oldest entries make room for the new one.
 *
 * Every function here is safe to call from several threads at once: the
 * link's input and output threads record while a reader drains the ring. */
#ifndef QUILLOMAT_APACKETDEBUG_H
#define QUILLOMAT_APACKETDEBUG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"
#include "aLink.h"
#include "aPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aPACKETLOG_SENT 1
#define aPACKETLOG_RECEIVED 2
#define aPACKETLOG_TEXT 3

#define aPACKETLOG_DEFAULT_SIZE 65536u    /* 64 KiB */
#define aPACKETLOG_MAX_SIZE 67108864u     /* 64 MiB */
#define aPACKETLOG_MAX_ENTRY 255u         /* the length byte's range */

typedef struct aPacketLog aPacketLog;

/* A new empty, enabled log of `capacity` ring bytes; null for a capacity
 * below 3 or when memory runs out. */
aPacketLog* aPacketLog_Create(uint32_t capacity);

/* Appends an entry, dropping the oldest entries as needed. aErrOverrun when
 * the entry (length + 2) cannot fit even in an empty ring; aErrParam for a
 * null log, null bytes with a length, or a length above 255. */
aErr aPacketLog_Put(aPacketLog* log, uint8_t kind, size_t length, const uint8_t* bytes);

/* Takes the oldest entry. `*length` holds the buffer's capacity on entry and
 * receives the entry's length. aErrNotFound when the log is empty;
 * aErrOverrun when the entry is longer than the buffer (it stays). */
aErr aPacketLog_Get(aPacketLog* log, uint8_t* kind, size_t* length, uint8_t* buffer);

/* Recording by the link engine: a packet entry, only while the log is
 * enabled. A null log is ignored. */
void aPacketLog_Record(aPacketLog* log, uint8_t kind, const aPacket* packet);

/* The enabled flag: while clear, aPacketLog_Record records nothing. */
void aPacketLog_SetEnabled(aPacketLog* log, bool enabled);
bool aPacketLog_IsEnabled(const aPacketLog* log);

/* Ring bytes in use (0 = empty). */
uint32_t aPacketLog_Used(aPacketLog* log);

/* Clears the flag, frees the log and nulls the handle; aErrNone also for a
 * null log. No other thread may use the log any more. */
aErr aPacketLog_Destroy(aPacketLog** log);

/* --- A link's log --- */

/* The ring size the first enable uses. aErrParam for an unknown link or a
 * size above 64 MiB; aErrBusy once the log exists; a negative size means the
 * default. */
aErr aLink_PacketDebug_SetLogSize(aLinkRef link, int32_t size);

/* Creates the log on first use and enables recording. aErrParam for an
 * unknown link, aErrResource when the log cannot be made. */
aErr aLink_PacketDebug_Enable(aLinkRef link);

/* Stops recording; the log and its entries stay. aErrParam for an unknown
 * link, aErrNotReady without a log. */
aErr aLink_PacketDebug_Disable(aLinkRef link);

/* aPacketLog_Get on the link's log. aErrParam for an unknown link,
 * aErrNotReady without a log. */
aErr aLink_PacketDebug_Read(aLinkRef link, uint8_t* kind, size_t* length, uint8_t* buffer);

/* aPacketLog_Put on the link's log. aErrParam for an unknown link,
 * aErrNotReady without a log. */
aErr aLink_PacketDebug_Write(aLinkRef link, uint8_t kind, size_t length, const uint8_t* bytes);

/* Ring bytes in use on the link's log. aErrParam for an unknown link or a
 * null output, aErrNotReady without a log. */
aErr aLink_PacketDebug_Used(aLinkRef link, uint32_t* used);

#ifdef __cplusplus
}
#endif

#endif
