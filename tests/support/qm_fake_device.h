// A scripted device for tests that need replies the emulator would never
// send (wrong lengths, skipped sequences, silence, late answers). Written
// from the wire format only; it shares no code with the library.
//
// DeviceEnd is the device side of one connected descriptor (a socket pair
// end, an accepted TCP connection): it parses the host's packets (address,
// length, data), records them, answers address queries (AD 00) with its
// module address and hands every other packet except route requests (AF) to
// the test's handler, which returns the packets to send back.
//
// FakeDevice listens on 127.0.0.1 and gives every connection its own
// DeviceEnd; a device that is switched off and on again is shutdownAll()
// and restart() on the same port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qmtest {

using Bytes = std::vector<uint8_t>;

struct WirePacket {
  uint8_t address = 0;
  std::vector<uint8_t> data;
  bool operator==(const WirePacket& other) const {
    return address == other.address && data == other.data;
  }
};

using DeviceHandler = std::function<std::vector<WirePacket>(const WirePacket& request)>;

class DeviceEnd {
 public:
  // Takes ownership of `fd`.
  explicit DeviceEnd(int fd, uint8_t moduleAddress = 6, DeviceHandler handler = nullptr);
  ~DeviceEnd();
  DeviceEnd(const DeviceEnd&) = delete;
  DeviceEnd& operator=(const DeviceEnd&) = delete;

  void setHandler(DeviceHandler handler);
  void answerSync(bool on) { answerSync_ = on; }
  // Raw bytes, exactly as given (half packets, junk).
  void send(const Bytes& bytes);
  // Packets without a request (unrequested replies, heartbeats).
  void sendPackets(const std::vector<WirePacket>& packets);

  // Every packet from the host in byte form (address, length, data).
  std::vector<Bytes> packets();
  // Every packet except address queries and route requests.
  std::vector<WirePacket> received();
  size_t count(const Bytes& packet);
  bool waitFor(const Bytes& packet, size_t times = 1);
  void clear();
  int addressQueries() const { return addressQueries_; }
  bool closedByHost() const { return closed_; }

 private:
  void run();
  void write(const Bytes& bytes);

  int fd_;
  bool socket_;
  uint8_t moduleAddress_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answerSync_{true};
  std::atomic<bool> closed_{false};
  std::atomic<int> addressQueries_{0};
  std::mutex mutex_;  // guards packets_ and handler_
  std::mutex writeMutex_;
  DeviceHandler handler_;
  std::vector<Bytes> packets_;
  std::thread thread_;
};

class FakeDevice {
 public:
  using Handler = DeviceHandler;

  explicit FakeDevice(uint8_t moduleAddress = 2, Handler handler = nullptr);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  uint16_t port() const { return port_; }
  // 127.0.0.1 in network byte order.
  static uint32_t address();

  // For the connections made so far and every later one.
  void setHandler(Handler handler);
  // What every connection received, oldest connection first, without
  // address queries and route requests.
  std::vector<WirePacket> received();
  int addressQueries();
  // Sends to the newest connection.
  void send(const std::vector<WirePacket>& packets);

  int connections() const { return connections_; }
  // The connection that has received `packet`; null after the time-out.
  DeviceEnd* deviceWith(const Bytes& packet);
  // Drops every connection and stops listening.
  void shutdownAll();
  // Listens again on the same port, as a restarted device does.
  void restart();

 private:
  void listen(uint16_t port);

  uint8_t moduleAddress_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;  // guards handler_ and devices_
  Handler handler_;
  std::vector<std::unique_ptr<DeviceEnd>> devices_;
  std::thread acceptor_;
};

}  // namespace qmtest
