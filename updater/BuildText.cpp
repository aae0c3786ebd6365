/*
 * Parses build-number text: trims blanks, then adds up the decimal digits in a 64-bit value.
 */
#include "BuildText.h"

#include <cstdint>

bool ParseBuildText(const std::string& text, uint32_t& build) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return false;
  const size_t last = text.find_last_not_of(blanks);
  uint64_t value = 0;
  for (size_t i = first; i <= last; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so "4294967296" fails; the 64-bit value cannot wrap before this
    // check.
    if (value > UINT32_MAX) return false;
  }
  build = static_cast<uint32_t>(value);
  return true;
}
