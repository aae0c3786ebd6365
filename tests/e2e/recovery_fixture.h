// End-to-end fixture for recovery: the emulated update server with a
// fingerprint table and recovery images, and the emulated boot ROMs on
// pseudo-terminals, each with its command log and memory dumps in the
// test's temporary directory.
#pragma once

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qm_rom.h"
#include "update_server_fixture.h"

namespace qmtest {

// The four serial-number words the emulated LPC chip reports by default.
constexpr std::array<uint32_t, 4> LPC_FINGERPRINT{0x1A2B3C4D, 0x5E6F7081, 0x92A3B4C5, 0xD6E7F809};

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
