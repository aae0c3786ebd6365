// The USB/IP wire format: the operations exchanged before a device is
// imported (device list, import) and the URB commands afterwards
// (CMD_SUBMIT/RET_SUBMIT, CMD_UNLINK/RET_UNLINK). All fields are big-endian.
// Decoders take bytes as they arrive and say how many they used, so a
// connection can hand them a partial buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qmusbip {

constexpr uint16_t kVersion = 0x0111;
constexpr uint16_t kOpReqDevlist = 0x8005;
constexpr uint16_t kOpRepDevlist = 0x0005;
constexpr uint16_t kOpReqImport = 0x8003;
constexpr uint16_t kOpRepImport = 0x0003;

constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;

constexpr uint32_t kDirOut = 0;
constexpr uint32_t kDirIn = 1;

// USB speeds as the kernel numbers them.
constexpr uint32_t kSpeedFull = 2;
constexpr uint32_t kSpeedHigh = 3;

// Largest transfer a command may carry; larger ones are refused as malformed.
constexpr uint32_t kMaxTransfer = 1u << 20;

struct InterfaceInfo {
  uint8_t cls = 0, subclass = 0, protocol = 0;
};

// What the device list and the import reply say about a device.
struct DeviceInfo {
  std::string path;   // sysfs-like path, at most 255 characters
  std::string busid;  // "1-1", at most 31 characters
  uint32_t busnum = 1, devnum = 1, speed = kSpeedHigh;
  uint16_t vendor = 0, product = 0, bcdDevice = 0;
  uint8_t deviceClass = 0, deviceSubclass = 0, deviceProtocol = 0;
  uint8_t configurationValue = 1, numConfigurations = 1;
  std::vector<InterfaceInfo> interfaces;
};

// An operation request before import.
struct OpRequest {
  uint16_t code = 0;   // kOpReqDevlist or kOpReqImport
  std::string busid;   // import only
};

struct CmdSubmit {
  uint32_t seqnum = 0, devid = 0, direction = 0, ep = 0;
  uint32_t transferFlags = 0, transferLength = 0;
  int32_t numberOfPackets = 0;
  uint32_t interval = 0;
  std::array<uint8_t, 8> setup{};
  std::vector<uint8_t> data;  // OUT transfers: the bytes to send
};

struct CmdUnlink {
  uint32_t seqnum = 0, devid = 0, unlinkSeqnum = 0;
};

enum class Decode { NeedMore, Done, Malformed };

// Decodes one operation request from the start of `in`; `used` is set for Done.
Decode decodeOp(const uint8_t* in, size_t size, OpRequest& out, size_t& used);

// Decodes one URB command (submit or unlink) from the start of `in`.
using Command = std::variant<CmdSubmit, CmdUnlink>;
Decode decodeCommand(const uint8_t* in, size_t size, Command& out, size_t& used);

std::vector<uint8_t> encodeDevlistReply(const std::vector<DeviceInfo>& devices);
// status 0 carries the device; any other status is a refusal without it.
std::vector<uint8_t> encodeImportReply(uint32_t status, const DeviceInfo* device);
// `data` goes with IN transfers only; its size is the actual length.
std::vector<uint8_t> encodeRetSubmit(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& data,
                                     uint32_t actualLength);
std::vector<uint8_t> encodeRetUnlink(uint32_t seqnum, int32_t status);

// Host side of the same messages, for tests and the guest-free client.
std::vector<uint8_t> encodeOpRequest(const OpRequest& request);
std::vector<uint8_t> encodeCmdSubmit(const CmdSubmit& cmd);
std::vector<uint8_t> encodeCmdUnlink(const CmdUnlink& cmd);

}  // namespace qmusbip
