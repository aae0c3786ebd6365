// uudecode over arbitrary text lines: it writes only within its capacity,
// never more than the count it returns, and a line it accepts re-encodes to
// the same bytes when it is no longer than a line the chip sends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "NXPSerial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t capacity = data[0] % 64;
  const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  // Exactly `capacity` bytes, so AddressSanitizer sees any write past it.
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity + 1]);
  const int n = NXPSerialClass::uudecode(out.get() + 1, capacity, line.c_str());
  if (n > int(capacity)) __builtin_trap();
  // Lines of up to 45 bytes (the most one line carries) round-trip.
  if (n > 0 && n <= int(NXPSerialClass::MAX_BYTES_PER_LINE)) {
    char encoded[64];
    if (NXPSerialClass::uuencode(encoded, out.get() + 1, uint32_t(n)) != n) __builtin_trap();
    std::unique_ptr<uint8_t[]> again(new uint8_t[n]);
    if (NXPSerialClass::uudecode(again.get(), uint32_t(n), encoded) != n) __builtin_trap();
    if (std::memcmp(again.get(), out.get() + 1, size_t(n)) != 0) __builtin_trap();
  }
  return 0;
}
