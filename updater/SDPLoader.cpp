#include "SDPLoader.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "Log.h"
#include "aError.h"

namespace {

constexpr uint8_t CMD_READ_REGISTER = 0x01;
constexpr uint8_t CMD_WRITE_FILE = 0x04;
constexpr uint8_t CMD_ERROR_STATUS = 0x05;
constexpr uint8_t CMD_JUMP_ADDRESS = 0x0B;
constexpr uint8_t FORMAT_32BIT = 0x20;
constexpr uint8_t COMMAND_REPORT = 1;
constexpr uint8_t DATA_REPORT = 2;
constexpr int STATUS_ATTEMPTS = 5;
constexpr uint32_t REPLY_WAIT_MS = 100;

void sPut32(std::vector<uint8_t>& packet, size_t at, uint32_t value) {
  packet[at] = uint8_t(value >> 24);
  packet[at + 1] = uint8_t(value >> 16);
  packet[at + 2] = uint8_t(value >> 8);
  packet[at + 3] = uint8_t(value);
}

}  // namespace

SDPLoader::~SDPLoader() { delete transport; }

bool SDPLoader::setLoader(SDPLoader_Interface* loader) {
  if (loader == nullptr || transport != nullptr) return false;
  transport = loader;
  return true;
}

uint8_t SDPLoader::init() {
  if (transport == nullptr) return aErrMemory;
  return transport->init() ? aErrNone : aErrIO;
}

std::vector<uint8_t> SDPLoader::_fillCommand(uint8_t type, uint32_t address, uint8_t format,
                                             uint32_t count) {
  std::vector<uint8_t> packet(MAX_COMMAND_BYTES, 0);
  packet[0] = COMMAND_REPORT;
  packet[1] = type;
  packet[2] = type;
  sPut32(packet, 3, address);
  packet[7] = format;
  sPut32(packet, 8, count);
  return packet;
}

std::vector<uint8_t> SDPLoader::statusCommand() { return _fillCommand(CMD_ERROR_STATUS, 0, 0, 0); }
std::vector<uint8_t> SDPLoader::writeFileCommand(uint32_t address, uint32_t count) {
  return _fillCommand(CMD_WRITE_FILE, address, FORMAT_32BIT, count);
}
std::vector<uint8_t> SDPLoader::jumpCommand(uint32_t address) {
  return _fillCommand(CMD_JUMP_ADDRESS, address, 0, 0);
}
std::vector<uint8_t> SDPLoader::readRegisterCommand(uint32_t address) {
  return _fillCommand(CMD_READ_REGISTER, address, FORMAT_32BIT, 4);
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& buffer) {
  if ((Log::package_bitmask & DEBUG_iMXSerial) == 0) return;
  std::string text;
  char hex[4];
  for (uint8_t byte : buffer) {
    std::snprintf(hex, sizeof hex, "%X ", byte);
    text += hex;
  }
  Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

bool SDPLoader::_isConnectionAlive() {
  const std::vector<uint8_t> command = statusCommand();
  for (int attempt = 0; attempt < STATUS_ATTEMPTS; ++attempt) {
    // A late answer to an earlier attempt would otherwise be taken for the
    // reply to the next command and shift every reply after it.
    std::vector<uint8_t> stale;
    transport->readData(stale, 0);
    const long written = transport->writeData(command);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
    _printBuffer(command);
    std::vector<uint8_t> response;
    const long read = transport->readData(response, REPLY_WAIT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize_t(read));
    _printBuffer(response);
    uint32_t value = 0;
    if (transport->getDataFromBuffer(response, 0, value)) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

uint8_t SDPLoader::writeLoader(const std::vector<uint8_t>& data, uint32_t address) {
  if (transport == nullptr || !_isConnectionAlive()) return LOADER_NO_ANSWER;
  const std::vector<uint8_t> command = writeFileCommand(address, uint32_t(data.size()));
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(transport->writeData(command)));
  _printBuffer(command);

  long total = 0;
  size_t offset = 0;
  for (int chunk = 0; offset < data.size(); ++chunk) {
    std::vector<uint8_t> early;
    const long read = transport->readData(early, 0);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize_t(read));
    _printBuffer(early);
    if (read > 0) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return LOADER_INTERRUPTED;
    }
    const size_t n = std::min(MAX_WRITE_BYTES, data.size() - offset);
    std::vector<uint8_t> report;
    report.reserve(n + 1);
    report.push_back(DATA_REPORT);
    report.insert(report.end(), data.begin() + long(offset), data.begin() + long(offset + n));
    const long written = transport->writeData(report);
    if (written > 0) total += written;
    offset += n;
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
             ssize_t(written), int(total), chunk, long(offset), ssize_t(report.size()));
  }
  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", int(total));
  std::vector<uint8_t> response;
  transport->readData(response, REPLY_WAIT_MS);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(response);
  uint32_t status = 0;
  if (transport->getDataFromBuffer(response, 0, status) && status == STATUS_WRITE_COMPLETE) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return LOADER_OK;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return LOADER_FAILED;
}

void SDPLoader::startLoader(uint32_t address) {
  if (transport == nullptr) return;
  const std::vector<uint8_t> command = jumpCommand(address);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(transport->writeData(command)));
  _printBuffer(command);
  // A processor that jumped does not answer; whatever comes is not judged.
  std::vector<uint8_t> response;
  transport->readData(response, REPLY_WAIT_MS);
}

bool SDPLoader::_readRegister(uint32_t address, uint32_t& value) {
  const std::vector<uint8_t> command = readRegisterCommand(address);
  Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(transport->writeData(command)));
  _printBuffer(command);
  std::vector<uint8_t> response;
  const long read = transport->readData(response, REPLY_WAIT_MS);
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize_t(read));
  _printBuffer(response);
  return transport->getDataFromBuffer(response, 0, value);
}

uint8_t SDPLoader::getFingerprint(uint64_t& fingerprint) {
  if (transport == nullptr || !_isConnectionAlive()) return aErrParam;
  uint32_t low = 0, high = 0;
  if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, low)) return aErrMode;
  fingerprint |= low;
  if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, high)) return aErrMode;
  fingerprint |= uint64_t(high) << 32;
  return aErrNone;
}
