/*
 * Emulates a boot ROM's line-based ISP text protocol on a flash image and two RAM banks. A "?"
 * yields "Synchronized", the host echoes it and then sends a crystal frequency, and after that
 * each line is a single-letter command answered with a numeric code plus optional data. mode_
 * decides how each complete line is handled. W and R move data as uuencoded lines in blocks of up
 * to 20, each closed by a decimal byte-sum checksum line. P sets prepared_ flags that E and C need
 * and then clear, crp_ gates reads, writes and erases, and options_.faults can silence or override
 * commands or force checksum resends.
 */
#include "IspCore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <sstream>

namespace lpcrom {
namespace {

// One block holds at most 20 × 45 = 900 bytes.
constexpr int LINES_PER_CHECKSUM = 20;
constexpr size_t MAX_LINE = 1024;  // longer lines are cut, as the ROM's buffer does
constexpr uint32_t CRP_RAM_LIMIT = 0x10000200;  // W below this is refused under CRP
const uint32_t COPY_SIZES[] = {256, 512, 1024, 4096};
const uint32_t BAUD_RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Return codes go out as decimal lines, such as "0\r\n".
std::string sCode(int code) { return std::to_string(code) + "\r\n"; }

// Decimal digits only, at most 10 of them, so strtoull cannot overflow. 4294967296 passes the
// digit check but fails the range test.
bool sNumber(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  value = uint32_t(v);
  return v <= 0xFFFFFFFFull;
}

// A zero value maps to a backquote instead of a space; otherwise the value is offset by 0x20, so
// 45 becomes 'M'.
char sUU(uint32_t v) {
  v &= 0x3F;
  return v == 0 ? '`' : char(v + 0x20);
}

}  // namespace

// Sectors 0–15 are 4 KiB each and later ones 32 KiB from 0x10000; sector 17 gives {0x18000,
// 0x8000}. Out of range gives {0, 0}.
std::pair<uint32_t, uint32_t> sectorSpan(int sector) {
  if (sector < 0 || sector >= SECTORS) return {0, 0};
  if (sector < 16) return {uint32_t(sector) * 0x1000, 0x1000};
  return {0x10000 + uint32_t(sector - 16) * 0x8000, 0x8000};
}

// A length character, then four characters per 3-byte group with the last group zero-padded: 4
// bytes give 1 + 8 characters.
std::string uuencodeLine(const uint8_t* data, size_t n) {
  std::string line(1, sUU(uint32_t(n)));
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t group = uint32_t(data[i]) << 16 | uint32_t(i + 1 < n ? data[i + 1] : 0) << 8 |
                           uint32_t(i + 2 < n ? data[i + 2] : 0);
    for (int shift = 18; shift >= 0; shift -= 6) line += sUU(group >> shift);
  }
  return line;
}

// Appends to out without clearing it. It rejects a length over 45 or a line too short for its
// groups and ignores trailing characters. A backquote decodes to 0 because of the & 0x3F.
bool uudecodeLine(const std::string& line, Bytes& out) {
  if (line.empty()) return false;
  const size_t n = (uint8_t(line[0]) - 0x20u) & 0x3F;
  if (n > 45 || line.size() < 1 + (n + 2) / 3 * 4) return false;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) group = group << 6 | ((uint8_t(line[1 + i / 3 * 4 + k]) - 0x20u) & 0x3F);
    for (size_t k = 0; k < 3 && i + k < n; ++k) out.push_back(uint8_t(group >> (16 - 8 * k)));
  }
  return true;
}

// Every byte gets a pattern value in place of the erased 0xFF.
IspCore::IspCore(const Options& options)
    : flash(FLASH_SIZE), options_(options), crp_(options.crp), ram0_(RAM0_SIZE, 0), ram1_(RAM1_SIZE, 0) {
  // An old image: nothing is blank, so a skipped erase shows.
  for (uint32_t i = 0; i < FLASH_SIZE; ++i) flash[i] = uint8_t(0xA5 ^ (i * 31 >> 3));
}

// The span must fit entirely in one bank; the 64-bit sums keep address + size from wrapping.
uint8_t* IspCore::ram(uint32_t address, uint32_t size) {
  if (address >= RAM0_BASE && uint64_t(address) + size <= uint64_t(RAM0_BASE) + RAM0_SIZE)
    return ram0_.data() + (address - RAM0_BASE);
  if (address >= RAM1_BASE && uint64_t(address) + size <= uint64_t(RAM1_BASE) + RAM1_SIZE)
    return ram1_.data() + (address - RAM1_BASE);
  return nullptr;
}

// Flash starts at address 0 and is tried first; anything beyond it must be RAM.
const uint8_t* IspCore::memory(uint32_t address, uint32_t size) {
  if (uint64_t(address) + size <= FLASH_SIZE) return flash.data() + address;
  return ram(address, size);
}

// An empty range (first > last) counts as prepared; sectors past the end do not.
bool IspCore::prepared(uint32_t first, uint32_t last) const {
  for (uint32_t s = first; s <= last; ++s)
    if (s >= uint32_t(SECTORS) || !prepared_[s]) return false;
  return true;
}

// Input is handled byte by byte. Silent drops the rest of the buffer, and Autobaud ignores
// everything except "?".
std::string IspCore::receive(const uint8_t* bytes, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    const char c = char(bytes[i]);
    if (mode_ == Mode::Silent) return out;
    if (mode_ == Mode::Autobaud) {
      if (c == '?') autobaud(out);
      continue;
    }
    // A "?" where a command would start is a host synchronising afresh;
    // the emulator takes it as the reset that a user gives the chip
    // between two runs.
    if (c == '?' && pending_.empty() && mode_ == Mode::Command) {
      autobaud(out);
      continue;
    }
    // With echo on, every byte is echoed before buffering, CR and LF included.
    if (echo_) out += c;
    if (c != '\n') {
      if (pending_.size() < MAX_LINE) pending_ += c;
      continue;
    }
    std::string text = pending_;
    pending_.clear();
    // A trailing CR is stripped, so lines ending in CR LF and in LF alone are treated alike.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    line(text, out);
  }
  return out;
}

// Each resync turns echo back on and forgets the unlock, as a fresh chip would.
void IspCore::autobaud(std::string& out) {
  // Code read protection level 3 keeps the ISP from ever starting.
  if (crp_ >= 3) return;
  out += "Synchronized\r\n";
  mode_ = Mode::SyncLine;
  echo_ = true;
  unlocked_ = false;
  pending_.clear();
}

std::string IspCore::idle() {
  std::string out;
  // In a data exchange a lone "?" followed by silence is a host that gave
  // up and synchronises afresh (a data line would go on).
  if ((mode_ == Mode::WriteData || mode_ == Mode::ReadAck) && pending_ == "?") autobaud(out);
  return out;
}

void IspCore::line(const std::string& text, std::string& out) {
  switch (mode_) {
    // A wrong reply in either handshake line drops back to Autobaud without an answer.
    case Mode::SyncLine:
      if (text == "Synchronized") {
        out += "OK\r\n";
        mode_ = Mode::CrystalLine;
      } else {
        mode_ = Mode::Autobaud;
      }
      return;
    case Mode::CrystalLine: {
      uint32_t khz = 0;
      // The crystal value is in kHz and must lie between 10000 and 25000.
      if (sNumber(text, khz) && khz >= 10000 && khz <= 25000) {
        out += "OK\r\n";
        mode_ = Mode::Command;
        event("sync " + text);
      } else {
        mode_ = Mode::Autobaud;
      }
      return;
    }
    case Mode::Command:
      command(text, out);
      return;
    case Mode::WriteData:
      writeLine(text, out);
      return;
    case Mode::ReadAck:
      // OK moves the block start forward and sends the next block, or ends R after the last one.
      // RESEND rewinds done_ so the same block is sent again.
      if (text == "OK") {
        blockStart_ = done_;
        if (done_ >= length_) {
          mode_ = Mode::Command;
          return;
        }
      } else if (text == "RESEND") {
        done_ = blockStart_;
      } else {
        mode_ = Mode::Command;  // the host gave up; this line is not a command
        return;
      }
      sendReadBlock(out);
      return;
    default:
      return;
  }
}

void IspCore::command(const std::string& text, std::string& out) {
  // Usage counts are kept per letter, and any multi-character name counts under '\0'. Faults are
  // checked before the command runs. For example, silence {'W', 3} leaves the third and later W
  // unanswered. A forced code is sent without running the command at all.
  std::istringstream words(text);
  std::string name;
  std::vector<std::string> args;
  words >> name;
  for (std::string arg; words >> arg;) args.push_back(arg);
  if (name.empty()) return;
  const char letter = name.size() == 1 ? name[0] : '\0';
  const int use = ++uses_[letter];
  if (options_.faults.silence.first == letter && use >= options_.faults.silence.second) {
    event(text + " -> silence");
    mode_ = Mode::Silent;
    return;
  }
  int code = CMD_SUCCESS;
  const auto forced = options_.faults.codes.find({letter, use});
  if (forced != options_.faults.codes.end()) {
    code = forced->second;
  } else {
    std::string data;
    code = run(letter, args, data);
    if (code == CMD_SUCCESS) {
      event(text + " -> 0");
      // Data from run() is sent only on success, after the code; this is how R's first block
      // follows its "0".
      out += sCode(code) + data;
      // A new echo setting holds from the next byte on.
      if (letter == 'A') echo_ = args[0] == "1";
      if (letter == 'G') {
        // The firmware runs; for the next rehearsal the chip comes back in ISP.
        mode_ = Mode::Autobaud;
        unlocked_ = false;
      }
      return;
    }
  }
  event(text + " -> " + std::to_string(code));
  out += sCode(code);
}

// Checks the arguments in a fixed order and returns the first error code, or CMD_SUCCESS after
// acting.
int IspCore::run(char letter, const std::vector<std::string>& args, std::string& out) {
  uint32_t a = 0, b = 0, c = 0;
  const size_t n = args.size();
  switch (letter) {
    case 'U':
      if (n != 1) return PARAM_ERROR;
      if (args[0] != "23130") return INVALID_CODE;
      unlocked_ = true;
      return CMD_SUCCESS;
    case 'A':
      if (n != 1 || (args[0] != "0" && args[0] != "1")) return PARAM_ERROR;
      return CMD_SUCCESS;
    case 'B': {
      if (n != 2 || !sNumber(args[0], a) || !sNumber(args[1], b)) return PARAM_ERROR;
      if (std::find(std::begin(BAUD_RATES), std::end(BAUD_RATES), a) == std::end(BAUD_RATES))
        return INVALID_BAUD_RATE;
      return b == 1 || b == 2 ? CMD_SUCCESS : INVALID_STOP_BIT;
    }
    case 'P':
    case 'E':
      if (n != 2 || !sNumber(args[0], a) || !sNumber(args[1], b)) return PARAM_ERROR;
      // The sector range is checked before the letter-specific steps.
      if (a > b || b >= uint32_t(SECTORS)) return INVALID_SECTOR;
      if (letter == 'P') {
        // P only marks the sectors; E and C consume the marks.
        for (uint32_t s = a; s <= b; ++s) prepared_[s] = true;
        return CMD_SUCCESS;
      }
      if (!unlocked_) return CMD_LOCKED;
      if (!prepared(a, b)) return SECTOR_NOT_PREPARED;
      // Protected parts erase sector 0 only together with everything else.
      if (crp_ >= 1 && a == 0 && b != uint32_t(SECTORS - 1)) return CODE_READ_PROTECTION_ENABLED;
      if (crp_ >= 2 && !(a == 0 && b == uint32_t(SECTORS - 1))) return CODE_READ_PROTECTION_ENABLED;
      for (uint32_t s = a; s <= b; ++s) {
        const auto span = sectorSpan(int(s));
        std::fill_n(flash.begin() + span.first, span.second, 0xFF);
      }
      // Only a whole-chip erase lifts CRP. Any erase clears all prepared flags, so each E or C
      // needs a fresh P.
      if (a == 0 && b == uint32_t(SECTORS - 1)) crp_ = 0;
      prepared_.fill(false);
      if (onFlashChanged) onFlashChanged();
      return CMD_SUCCESS;
    case 'W':
    case 'R': {
      if (n != 2 || !sNumber(args[0], a) || !sNumber(args[1], b)) return PARAM_ERROR;
      // Both the address and the count must be multiples of 4. W may only target RAM, while R may
      // read flash or RAM.
      if (a % 4 != 0) return ADDR_ERROR;
      if (b % 4 != 0) return COUNT_ERROR;
      if (letter == 'R' && crp_ >= 1) return CODE_READ_PROTECTION_ENABLED;
      if (letter == 'W' && crp_ >= 1 && a < CRP_RAM_LIMIT) return CODE_READ_PROTECTION_ENABLED;
      if (letter == 'W' ? ram(a, b) == nullptr : memory(a, b) == nullptr) return ADDR_NOT_MAPPED;
      address_ = a;
      length_ = b;
      done_ = blockStart_ = 0;
      lines_ = 0;
      block_.clear();
      // A zero count succeeds at once and stays in command mode.
      if (b == 0) return CMD_SUCCESS;
      if (letter == 'W') {
        mode_ = Mode::WriteData;
      } else {
        mode_ = Mode::ReadAck;
        sendReadBlock(out);
      }
      return CMD_SUCCESS;
    }
    case 'C': {
      if (n != 3 || !sNumber(args[0], a) || !sNumber(args[1], b) || !sNumber(args[2], c)) return PARAM_ERROR;
      if (!unlocked_) return CMD_LOCKED;
      // The destination must be 256-aligned, the source word-aligned, the count one of COPY_SIZES,
      // the destination in flash and the source in RAM.
      if (a % 256 != 0) return DST_ADDR_ERROR;
      if (b % 4 != 0) return SRC_ADDR_ERROR;
      if (std::find(std::begin(COPY_SIZES), std::end(COPY_SIZES), c) == std::end(COPY_SIZES)) return COUNT_ERROR;
      if (uint64_t(a) + c > FLASH_SIZE) return DST_ADDR_NOT_MAPPED;
      const uint8_t* source = ram(b, c);
      if (source == nullptr) return SRC_ADDR_NOT_MAPPED;
      int first = 0, last = 0;
      // Finds the sectors holding the first and last bytes: a = 0xFF00 with c = 512 spans sector
      // 15 to sector 16.
      for (int s = 0; s < SECTORS; ++s) {
        const auto span = sectorSpan(s);
        if (a >= span.first && a < span.first + span.second) first = s;
        if (a + c - 1 >= span.first && a + c - 1 < span.first + span.second) last = s;
      }
      if (!prepared(uint32_t(first), uint32_t(last))) return SECTOR_NOT_PREPARED;
      if (crp_ >= 2 || (crp_ == 1 && first == 0)) return CODE_READ_PROTECTION_ENABLED;
      // Programming only clears bits: unerased flash keeps its old ones.
      for (uint32_t i = 0; i < c; ++i) flash[a + i] &= source[i];
      prepared_.fill(false);
      if (onFlashChanged) onFlashChanged();
      return CMD_SUCCESS;
    }
    case 'G':
      // The mode argument must be "T" or "A". The mode switch that G causes happens in command(),
      // after success.
      if (n != 2 || !sNumber(args[0], a)) return PARAM_ERROR;
      if (args[1] != "T" && args[1] != "A") return PARAM_ERROR;
      if (!unlocked_) return CMD_LOCKED;
      if (memory(a, 4) == nullptr) return ADDR_NOT_MAPPED;
      return CMD_SUCCESS;
    case 'N':
      // Each serial word goes on its own decimal line.
      for (uint32_t word : options_.serial) out += std::to_string(word) + "\r\n";
      return CMD_SUCCESS;
    case 'J':
      out += std::to_string(PART_ID) + "\r\n";
      return CMD_SUCCESS;
    case 'K':
      // Minor byte first, then major.
      out += "1\r\n4\r\n";
      return CMD_SUCCESS;
    case 'M': {
      if (n != 3 || !sNumber(args[0], a) || !sNumber(args[1], b) || !sNumber(args[2], c)) return PARAM_ERROR;
      // Misalignment is checked source first, then destination, then count.
      if (a % 4 != 0 || b % 4 != 0) return a % 4 != 0 ? SRC_ADDR_ERROR : DST_ADDR_ERROR;
      if (c % 4 != 0) return COUNT_ERROR;
      if (crp_ >= 1) return CODE_READ_PROTECTION_ENABLED;
      const uint8_t* x = memory(a, c);
      const uint8_t* y = memory(b, c);
      if (x == nullptr || y == nullptr) return x == nullptr ? SRC_ADDR_NOT_MAPPED : DST_ADDR_NOT_MAPPED;
      for (uint32_t i = 0; i < c; ++i)
        if (x[i] != y[i]) {
          out += std::to_string(i) + "\r\n";
          return COMPARE_ERROR;
        }
      return CMD_SUCCESS;
    }
    // The scan runs from the start of sector a to the end of sector b, and stops at the first byte
    // that is not 0xFF.
    case 'I': {
      if (n != 2 || !sNumber(args[0], a) || !sNumber(args[1], b)) return PARAM_ERROR;
      if (a > b || b >= uint32_t(SECTORS)) return INVALID_SECTOR;
      const uint32_t start = sectorSpan(int(a)).first;
      const auto lastSpan = sectorSpan(int(b));
      for (uint32_t i = start; i < lastSpan.first + lastSpan.second; ++i)
        if (flash[i] != 0xFF) {
          out += std::to_string(i) + "\r\n" + std::to_string(flash[i & ~3u]) + "\r\n";
          return SECTOR_NOT_BLANK;
        }
      return CMD_SUCCESS;
    }
    default:
      return INVALID_COMMAND;
  }
}

// A data line or, after 20 lines or the last byte, the checksum of W.
void IspCore::writeLine(const std::string& text, std::string& out) {
  // Data lines are taken while fewer than 20 are in the block and bytes remain; the next line is
  // the checksum. A length of 100 takes lines of 45, 45 and 10, then a checksum.
  if (lines_ < LINES_PER_CHECKSUM && done_ < length_) {
    Bytes decoded;
    // A garbled line is counted as 45 zero bytes, so done_ still advances and the sum exposes it.
    if (!uudecodeLine(text, decoded)) decoded.assign(45, 0);  // garbled: the checksum shows it
    decoded.resize(std::min<size_t>(decoded.size(), length_ - done_));
    block_.insert(block_.end(), decoded.begin(), decoded.end());
    done_ += uint32_t(decoded.size());
    ++lines_;
    return;
  }
  ++checksumRound_;
  uint32_t expected = 0;
  const bool number = sNumber(text, expected);
  // The byte sum is taken in 32-bit unsigned arithmetic.
  const uint32_t actual = std::accumulate(block_.begin(), block_.end(), 0u);
  // checksumRound_ only ever increases, so the round numbers in resendRounds count across all W
  // commands.
  const bool fault = options_.faults.resendRounds.count(checksumRound_) != 0;
  if (!number || expected != actual || fault) {
    event("checksum " + std::to_string(checksumRound_) + " RESEND");
    out += "RESEND\r\n";
    done_ = blockStart_;
  } else {
    // RAM changes only after a good checksum; ram() is non-null because W checked the whole span.
    std::copy(block_.begin(), block_.end(), ram(address_ + blockStart_, uint32_t(block_.size())));
    out += "OK\r\n";
    blockStart_ = done_;
  }
  block_.clear();
  lines_ = 0;
  // W ends once the accepted blocks cover the length.
  if (blockStart_ >= length_) mode_ = Mode::Command;
}

// Sends up to 20 lines of 45 bytes from blockStart_ and then their byte sum. done_ marks the end
// of the block until the host's OK or RESEND decides.
void IspCore::sendReadBlock(std::string& out) {
  const uint8_t* source = memory(address_, length_);
  uint32_t at = blockStart_;
  for (int l = 0; l < LINES_PER_CHECKSUM && at < length_; ++l) {
    const uint32_t n = std::min<uint32_t>(45, length_ - at);
    out += uuencodeLine(source + at, n) + "\r\n";
    at += n;
  }
  out += std::to_string(std::accumulate(source + blockStart_, source + at, 0u)) + "\r\n";
  done_ = at;
}

}  // namespace lpcrom
