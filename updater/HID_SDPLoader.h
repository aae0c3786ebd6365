// SDP over USB HID (hidapi, hidraw backend): the i.MX boot ROM's
// enumeration as a HID device with reports 1 to 4.
#pragma once

#include "SDPLoader.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  HID_SDPLoader(uint16_t vid, uint16_t pid) : vid(vid), pid(pid) {}
  ~HID_SDPLoader() override;
  HID_SDPLoader(const HID_SDPLoader&) = delete;
  HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

  // Opens the first device with the vendor and product id.
  bool init() override;
  long writeData(const std::vector<uint8_t>& packet) override;
  // Reads reports until one read times out; report 3 keeps its 5 bytes.
  long readData(std::vector<uint8_t>& out, uint32_t timeout_ms) override;
  // Only a report 3 followed by a report 4 (70 bytes) holds a response;
  // the word is at bytes offset + 6 to offset + 9, little-endian.
  bool getDataFromBuffer(const std::vector<uint8_t>& in, uint32_t offset,
                         uint32_t& value) override;

  static constexpr size_t HAB_REPORT_BYTES = 5;
  static constexpr size_t RESPONSE_BYTES = HAB_REPORT_BYTES + MAX_READ_BYTES;

 private:
  hid_device_* handle = nullptr;
  uint16_t vid;
  uint16_t pid;
};
