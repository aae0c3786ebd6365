// The LPC boot ROM's replies as NXPSerialClass reads them (GetLine,
// Response, the serial-number lines and return codes) over arbitrary bytes
// from the chip. First byte: which reader and its buffer size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "NXPSerial.h"
#include "aStream.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t at;
};

aErr sGet(uint8_t* byte, void* reference) {
  auto* source = static_cast<Source*>(reference);
  if (source->at >= source->size) return aErrNotReady;
  *byte = source->data[source->at++];
  return aErrNone;
}
aErr sPut(const uint8_t*, void*) { return aErrNone; }
aErr sWrite(const uint8_t*, size_t, void*) { return aErrNone; }
aErr sDelete(void*) { return aErrNone; }
aErr sNoSleep(uint64_t) { return aErrNone; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  Source source{data + 1, size - 1, 0};
  NXPSerialClass chip;
  chip.sleep_ms = sNoSleep;
  chip.echo = (selector & 0x80) != 0;
  chip.Attach(aStream_Create(sGet, sPut, sWrite, sDelete, &source), 115200);

  const size_t bufferSize = 1 + (selector & 0x3F);
  std::vector<char> buffer(bufferSize);
  size_t count = 0;
  switch ((selector >> 6) & 1) {
    case 0:
      chip.GetLine(buffer.data(), bufferSize, &count, 3);
      break;
    default:
      chip.Response(buffer.data(), bufferSize, &count, (selector & 1) ? "Synchronized\r\n" : nullptr,
                    (selector & 1) ? 14 : 0);
      break;
  }
  if (count >= bufferSize || buffer[count] != '\0') __builtin_trap();
  NXPSerialClass::ReturnCode(buffer.data(), count);
  NXPSerialClass::GetErrorText(buffer.data());
  // The rest as the answer to a serial-number request.
  chip.GetDeviceID();
  return 0;
}
