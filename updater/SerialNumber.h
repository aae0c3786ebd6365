// The one text form of a serial number in the tool: eight upper-case
// hexadecimal digits, as device directories, server requests and reports
// spell it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string SerialText(uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}
