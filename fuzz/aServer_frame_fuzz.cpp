// The broker's check of client frames over arbitrary input, read as a
// sequence of frames (one length byte, then that many bytes). An accepted
// frame must turn into a packet whose byte form is the frame again; anything
// else must be refused.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <czmq.h>

#include "aServerInternal.h"

namespace {

void sCheck(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    const uint8_t* frame = data + at;
    at += length;
    aPacket* packet = aServer_PacketFromFrame(frame, length);
    bool wellFormed = length >= 2 && length <= aPACKET_MAX_BYTES && frame[1] + 2u == length;
    sCheck((packet != nullptr) == wellFormed);
    if (!packet) continue;
    zframe_t* back = _aServer_FrameFromPacket(packet);
    sCheck(back && zframe_size(back) == length && memcmp(zframe_data(back), frame, length) == 0);
    zframe_destroy(&back);
    // Only a full byte-block packet can announce more to come.
    if (_aServer_PacketContinues(packet)) sCheck(packet->dataSize >= 27);
    aPacket_Destroy(&packet);
  }
  return 0;
}
