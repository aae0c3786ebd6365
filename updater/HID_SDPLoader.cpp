/*
 * Talks to the boot ROM's HID interface through hidapi: init opens the device, writeData sends one
 * report, readData gathers reports until a read times out, and getDataFromBuffer takes a word from
 * those bytes.
 */
#include "HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include "Log.h"

namespace {
constexpr uint8_t HAB_REPORT = 3;
constexpr uint32_t MAX_WORD_OFFSET = 15;
}  // namespace

HID_SDPLoader::~HID_SDPLoader() {
  if (handle != nullptr) hid_close(handle);
  hid_exit();
}

bool HID_SDPLoader::init() {
  if (hid_init() != 0) return false;
  handle = hid_open(vid, pid, nullptr);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
  return handle != nullptr;
}

long HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (handle == nullptr) return -1;
  return hid_write(handle, packet.data(), packet.size());
}

long HID_SDPLoader::readData(std::vector<uint8_t>& out, uint32_t timeout_ms) {
  if (handle == nullptr) return 0;
  long total = 0;
  for (;;) {
    uint8_t report[MAX_READ_BYTES] = {};
    const int n = hid_read_timeout(handle, report, sizeof report, int(timeout_ms));
    if (n <= 0) break;
    // Report 3 keeps its first 5 bytes however many were read, so the report 4 after it starts at
    // byte 5.
    const size_t keep = report[0] == HAB_REPORT ? HAB_REPORT_BYTES : size_t(n);
    out.insert(out.end(), report, report + keep);
    total += long(keep);
  }
  return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& in, uint32_t offset,
                                      uint32_t& value) {
  if (in.size() != RESPONSE_BYTES || offset > MAX_WORD_OFFSET) return false;
  // Byte 5 is report 4's id, so offset 0 reads bytes 6 to 9 and offset 15 reads bytes 21 to 24.
  const size_t at = offset + HAB_REPORT_BYTES + 1;
  value |= uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 |
           uint32_t(in[at + 3]) << 24;
  return true;
}
