// The emulated boot ROMs over arbitrary host bytes: the LPC ISP core (after
// a handshake, so commands are reached) and the SDP core through its UART
// and HID framings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "IspCore.h"
#include "SdpCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lpcrom::IspCore isp;
  const std::string hello = "?Synchronized\r\n14746\r\nU 23130\r\n";
  isp.receive(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  isp.receive(data, size);
  isp.idle();
  if (isp.flash.size() != lpcrom::FLASH_SIZE) __builtin_trap();

  imxrom::SdpCore core;
  imxrom::SdpUart uart(core);
  uart.receive(data, size);
  imxrom::SdpHid hid(core);
  for (size_t at = 0; at < size;) {
    const size_t n = std::min<size_t>(size - at, 1 + data[at] % 40);
    for (const auto& report : hid.report(data + at, n))
      if (report.empty() || (report[0] == 4 && report.size() != imxrom::SdpHid::RESPONSE_REPORT_SIZE)) __builtin_trap();
    at += n;
  }
  return 0;
}
