// The stream filter over arbitrary packets: stream-packet and sample
// parsing, the exact and wildcard lookups and the concrete entries it adds.
// Packets that are not stream packets must pass; a packet it calls a sample
// must parse as one; only samples may add entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "LinkServices.h"

using namespace Ostrevan::Quillomat;

namespace {

void subscribe(LinkServices& services, uint8_t command, uint8_t option, uint8_t index) {
  uint64_t key = Link::createStreamKey(2, command, option, index, Link::STREAM_WILDCARD);
  services.table[key].key = key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LinkServices services;
  subscribe(services, 3, 0xFF, 0);
  subscribe(services, 0xFF, 0xFF, 0xFF);
  subscribe(services, 0x12, 1, 0);
  // A sequence of packets: address, length byte, then that many data bytes
  // (cut to what is left).
  while (size >= 2) {
    uint8_t address = data[0];
    uint8_t length = data[1] % (aPACKET_MAX_DATA + 1);
    data += 2;
    size -= 2;
    if (length > size) length = static_cast<uint8_t>(size);
    aPacket* packet = aPacket_CreateWithData(address, length, data);
    data += length;
    size -= length;
    if (!packet) continue;
    size_t before = services.table.size();
    bool stream = Link::isStreamPacket(packet);
    bool sample = Link::isStreamSample(packet);
    if (LinkServices::linkStreamFilter(packet, &services) != stream) std::abort();
    if (sample && !stream) std::abort();
    uint64_t stamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    if (sample != (Link::getStreamSample(packet, &stamp, &value, &subindex) == aErrNone)) std::abort();
    if (services.table.size() > before + 1 || (services.table.size() != before && !sample)) std::abort();
    aPacket_Destroy(&packet);
  }
  services.table.clear();
  return 0;
}
