// SDP over a UART (POSIX terminal): the same packets as over HID without
// their report number; replies are the bare HAB word and response bytes.
#pragma once

#include <memory>

#include "SDPLoader.h"

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  // `path` is kept as given, not copied: it must outlive the transport.
  explicit Serial_SDPLoader(const char* path);
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  // Opens the port raw at 115200 8N1; false when it is not a terminal.
  bool init() override;
  // Writes the packet without its report number. A port that refuses
  // bytes for WRITE_REFUSAL_LIMIT_MS ends the write with -1.
  long writeData(const std::vector<uint8_t>& packet) override;
  // Waits `timeout_ms`, then takes every byte waiting.
  long readData(std::vector<uint8_t>& out, uint32_t timeout_ms) override;
  // The word after the 4-byte HAB word, little-endian.
  bool getDataFromBuffer(const std::vector<uint8_t>& in, uint32_t offset,
                         uint32_t& value) override;

  static constexpr int WRITE_REFUSAL_LIMIT_MS = 1000;

 private:
  struct Port;
  std::unique_ptr<Port> port;
};
