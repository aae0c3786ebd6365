// Host side of the NXP LPC17xx boot ROM's UART in-system programming:
// ASCII command lines answered by a return-code line, binary data as
// UU-encoded lines with a decimal checksum after every 20 lines. Used to
// read the chip's serial number (the device fingerprint) and to program a
// recovery image into a chip whose firmware no longer runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aStream.h"
#include "unix_time.h"

class NXPSerialClass {
 public:
  NXPSerialClass() = default;
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  static constexpr uint8_t MAX_ERROR = 20;
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz, sent as kHz
  static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
  static constexpr uint32_t LINES_PER_CHECKSUM = 20;
  static constexpr uint32_t MAX_READ_RETRY = 3;  // checksum rounds per Write or Read call
  static constexpr uint32_t WRITE_ADDRESS = 0x10001000;  // RAM staging buffer
  static constexpr uint32_t MAX_COPY_LENGTH = 4096;
  // Highest flash sector number; one past it means "not in flash".
  static constexpr int LAST_SECTOR = 29;
  static const char* const ERROR_TEXT[MAX_ERROR + 1];

  // Opens the port at the first supported speed not below `baud`
  // (above 230400: 9600).
  aErr Connect(const char* port, uint32_t baud);
  aErr Disconnect();

  // The boot loader's autobaud handshake, crystal frequency included.
  aErr Sync();
  // The chip serial number into device_id.
  aErr GetDeviceID();
  aErr GetPartNumber(long* part);
  aErr GetBootLoaderVersion(uint8_t* major, uint8_t* minor);
  aErr SetEcho(bool on);
  // Asks the chip for another speed; the port itself keeps its speed.
  aErr SetBaudRate(uint32_t baud);
  aErr Unlock();
  aErr Prepare(uint32_t first, uint32_t last);
  aErr Erase(uint32_t first, uint32_t last);
  // Data into chip RAM; the length must be a non-zero multiple of 4.
  aErr Write(uint32_t ram_address, uint32_t length, const uint8_t* data);
  // Chip memory into `data`; the length must be a non-zero multiple of 4.
  aErr Read(uint32_t address, uint32_t length, uint8_t* data);
  // The flash address must be 256-aligned, the length 256, 512, 1024 or 4096.
  aErr CopyToFlash(uint32_t flash_address, uint32_t ram_address, uint32_t length);
  // Starts the code at `address` in Thumb mode; no answer is read.
  aErr ExecuteFrom(uint32_t address);

  // The copy size (256, 512, 1024 or 4096) that holds n bytes; n above 4096
  // is returned as it is.
  static uint32_t CopyLength(uint32_t n);
  // The flash sector holding `address`; LAST_SECTOR + 1 outside flash.
  static int SectorFromAddress(uint32_t address);
  // Text of the return code a reply line holds.
  static const char* GetErrorText(const char* reply);
  // The return code at the end of a reply line (before its "\r\n"); -1
  // when the line ends in no number.
  static long ReturnCode(const char* line, size_t count);
  static uint32_t sum(const uint8_t* data, uint32_t length);
  static char uuchar(uint32_t value);
  // One line of up to MAX_BYTES_PER_LINE bytes into `out` (at least 62
  // characters), zero-terminated; returns the bytes consumed.
  static long uuencode(char* out, const uint8_t* data, uint32_t n);
  // Decodes one line; returns its byte count, 0 (nothing written) when the
  // count exceeds `capacity`, -1 when the line is shorter than its count.
  static int uudecode(uint8_t* out, uint32_t capacity, const char* line);

  // Reply reading, public for the parsers' tests and fuzzing. Each returns
  // the status of its last read.
  aErr GetLine(char* buffer, size_t size, size_t* count, uint32_t attempts);
  aErr Response(char* buffer, size_t size, size_t* count, const char* expected,
                size_t expected_length);
  // Takes a stream that is already open (a test's pipe); the object owns it.
  void Attach(aStreamRef opened, uint32_t baud);

  // Pauses between polls of the port; fuzzing replaces it to run quickly.
  aErr (*sleep_ms)(uint64_t milliseconds) = aTime_MSSleep;

  bool echo = true;
  uint32_t baud_rate = 0;
  uint32_t device_id[4] = {0, 0, 0, 0};

 private:
  aErr Send(const char* text, bool read_echo);
  aErr SendCommand(const char* text, int wait_ms);
  aErr GetEcho(const char* expected, size_t length, size_t* matched);
  // Sends a command line and judges its return code; `name` labels errors.
  aErr Command(const char* text, bool log_error);
  aErr CheckReturnCode(bool log_error, const char* label);
  aErr ReadByte(uint8_t* byte);
  uint32_t WaitTime(size_t characters) const;

  aStreamRef stream = nullptr;
};
