// The chip side of NXP's UART in-system programming as an LPC17xx boot ROM
// speaks it: autobaud, echo, the command set with NXP's return codes,
// UU-encoded data with checksums every 20 lines, code read protection, a
// 512 KB flash that programming can only clear bits of, and the two RAM
// banks. No transport: bytes in, bytes out; the emulator puts it on a
// pseudo-terminal, tests and fuzzing feed it directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lpcrom {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t FLASH_SIZE = 512 * 1024;
constexpr int SECTORS = 30;
constexpr uint32_t RAM0_BASE = 0x10000000, RAM0_SIZE = 32 * 1024;
constexpr uint32_t RAM1_BASE = 0x2007C000, RAM1_SIZE = 32 * 1024;
constexpr uint32_t PART_ID = 0x26113F37;  // LPC1769

// ISP return codes.
enum Code : int {
  CMD_SUCCESS = 0, INVALID_COMMAND = 1, SRC_ADDR_ERROR = 2, DST_ADDR_ERROR = 3,
  SRC_ADDR_NOT_MAPPED = 4, DST_ADDR_NOT_MAPPED = 5, COUNT_ERROR = 6, INVALID_SECTOR = 7,
  SECTOR_NOT_BLANK = 8, SECTOR_NOT_PREPARED = 9, COMPARE_ERROR = 10, BUSY = 11,
  PARAM_ERROR = 12, ADDR_ERROR = 13, ADDR_NOT_MAPPED = 14, CMD_LOCKED = 15, INVALID_CODE = 16,
  INVALID_BAUD_RATE = 17, INVALID_STOP_BIT = 18, CODE_READ_PROTECTION_ENABLED = 19,
};

struct Faults {
  std::set<int> resendRounds;            // checksum rounds of W (from 1) answered RESEND
  std::map<std::pair<char, int>, int> codes;  // (command, nth use from 1) -> return code
  std::pair<char, int> silence{0, 0};    // from the nth use of the command on, no answers
};

struct Options {
  std::array<uint32_t, 4> serial{0x1A2B3C4D, 0x5E6F7081, 0x92A3B4C5, 0xD6E7F809};
  int crp = 0;  // code read protection level 0 to 3
  Faults faults;
};

// Start address and size of a flash sector; size 0 for numbers outside flash.
std::pair<uint32_t, uint32_t> sectorSpan(int sector);

class IspCore {
 public:
  explicit IspCore(const Options& options = {});

  // Bytes from the host; returns the bytes the chip sends back.
  std::string receive(const uint8_t* bytes, size_t size);

  // The line stayed quiet for a while; returns what the chip sends then.
  std::string idle();

  Bytes flash;  // starts non-blank; replace it before the first byte arrives
  // One line per command and outcome ("P 0 29 -> 0", "checksum 2 RESEND").
  std::function<void(const std::string&)> onEvent;
  // After an erase or a copy changed the flash.
  std::function<void()> onFlashChanged;

 private:
  enum class Mode { Autobaud, SyncLine, CrystalLine, Command, WriteData, ReadAck, Silent };

  void autobaud(std::string& out);
  void line(const std::string& text, std::string& out);
  void command(const std::string& text, std::string& out);
  // Carries out a command; its answer lines after the return code go to `out`.
  int run(char letter, const std::vector<std::string>& args, std::string& out);
  void writeLine(const std::string& text, std::string& out);
  void sendReadBlock(std::string& out);
  uint8_t* ram(uint32_t address, uint32_t size);
  const uint8_t* memory(uint32_t address, uint32_t size);
  bool prepared(uint32_t first, uint32_t last) const;
  void event(const std::string& text) {
    if (onEvent) onEvent(text);
  }

  Options options_;
  Mode mode_ = Mode::Autobaud;
  bool echo_ = true;
  bool unlocked_ = false;
  int crp_ = 0;
  std::array<bool, SECTORS> prepared_{};
  Bytes ram0_, ram1_;
  std::string pending_;
  std::map<char, int> uses_;
  int checksumRound_ = 0;
  // Data transfer state of W and R.
  uint32_t address_ = 0, length_ = 0, done_ = 0, blockStart_ = 0;
  int lines_ = 0;
  Bytes block_;
};

// One UU-encoded line of up to 45 bytes, and its reverse (false for a
// malformed line).
std::string uuencodeLine(const uint8_t* data, size_t n);
bool uudecodeLine(const std::string& line, Bytes& out);

}  // namespace lpcrom
