// Runs one boot of the USB test guest (scripts/vm-run) with a device
// configuration and a cases script, and reads back what each case printed,
// its exit status and time, the USB/IP server's event log and flash dumps.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qm_process.h"

namespace vmtest {

struct GuestCase {
  bool ran = false;
  std::string out, err;
  int status = -1;
  long ms = 0;
};

struct Extra {
  std::vector<std::string> programs;    // more programs for the guest
  std::vector<std::string> serverArgs;  // more options for quillomat-usbip
  int httpPort = 0;                     // 127.0.0.1 port the guest reaches as 10.0.2.101:80
};

class GuestRun {
 public:
  // True when QEMU can start here at all (the only reason to skip).
  static bool qemuRuns();

  GuestRun(const std::string& config, const std::string& cases, const std::vector<std::string>& files,
           const Extra& extra = {});
  bool finished() const { return finished_; }
  const std::string& failure() const { return failure_; }
  const GuestCase& at(const std::string& name) const;
  long bootMs() const { return bootMs_; }
  long wallMs() const { return wallMs_; }
  std::string usbipLog() const;
  std::string console() const;
  std::string flash(const std::string& serial) const;
  const qmtest::TempDir& dir() const { return dir_; }

 private:
  qmtest::TempDir dir_;
  bool finished_ = false;
  std::string failure_;
  std::map<std::string, GuestCase> cases_;
  long bootMs_ = 0, wallMs_ = 0;
};

// Text of the guest's results file split into cases.
std::map<std::string, GuestCase> parseResults(const std::string& text, long* bootMs, long* wallMs);

}  // namespace vmtest
