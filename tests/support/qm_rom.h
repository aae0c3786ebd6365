// The emulated boot ROMs from tests: start one on its pseudo-terminal and
// read its command log; and a serial port with nothing behind it.
// Header-only: each test program includes it once.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qm_process.h"

namespace qmtest {

using Bytes = std::vector<uint8_t>;

// A boot ROM emulator in the background.
class Rom {
 public:
  Rom(const std::string& program, const TempDir& dir, const std::string& name,
      std::vector<std::string> args) : log_(dir.file(name + ".log")) {
    std::vector<std::string> argv{binPath(program), "--log", log_};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Background>(argv);
    const std::string line = process_->waitForLine("pty ");
    path_ = line.size() > 4 ? line.substr(4) : "";
    process_->waitForLine("ready");
  }
  const std::string& path() const { return path_; }
  std::string log() const { return readFile(log_); }
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string log_;
  std::string path_;
  std::unique_ptr<Background> process_;
};

inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A serial port with nothing behind it: a pseudo-terminal whose other end
// only collects what the tool sends.
class DeadPort {
 public:
  DeadPort() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0) {
      fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
      char name[128] = {};
      if (ttyname_r(slave_, name, sizeof name) == 0) path_ = name;
    }
  }
  ~DeadPort() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  const std::string& path() const { return path_; }
  // Everything the tool wrote so far.
  Bytes received() {
    Bytes all;
    uint8_t buffer[4096];
    for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) all.insert(all.end(), buffer, buffer + n);
    return all;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

}  // namespace qmtest
