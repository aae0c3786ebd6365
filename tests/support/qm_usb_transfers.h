// A scripted USB device under the driver's transfer table: each bulk
// transfer takes the next scripted result of its direction, and every call
// is recorded. Scripts that run out answer as a device with nothing to say
// (IN: time-out) and one that takes everything (OUT). Header-only, for test
// programs that link the library. One instance at a time.
#pragma once

#include <libusb.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "qmusb_driver.h"

namespace qmtest {

class ScriptedUsbTransfers {
 public:
  // One scripted transfer result; IN transfers deliver `data`.
  struct Step {
    int rc;
    int transferred;
    std::vector<uint8_t> data;
  };
  struct Call {
    uint8_t endpoint;
    int length;
    unsigned int timeout;
    std::vector<uint8_t> data;  // what an OUT transfer carried
  };

  ScriptedUsbTransfers() {
    current() = this;
    static const qmusb_transfer_ops ops = {bulk, clearHalt, release, close};
    qmusb_set_transfer_ops(&ops);
  }
  ~ScriptedUsbTransfers() {
    qmusb_set_transfer_ops(nullptr);
    current() = nullptr;
  }
  ScriptedUsbTransfers(const ScriptedUsbTransfers&) = delete;
  ScriptedUsbTransfers& operator=(const ScriptedUsbTransfers&) = delete;

  // A handle value the driver can carry; the scripted calls ignore it.
  libusb_device_handle* handle() { return reinterpret_cast<libusb_device_handle*>(this); }

  std::mutex lock;
  std::deque<Step> in, out;
  std::vector<Call> calls;
  std::vector<uint8_t> clearedHalts;
  int clearHaltResult = 0;
  int releases = 0;
  int closes = 0;

 private:
  static ScriptedUsbTransfers*& current() {
    static ScriptedUsbTransfers* device = nullptr;
    return device;
  }
  static int bulk(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length,
                  int* transferred, unsigned int timeout) {
    ScriptedUsbTransfers& d = *current();
    std::lock_guard<std::mutex> hold(d.lock);
    bool isIn = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    Call call{endpoint, length, timeout, {}};
    std::deque<Step>& queue = isIn ? d.in : d.out;
    Step step = isIn ? Step{LIBUSB_ERROR_TIMEOUT, 0, {}} : Step{0, length, {}};
    if (!queue.empty()) {
      step = queue.front();
      queue.pop_front();
    }
    if (isIn) {
      std::copy(step.data.begin(), step.data.end(), data);
      step.transferred = static_cast<int>(step.data.size());
    } else {
      call.data.assign(data, data + std::min(length, std::max(step.transferred, 0)));
    }
    *transferred = step.transferred;
    d.calls.push_back(call);
    return step.rc;
  }
  static int clearHalt(libusb_device_handle*, unsigned char endpoint) {
    ScriptedUsbTransfers& d = *current();
    std::lock_guard<std::mutex> hold(d.lock);
    d.clearedHalts.push_back(endpoint);
    return d.clearHaltResult;
  }
  static int release(libusb_device_handle*, int) {
    ScriptedUsbTransfers& d = *current();
    std::lock_guard<std::mutex> hold(d.lock);
    d.releases++;
    return 0;
  }
  static void close(libusb_device_handle*) {
    ScriptedUsbTransfers& d = *current();
    std::lock_guard<std::mutex> hold(d.lock);
    d.closes++;
  }
};

}  // namespace qmtest
