/*
 * Encodes and decodes USB/IP messages for both the device side and the host side. Small put
 * helpers append big-endian integers and fixed-size, zero-padded text. The decoders check that a
 * whole message is buffered before reading it and return NeedMore otherwise, so the caller can
 * wait for more bytes; used is set only on Done.
 */
#include "UsbipProtocol.h"

#include <algorithm>
#include <cstring>

namespace qmusbip {

namespace {

constexpr size_t kOpHeader = 8;        // version, code, status
constexpr size_t kBusidSize = 32;
constexpr size_t kPathSize = 256;
// Every URB header is 48 bytes: five 4-byte basic fields, then 28 bytes of command fields ending
// with the 8-byte setup packet at offset 40.
constexpr size_t kUrbHeader = 48;      // basic header (20) + command part (28)

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
void put16(std::vector<uint8_t>& out, uint16_t v) { out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)}); }
// Always writes exactly size bytes, with at most size - 1 of text; "1-1" in a 32-byte field
// becomes 3 characters and 29 zeros.
void putText(std::vector<uint8_t>& out, const std::string& text, size_t size) {
  size_t n = std::min(text.size(), size - 1);  // always zero-terminated
  out.insert(out.end(), text.begin(), text.begin() + long(n));
  out.insert(out.end(), size - n, 0);
}
void putZeros(std::vector<uint8_t>& out, size_t n) { out.insert(out.end(), n, 0); }

void putOpHeader(std::vector<uint8_t>& out, uint16_t code, uint32_t status) {
  put16(out, kVersion);
  put16(out, code);
  put32(out, status);
}

// Always 312 bytes: 256 of path, 32 of bus id, three 4-byte and three 2-byte numbers, then six
// single bytes ending with the interface count.
void putDevice(std::vector<uint8_t>& out, const DeviceInfo& d) {
  putText(out, d.path, kPathSize);
  putText(out, d.busid, kBusidSize);
  put32(out, d.busnum);
  put32(out, d.devnum);
  put32(out, d.speed);
  put16(out, d.vendor);
  put16(out, d.product);
  put16(out, d.bcdDevice);
  out.insert(out.end(), {d.deviceClass, d.deviceSubclass, d.deviceProtocol, d.configurationValue,
                         d.numConfigurations, uint8_t(d.interfaces.size())});
}

void putBasic(std::vector<uint8_t>& out, uint32_t command, uint32_t seqnum, uint32_t devid, uint32_t direction,
              uint32_t ep) {
  put32(out, command);
  put32(out, seqnum);
  put32(out, devid);
  put32(out, direction);
  put32(out, ep);
}

}  // namespace

Decode decodeOp(const uint8_t* in, size_t size, OpRequest& out, size_t& used) {
  if (size < kOpHeader) return Decode::NeedMore;
  if (get16(in) != kVersion) return Decode::Malformed;
  uint16_t code = get16(in + 2);
  if (code == kOpReqDevlist) {
    out = OpRequest{code, {}};
    used = kOpHeader;
    return Decode::Done;
  }
  if (code != kOpReqImport) return Decode::Malformed;
  if (size < kOpHeader + kBusidSize) return Decode::NeedMore;
  const char* busid = reinterpret_cast<const char*>(in + kOpHeader);
  // The bus id ends at the first zero byte or after 32 bytes, whichever comes first.
  out = OpRequest{code, std::string(busid, strnlen(busid, kBusidSize))};
  used = kOpHeader + kBusidSize;
  return Decode::Done;
}

Decode decodeCommand(const uint8_t* in, size_t size, Command& out, size_t& used) {
  if (size < kUrbHeader) return Decode::NeedMore;
  uint32_t command = get32(in);
  if (command == kCmdUnlink) {
    // Only the seqnum, the devid and the seqnum to unlink at offset 20 are read; the rest of the
    // 48 bytes is skipped.
    out = CmdUnlink{get32(in + 4), get32(in + 8), get32(in + 20)};
    used = kUrbHeader;
    return Decode::Done;
  }
  if (command != kCmdSubmit) return Decode::Malformed;
  CmdSubmit c;
  c.seqnum = get32(in + 4);
  c.devid = get32(in + 8);
  c.direction = get32(in + 12);
  c.ep = get32(in + 16);
  c.transferFlags = get32(in + 20);
  c.transferLength = get32(in + 24);
  c.numberOfPackets = int32_t(get32(in + 32));
  c.interval = get32(in + 36);
  std::memcpy(c.setup.data(), in + 40, 8);
  // These checks come before the payload is awaited, so a length over kMaxTransfer never makes the
  // caller buffer that many bytes.
  if (c.direction > kDirIn || c.ep > 15 || c.transferLength > kMaxTransfer) return Decode::Malformed;
  // Isochronous transfers (with packet descriptors) are not offered by our devices.
  if (c.numberOfPackets > 0) return Decode::Malformed;
  // Only OUT submits carry data after the header; for IN, transferLength is only the most the host
  // accepts. size is at least 48 here, so the subtraction cannot wrap.
  size_t payload = c.direction == kDirOut ? c.transferLength : 0;
  if (size - kUrbHeader < payload) return Decode::NeedMore;
  c.data.assign(in + kUrbHeader, in + kUrbHeader + payload);
  out = std::move(c);
  used = kUrbHeader + payload;
  return Decode::Done;
}

std::vector<uint8_t> encodeDevlistReply(const std::vector<DeviceInfo>& devices) {
  std::vector<uint8_t> out;
  putOpHeader(out, kOpRepDevlist, 0);
  put32(out, uint32_t(devices.size()));
  for (const auto& d : devices) {
    putDevice(out, d);
    // Each interface entry is class, subclass, protocol and one padding byte.
    for (const auto& i : d.interfaces) out.insert(out.end(), {i.cls, i.subclass, i.protocol, 0});
  }
  return out;
}

std::vector<uint8_t> encodeImportReply(uint32_t status, const DeviceInfo* device) {
  std::vector<uint8_t> out;
  putOpHeader(out, kOpRepImport, status);
  if (status == 0 && device) putDevice(out, *device);
  return out;
}

std::vector<uint8_t> encodeRetSubmit(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& data,
                                     uint32_t actualLength) {
  std::vector<uint8_t> out;
  putBasic(out, kRetSubmit, seqnum, 0, 0, 0);
  put32(out, uint32_t(status));
  put32(out, actualLength);
  put32(out, 0);  // start frame
  put32(out, 0);  // number of packets: not isochronous
  put32(out, 0);  // error count
  // The zeroed setup field completes the 48-byte header: 20 basic bytes, five 4-byte fields, then
  // 8.
  putZeros(out, 8);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<uint8_t> encodeRetUnlink(uint32_t seqnum, int32_t status) {
  std::vector<uint8_t> out;
  putBasic(out, kRetUnlink, seqnum, 0, 0, 0);
  put32(out, uint32_t(status));
  putZeros(out, 24);
  return out;
}

std::vector<uint8_t> encodeOpRequest(const OpRequest& request) {
  std::vector<uint8_t> out;
  putOpHeader(out, request.code, 0);
  if (request.code == kOpReqImport) putText(out, request.busid, kBusidSize);
  return out;
}

std::vector<uint8_t> encodeCmdSubmit(const CmdSubmit& c) {
  std::vector<uint8_t> out;
  putBasic(out, kCmdSubmit, c.seqnum, c.devid, c.direction, c.ep);
  put32(out, c.transferFlags);
  put32(out, c.transferLength);
  put32(out, 0);  // start frame
  put32(out, uint32_t(c.numberOfPackets));
  put32(out, c.interval);
  out.insert(out.end(), c.setup.begin(), c.setup.end());
  // IN submits send the 48-byte header alone.
  if (c.direction == kDirOut) out.insert(out.end(), c.data.begin(), c.data.end());
  return out;
}

std::vector<uint8_t> encodeCmdUnlink(const CmdUnlink& c) {
  std::vector<uint8_t> out;
  putBasic(out, kCmdUnlink, c.seqnum, c.devid, 0, 0);
  put32(out, c.unlinkSeqnum);
  putZeros(out, 24);
  return out;
}

}  // namespace qmusbip
