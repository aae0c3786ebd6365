// The network broker: request/reply latency through a broker on this host
// beside the direct link to the same kind of device in the same run, and
// stream samples per second fanned out to 1, 4 and 16 clients. The devices
// are small in-process fakes on TCP; everything runs inside a private
// network namespace that the program makes and removes (root needed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"

namespace {

constexpr uint8_t kModule = 2;
constexpr uint8_t kModel = 13;
constexpr int kBurst = 100;  // samples per heartbeat in the fan-out benchmark

// A private network namespace for the whole run.
class Namespace {
 public:
  // Creates the namespace with its loopback up, keeps a descriptor of the current one, then enters
  // the new one. setns moves only the calling thread, so only threads started from it afterwards,
  // such as the fake devices' threads, inherit the namespace. If the ip command fails, entered_
  // stays false and original_ stays -1.
  Namespace() {
    name_ = "qmbench-" + std::to_string(getpid());
    if (std::system(("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up").c_str()) != 0) return;
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  // Returns to the saved namespace before deleting the private one; when creation failed there is
  // nothing to return to, and the delete's error is silenced.
  ~Namespace() {
    if (original_ >= 0) {
      setns(original_, CLONE_NEWNET);
      close(original_);
    }
    std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
  }
  bool entered() const { return entered_; }

 private:
  std::string name_;
  int original_ = -1;
  bool entered_ = false;
};

// A device on a TCP port: answers the module-address and model queries,
// echoes every other request, and on demand sends a burst of stream samples followed by
// a heartbeat.
class FakeDevice {
 public:
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back. If bind,
  // listen or pipe2 fails, the device thread is never started, and a failed bind or listen also
  // leaves port_ at 0.
  FakeDevice() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 1) != 0) return;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is checked after each poll, which waits at most 5 ms, so the join returns soon after.
  ~FakeDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }
  uint16_t port() const { return port_; }
  // The count is raised before the wake byte is written, so the woken loop always sees it. The
  // byte only interrupts poll; bursts_ decides how many bursts go out.
  void burst() {
    bursts_++;
    if (write(wake_[1], "b", 1) < 0) return;
  }

 private:
  // Serves a single connection. p[0] polls the listener until a client is accepted and the
  // connection after that. A read of 0 or an error ends the thread, so the device serves no second
  // client. Bursts asked for before a client connects wait in bursts_.
  void run() {
    int fd = -1;
    std::vector<uint8_t> in;
    while (!stop_) {
      pollfd p[2] = {{fd >= 0 ? fd : listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // The pipe is non-blocking, so it is drained completely and several wake bytes collapse into
      // one wakeup.
      if (poll(p, 2, 5) > 0 && (p[1].revents & POLLIN)) {
        char drained[64];
        while (read(wake_[0], drained, sizeof drained) > 0) {
        }
      }
      if (p[0].revents & POLLIN) {
        if (fd < 0) {
          fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        } else {
          uint8_t buffer[4096];
          ssize_t n = read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          in.insert(in.end(), buffer, buffer + n);
          answer(fd, in);
        }
      }
      for (; fd >= 0 && bursts_ > 0; bursts_--) sendBurst(fd);
    }
    if (fd >= 0) close(fd);
  }
  // Frames are [module, length, length data bytes]; the loop handles only complete frames and
  // leaves a partial tail in `in` for the next read. Example: with the 7 bytes
  // {2,4,0x17,1,0xA5,0x5A,2}, the first 6 are echoed, at becomes 6, and the lone trailing byte is
  // kept. Frames whose first data byte is 0 get no reply.
  static void answer(int fd, std::vector<uint8_t>& in) {
    std::vector<uint8_t> out;
    size_t at = 0;
    while (in.size() - at >= 2 && in.size() - at >= 2u + in[at + 1]) {
      const uint8_t* p = in.data() + at;
      const uint8_t length = p[1];
      if (p[0] == 0xAD && length == 0) {
        out.insert(out.end(), {kModule, 0});
      } else if (p[0] == kModule && length == 3 && p[2] == 3 && p[3] == 0x48) {
        out.insert(out.end(), {kModule, 4, 3, 8, 0, kModel});
      } else if (p[0] == kModule && length > 0 && p[2] != 0) {
        out.insert(out.end(), p, p + 2 + length);  // echo (heartbeat answers aside)
      }
      at += 2u + length;
    }
    in.erase(in.begin(), in.begin() + (long)at);
    if (!out.empty() && write(fd, out.data(), out.size()) < 0) return;
  }
  // Writes 100 eight-byte sample frames, the last data byte being the index, then a heartbeat
  // frame: 804 bytes in one write.
  static void sendBurst(int fd) {
    std::vector<uint8_t> out;
    for (int i = 0; i < kBurst; i++) out.insert(out.end(), {kModule, 6, 3, 8, 0x40, 0, 0, (uint8_t)i});
    out.insert(out.end(), {kModule, 2, 0, 0});  // heartbeat: the broker sends the batch
    if (write(fd, out.data(), out.size()) < 0) return;
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  // Both atomics are shared between the benchmark thread and the device thread.
  std::atomic<bool> stop_{false};
  std::atomic<int> bursts_{0};
  int wake_[2] = {-1, -1};
};

// The members are built in declaration order, so the namespace is entered before the devices open
// their sockets and start their threads. The served link is handed to aLink_CreateServer, which
// fills in brokerPort and returns the client link through the broker.
struct World {
  Namespace ns;
  std::unique_ptr<FakeDevice> directDevice, servedDevice;
  aLinkRef direct = 0, client = 0;
  uint16_t brokerPort = 0;

  World() {
    if (!ns.entered()) return;
    directDevice = std::make_unique<FakeDevice>();
    servedDevice = std::make_unique<FakeDevice>();
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    direct = aLink_CreateTCPIP(0x11111111, loopback, directDevice->port());
    aLinkRef served = aLink_CreateTCPIP(0x22222222, loopback, servedDevice->port());
    uint32_t interfaceAddress = loopback;
    if (served) client = aLink_CreateServer(served, &brokerPort, &interfaceAddress, true);
  }
  ~World() {
    if (client) aLink_Destroy(&client);
    if (direct) aLink_Destroy(&direct);
  }
  bool ok() const { return direct && client; }
};

// Built on the first benchmark that needs it and kept for the whole run, so every benchmark shares
// one namespace, both devices and the broker.
World& sWorld() {
  static World world;
  return world;
}

// The tag in the second data byte tells this round's reply apart from a late one. Because tag is
// uint8_t, it wraps from 255 back to 0.
bool sEcho(aLinkRef link, uint8_t tag) {
  const uint8_t data[] = {0x17, tag, 0xA5, 0x5A};
  aPacket* request = aPacket_CreateWithData(kModule, sizeof data, data);
  aLink_PutPacket(link, request);
  aPacket_Destroy(&request);
  aPacket* reply = aLink_AwaitPacket(link, 2000);
  bool ok = reply && reply->dataSize == sizeof data && reply->data[1] == tag;
  aPacket_Destroy(&reply);
  return ok;
}

// On a failed echo it returns early, so no items processed are reported.
void sRoundTrip(benchmark::State& state, bool throughBroker) {
  World& world = sWorld();
  if (!world.ok()) {
    state.SkipWithError("needs network namespaces (root) and working links");
    return;
  }
  aLinkRef link = throughBroker ? world.client : world.direct;
  uint8_t tag = 0;
  for (auto _ : state) {
    if (!sEcho(link, ++tag)) {
      state.SkipWithError("no echo");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RoundTripDirect(benchmark::State& state) { sRoundTrip(state, false); }
void BM_RoundTripThroughBroker(benchmark::State& state) { sRoundTrip(state, true); }
BENCHMARK(BM_RoundTripDirect)->UseRealTime();
BENCHMARK(BM_RoundTripThroughBroker)->UseRealTime();

// The broker alone: a bare DEALER speaking the frontend's frames, without the
// client link and its relay.
void BM_RoundTripBareDealer(benchmark::State& state) {
  // The DEALER sends the raw packet bytes [module, length 4, 4 data bytes] as one frame.
  // request[3] serves as the tag, and the reply must match both in size and in that byte. With the
  // 2000 ms receive timeout, zframe_recv returns null and the round fails.
  World& world = sWorld();
  if (!world.ok()) {
    state.SkipWithError("needs network namespaces (root) and working links");
    return;
  }
  zsock_t* sock = zsock_new_dealer(("tcp://127.0.0.1:" + std::to_string(world.brokerPort)).c_str());
  zsock_set_rcvtimeo(sock, 2000);
  uint8_t request[] = {kModule, 4, 0x17, 0, 0xA5, 0x5A};
  for (auto _ : state) {
    request[3]++;
    zmq_send(zsock_resolve(sock), request, sizeof request, 0);
    zframe_t* reply = zframe_recv(sock);
    bool ok = reply && zframe_size(reply) == sizeof request && zframe_data(reply)[3] == request[3];
    zframe_destroy(&reply);
    if (!ok) {
      state.SkipWithError("no echo");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  zsock_destroy(&sock);
}
BENCHMARK(BM_RoundTripBareDealer)->UseRealTime();

// Samples per second that every one of N streaming clients receives.
void BM_StreamFanOut(benchmark::State& state) {
  // Each client sends the enable and waits for its echo before the next one connects. Every
  // iteration asks for one burst, and each client must then read kBurst samples. A frame may carry
  // several samples, counted as its size divided by 8, like the 8-byte frames of sendBurst.
  // Clients are read one after another while the others' frames queue up.
  World& world = sWorld();
  if (!world.ok()) {
    state.SkipWithError("needs network namespaces (root) and working links");
    return;
  }
  const int clients = (int)state.range(0);
  std::vector<zsock_t*> sockets;
  const uint8_t enable[] = {kModule, 7, 0x5D, 0x81, 0x20, kModule, 3, 8, 0};
  for (int i = 0; i < clients; i++) {
    zsock_t* sock = zsock_new_dealer(("tcp://127.0.0.1:" + std::to_string(world.brokerPort)).c_str());
    zsock_set_rcvtimeo(sock, 2000);
    zmq_send(zsock_resolve(sock), enable, sizeof enable, 0);
    zframe_t* reply = zframe_recv(sock);  // the echo: the enable went through
    zframe_destroy(&reply);
    sockets.push_back(sock);
  }
  for (auto _ : state) {
    world.servedDevice->burst();
    for (zsock_t* sock : sockets) {
      size_t samples = 0;
      while (samples < (size_t)kBurst) {
        zframe_t* frame = zframe_recv(sock);
        if (!frame) {
          state.SkipWithError("samples lost");
          break;
        }
        samples += zframe_size(frame) / 8;
        zframe_destroy(&frame);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  // Every sample reaches every client, so 16 clients give 1600 deliveries per iteration.
  state.counters["deliveries_per_second"] =
      benchmark::Counter((double)state.iterations() * kBurst * clients, benchmark::Counter::kIsRate);
  for (zsock_t*& sock : sockets) zsock_destroy(&sock);
}
BENCHMARK(BM_StreamFanOut)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
