// A USB device as the USB/IP server exports it: descriptors, standard
// control requests and the data of its non-control endpoints. The server
// moves URBs; a function only sees bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <deque>

#include "SdpCore.h"
#include "SimDevice.h"
#include "UsbipProtocol.h"

namespace qmusbip {

struct Setup {
  uint8_t requestType = 0, request = 0;
  uint16_t value = 0, index = 0, length = 0;
  static Setup from(const std::array<uint8_t, 8>& raw);
};

// A time the device leaves the bus and whether it comes back with new firmware.
struct Unplug {
  int ms = 0;                 // < 0: stays away
  bool newFirmware = false;
  uint32_t successor = 0;     // serial number of the device that appears instead; 0 = none
};

class UsbFunction {
 public:
  virtual ~UsbFunction() = default;
  virtual DeviceInfo info() const = 0;
  virtual std::vector<uint8_t> deviceDescriptor() const = 0;
  virtual std::vector<uint8_t> configDescriptor() const = 0;
  // String descriptor text by index (1 and up); empty = no such string.
  virtual std::string string(uint8_t index) const = 0;
  // Class or vendor control request; nullopt stalls it. OUT data in `data`.
  virtual std::optional<std::vector<uint8_t>> classRequest(const Setup& setup, const std::vector<uint8_t>& data) {
    (void)setup;
    (void)data;
    return std::nullopt;
  }
  // Bytes the host sent to an OUT endpoint (number without direction bit).
  virtual void out(uint8_t ep, const std::vector<uint8_t>& data) = 0;
  // Up to `max` bytes waiting for an IN endpoint; empty when none (NAK).
  virtual std::vector<uint8_t> in(uint8_t ep, size_t max) = 0;
  // Whether the last data asked the device to leave the bus.
  virtual std::optional<Unplug> takeUnplug() = 0;
  // Called when the device comes back after leaving the bus.
  virtual void replug(bool newFirmware) = 0;
  virtual uint32_t serial() const = 0;
  // Flash dumps written when the server ends (file name, bytes).
  virtual std::vector<std::pair<std::string, const std::vector<uint8_t>*>> flashDumps() const = 0;

  // Answers a control transfer: standard requests from the descriptors, the
  // rest from classRequest. nullopt = stall.
  std::optional<std::vector<uint8_t>> control(const Setup& setup, const std::vector<uint8_t>& data);
};

// An emulated Quillomat device on its vendor interface: packets in byte form
// over bulk endpoint 1 in both directions.
class QuillomatFunction : public UsbFunction {
 public:
  explicit QuillomatFunction(const qmsim::DeviceConfig& config);
  DeviceInfo info() const override;
  std::vector<uint8_t> deviceDescriptor() const override;
  std::vector<uint8_t> configDescriptor() const override;
  std::string string(uint8_t index) const override;
  void out(uint8_t ep, const std::vector<uint8_t>& data) override;
  std::vector<uint8_t> in(uint8_t ep, size_t max) override;
  std::optional<Unplug> takeUnplug() override;
  void replug(bool newFirmware) override;
  uint32_t serial() const override { return device_.serial(); }
  std::vector<std::pair<std::string, const std::vector<uint8_t>*>> flashDumps() const override;

  static constexpr uint16_t kVendor = 0x24FF;
  static constexpr uint16_t kPacketSize = 512;

 private:
  qmsim::Device device_;
  qmsim::Session session_;
  qmsim::PacketAssembler assembler_;
  std::vector<uint8_t> pending_;  // reply bytes for the IN endpoint
};

// The i.MX RT1050 boot ROM's USB face: a HID device 1FC9:0130 whose serial
// download reports (1 and 2 out by SET_REPORT, 3 and 4 in on the interrupt
// endpoint) go to the emulated chip. After a jump into the loaded image the
// ROM leaves the bus and the live loader (a Quillomat device) appears.
class ImxRomFunction : public UsbFunction {
 public:
  ImxRomFunction(const imxrom::Options& options, uint32_t liveLoader);
  DeviceInfo info() const override;
  std::vector<uint8_t> deviceDescriptor() const override;
  std::vector<uint8_t> configDescriptor() const override;
  std::string string(uint8_t index) const override;
  std::optional<std::vector<uint8_t>> classRequest(const Setup& setup, const std::vector<uint8_t>& data) override;
  void out(uint8_t, const std::vector<uint8_t>&) override {}
  std::vector<uint8_t> in(uint8_t ep, size_t max) override;
  std::optional<Unplug> takeUnplug() override;
  void replug(bool newFirmware) override;
  uint32_t serial() const override { return 0; }
  // The chip's RAM regions, "imxrom-<base>.bin".
  std::vector<std::pair<std::string, const std::vector<uint8_t>*>> flashDumps() const override;

  static constexpr uint16_t kVendor = 0x1FC9, kProduct = 0x0130;

 private:
  static std::vector<uint8_t> reportDescriptor();
  imxrom::SdpCore core_;
  imxrom::SdpHid hid_;
  uint32_t liveLoader_;
  std::deque<std::vector<uint8_t>> reports_;  // for the interrupt IN endpoint
  bool jumpSeen_ = false;
};

std::string serialText(uint32_t serial);

}  // namespace qmusbip
