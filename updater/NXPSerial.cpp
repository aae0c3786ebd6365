/*
 * Speaks a line-based serial bootloader protocol over an aStream: commands are text ending in
 * "\r\n", each answered by a numeric return code line, and data moves as uuencoded lines checked
 * by a decimal byte sum per block. Connect or Attach supply the stream, Sync does the opening
 * handshake, and SetEcho records whether the chip echoes, which decides whether SendCommand, Write
 * and Read consume echoed bytes before reading replies. Reads poll ReadByte one byte at a time,
 * sleeping 1 ms after each failed read and giving up after a fixed count of failures.
 */
#include "NXPSerial.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "unix_streamserial.h"

namespace {

const uint32_t BAUD_RATES[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr uint32_t FALLBACK_BAUD_INDEX = 2;  // 9600, for requests above the list
constexpr size_t LINE_SIZE = 1024;
constexpr size_t ID_LINE_SIZE = 32;
constexpr uint32_t LINE_ATTEMPTS = 100;
constexpr uint32_t CHECKSUM_ATTEMPTS = 2000;  // the chip verifies 900 bytes first
constexpr uint32_t RESPONSE_ATTEMPTS = 100;
constexpr uint32_t RESPONSE_SLACK_MS = 20;
// Length character, 60 encoded characters and a terminator; 60 characters at four per three bytes
// hold 45 data bytes.
constexpr size_t UU_LINE_CHARS = 1 + 60 + 1;
const char* const UNLOCK_CODE = "23130";

struct Sector {
  uint32_t start;
  uint32_t size;
  int number;
};

// Ordered by start; the final row has size 0, so SectorFromAddress never matches it.
const Sector NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

bool sLogging(uint32_t package) { return (Log::package_bitmask & package) != 0; }

// "%02X" of each byte, blank-separated.
std::string sHex(const uint8_t* bytes, size_t n) {
  std::string text;
  char hex[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%s%02X", i == 0 ? "" : " ", bytes[i]);
    text += hex;
  }
  return text;
}

// The bytes as text: line ends spelled out when `escapes`, other
// unprintable bytes as blanks.
std::string sPrintable(const uint8_t* bytes, size_t n, bool escapes) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    if (escapes && bytes[i] == '\r') text += "\\r";
    else if (escapes && bytes[i] == '\n') text += "\\n";
    else text += std::isprint(bytes[i]) ? char(bytes[i]) : ' ';
  }
  return text;
}

const uint8_t* sBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Matches the line end "\r\n" byte by byte; a byte that breaks the match
// starts it again.
struct LineEnd {
  int matched = 0;
  bool feed(uint8_t byte) {
    if (matched == 1 && byte == '\n') {
      matched = 2;
      return true;
    }
    // Any '\r' restarts a match, so "\r\r\n" still ends a line, while a '\n' without a '\r' before
    // it does not.
    matched = byte == '\r' ? 1 : 0;
    return false;
  }
};

}  // namespace

// Indexed by the chip's numeric return code; the last entry, at MAX_ERROR, also serves every code
// outside 0..MAX_ERROR.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",       "INVALID_COMMAND",     "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",       "INVALID_SECTOR",      "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",  "COMPARE_ERROR",
    "BUSY",              "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",   "CMD_LOCKED",          "INVALID_CODE",
    "INVALID_BAUD_RATE", "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error"};

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

aErr NXPSerialClass::Disconnect() {
  if (stream != nullptr) aStream_Destroy(&stream);
  return aErrNone;
}

// Takes over an already opened stream after dropping any current one; baud only feeds WaitTime and
// the logs.
void NXPSerialClass::Attach(aStreamRef opened, uint32_t baud) {
  Disconnect();
  stream = opened;
  baud_rate = baud;
}

aErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
  Disconnect();
  // Picks the first listed rate at or above the request: 100000 gives index 6 (115200), and a
  // request above 230400 falls back to index 2. The index, not the rate, goes to
  // aStream_CreateSerial.
  uint32_t index = FALLBACK_BAUD_INDEX;
  for (uint32_t i = 0; i < sizeof BAUD_RATES / sizeof BAUD_RATES[0]; ++i) {
    if (BAUD_RATES[i] >= baud) {
      index = i;
      break;
    }
  }
  baud_rate = BAUD_RATES[index];
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port,
           int(index), int(baud_rate));
  aErr err = aStream_CreateSerial(port, index, 0, 0, 0, &stream);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
    stream = nullptr;
  }
  return err;
}

// Nine bit times per character plus two characters of slack.
uint32_t NXPSerialClass::WaitTime(size_t characters) const {
  if (baud_rate == 0) return 1;
  // Example: 14 characters at 9600 baud give (126000 + 18000) / 9600 + 1 = 16 ms; a zero rate
  // gives 1 ms rather than dividing by zero.
  return uint32_t((characters * 9000 + 18000) / baud_rate + 1);
}

aErr NXPSerialClass::ReadByte(uint8_t* byte) {
  if (stream == nullptr) return aErrConnection;
  return aStream_Read(stream, byte, 1);
}

aErr NXPSerialClass::Send(const char* text, bool read_echo) {
  const size_t length = std::strlen(text);
  if (sLogging(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(sBytes(text), length).c_str(),
             sPrintable(sBytes(text), length, true).c_str());
  aErr err = stream == nullptr ? aErrConnection : aStream_Write(stream, sBytes(text), length);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
  } else if (read_echo && length > 0) {
    size_t matched = 0;
    // Only length - 1 echo bytes are awaited: for text ending in "\r\n" the echoed '\n' stays
    // unread, and GetLine later drops it as a leading '\n'.
    GetEcho(text, length - 1, &matched);
  }
  return err;
}

aErr NXPSerialClass::SendCommand(const char* text, int wait_ms) {
  const size_t length = std::strlen(text);
  if (sLogging(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(sBytes(text), length).c_str(),
             sPrintable(sBytes(text), length, false).c_str());
  aErr err = stream == nullptr ? aErrConnection : aStream_Write(stream, sBytes(text), length);
  if (wait_ms > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", wait_ms);
    sleep_ms(uint64_t(wait_ms));
  }
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    return err;
  }
  // Uses the echo flag set by SetEcho; an incomplete echo is only logged, never returned as an
  // error.
  if (echo && length > 0) {
    size_t matched = 0;
    GetEcho(text, length - 1, &matched);
    if (matched + 1 != length)
      Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", int(matched), int(length));
  }
  return err;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t length, size_t* matched) {
  if (sLogging(DEBUG_NXPSerial_E)) {
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", sHex(sBytes(expected), length).c_str(),
             int(length));
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
  }
  aErr err = aErrNone;
  uint32_t failures = 0;
  *matched = 0;
  // Only failed reads count toward RESPONSE_ATTEMPTS; a byte that does not match is logged and
  // skipped, and matching resumes at the same position.
  while (*matched < length && failures < RESPONSE_ATTEMPTS) {
    uint8_t byte = 0;
    err = ReadByte(&byte);
    if (err != aErrNone) {
      ++failures;
      sleep_ms(1);
      Log::log(DEBUG_NXPSerial_E, ".");
    } else if (byte == uint8_t(expected[*matched])) {
      ++*matched;
      Log::log(DEBUG_NXPSerial_E, " %02X", byte);
    } else {
      Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, uint8_t(expected[*matched]));
    }
  }
  Log::log(DEBUG_NXPSerial_E, "]\n");
  return err;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, uint32_t attempts) {
  *count = 0;
  if (size == 0) return aErrParam;
  aErr err = aErrNone;
  LineEnd end;
  bool terminated = false;
  uint32_t failures = 0;
  // Stops at "\r\n" (kept in buffer), at size - 1 bytes so the terminator always fits, or after
  // attempts failed reads. The status of the last read is returned, so a complete line reports
  // aErrNone even after earlier failures.
  while (*count < size - 1 && !terminated && failures < attempts) {
    uint8_t byte = 0;
    err = ReadByte(&byte);
    if (err != aErrNone) {
      ++failures;
      sleep_ms(1);
      Log::log(DEBUG_NXPSerial_E, ".");
      continue;
    }
    // A leading "\n" is the tail of the chip's echo of the command.
    if (*count == 0 && byte == '\n') {
      ++failures;
      sleep_ms(1);
      Log::log(DEBUG_NXPSerial_E, ",");
      continue;
    }
    buffer[(*count)++] = char(byte);
    terminated = end.feed(byte);
  }
  buffer[*count] = '\0';
  if (sLogging(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
             sHex(sBytes(buffer), *count).c_str(), sPrintable(sBytes(buffer), *count, true).c_str(),
             int(*count), terminated ? "term" : "non-term", aError_GetErrorText(err));
  return err;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected,
                              size_t expected_length) {
  *count = 0;
  if (size == 0) return aErrParam;
  // With an expected reply at most expected_length bytes are read, clamped to the buffer; reading
  // an echo, Sync passes the length of "Synchronized\r\n" minus one.
  size_t limit = expected != nullptr ? expected_length : size - 1;
  if (limit > size - 1) limit = size - 1;
  // One sleep covers the time the expected bytes need on the wire before polling starts: 14 bytes
  // at 9600 baud wait 16 + 20 = 36 ms.
  const uint32_t wait = WaitTime(expected_length) + RESPONSE_SLACK_MS;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
           int(expected_length), int(baud_rate), int(wait));
  sleep_ms(wait);
  aErr err = aErrNone;
  LineEnd end;
  bool terminated = false;
  uint32_t failures = 0;
  while (*count < limit && !terminated && failures < RESPONSE_ATTEMPTS) {
    uint8_t byte = 0;
    err = ReadByte(&byte);
    if (err != aErrNone) {
      ++failures;
      sleep_ms(1);
      Log::log(DEBUG_NXPSerial_E, ".");
      continue;
    }
    // Leading '\n' and '\r', and zero bytes while fewer than three are stored, are dropped without
    // counting as failures, so leftovers from the previous exchange do not fill the buffer.
    if (*count == 0 && byte == '\n') {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
      continue;
    }
    if (*count == 0 && byte == '\r') {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
      continue;
    }
    if (*count < 3 && byte == 0) {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      continue;
    }
    // A mismatch is only logged; the byte is still stored and callers compare the buffer
    // themselves.
    if (expected != nullptr && byte != uint8_t(expected[*count]))
      Log::log(DEBUG_NXPSerial_E,
               "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
               int(*count), byte, std::isprint(byte) ? byte : ' ',
               std::isprint(uint8_t(expected[*count])) ? expected[*count] : ' ',
               uint8_t(expected[*count]));
    buffer[(*count)++] = char(byte);
    terminated = end.feed(byte);
  }
  buffer[*count] = '\0';
  if (sLogging(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", sHex(sBytes(buffer), *count).c_str(),
             sPrintable(sBytes(buffer), *count, true).c_str());
  return err;
}

// Order: "?" must draw "Synchronized\r\n"; the same word is sent back, its echo and an OK are
// read, then CRYSTAL_DEFAULT × 1000, rounded, is sent and its echo and OK read. Only a read error
// on the first reply aborts; later wrong replies are just logged, and the result is the last
// read's status.
aErr NXPSerialClass::Sync() {
  static const char SYNCHRONIZED[] = "Synchronized\r\n";
  static const char OK[] = "OK\r\n";
  char buffer[LINE_SIZE];
  size_t count = 0;

  Send("?", false);
  aErr err = Response(buffer, sizeof buffer, &count, SYNCHRONIZED, std::strlen(SYNCHRONIZED));
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             "Synchronized", buffer);
    return err;
  }
  if (std::strncmp(buffer, SYNCHRONIZED, std::strlen(SYNCHRONIZED)) != 0)
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);

  Send(SYNCHRONIZED, false);
  Response(buffer, sizeof buffer, &count, SYNCHRONIZED, std::strlen(SYNCHRONIZED) - 1);
  std::memset(buffer, 0, sizeof buffer);
  Response(buffer, sizeof buffer, &count, OK, std::strlen(OK));
  if (std::strncmp(buffer, "OK", 2) != 0)
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, "OK");

  char crystal[16];
  std::snprintf(crystal, sizeof crystal, "%d\r\n", int(std::lround(CRYSTAL_DEFAULT * 1000.0f)));
  Send(crystal, false);
  Response(buffer, sizeof buffer, &count, crystal, std::strlen(crystal) - 1);
  return Response(buffer, sizeof buffer, &count, OK, std::strlen(OK));
}

// Takes up to nine digits just before the trailing line-end bytes, keeping strtol in range:
// "0\r\n" gives 0, "10\r\n" gives 10, "OK\r\n" or an empty line gives -1.
long NXPSerialClass::ReturnCode(const char* line, size_t count) {
  size_t end = count;
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  size_t start = end;
  while (start > 0 && std::isdigit(uint8_t(line[start - 1])) && end - start < 9) --start;
  if (start == end) return -1;
  return std::strtol(std::string(line + start, end - start).c_str(), nullptr, 10);
}

// The chip's return code line after a command. The whole number counts: a
// code such as 10 must not pass for its last digit.
aErr NXPSerialClass::CheckReturnCode(bool log_error, const char* label) {
  char line[LINE_SIZE];
  size_t count = 0;
  GetLine(line, sizeof line, &count, LINE_ATTEMPTS);
  if (ReturnCode(line, count) == 0) return aErrNone;
  if (log_error) Log::log(DEBUG_NXPSerial, "%s ==>[%s]\n", label, GetErrorText(line));
  // Any non-zero or missing code becomes aErrParam; the chip's name for it goes only to the log.
  return aErrParam;
}

aErr NXPSerialClass::Command(const char* text, bool log_error) {
  aErr err = SendCommand(text, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text, aError_GetErrorText(err));
    return err;
  }
  return CheckReturnCode(log_error, "Error response");
}

aErr NXPSerialClass::GetDeviceID() {
  aErr err = SendCommand("N\r\n", 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "N", aError_GetErrorText(err));
    return err;
  }
  char line[LINE_SIZE];
  size_t count = 0;
  GetLine(line, sizeof line, &count, LINE_ATTEMPTS);
  // A chip that answers with an error, or not at all, has no serial number
  // to give: its words would be whatever the lines happen to hold.
  if (ReturnCode(line, count) != 0) return count == 0 ? aErrTimeout : aErrParam;
  // Each word comes from its own line of at most ID_LINE_SIZE - 1 characters; base 0 accepts
  // decimal as well as 0x-prefixed hex.
  for (uint32_t& word : device_id) {
    GetLine(line, ID_LINE_SIZE, &count, LINE_ATTEMPTS);
    if (count == 0) return aErrTimeout;
    word = uint32_t(std::strtoul(line, nullptr, 0));
  }
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long* part) {
  aErr err = Command("J\r\n", true);
  if (err != aErrNone) return err;
  char line[LINE_SIZE];
  size_t count = 0;
  GetLine(line, sizeof line, &count, LINE_ATTEMPTS);
  *part = std::strtol(line, nullptr, 0);
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*part));
  return aErrNone;
}

// Two lines follow the zero return code, major first, each truncated to 8 bits.
aErr NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor) {
  aErr err = Command("K\r\n", true);
  if (err != aErrNone) return err;
  char line[LINE_SIZE];
  size_t count = 0;
  GetLine(line, sizeof line, &count, LINE_ATTEMPTS);
  *major = uint8_t(std::strtol(line, nullptr, 0));
  GetLine(line, sizeof line, &count, LINE_ATTEMPTS);
  *minor = uint8_t(std::strtol(line, nullptr, 0));
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
  return aErrNone;
}

// echo changes only when the chip accepts the command, because SendCommand, Write and Read decide
// by it whether to consume echoed bytes.
aErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  aErr err = Command(on ? "A 1\r\n" : "A 0\r\n", false);
  if (err == aErrNone) echo = on;
  return err;
}

// Sends "B <baud> 1"; baud_rate and the open stream keep their old rate.
aErr NXPSerialClass::SetBaudRate(uint32_t baud) {
  char text[48];
  std::snprintf(text, sizeof text, "B %u %d\r\n", baud, 1);
  return Command(text, false);
}

aErr NXPSerialClass::Unlock() {
  char text[32];
  std::snprintf(text, sizeof text, "U %s\r\n", UNLOCK_CODE);
  return Command(text, false);
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
  if (last < first) return aErrParam;
  char text[48];
  std::snprintf(text, sizeof text, "P %u %u\r\n", first, last);
  return Command(text, true);
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
  if (last < first) return aErrParam;
  char text[48];
  std::snprintf(text, sizeof text, "E %u %u\r\n", first, last);
  return Command(text, true);
}

// The flash address must be 256-aligned and the length one of the four copy sizes; CopyLength
// rounds a byte count up to one.
aErr NXPSerialClass::CopyToFlash(uint32_t flash_address, uint32_t ram_address, uint32_t length) {
  if (flash_address % 256 != 0 ||
      (length != 256 && length != 512 && length != 1024 && length != MAX_COPY_LENGTH))
    return aErrParam;
  char text[64];
  std::snprintf(text, sizeof text, "C %u %u %u\r\n", flash_address, ram_address, length);
  return Command(text, true);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
  char text[48];
  std::snprintf(text, sizeof text, "G %u T\r\n", address);
  aErr err = SendCommand(text, 0);
  if (err != aErrNone)
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text, aError_GetErrorText(err));
  return err;
}

// Rounds up to the next copy size: 300 gives 512, 1024 stays 1024; a count above every listed size
// comes back unchanged, which CopyToFlash then rejects.
uint32_t NXPSerialClass::CopyLength(uint32_t n) {
  for (uint32_t size : {256u, 512u, 1024u, MAX_COPY_LENGTH})
    if (n <= size) return size;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", int(n));
  return n;
}

// Example: 0x0A123 lies in the 0x1000-byte row at 0x0A000 and gives 10; 0x1A000 lies in 0x18000 +
// 0x8000 and gives 17; 0x80000 matches no row. Subtracting start instead of adding size keeps the
// test free of overflow.
int NXPSerialClass::SectorFromAddress(uint32_t address) {
  for (const Sector& sector : NXP_LPC17XX_sectors)
    if (sector.size != 0 && address >= sector.start && address - sector.start < sector.size)
      return sector.number;
  return LAST_SECTOR + 1;
}

// Parses the reply's leading number: "9\r\n" names SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION, while
// negative or too large codes get the last entry.
const char* NXPSerialClass::GetErrorText(const char* reply) {
  const long code = std::strtol(reply, nullptr, 0);
  if (code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
  return ERROR_TEXT[code];
}

// Byte sum wrapping modulo 2^32, compared in Write and Read with the chip's decimal checksum line.
uint32_t NXPSerialClass::sum(const uint8_t* data, uint32_t length) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < length; ++i) total += data[i];
  return total;
}

// Maps the low six bits to 0x21..0x5F, with 0 written as '`' rather than a blank.
char NXPSerialClass::uuchar(uint32_t value) {
  value &= 0x3F;
  return value == 0 ? '`' : char(value + 0x20);
}

// Writes a length character, then four characters per three input bytes, padding a short last
// group with zeros; returns the bytes consumed, capped at MAX_BYTES_PER_LINE. Example: 01 02 03
// gives "#`0(#".
long NXPSerialClass::uuencode(char* out, const uint8_t* data, uint32_t n) {
  if (n > MAX_BYTES_PER_LINE) n = MAX_BYTES_PER_LINE;
  char* at = out;
  *at++ = uuchar(n);
  for (uint32_t i = 0; i < n; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
    const uint32_t group = b0 << 16 | b1 << 8 | b2;
    *at++ = uuchar(group >> 18);
    *at++ = uuchar(group >> 12);
    *at++ = uuchar(group >> 6);
    *at++ = uuchar(group);
  }
  *at = '\0';
  return long(n);
}

// The first character gives the byte count n, each four characters give three bytes, and only n
// are stored; masking with 0x3F makes '`' decode as 0. Returns 0 for an empty line or n above
// capacity, and -1 when the line is too short for n bytes.
int NXPSerialClass::uudecode(uint8_t* out, uint32_t capacity, const char* line) {
  if (line == nullptr || line[0] == '\0') return 0;
  const uint32_t n = uint32_t(uint8_t(line[0]) - 0x20) & 0x3F;
  if (n > capacity) return 0;
  const size_t length = std::strlen(line);
  const char* at = line + 1;
  uint32_t stored = 0;
  while (stored < n) {
    if (size_t(at - line) + 4 > length) {
      Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
      return -1;
    }
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) group = group << 6 | ((uint32_t(uint8_t(at[k])) - 0x20) & 0x3F);
    at += 4;
    for (int k = 2; k >= 0 && stored < n; --k) out[stored++] = uint8_t(group >> (8 * k));
  }
  return int(n);
}

// After the W command's zero return code, lines go out, and after every LINES_PER_CHECKSUM lines,
// or after the last, the byte sum since the last acknowledged offset. "OK" advances acked,
// "RESEND" rewinds offset to acked and resends the block, anything else ends with aErrIO.
aErr NXPSerialClass::Write(uint32_t ram_address, uint32_t length, const uint8_t* data) {
  if (length == 0 || length % 4 != 0 || data == nullptr) return aErrParam;
  char text[UU_LINE_CHARS + 2];
  std::snprintf(text, sizeof text, "W %u %u\r\n", ram_address, length);
  aErr err = SendCommand(text, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", text, aError_GetErrorText(err));
    return err;
  }
  if (CheckReturnCode(true, "Write() Error response") != aErrNone) return aErrParam;

  uint32_t acked = 0, offset = 0, lines = 0, retries = MAX_READ_RETRY;
  while (offset < length) {
    offset += uint32_t(uuencode(text, data + offset, length - offset));
    // Line and "\r\n" go out as two writes, each consuming the echo when the chip echoes.
    if ((err = Send(text, echo)) != aErrNone || (err = Send("\r\n", echo)) != aErrNone) return err;
    if (++lines < LINES_PER_CHECKSUM && offset < length) continue;

    const uint32_t checksum = sum(data + acked, offset - acked);
    Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum, int(checksum));
    std::snprintf(text, sizeof text, "%u\r\n", checksum);
    if ((err = Send(text, echo)) != aErrNone) return err;
    const uint64_t start = aTime_GetMSTicks();
    char reply[LINE_SIZE];
    size_t count = 0;
    GetLine(reply, sizeof reply, &count, CHECKSUM_ATTEMPTS);
    Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n", int(aTime_GetMSTicks() - start));
    if (std::strcmp(reply, "OK\r\n") == 0) {
      acked = offset;
      Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", int(acked),
               int(length), 100.0 * acked / length);
    } else if (std::strcmp(reply, "RESEND\r\n") == 0) {
      // retries is never reset after an OK, so the whole transfer allows MAX_READ_RETRY - 1
      // resends in total.
      if (--retries < 1) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        return aErrTimeout;
      }
      offset = acked;
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
      return aErrIO;
    }
    lines = 0;
  }
  return aErrNone;
}

// After the R command's zero return code, the chip sends uuencoded lines and a checksum line per
// block; answering "OK" accepts the block, "RESEND" has it repeated from acked. The loop
// alternates between collecting lines until LINES_PER_CHECKSUM or length is reached and checking
// the sum.
aErr NXPSerialClass::Read(uint32_t address, uint32_t length, uint8_t* data) {
  if (length == 0 || length % 4 != 0 || data == nullptr) return aErrParam;
  char text[48];
  std::snprintf(text, sizeof text, "R %u %u\r\n", address, length);
  aErr err = Command(text, true);
  if (err != aErrNone) return err;

  uint32_t acked = 0, offset = 0, lines = 0, retries = MAX_READ_RETRY;
  char line[LINE_SIZE];
  size_t count = 0;
  while (acked < length) {
    if (offset < length && lines < LINES_PER_CHECKSUM) {
      err = GetLine(line, sizeof line, &count, LINE_ATTEMPTS);
      if (count == 0) return err != aErrNone ? err : aErrTimeout;
      const int n = uudecode(data + offset, length - offset, line);
      // 0 or -1 from uudecode, such as a line claiming more bytes than remain, aborts the
      // transfer.
      if (n <= 0) return aErrIO;
      offset += uint32_t(n);
      ++lines;
      continue;
    }
    GetLine(line, sizeof line, &count, LINE_ATTEMPTS);
    if (count == 0) return aErrTimeout;
    const uint32_t expected = uint32_t(std::strtol(line, nullptr, 0));
    if (expected == sum(data + acked, offset - acked)) {
      Send("OK\r\n", false);
      // The chip echoes the answer; the last one ends the exchange.
      if (echo) {
        size_t matched = 0;
        // Mid-transfer three bytes are read, leaving the echoed '\n' for the next GetLine to drop;
        // at the end all four are read.
        GetEcho("OK\r\n", offset < length ? 3 : 4, &matched);
      }
      acked = offset;
      Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", int(acked), int(length),
               100.0 * acked / length);
    } else {
      // One retry budget for all blocks, as in Write; rewinding offset makes the resent lines
      // overwrite the same part of data.
      if (--retries < 1) return aErrTimeout;
      Send("RESEND\r\n", echo);
      offset = acked;
    }
    lines = 0;
  }
  return aErrNone;
}
