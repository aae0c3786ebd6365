/*
 * Emulates the chip side of the serial download protocol over three zero-filled RAM regions.
 * command() decodes one 16-byte command and reads or writes those regions. A WRITE_FILE sets
 * pending_, and later data() calls fill memory from writeAddress_ until the count is used up; only
 * then does a status come back. SdpHid and SdpUart share one core by reference and turn its Reply
 * list into HID reports or a raw byte stream. Each step is reported through event() to onEvent.
 */
#include "SdpCore.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace imxrom {
namespace {

// locate() searches the regions in the order the constructor adds them; a 4-byte write at
// 0x20000000, for example, lands at offset 0 of the DTCM buffer.
constexpr uint32_t ITCM_BASE = 0x00000000, ITCM_SIZE = 128 * 1024;
constexpr uint32_t DTCM_BASE = 0x20000000, DTCM_SIZE = 128 * 1024;
constexpr uint32_t OCRAM_BASE = 0x20200000, OCRAM_SIZE = 256 * 1024;
// Payload bytes per response report: RESPONSE_REPORT_SIZE minus the report-number byte.
constexpr size_t RESPONSE_DATA_SIZE = 64;
const uint8_t ASSOCIATION[4] = {0x23, 0x45, 0x45, 0x23};

// Command fields are big-endian: bytes 20 00 01 00 give 0x20000100.
uint32_t sBig32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Outgoing words are little-endian: 0x12345678 becomes 78 56 34 12.
Bytes sLittle(uint32_t word) {
  return {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
}

}  // namespace

// The index order ITCM, DTCM, OCRAM is the order regions() exposes, and the dump file names in
// imxrom main rely on it.
SdpCore::SdpCore(const Options& options) : options_(options) {
  regions_.push_back({ITCM_BASE, Bytes(ITCM_SIZE, 0)});
  regions_.push_back({DTCM_BASE, Bytes(DTCM_SIZE, 0)});
  regions_.push_back({OCRAM_BASE, Bytes(OCRAM_SIZE, 0)});
}

// Nothing is formatted when no listener is set; lines longer than 159 characters are cut by
// vsnprintf.
void SdpCore::event(const char* format, ...) {
  if (!onEvent) return;
  char line[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  onEvent(line);
}

// Succeeds only when the whole span fits inside a single region. The 64-bit offset keeps address +
// size from wrapping. For example, DTCM at 0x2001FFFE with size 4 gives 0x1FFFE + 4 = 0x20002 >
// 0x20000, so the result is null. An address below a region's base wraps to a huge offset, but the
// first test rejects it before the offset is used.
uint8_t* SdpCore::locate(uint32_t address, size_t size) {
  for (auto& region : regions_) {
    const uint64_t offset = uint64_t(address) - region.base;
    if (address >= region.base && offset + size <= region.bytes.size())
      return region.bytes.data() + offset;
  }
  return nullptr;
}

bool SdpCore::read(uint32_t address, uint8_t* out, size_t size) const {
  // locate() is non-const only because it hands out a writable pointer; here the bytes are just
  // copied out.
  const uint8_t* at = const_cast<SdpCore*>(this)->locate(address, size);
  if (at == nullptr) return false;
  std::memcpy(out, at, size);
  return true;
}

std::vector<Reply> SdpCore::status(uint32_t word) const {
  // Every status is the HAB word as report 3 followed by the status word as report 4.
  return {{3, sLittle(options_.hab)}, {4, sLittle(word)}};
}

std::vector<Reply> SdpCore::command(const uint8_t* bytes, size_t size) {
  // The two type bytes must agree; a short or mismatched command is recorded in error_ for a later
  // ERROR_STATUS.
  if (size < COMMAND_SIZE || bytes[0] != bytes[1]) {
    event("BAD_COMMAND");
    error_ = ERROR_BAD_COMMAND;
    return status(ERROR_BAD_COMMAND);
  }
  // Layout after the type bytes: address at 2–5, format at 6, count at 7–10, value at 11–14.
  const uint32_t address = sBig32(bytes + 2);
  const uint8_t format = bytes[6];
  const uint32_t count = sBig32(bytes + 7);
  const uint32_t value = sBig32(bytes + 11);
  // A new command ends a write that never got its data.
  pending_ = 0;

  switch (bytes[0]) {
    case ERROR_STATUS:
      event("ERROR_STATUS");
      // Answers with whatever error_ holds, which starts as STATUS_ACK and keeps the last error
      // set by any command.
      return status(error_);
    case READ_REGISTER: {
      event("READ_REGISTER 0x%08X %u", address, count);
      // Reads are capped at 64 KiB. A count of 0 yields empty data, which SdpHid still sends as
      // one zero-filled report 4.
      Bytes data(std::min<uint32_t>(count, 0x10000), 0);
      if (address == OCOTP_CFG0 || address == OCOTP_CFG1) {
        // The fuse word is cut to count bytes: a count of 2 returns only its two low bytes.
        const Bytes word = sLittle(address == OCOTP_CFG0 ? options_.fuse0 : options_.fuse1);
        std::copy_n(word.begin(), std::min(data.size(), word.size()), data.begin());
      } else if (!data.empty() && !read(address, data.data(), data.size())) {
        // Peripheral space reads as zero.
      }
      return {{3, sLittle(options_.hab)}, {4, data}};
    }
    case WRITE_REGISTER: {
      event("WRITE_REGISTER 0x%08X 0x%08X format 0x%02X", address, value, format);
      // A target outside RAM is silently ignored, yet REGISTER_WRITTEN is still sent.
      uint8_t* at = locate(address, 4);
      if (at != nullptr) std::memcpy(at, sLittle(value).data(), 4);
      return status(REGISTER_WRITTEN);
    }
    case WRITE_FILE:
      // The boot ROM ignores the format byte here.
      event("WRITE_FILE 0x%08X %u", address, count);
      // An unmapped target still takes count data bytes and drops them, so the stream stays in
      // step; ERROR_BAD_ADDRESS comes after the last byte.
      writeAddress_ = address;
      written_ = 0;
      writeOk_ = locate(address, count) != nullptr;
      if (!writeOk_) error_ = ERROR_BAD_ADDRESS;
      pending_ = count;
      if (count == 0) return status(writeOk_ ? WRITE_COMPLETE : ERROR_BAD_ADDRESS);
      // An empty reply here tells the front end to keep sending data.
      return {};
    case DCD_WRITE:
      event("DCD_WRITE 0x%08X %u", address, count);
      // Acknowledged without setting pending_, so no data phase follows.
      return status(REGISTER_WRITTEN);
    case SKIP_DCD_HEADER:
      event("SKIP_DCD_HEADER");
      return status(SKIP_DCD_DONE);
    case JUMP_ADDRESS:
      // The target needs 4 mapped bytes; only then is it recorded.
      if (locate(address, 4) == nullptr) {
        event("JUMP_ADDRESS 0x%08X refused", address);
        error_ = ERROR_BAD_ADDRESS;
        return status(ERROR_BAD_ADDRESS);
      }
      event("JUMP_ADDRESS 0x%08X", address);
      jumped_ = address;
      // The processor leaves the ROM once the security state went out; only
      // a refused jump is answered with a status.
      return {{3, sLittle(options_.hab)}};
    default:
      event("BAD_COMMAND 0x%02X", bytes[0]);
      error_ = ERROR_BAD_COMMAND;
      return status(ERROR_BAD_COMMAND);
  }
}

std::vector<Reply> SdpCore::data(const uint8_t* bytes, size_t size) {
  // writeOk_ means the whole WRITE_FILE span was located, so every chunk's locate() below is
  // non-null. For example, a count of 1500 over 1024-byte HID data reports takes 1024 (476 left,
  // no reply), then 476 and sends the status.
  if (pending_ == 0) return {};
  const uint32_t take = uint32_t(std::min<size_t>(size, pending_));
  if (writeOk_) std::memcpy(locate(writeAddress_ + written_, take), bytes, take);
  written_ += take;
  pending_ -= take;
  if (pending_ != 0) return {};
  event("WRITE_FILE done %u bytes%s", written_, writeOk_ ? "" : " (dropped)");
  return status(writeOk_ ? WRITE_COMPLETE : ERROR_BAD_ADDRESS);
}

std::vector<Bytes> SdpHid::report(const uint8_t* bytes, size_t size) {
  std::vector<Reply> replies;
  // Report 1 is copied into a zero-padded 16-byte buffer so short reports still parse. Report 2 is
  // file data; any other report number gets no answer.
  if (size >= 1 && bytes[0] == 1) {
    Bytes command(COMMAND_SIZE, 0);
    std::copy_n(bytes + 1, std::min(size - 1, COMMAND_SIZE), command.begin());
    replies = core_.command(command.data(), command.size());
  } else if (size >= 1 && bytes[0] == 2) {
    replies = core_.data(bytes + 1, size - 1);
  }
  std::vector<Bytes> reports;
  for (const auto& reply : replies) {
    // The HAB reply goes out as a 5-byte report 3.
    if (reply.report == 3) {
      Bytes report{3};
      report.insert(report.end(), reply.data.begin(), reply.data.end());
      reports.push_back(report);
      continue;
    }
    // Response data goes out in 64-byte reports, the last one zero-padded.
    size_t at = 0;
    // The do-while still emits one report for empty data. 100 bytes become a report of 64 and a
    // report of 36 followed by 28 zero bytes.
    do {
      Bytes report(RESPONSE_REPORT_SIZE, 0);
      report[0] = 4;
      const size_t n = std::min(RESPONSE_DATA_SIZE, reply.data.size() - at);
      std::copy_n(reply.data.begin() + long(at), n, report.begin() + 1);
      reports.push_back(report);
      at += n;
    } while (at < reply.data.size());
  }
  return reports;
}

Bytes SdpUart::receive(const uint8_t* bytes, size_t size) {
  Bytes out;
  for (size_t i = 0; i < size;) {
    // Data bytes pass straight to the core only between commands. With a count of 10 and 14 bytes
    // in one read, 10 go to data() and the last 4 start the next command.
    if (core_.pendingData() != 0 && command_.empty()) {
      const size_t n = std::min<size_t>(size - i, core_.pendingData());
      for (const auto& reply : core_.data(bytes + i, n))
        out.insert(out.end(), reply.data.begin(), reply.data.end());
      i += n;
      continue;
    }
    command_.push_back(bytes[i++]);
    // A command never starts with 0x23: that is the association sequence.
    if (command_[0] == ASSOCIATION[0]) {
      // Each byte must match the next association byte. A mismatch drops everything gathered,
      // including that byte, so 23 45 00 is discarded whole.
      if (command_.back() != ASSOCIATION[command_.size() - 1]) {
        command_.clear();
      } else if (command_.size() == sizeof ASSOCIATION) {
        out.insert(out.end(), std::begin(ASSOCIATION), std::end(ASSOCIATION));
        command_.clear();
      }
      continue;
    }
    // Bytes accumulate until a full 16-byte command is present.
    if (command_.size() < COMMAND_SIZE) continue;
    for (const auto& reply : core_.command(command_.data(), command_.size()))
      out.insert(out.end(), reply.data.begin(), reply.data.end());
    command_.clear();
  }
  return out;
}

void SdpUart::idle() { command_.clear(); }

}  // namespace imxrom
