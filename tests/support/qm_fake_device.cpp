/*
 * Plays the device side of a connection. FakeDevice listens on a loopback TCP port, and its
 * acceptor thread wraps each accepted connection in a DeviceEnd. Each DeviceEnd reads its stream
 * on its own thread and splits it into packets of address byte, length byte and data, recording
 * every one. It answers the 0xAD 0 query with the module address when answerSync_ is set, and
 * hands other packets except 0xAF to the handler, writing back the packets it returns.
 * FakeDevice's queries gather results from all connections, and shutdownAll followed by restart
 * listens again on the same port.
 */
#include "qm_fake_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "qm_eventually.h"

namespace qmtest {

namespace {

// send() with MSG_NOSIGNAL works only on sockets, so other descriptors such as pipes fall back to
// write().
bool sIsSocket(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

DeviceEnd::DeviceEnd(int fd, uint8_t moduleAddress, DeviceHandler handler)
    : fd_(fd), socket_(sIsSocket(fd)), moduleAddress_(moduleAddress), handler_(std::move(handler)) {
  thread_ = std::thread([this] { run(); });
}

DeviceEnd::~DeviceEnd() {
  stop_ = true;
  thread_.join();
  if (fd_ >= 0) close(fd_);
}

void DeviceEnd::setHandler(DeviceHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

// writeMutex_ keeps the reader thread's own answers and a test's sends from interleaving. A failed
// or zero-byte write silently drops the rest.
void DeviceEnd::write(const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  size_t done = 0;
  while (done < bytes.size()) {
    // Sockets without SIGPIPE: a host that closed must not kill the test.
    ssize_t n = socket_ ? ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                        : ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void DeviceEnd::send(const Bytes& bytes) { write(bytes); }

void DeviceEnd::sendPackets(const std::vector<WirePacket>& packets) {
  // Frames each packet as address, one length byte and data, the layout that run() parses.
  Bytes bytes;
  for (const auto& p : packets) {
    bytes.push_back(p.address);
    bytes.push_back(static_cast<uint8_t>(p.data.size()));
    bytes.insert(bytes.end(), p.data.begin(), p.data.end());
  }
  write(bytes);
}

std::vector<Bytes> DeviceEnd::packets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

std::vector<WirePacket> DeviceEnd::received() {
  std::vector<WirePacket> out;
  for (const Bytes& p : packets()) {
    // Leaves out the address queries and the 0xAF packets, which run() never hands to the handler,
    // and strips the two-byte head.
    if ((p[0] == 0xAD && p[1] == 0) || p[0] == 0xAF) continue;
    out.push_back({p[0], Bytes(p.begin() + 2, p.end())});
  }
  return out;
}

size_t DeviceEnd::count(const Bytes& packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& p : packets_) n += p == packet;
  return n;
}

// Polls count() until the packet has been seen `times` times, or until kPatience has passed.
bool DeviceEnd::waitFor(const Bytes& packet, size_t times) {
  return eventually([&] { return count(packet) >= times; });
}

void DeviceEnd::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.clear();
}

void DeviceEnd::run() {
  Bytes pending;
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // A 10 ms poll lets stop_ end the loop soon after the destructor sets it.
    if (poll(&p, 1, 10) <= 0) continue;
    uint8_t buffer[512];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // End of stream or an error sets closed_, but the loop keeps going until stop_. The sleep
    // keeps a closed descriptor from spinning the thread.
    if (n <= 0) {
      closed_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pending.insert(pending.end(), buffer, buffer + n);
    // Takes each whole packet from the buffer: 2 head bytes plus pending[1] data bytes. For
    // example, AD 00 is complete after 2 bytes and 05 03 x y z after 5, while a partial packet
    // waits for the next read.
    while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
      Bytes packet(pending.begin(), pending.begin() + 2 + pending[1]);
      pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
      DeviceHandler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(packet);
        // The handler is copied under the lock and called outside it, so it can run while
        // setHandler replaces it.
        handler = handler_;
      }
      if (packet == Bytes{0xAD, 0}) {
        ++addressQueries_;
        if (answerSync_) send(Bytes{moduleAddress_, 0});
        continue;
      }
      if (packet[0] == 0xAF || !handler) continue;
      sendPackets(handler({packet[0], Bytes(packet.begin() + 2, packet.end())}));
    }
  }
}

FakeDevice::FakeDevice(uint8_t moduleAddress, Handler handler)
    : moduleAddress_(moduleAddress), handler_(std::move(handler)) {
  // Port 0 takes a free port, and listen() stores it in port_ for restart().
  listen(0);
}

FakeDevice::~FakeDevice() { shutdownAll(); }

uint32_t FakeDevice::address() { return htonl(INADDR_LOOPBACK); }

void FakeDevice::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
  for (auto& d : devices_) d->setHandler(handler_);
}

std::vector<WirePacket> FakeDevice::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<WirePacket> all;
  for (auto& d : devices_) {
    auto some = d->received();
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

int FakeDevice::addressQueries() {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (auto& d : devices_) n += d->addressQueries();
  return n;
}

void FakeDevice::send(const std::vector<WirePacket>& packets) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Sends only on the newest connection; when there is none, nothing is sent.
  if (!devices_.empty()) devices_.back()->sendPackets(packets);
}

// Waits up to kPatience for a connection that received `packet`. It returns the last such
// connection in the list, or nullptr on timeout.
DeviceEnd* FakeDevice::deviceWith(const Bytes& packet) {
  DeviceEnd* found = nullptr;
  eventually([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& d : devices_)
      if (d->count(packet)) found = d.get();
    return found != nullptr;
  });
  return found;
}

// The acceptor is joined before the lock is taken, because the acceptor holds mutex_ while it adds
// a connection.
void FakeDevice::shutdownAll() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
  // Destroyed outside the lock: a handler running on a connection's thread
  // may still call back into this object.
  std::vector<std::unique_ptr<DeviceEnd>> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(devices_);
  }
}

void FakeDevice::restart() {
  stop_ = false;
  // Listens again on the port chosen at construction, so clients keep the same address across a
  // restart.
  listen(port_);
}

void FakeDevice::listen(uint16_t port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // getsockname reads back the port the system chose when `port` is 0.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    throw std::runtime_error("FakeDevice: cannot listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counts every accepted connection, including ones that were already closed by shutdownAll.
      connections_++;
      std::lock_guard<std::mutex> lock(mutex_);
      devices_.push_back(std::make_unique<DeviceEnd>(fd, moduleAddress_, handler_));
    }
  });
}

}  // namespace qmtest
