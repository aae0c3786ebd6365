// Feeds arbitrary bytes to the USB/IP decoders the way one connection
// delivers them (an operation, then URB commands) and hands every decoded
// submit to the emulated devices' USB functions (a Quillomat device and the
// i.MX boot ROM's HID face). Nothing may crash, a decoded
// command must encode back to the bytes it came from, and replies must fit
// the transfer the host asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SimConfig.h"
#include "UsbFunction.h"
#include "UsbipProtocol.h"

namespace {

const qmsim::DeviceConfig& config() {
  static qmsim::DeviceConfig c = qmsim::parseConfig(R"({"devices": [{
      "serial": "40F5849A", "module": 2, "name": "fuzz",
      "loader": {"uei_data": true, "flash_base": 0, "flash_size": 4096, "block_size": 64}}]})")
                                     .devices[0];
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmusbip;
  size_t at = 0, used = 0;
  OpRequest op;
  if (decodeOp(data, size, op, used) == Decode::Done) {
    if (encodeOpRequest(op).size() != used) std::abort();
    at = used;
  }
  QuillomatFunction function(config());
  ImxRomFunction rom(imxrom::Options{}, 0xDEADDEAD);
  while (at < size) {
    Command command;
    if (decodeCommand(data + at, size - at, command, used) != Decode::Done) break;
    if (used == 0 || used > size - at) std::abort();
    if (auto* s = std::get_if<CmdSubmit>(&command)) {
      std::vector<uint8_t> again = encodeCmdSubmit(*s);
      // The start-frame word is not kept; everything else round-trips.
      if (again.size() != used || std::memcmp(again.data(), data + at, 28) != 0 ||
          std::memcmp(again.data() + 32, data + at + 32, used - 32) != 0)
        std::abort();
      if (s->ep == 0) {
        for (UsbFunction* f : {static_cast<UsbFunction*>(&function), static_cast<UsbFunction*>(&rom)}) {
          auto reply = f->control(Setup::from(s->setup), s->data);
          if (reply && reply->size() > Setup::from(s->setup).length) std::abort();
        }
        if (rom.in(1, s->transferLength).size() > s->transferLength) std::abort();
        rom.takeUnplug();
      } else if (s->direction == kDirOut) {
        function.out(uint8_t(s->ep), s->data);
      } else if (function.in(uint8_t(s->ep), s->transferLength).size() > s->transferLength) {
        std::abort();
      }
      function.takeUnplug();
    } else if (encodeCmdUnlink(std::get<CmdUnlink>(command)).size() != used) {
      std::abort();
    }
    at += used;
  }
  return 0;
}
