// One emulated device (quillomat-sim) with a TCP link on 127.0.0.1 and a
// control socket, running beside a benchmark program for its whole life.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

class BenchEmulator {
 public:
  // `deviceFields`: further JSON members of the device, e.g. "\"heartbeat_ms\": 0".
  explicit BenchEmulator(const std::string& deviceFields) {
    std::string dir = "/tmp/qm-bench-XXXXXX";
    if (!mkdtemp(dir.data())) return;
    dir_ = dir;
    control_ = dir_ + "/control.sock";
    const std::string config = dir_ + "/sim.json";
    std::ofstream(config) << R"({"devices": [{"serial": "40F5849A", "module": 2, "model": 13,)"
                          << R"( "tcp": {"address": "127.0.0.1", "port": 0}, )" << deviceFields
                          << "}]}";
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string program = std::string(QM_BIN_DIR) + "/quillomat-sim";
      execl(program.c_str(), program.c_str(), "--control", control_.c_str(), config.c_str(),
            (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    while (lines && std::fgets(line, sizeof line, lines)) {
      unsigned port = 0;
      if (std::sscanf(line, "listening tcp 127.0.0.1:%u", &port) == 1) port_ = (uint16_t)port;
      if (std::strncmp(line, "ready", 5) == 0) break;
    }
    output_ = lines;
  }
  ~BenchEmulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (output_) std::fclose(output_);
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  BenchEmulator(const BenchEmulator&) = delete;
  BenchEmulator& operator=(const BenchEmulator&) = delete;

  // 0 when the emulator did not start.
  uint16_t port() const { return port_; }

  // Sends one control command; false when it was not answered with "ok".
  bool control(const std::string& command) const {
    const std::string line = std::string(QM_BIN_DIR) + "/quillomat-sim ctl " + control_ + " '" +
                             command + "' >/dev/null";
    return std::system(line.c_str()) == 0;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  FILE* output_ = nullptr;
  std::string dir_, control_;
};
