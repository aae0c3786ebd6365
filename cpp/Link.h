// Link: the object-layer handle on one connection to a Quillomat device. It
// owns one link of the link engine and adds connecting by specifier or
// serial number, sharing a routing module's link, UEI request/reply
// exchanges with their reply filters and time-outs, raw command packets and
// the module-address query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "aError.h"
#include "aLink.h"
#include "aPacket.h"
#include "discover.h"

namespace Ostrevan {
namespace Quillomat {

// Broker settings of a Link. The defaults ask for networked access through a
// local broker; programs that want direct links clear `enabled`.
struct aEtherConfig {
  bool enabled = true;
  bool fallback = true;
  bool localOnly = true;
  uint16_t assignedPort = 0;
  uint32_t networkInterface = loopbackInterface();  // IPv4, network byte order

  // 127.0.0.1 as inet_pton stores it; it means "all interfaces" to discovery.
  static uint32_t loopbackInterface();
};

// Value types of a UEI message.
enum ueiType : uint32_t {
  ueiTypeNone = 0,
  ueiTypeByte = 1,
  ueiTypeShort = 2,
  ueiTypeInt = 4,
  ueiTypeBytes = 5,
};

// One UEI request or reply in memory.
struct uei {
  uint8_t module = 0;
  uint8_t command = 0;
  uint8_t option = 0;
  uint8_t specifier = 0;  // index in bits 0-4; bit 7 set in a reply = error reply
  union {
    uint8_t byteVal;
    uint16_t shortVal;
    uint32_t intVal;
  } v{};
  // Byte blocks (type 5): the bytes to send, or the buffer to fill with its
  // capacity in `length`; `count` receives the bytes received so far.
  struct {
    uint8_t* data = nullptr;
    uint8_t sequence = 0;
    uint8_t continued = 0;
    size_t length = 0;
    size_t* count = nullptr;
  } bytes;
  uint32_t type = ueiTypeNone;
};

// True for the networked link kinds (a device reached through a broker).
bool isAETHER(linkType type);

class LinkServices;

class Link {
 public:
  // Accepts a packet for a pending receive and may fill in the reply record.
  using UEIFilter = bool (*)(const aPacket* packet, uei* reply);

  explicit Link(const char* name);
  Link(linkSpec specifier, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const char* getName() const;
  aErr getLinkSpecifier(linkSpec* specifier) const;
  aErr setLinkSpecifier(linkSpec specifier);
  aErr getConfig(aEtherConfig* config) const;
  aErr setConfig(aEtherConfig config);

  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
  aErr connect();
  aErr connectThroughLinkModule(Link* routingLink);
  bool isConnected() const;
  int getStatus() const;
  aErr disconnect();
  aErr reset();

  aErr getModuleAddress(uint8_t* address);

  aErr sendUEI(uei request);
  aErr sendUEI(uei request, uint8_t subindex);
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                  uei* reply);
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                  uei* reply, UEIFilter filter);
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option,
                              uint8_t specifier);

  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer);

  // Packet log: every packet the link sends and receives, written to `path`
  // (appended) by a logger thread until disabled.
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();
  aErr enablePooledPackets(bool enable);

  // --- Store slots and factory data ---
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                     size_t length);
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                       size_t bufferLength, size_t* delivered);
  aErr getFactoryData(uint8_t module, uint8_t item, uint8_t* buffer, size_t bufferLength,
                      size_t* delivered);
  aErr setFactoryData(uint8_t module, uint8_t item, const uint8_t* data, size_t length);

  // --- Stream subscriptions ---
  // Runs on the link's callback worker, one call at a time in arrival order;
  // the packet is valid only during the call. The result is ignored.
  using StreamCallback = std::function<uint8_t(const aPacket* packet, void* reference)>;

  struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
  };
  enum STREAM_KEY {
    STREAM_KEY_MODULE_ADDRESS = 0,
    STREAM_KEY_CMD = 1,
    STREAM_KEY_OPTION = 2,
    STREAM_KEY_INDEX = 3,
    STREAM_KEY_SUBINDEX = 4,
  };
  // Kinds of stream packet: samples with 8, 16 or 32-bit values, without
  // (1-3) or with (5-7) a subindex, and parts of a multi-packet block (4).
  enum STREAM_PACKET {
    STREAM_PACKET_UNKNOWN = 0,
    STREAM_PACKET_U8 = 1,
    STREAM_PACKET_U16 = 2,
    STREAM_PACKET_U32 = 3,
    STREAM_PACKET_BYTES = 4,
    STREAM_PACKET_SUBINDEX_U8 = 5,
    STREAM_PACKET_SUBINDEX_U16 = 6,
    STREAM_PACKET_SUBINDEX_U32 = 7,
  };
  static constexpr uint8_t STREAM_WILDCARD = 0xFF;
  // Jobs the callback queue holds at most; further samples are dropped.
  static constexpr size_t STREAM_QUEUE_JOBS = 499;

  // Subscribes (or unsubscribes) to a module's streams; 0xFF in command,
  // option or index matches any. The device is told to start or stop.
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                              bool enable, StreamCallback callback, void* reference);
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  aErr isLinkStreaming(uint8_t module, uint8_t* state);
  // The concrete streams (no wildcard in their key) that match, with their
  // last values; aErrSize when more match than `capacity`.
  aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                       uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                       size_t* count);
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                               uint8_t index, uint8_t subindex, bool lock = true);
  // Callback jobs dropped because the queue was full, since the link was made.
  uint64_t droppedStreamCallbacks() const;

  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                      uint8_t subindex, uint32_t* value);
  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option,
                                  uint8_t index, uint8_t subindex);
  static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
  static bool isStreamPacket(const aPacket* packet);
  static bool isStreamSample(const aPacket* packet);
  static STREAM_PACKET getStreamPacketType(const aPacket* packet);
  static bool isSubindexType(STREAM_PACKET type);
  // Timestamp, value and subindex (0 for kinds 1-3) of a sample: aErrPacket
  // for no stream packet or a wrong length, aErrSize for a block part,
  // aErrUnknown for an unknown kind.
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                              uint8_t* subindex);
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

  // The engine's link number, 0 while not connected.
  uint32_t linkId() const;

  struct impl;

 private:
  // Stops what runs on the engine link besides requests (stream filter and
  // worker, packet logger) before the link id is given back.
  void releaseServices();

  std::unique_ptr<impl> m_impl;
  std::unique_ptr<LinkServices> m_services;
};

// The reply filter receiveUEI uses by default: address, command, option and
// index must match; fills in the reply's type and value (or error code).
bool sUEIFilter(const aPacket* packet, uei* reply);

}  // namespace Quillomat
}  // namespace Ostrevan
