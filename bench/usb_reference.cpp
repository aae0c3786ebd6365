// Bare libusb reference for scripts/bench-usb-vm: replays, inside the test
// guest, the bulk transfers an Updater run made (as quillomat-usbip recorded
// them) on a device with the same serial number, with nothing but libusb's
// synchronous bulk transfers between them. Deliberately independent of the
// library.
//   usb_reference SERIAL SCRIPT
// SCRIPT lines: "o HEX" one bulk OUT transfer of those bytes; "i N" read
// until N more reply bytes arrived. Prints the time the replay took.
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

libusb_device_handle* openBySerial(libusb_context* context, const std::string& serial) {
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context, &list);
  libusb_device_handle* found = nullptr;
  for (ssize_t i = 0; i < count && !found; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != 0x24FF) continue;
    libusb_device_handle* h = nullptr;
    if (libusb_open(list[i], &h) != 0) continue;
    unsigned char text[64] = {};
    if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text - 1) > 0 &&
        serial == reinterpret_cast<char*>(text))
      found = h;
    else
      libusb_close(h);
  }
  libusb_free_device_list(list, 1);
  return found;
}

std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: usb_reference SERIAL SCRIPT\n");
    return 2;
  }
  std::ifstream script(argv[2]);
  std::vector<std::string> lines;
  for (std::string line; std::getline(script, line);) lines.push_back(line);
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return 1;
  libusb_device_handle* h = openBySerial(context, argv[1]);
  if (!h || libusb_claim_interface(h, 0) != 0) {
    std::fprintf(stderr, "usb_reference: cannot open %s\n", argv[1]);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  long credit = 0;  // reply bytes that arrived ahead of their step
  int failures = 0;
  for (const auto& line : lines) {
    if (line.rfind("o ", 0) == 0) {
      std::vector<uint8_t> bytes = unhex(line.substr(2));
      int done = 0;
      if (libusb_bulk_transfer(h, 0x01, bytes.data(), int(bytes.size()), &done, 1000) != 0) ++failures;
    } else if (line.rfind("i ", 0) == 0) {
      long want = std::stol(line.substr(2));
      while (credit < want) {
        uint8_t buffer[1024];
        int got = 0;
        int rc = libusb_bulk_transfer(h, 0x81, buffer, sizeof buffer, &got, 1000);
        if (rc != 0 && got == 0) {
          ++failures;
          break;
        }
        credit += got;
      }
      credit -= want;
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("replayed %zu steps in %lld ms, %d failed transfers\n", lines.size(), static_cast<long long>(ms),
              failures);
  libusb_release_interface(h, 0);
  libusb_close(h);
  libusb_exit(context);
  return failures == 0 ? 0 : 1;
}
