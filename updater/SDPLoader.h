// Host side of NXP's Serial Download Protocol of the i.MX RT1050 boot ROM:
// builds and judges the commands that load the recovery live loader into
// the processor's RAM and start it. The bytes travel through an
// SDPLoader_Interface: USB HID (HID_SDPLoader) or a UART (Serial_SDPLoader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace IMX1050 {
constexpr uint16_t VID = 0x1FC9;
constexpr uint16_t PID = 0x0130;
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;
constexpr uint32_t CFG1_OFFSET = 0x420;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050

// Sizes of the HID reports, report number included.
constexpr size_t MAX_COMMAND_BYTES = 17;
constexpr size_t MAX_READ_BYTES = 65;
// Data bytes per data report.
constexpr size_t MAX_WRITE_BYTES = 1024;

// A transport of SDP packets. Packets are laid out as HID reports, report
// number first; a transport without report numbers leaves it out.
class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  // Opens the device.
  virtual bool init() = 0;
  // Sends one packet; the bytes written as the transport counts them, or -1.
  virtual long writeData(const std::vector<uint8_t>& packet) = 0;
  // Appends what the device sent within `timeout_ms`; the bytes appended.
  virtual long readData(std::vector<uint8_t>& out, uint32_t timeout_ms) = 0;
  // ORs the response word at `offset` (0 to 15) into `value`; false when
  // `in` holds no complete response.
  virtual bool getDataFromBuffer(const std::vector<uint8_t>& in, uint32_t offset,
                                 uint32_t& value) = 0;
};

class SDPLoader {
 public:
  // writeLoader results.
  enum : uint8_t { LOADER_OK = 0, LOADER_NO_ANSWER = 2, LOADER_INTERRUPTED = 3, LOADER_FAILED = 4 };

  SDPLoader() = default;
  ~SDPLoader();
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes ownership; false for null or when a transport is already set.
  bool setLoader(SDPLoader_Interface* transport);
  // 0 opened, 6 (aErrIO) not opened, 1 (aErrMemory) no transport set.
  uint8_t init();
  // Writes `data` at `address`: 0 success, 2 no answer to the status
  // command, 3 the device spoke while data went out, 4 the final status
  // was not "write complete".
  uint8_t writeLoader(const std::vector<uint8_t>& data, uint32_t address);
  // Jumps to `address`; a processor that jumps does not answer.
  void startLoader(uint32_t address);
  // The two unique-id fuse words, ORed into `fingerprint` (which must be
  // zero): 0, 2 (aErrParam) no answer, 7 (aErrMode) incomplete reply.
  uint8_t getFingerprint(uint64_t& fingerprint);

  // Command packets, zero-padded to MAX_COMMAND_BYTES.
  static std::vector<uint8_t> statusCommand();
  static std::vector<uint8_t> writeFileCommand(uint32_t address, uint32_t count);
  static std::vector<uint8_t> jumpCommand(uint32_t address);
  static std::vector<uint8_t> readRegisterCommand(uint32_t address);

  static constexpr uint32_t STATUS_WRITE_COMPLETE = 0x88888888;

 private:
  static std::vector<uint8_t> _fillCommand(uint8_t type, uint32_t address, uint8_t format,
                                           uint32_t count);
  bool _isConnectionAlive();
  bool _readRegister(uint32_t address, uint32_t& value);
  static void _printBuffer(const std::vector<uint8_t>& buffer);

  SDPLoader_Interface* transport = nullptr;
};
