// The emulated device's data services besides its entities: store slots
// (command 4), factory-data items (command 0x5E) and streamed samples
// (command 0x5D turns streams on and off). State lives for the emulator's
// run: slot contents and factory data survive reconnects and resets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "SimCodec.h"

namespace qmsim {

struct ServicesConfig {
  // Stores of slots: stores[store][slot] is the slot's capacity in bytes.
  std::vector<std::vector<uint16_t>> stores{{1024, 1024, 1024, 1024}, {256, 256}};
  int streamRateHz = 10;  // samples per second for each enabled source
};

// One value the device can stream: the sample kind (1-3 plain, 5-7 with a
// subindex; 1/5 8-bit, 2/6 16-bit, 3/7 32-bit values).
struct StreamSource {
  uint8_t command, option, index, kind, subindex;
};

class Services {
 public:
  using Clock = std::chrono::steady_clock;
  // Plays an armed fault of that kind (with that value unless `match` < 0);
  // `value` receives the fault's value.
  using FaultCheck = std::function<bool(const std::string& kind, int match, int* value)>;

  Services(uint8_t module, const ServicesConfig& config, FaultCheck fault);

  static bool handles(uint8_t command) { return command == 4 || command == 0x5D || command == 0x5E; }
  static bool isFaultKind(const std::string& kind);
  void receive(const Packet& in, std::vector<Packet>& out);

  // Samples that are due by `now` for the enabled streams.
  void tick(Clock::time_point now, std::vector<Packet>& out);
  Clock::time_point nextSample() const;
  void setRate(int hz);
  bool streaming() const { return !subscriptions_.empty(); }
  // One sample packet of any kind, whether or not a host asked for it.
  Packet sample(const StreamSource& source, uint32_t value) const;
  std::string status() const;

 private:
  struct Slot {
    uint16_t capacity;
    std::vector<uint8_t> bytes;
  };
  struct Handle {
    Slot* slot;
    bool writing;
    size_t at = 0;    // read position
    int packets = 0;  // data packets since the open
  };
  void slots(const Packet& in, std::vector<Packet>& out);
  void factory(const Packet& in, std::vector<Packet>& out);
  void streams(const Packet& in, std::vector<Packet>& out);
  Slot* slot(uint8_t store, uint8_t index);

  uint8_t module_;
  FaultCheck fault_;
  std::vector<std::vector<Slot>> stores_;
  std::map<uint8_t, Handle> handles_;
  uint8_t nextHandle_ = 0;
  // Factory data: items 0-15; a read cursor and a write buffer per transfer.
  std::vector<uint8_t> factory_[16];
  size_t factoryRead_ = 0;
  std::vector<uint8_t> factoryWrite_;
  int factoryItem_ = -1;
  int factoryPackets_ = 0;
  // Streams: subscriptions (module, command, option, index; 0xFF = any) and
  // the sources with a running counter as their value.
  std::vector<uint32_t> subscriptions_;
  std::vector<StreamSource> sources_;
  std::vector<uint32_t> counters_;
  int rateHz_;
  Clock::time_point started_, next_;
};

}  // namespace qmsim
