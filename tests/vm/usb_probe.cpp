// qm-usb-probe: drives the library's USB stream by hand inside the test
// guest, so the tests can watch single transfers on the emulated bus.
//   qm-usb-probe SERIAL write N   one block of N zero bytes (the device skips
//                                 zero address bytes, so it stays in step)
//   qm-usb-probe SERIAL read      one byte, with the time the read took
// Prints the call's result text; exits 0 when it was aErrNone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aError.h"
#include "aStream.h"
#include "unix_streamusb.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qm-usb-probe SERIAL write N | read\n");
    return 2;
  }
  uint32_t serial = uint32_t(std::strtoul(argv[1], nullptr, 16));
  aStreamRef stream = nullptr;
  aErr err = aStream_CreateUSB(serial, &stream);
  if (err != aErrNone) {
    std::printf("open: %s\n", aError_GetErrorText(err));
    return 1;
  }
  std::string what = argv[2];
  if (what == "write" && argc == 4) {
    std::vector<uint8_t> zeros(size_t(std::atoi(argv[3])), 0);
    err = aStream_Write(stream, zeros.data(), zeros.size());
    std::printf("write %zu: %s\n", zeros.size(), aError_GetErrorText(err));
  } else if (what == "read") {
    uint8_t byte = 0;
    auto start = std::chrono::steady_clock::now();
    err = aStream_Read(stream, &byte, 1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("read: %s after %lld ms\n", aError_GetErrorText(err), static_cast<long long>(ms.count()));
  } else {
    std::fprintf(stderr, "qm-usb-probe: unknown request %s\n", what.c_str());
    err = aErrParam;
  }
  aStream_Destroy(&stream);
  return err == aErrNone ? 0 : 1;
}
