/*
 * Answers USB control transfers and carries endpoint data for two emulated devices. control()
 * serves standard requests from each subclass's descriptor and string methods, and passes class,
 * vendor and unrecognised descriptor requests to classRequest. QuillomatFunction reassembles bulk
 * OUT bytes into packets for its qmsim::Device and queues the serialized replies for bulk IN.
 * ImxRomFunction exchanges HID reports with its SdpHid. Both report leaving the bus through
 * takeUnplug and drop their queued data in replug.
 */
#include "UsbFunction.h"

#include <algorithm>
#include <cstdio>

namespace qmusbip {

namespace {

// Standard request codes of the USB specification, compared against Setup::request only when the
// request's type bits are zero.
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6, kGetConfiguration = 8,
                  kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11;
constexpr uint8_t kDescDevice = 1, kDescConfig = 2, kDescString = 3;

// Widens each char into a little-endian UTF-16 unit with a zero high byte; "Quillomat" gives 2 + 2
// * 9 = 20 bytes.
std::vector<uint8_t> stringDescriptor(const std::string& text) {
  std::vector<uint8_t> d{uint8_t(2 + 2 * text.size()), kDescString};
  for (char c : text) d.insert(d.end(), {uint8_t(c), 0});
  return d;
}

}  // namespace

std::string serialText(uint32_t serial) {
  // Eight hex digits plus the terminator, so 0x1234 becomes "00001234".
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

Setup Setup::from(const std::array<uint8_t, 8>& raw) {
  // Setup packet fields are little-endian, unlike the big-endian USB/IP headers around them.
  return Setup{raw[0], raw[1], uint16_t(raw[2] | raw[3] << 8), uint16_t(raw[4] | raw[5] << 8),
               uint16_t(raw[6] | raw[7] << 8)};
}

std::optional<std::vector<uint8_t>> UsbFunction::control(const Setup& s, const std::vector<uint8_t>& data) {
  // Bits 5 and 6 of bmRequestType hold the request type, so any class or vendor request skips the
  // standard handling below.
  if ((s.requestType & 0x60) != 0) return classRequest(s, data);
  std::vector<uint8_t> reply;
  switch (s.request) {
    case kGetDescriptor: {
      uint8_t type = uint8_t(s.value >> 8), index = uint8_t(s.value);
      if (type == kDescDevice)
        reply = deviceDescriptor();
      else if (type == kDescConfig && index == 0)
        reply = configDescriptor();
      else if (type == kDescString && index == 0)
        reply = {4, kDescString, 0x09, 0x04};  // US English only
      else if (type == kDescString && !string(index).empty())
        reply = stringDescriptor(string(index));
      else
        return classRequest(s, data);  // class descriptors (HID report)
      break;
    }
    case kGetStatus:
      reply = {0, 0};
      break;
    case kGetConfiguration:
      reply = {1};
      break;
    case kGetInterface:
      reply = {0};
      break;
    // These are accepted with an empty reply and change nothing here; the server clears its own
    // halt flags for CLEAR_FEATURE before calling control.
    case kSetConfiguration:
    case kSetInterface:
    case kClearFeature:  // endpoint halts are the server's; it clears them before asking
    case kSetFeature:
      break;
    default:
      return std::nullopt;
  }
  // A reply is cut to wLength, so a host asking for 8 bytes of the 18-byte device descriptor gets
  // only the first 8.
  if (reply.size() > s.length) reply.resize(s.length);
  return reply;
}

QuillomatFunction::QuillomatFunction(const qmsim::DeviceConfig& config) : device_(config) {
  session_.name = "usb";
}

DeviceInfo QuillomatFunction::info() const {
  DeviceInfo d;
  d.speed = kSpeedHigh;
  d.vendor = kVendor;
  d.product = device_.config().model;
  d.bcdDevice = 0x0100;
  // These class, subclass and protocol bytes must match the interface descriptor in
  // configDescriptor.
  d.interfaces = {{0xFF, 0x88, 0x10}};
  return d;
}

std::vector<uint8_t> QuillomatFunction::deviceDescriptor() const {
  uint16_t product = device_.config().model;
  // String indexes 1, 2 and 3 match the cases in string(), and the bytes 0x00, 0x01 encode the
  // bcdDevice 0x0100 that info() reports.
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(kVendor), uint8_t(kVendor >> 8), uint8_t(product),
          uint8_t(product >> 8), 0x00, 0x01, 1, 2, 3, 1};
}

std::vector<uint8_t> QuillomatFunction::configDescriptor() const {
  const uint8_t lo = uint8_t(kPacketSize), hi = uint8_t(kPacketSize >> 8);
  // wTotalLength 32 is 9 + 9 + 7 + 7 for the four descriptors; both bulk endpoints carry
  // wMaxPacketSize 512 as lo 0x00, hi 0x02.
  return {9, 2, 32, 0, 1, 1, 0, 0x80, 50,          // configuration 1, one interface
          9, 4, 0, 0, 2, 0xFF, 0x88, 0x10, 0,      // vendor interface
          7, 5, 0x81, 0x02, lo, hi, 0,             // bulk IN 1
          7, 5, 0x01, 0x02, lo, hi, 0};            // bulk OUT 1
}

std::string QuillomatFunction::string(uint8_t index) const {
  switch (index) {
    case 1:
      return "Quillomat";
    case 2:
      return device_.config().name.empty() ? "Quillomat module" : device_.config().name;
    case 3:
      return serialText(device_.serial());
    default:
      return "";
  }
}

void QuillomatFunction::out(uint8_t ep, const std::vector<uint8_t>& data) {
  if (ep != 1) return;
  // The assembler keeps its state between calls, so a packet may span several OUT transfers and
  // one transfer may hold several packets; each completed packet goes to the device before the
  // next byte is fed.
  for (uint8_t byte : data) {
    if (assembler_.feed(byte) != qmsim::PacketAssembler::Step::Complete) continue;
    std::vector<qmsim::Packet> replies;
    device_.receive(assembler_.packet(), session_, replies);
    for (const auto& r : replies) {
      auto bytes = r.bytes();
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
  }
}

std::vector<uint8_t> QuillomatFunction::in(uint8_t ep, size_t max) {
  if (ep != 1 || pending_.empty()) return {};
  // Hands out the front of the queue and keeps the rest: with 700 bytes pending and max 512, this
  // transfer gets 512 and the next one 188.
  size_t n = std::min(max, pending_.size());
  std::vector<uint8_t> out(pending_.begin(), pending_.begin() + long(n));
  pending_.erase(pending_.begin(), pending_.begin() + long(n));
  return out;
}

std::optional<Unplug> QuillomatFunction::takeUnplug() {
  auto outage = device_.takeOutage();
  if (!outage) return std::nullopt;
  return Unplug{outage->ms, outage->newFirmware};
}

void QuillomatFunction::replug(bool newFirmware) {
  // Resetting the assembler, session and pending bytes keeps a half-built packet or an unread
  // reply from before the unplug out of the new connection.
  device_.restart(newFirmware);
  assembler_.reset();
  session_ = qmsim::Session{};
  session_.name = "usb";
  pending_.clear();
}

std::vector<std::pair<std::string, const std::vector<uint8_t>*>> QuillomatFunction::flashDumps() const {
  return {{serialText(device_.serial()) + ".flash", &device_.flash()}};
}

}  // namespace qmusbip

namespace qmusbip {

namespace {

constexpr uint8_t kHidSetReport = 9, kHidSetIdle = 10;
constexpr uint8_t kDescHidReport = 0x22;

}  // namespace

ImxRomFunction::ImxRomFunction(const imxrom::Options& options, uint32_t liveLoader)
    : core_(options), hid_(core_), liveLoader_(liveLoader) {}

DeviceInfo ImxRomFunction::info() const {
  DeviceInfo d;
  d.speed = kSpeedHigh;
  d.vendor = kVendor;
  d.product = kProduct;
  d.bcdDevice = 0x0001;
  d.interfaces = {{3, 0, 0}};
  return d;
}

std::vector<uint8_t> ImxRomFunction::deviceDescriptor() const {
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(kVendor), uint8_t(kVendor >> 8), uint8_t(kProduct),
          uint8_t(kProduct >> 8), 0x01, 0x00, 1, 2, 0, 1};
}

// Vendor page, four reports: 1 (16 bytes) and 2 (1024 bytes) out, 3 (4
// bytes) and 4 (64 bytes) in.
std::vector<uint8_t> ImxRomFunction::reportDescriptor() {
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                                       //
          0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,   //
          0x95, 0x10, 0x91, 0x02,                                                         //
          0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,   //
          0x96, 0x00, 0x04, 0x91, 0x02,                                                   //
          0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,   //
          0x95, 0x04, 0x81, 0x02,                                                         //
          0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,   //
          0x95, 0x40, 0x81, 0x02,                                                         //
          0xC0};
}

std::vector<uint8_t> ImxRomFunction::configDescriptor() const {
  const size_t n = reportDescriptor().size();
  // wTotalLength 34 is 9 + 9 + 9 + 7; the HID descriptor takes the report descriptor's length from
  // reportDescriptor() itself, so the two stay in step.
  return {9, 2, 34, 0, 1, 1, 0, 0xC0, 50,                          // configuration 1, one interface
          9, 4, 0, 0, 1, 3, 0, 0, 0,                               // HID interface
          9, 0x21, 0x10, 0x01, 0, 1, kDescHidReport, uint8_t(n), uint8_t(n >> 8),
          7, 5, 0x81, 0x03, 64, 0, 1};                             // interrupt IN 1
}

std::string ImxRomFunction::string(uint8_t index) const {
  if (index == 1) return "Emulated NXP";
  if (index == 2) return "i.MX RT1050 boot ROM";
  return "";
}

std::optional<std::vector<uint8_t>> ImxRomFunction::classRequest(const Setup& s, const std::vector<uint8_t>& data) {
  // This arrives through control()'s descriptor fallback, since 0x81 (device-to-host, standard,
  // interface) has zero type bits; the reply is cut to wLength.
  if (s.requestType == 0x81 && s.request == 6 && (s.value >> 8) == kDescHidReport) {
    auto d = reportDescriptor();
    if (d.size() > s.length) d.resize(s.length);
    return d;
  }
  if (s.requestType == 0x21 && s.request == kHidSetIdle) return std::vector<uint8_t>{};
  if (s.requestType == 0x21 && s.request == kHidSetReport && !data.empty()) {
    // Every report the emulated chip produces is queued for the interrupt IN endpoint; a
    // SET_REPORT without data stalls.
    for (auto& r : hid_.report(data.data(), data.size())) reports_.push_back(std::move(r));
    return std::vector<uint8_t>{};
  }
  return std::nullopt;
}

std::vector<uint8_t> ImxRomFunction::in(uint8_t ep, size_t max) {
  if (ep != 1 || reports_.empty()) return {};
  // Each IN transfer takes exactly one queued report, cut to max.
  std::vector<uint8_t> report = std::move(reports_.front());
  reports_.pop_front();
  if (report.size() > max) report.resize(max);
  return report;
}

std::optional<Unplug> ImxRomFunction::takeUnplug() {
  if (jumpSeen_ || !core_.jumped()) return std::nullopt;
  jumpSeen_ = true;
  // ms -1 keeps the ROM off the bus for good, and liveLoader_ names the successor the server plugs
  // in instead; jumpSeen_ makes this happen once per jump.
  return Unplug{-1, false, liveLoader_};
}

void ImxRomFunction::replug(bool) {
  reports_.clear();
  jumpSeen_ = false;
}

std::vector<std::pair<std::string, const std::vector<uint8_t>*>> ImxRomFunction::flashDumps() const {
  std::vector<std::pair<std::string, const std::vector<uint8_t>*>> out;
  for (const auto& r : core_.regions()) {
    char name[32];
    std::snprintf(name, sizeof name, "imxrom-%08X.bin", r.base);
    out.emplace_back(name, &r.bytes);
  }
  return out;
}

}  // namespace qmusbip
