/* The link kinds on this platform: how each kind's stream is made and when
 * two links of a kind reach the same device. The engine (aLink.cpp) knows
 * kinds only through this table. */
#include "aLinkManagerInternal.h"
#include "aStream_ZeroMQClient.h"
#include "aStreamsocket.h"
#include "unix_streamserial.h"
#include "unix_streamusb.h"

namespace {

aErr sMakeUSB(const aLinkIdentity& identity, aStreamRef* stream) {
  return aStream_CreateUSB(identity.identifier0, stream);
}

aErr sMakeSocket(const aLinkIdentity& identity, aStreamRef* stream) {
  return aStream_CreateSocket(identity.identifier1, (uint16_t)identity.identifier2, stream);
}

aErr sMakeSerial(const aLinkIdentity& identity, aStreamRef* stream) {
  if (!identity.portName) return aErrParam;
  /* 8 data bits, no parity, one stop bit. */
  return aStream_CreateSerial_Packetized(identity.portName, identity.baudIndex, false, 0, 0,
                                         stream);
}

aErr sMakeClient(const aLinkIdentity& identity, aStreamRef* stream) {
  return aStream_CreateClient(identity.identifier0, (uint16_t)identity.identifier1, stream);
}

bool sSameSerialNumber(const aLinkIdentity& entry, const aLinkIdentity& wanted) {
  return entry.identifier0 == wanted.identifier0;
}

/* Serial number 0 is "not known": such TCP/IP links are told apart by where
 * they connect. */
bool sSameTCPIP(const aLinkIdentity& entry, const aLinkIdentity& wanted) {
  if (wanted.identifier0 == 0) {
    return entry.identifier0 == 0 && entry.identifier1 == wanted.identifier1 &&
           entry.identifier2 == wanted.identifier2;
  }
  return entry.identifier0 == wanted.identifier0;
}

/* The port is not part of a serial link's identity, so an unknown serial
 * number could name any device. */
bool sSameSerialLink(const aLinkIdentity& entry, const aLinkIdentity& wanted) {
  return wanted.identifier0 != 0 && entry.identifier0 == wanted.identifier0;
}

bool sSameClient(const aLinkIdentity& entry, const aLinkIdentity& wanted) {
  return entry.identifier0 == wanted.identifier0 && entry.identifier1 == wanted.identifier1 &&
         entry.identifier2 == wanted.identifier2;
}

/* kind, stream, sharing, refuse served, sync on create, resettable */
const aLinkKind kKinds[] = {
    {kLinkKindStream, nullptr, nullptr, false, false, false},
    {kLinkKindUSB, sMakeUSB, sSameSerialNumber, true, true, true},
    {kLinkKindTCPIP, sMakeSocket, sSameTCPIP, true, false, true},
    {kLinkKindSerial, sMakeSerial, sSameSerialLink, false, false, false},
    {kLinkKindClient, sMakeClient, sSameClient, false, false, true},
};

}  // namespace

const aLinkKind* _aLinkKind_Find(uint32_t kind) {
  /* The broker kinds 4 to 7 are all client links. */
  if (kind > kLinkKindClient && kind <= 7) kind = kLinkKindClient;
  for (const aLinkKind& entry : kKinds) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}
