// Server texts: build numbers and what reports show of them. A build is
// accepted exactly when the trimmed text is digits of a 32-bit value,
// and the display form of any text holds printable ASCII only and maps back
// to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BuildText.h"
#include "SafeText.h"

namespace {

std::string sUnescape(const std::string& shown) {
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out += shown[i];
    } else if (shown[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else {
      out += static_cast<char>(std::strtoul(shown.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  uint32_t build = 0;
  const bool ok = ParseBuildText(text, build);
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  const size_t last = text.find_last_not_of(blanks);
  const std::string core = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  const bool digits = !core.empty() && core.find_first_not_of("0123456789") == std::string::npos;
  // strtoull saturates on overflow, so anything past 32 bits compares larger.
  const bool fits = digits && std::strtoull(core.c_str(), nullptr, 10) <= UINT32_MAX;
  if (ok != fits) __builtin_trap();
  if (ok && build != std::strtoull(core.c_str(), nullptr, 10)) __builtin_trap();

  const std::string shown = EscapeForDisplay(text);
  for (const char c : shown)
    if (c < 0x20 || c > 0x7E) __builtin_trap();
  if (sUnescape(shown) != text) __builtin_trap();

  const std::string url = RedactURL(text);
  if (url.size() > text.size() + 3) __builtin_trap();
  return 0;
}
