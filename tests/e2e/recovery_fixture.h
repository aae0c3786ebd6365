// End-to-end fixture for recovery: the emulated update server with a
// fingerprint table and recovery images, and the emulated boot ROMs on
// pseudo-terminals, each with its command log and memory dumps in the
// test's temporary directory.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "update_server_fixture.h"

namespace qmtest {

using Bytes = std::vector<uint8_t>;

// The four serial-number words the emulated LPC chip reports by default.
constexpr std::array<uint32_t, 4> LPC_FINGERPRINT{0x1A2B3C4D, 0x5E6F7081, 0x92A3B4C5, 0xD6E7F809};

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

class RecoveryFixture : public UpdateServerFixture {
 protected:
  static constexpr const char* DEVICE = "0000ABCD";

  std::string scratch(const std::string& name) const { return tmp_.file(name); }

  // A device-specific recovery image for DEVICE, scrambled with `key`.
  std::string addRecoveryBuild(uint32_t build, const std::vector<birdwriter::Region>& firmware,
                               const std::array<uint32_t, 4>& key = LPC_FINGERPRINT) {
    birdwriter::Release release;
    release.build = build;
    release.version = "3.0." + std::to_string(build);
    release.generic = false;
    release.serial = 0x0000ABCD;
    release.firmware = firmware;
    release.scrambleKey = key;
    // No serial-number stamp inside the images: they are compared whole.
    release.serialAddress = release.descriptorAddress = 0xFFFFF000;
    const auto bytes = birdwriter::packRelease(release);
    std::filesystem::create_directories(repo(DEVICE));
    const std::string path = repo(std::string(DEVICE) + "/" + std::to_string(build) + ".bird");
    writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }

  // A live-loader image: loader blocks and, when given, the entry block.
  std::string loaderImage(const std::string& name, const std::vector<birdwriter::Region>& loaders,
                          std::optional<uint32_t> entry, bool generic = false) {
    birdwriter::Release release;
    release.build = 9;
    release.generic = generic;
    release.serial = 0x0000ABCD;
    release.loaders = loaders;
    release.loaderEntry = entry;
    const auto bytes = birdwriter::packRelease(release);
    const std::string path = scratch(name);
    writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }

  void mapFingerprint(const std::array<uint32_t, 4>& words, const std::string& serial, uint32_t build) {
    char line[128];
    std::snprintf(line, sizeof line, "%08X %08X %08X %08X %s %u\n", words[0], words[1], words[2], words[3],
                  serial.c_str(), build);
    writeFile(repo("fingerprints"), readFile(repo("fingerprints")) + line);
  }

  std::unique_ptr<Rom> lpc(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--flash", scratch("flash.bin")});
    return std::make_unique<Rom>("quillomat-lpcrom", tmp_, "lpc" + std::to_string(roms_++), args);
  }
  std::unique_ptr<Rom> imx() {
    return std::make_unique<Rom>("quillomat-imxrom", tmp_, "imx" + std::to_string(roms_++),
                                 std::vector<std::string>{"--dump", tmp_.path()});
  }
  Bytes flash() const { return readBytes(scratch("flash.bin")); }

 private:
  TempDir tmp_;
  int roms_ = 0;
};

}  // namespace qmtest
