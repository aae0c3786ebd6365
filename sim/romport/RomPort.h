// The serial side of an emulated boot ROM: a pseudo-terminal whose slave
// path a host program opens as its serial port. The master end is polled
// here; a tool that closes and reopens the port finds it still there,
// because the emulator keeps its own slave descriptor open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace romport {

class PtyPort {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be had.
  PtyPort();
  ~PtyPort();
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  const std::string& path() const { return path_; }
  // Writes everything (waits while the terminal's buffer is full).
  void write(const uint8_t* bytes, size_t size);
  void write(const std::vector<uint8_t>& bytes) { write(bytes.data(), bytes.size()); }
  void write(const std::string& text) {
    write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  // Runs until `stop` is set (checked at least every `tick`): `onBytes`
  // gets what arrived, `onIdle` runs after `tick` without input.
  void serve(const volatile int& stop, std::chrono::milliseconds tick,
             const std::function<void(const uint8_t*, size_t)>& onBytes,
             const std::function<void()>& onIdle);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Installs SIGTERM/SIGINT handlers that set the returned flag.
const volatile int& stopFlag();

// Writes `bytes` to `path` through a temporary file and a rename, so a
// reader never sees half a dump. False on failure.
bool writeAtomically(const std::string& path, const uint8_t* bytes, size_t size);

}  // namespace romport
