// The chip side of NXP's Serial Download Protocol as an i.MX RT1050 boot ROM
// speaks it, without any transport. A front end hands it 16-byte commands
// and file data and sends back what it returns: the HAB security state
// (HID report 3) and the response words (HID report 4). SdpHid and SdpUart
// below frame the same exchange as HID reports and as a UART byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace imxrom {

using Bytes = std::vector<uint8_t>;

// Words the boot ROM sends.
constexpr uint32_t HAB_OPEN = 0x56787856;
constexpr uint32_t HAB_CLOSED = 0x12343412;
constexpr uint32_t STATUS_ACK = 0xF0F0F0F0;       // ERROR_STATUS with no error pending
constexpr uint32_t WRITE_COMPLETE = 0x88888888;   // WRITE_FILE finished
constexpr uint32_t REGISTER_WRITTEN = 0x128A8A12; // WRITE_REGISTER and DCD_WRITE finished
constexpr uint32_t SKIP_DCD_DONE = 0x900DD009;
constexpr uint32_t ERROR_BAD_ADDRESS = 0x33CCCC33; // our code for an address outside RAM
constexpr uint32_t ERROR_BAD_COMMAND = 0x55AAAA55; // our code for an unknown command

// Command types (both type bytes carry the same code).
enum Command : uint8_t {
  READ_REGISTER = 0x01,
  WRITE_REGISTER = 0x02,
  WRITE_FILE = 0x04,
  ERROR_STATUS = 0x05,
  DCD_WRITE = 0x0A,
  JUMP_ADDRESS = 0x0B,
  SKIP_DCD_HEADER = 0x0C,
};

constexpr size_t COMMAND_SIZE = 16;
constexpr uint32_t OCOTP_CFG0 = 0x401F4410;  // unique-id fuse words
constexpr uint32_t OCOTP_CFG1 = 0x401F4420;

// What the ROM answers: report 3 carries the 4-byte HAB word, report 4 the
// response bytes (status words little-endian, register data as read).
struct Reply {
  uint8_t report = 0;
  Bytes data;
};

struct Region {
  uint32_t base = 0;
  Bytes bytes;
};

struct Options {
  uint32_t hab = HAB_OPEN;
  uint32_t fuse0 = 0x0A1B2C3D;  // OCOTP CFG0
  uint32_t fuse1 = 0x4E5F6071;  // OCOTP CFG1
};

class SdpCore {
 public:
  explicit SdpCore(const Options& options = {});

  // One command (the 16 bytes after the HID report number). Nothing comes
  // back for a WRITE_FILE with data pending; a jump that was made sends
  // the HAB word only.
  std::vector<Reply> command(const uint8_t* bytes, size_t size);
  // File data of the pending WRITE_FILE; bytes beyond its count are
  // dropped. The replies come with the last byte.
  std::vector<Reply> data(const uint8_t* bytes, size_t size);
  // Bytes still expected by a WRITE_FILE.
  uint32_t pendingData() const { return pending_; }

  // Emulated memory: ITCM, DTCM and OCRAM. False outside them.
  bool read(uint32_t address, uint8_t* out, size_t size) const;
  const std::vector<Region>& regions() const { return regions_; }
  // Last jump target, if any.
  std::optional<uint32_t> jumped() const { return jumped_; }

  // Called with one line per event ("WRITE_FILE 0x20000000 1234", ...).
  std::function<void(const std::string&)> onEvent;

 private:
  uint8_t* locate(uint32_t address, size_t size);
  std::vector<Reply> status(uint32_t word) const;
  void event(const char* format, ...) __attribute__((format(printf, 2, 3)));

  Options options_;
  std::vector<Region> regions_;
  uint32_t error_ = STATUS_ACK;
  uint32_t writeAddress_ = 0;
  uint32_t written_ = 0;
  uint32_t pending_ = 0;
  bool writeOk_ = true;
  std::optional<uint32_t> jumped_;
};

// HID framing: report 1 (command) and report 2 (file data) in, report 3
// (5 bytes) and report 4 (65 bytes each) out, report number first.
class SdpHid {
 public:
  explicit SdpHid(SdpCore& core) : core_(core) {}
  // The reports the device sends in answer to one host report.
  std::vector<Bytes> report(const uint8_t* bytes, size_t size);

  static constexpr size_t COMMAND_REPORT_SIZE = 17;
  static constexpr size_t DATA_REPORT_SIZE = 1025;
  static constexpr size_t HAB_REPORT_SIZE = 5;
  static constexpr size_t RESPONSE_REPORT_SIZE = 65;

 private:
  SdpCore& core_;
};

// UART framing: commands are the 16 bytes without a report number, file
// data follows its command directly, replies are the bare HAB word and
// response bytes. The association bytes 23 45 45 23 are echoed. A partial
// command is dropped when the line stays idle (idle()), as the ROM's
// receiver times out; that realigns after stray bytes.
class SdpUart {
 public:
  explicit SdpUart(SdpCore& core) : core_(core) {}
  // Bytes to send back for the bytes received.
  Bytes receive(const uint8_t* bytes, size_t size);
  // The line was quiet for the receive time-out.
  void idle();
  size_t partial() const { return command_.size(); }

 private:
  SdpCore& core_;
  Bytes command_;
};

}  // namespace imxrom
