// Stream subscriptions against the device emulator over TCP on the loopback
// interface: samples per second from the emulator to a callback with the
// callback's latency (from the sample's timestamp, which the emulator takes
// from the machine's monotonic clock, to the callback), beside a bare socket
// that reads the same samples itself; and the CPU time of an idle
// subscription beside an idle link without one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "bench_emulator.h"

using Ostrevan::Quillomat::aEtherConfig;
using Ostrevan::Quillomat::Link;

namespace {

constexpr uint8_t kModule = 2;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kTemperature = 27;
constexpr auto kRun = std::chrono::seconds(2);

// Rates are set through the control socket while a benchmark runs.
class Emulator : public BenchEmulator {
 public:
  Emulator() : BenchEmulator(R"("stream_rate_hz": 0)") {}
  void rate(long hz) {
    if (!control("stream-rate 40F5849A " + std::to_string(hz))) std::fprintf(stderr, "stream-rate failed\n");
  }
};

Emulator& sEmulator() {
  static Emulator emulator;
  return emulator;
}

uint64_t sNowUs() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Latencies in microseconds: the median and 99th percentile as counters.
struct Latencies {
  std::mutex lock;
  std::vector<uint32_t> us;
  void add(uint64_t stamp) {
    uint64_t now = sNowUs();
    std::lock_guard<std::mutex> guard(lock);
    us.push_back((uint32_t)(now > stamp ? now - stamp : 0));
  }
  void report(benchmark::State& state, double seconds) {
    std::lock_guard<std::mutex> guard(lock);
    state.counters["samples_per_s"] = (double)us.size() / seconds;
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
};

bool sConnect(benchmark::State& state, Link& link) {
  if (sEmulator().port() == 0) {
    state.SkipWithError("quillomat-sim did not start");
    return false;
  }
  linkSpec specifier;
  std::memset(&specifier, 0, sizeof specifier);
  specifier.type = TCPIP;
  specifier.serial_num = 0x40F5849A;
  specifier.t.ip.ip_address = htonl(INADDR_LOOPBACK);
  specifier.t.ip.ip_port = sEmulator().port();
  aEtherConfig direct;
  direct.enabled = false;
  direct.fallback = false;
  link.setConfig(direct);
  link.setLinkSpecifier(specifier);
  if (link.connect() != aErrNone) {
    state.SkipWithError("no link to the emulator");
    return false;
  }
  return true;
}

// Samples of one stream at the given rate through a subscription's callback.
void BM_SubscriptionSamples(benchmark::State& state) {
  Link link("bench");
  if (!sConnect(state, link)) return;
  Latencies latencies;
  link.registerStreamCallback(kModule, kSystem, kTemperature, 0, true,
                              [&](const aPacket* packet, void*) -> uint8_t {
                                uint64_t stamp = 0;
                                if (Link::getStreamSample(packet, &stamp, nullptr, nullptr) == aErrNone)
                                  latencies.add(stamp);
                                return 0;
                              },
                              nullptr);
  for (auto _ : state) {
    sEmulator().rate(state.range(0));
    std::this_thread::sleep_for(kRun);
    sEmulator().rate(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  link.enableStream(kModule, kSystem, kTemperature, 0, false);
  latencies.report(state, std::chrono::duration<double>(kRun).count() * (double)state.iterations());
  state.counters["dropped"] = (double)link.droppedStreamCallbacks();
}
BENCHMARK(BM_SubscriptionSamples)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same samples read by a bare socket that parses them itself.
void BM_BareSocketSamples(benchmark::State& state) {
  if (sEmulator().port() == 0) {
    state.SkipWithError("quillomat-sim did not start");
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sEmulator().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&to, sizeof to) != 0) {
    state.SkipWithError("cannot connect");
    close(fd);
    return;
  }
  const uint8_t enable[] = {kModule, 7, 0x5D, 0x81, 0x20, kModule, kSystem, kTemperature, 0};
  const uint8_t disable[] = {kModule, 7, 0x5D, 0x82, 0x20, kModule, kSystem, kTemperature, 0};
  if (write(fd, enable, sizeof enable) != (ssize_t)sizeof enable) state.SkipWithError("write failed");
  std::atomic<bool> reading{true};
  Latencies latencies;
  std::thread reader([&] {
    std::vector<uint8_t> pending;
    uint8_t buffer[65536];
    timeval slice{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    while (reading) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.insert(pending.end(), buffer, buffer + n);
      size_t at = 0;
      while (pending.size() - at >= 2 && pending.size() - at >= (size_t)pending[at + 1] + 2) {
        const uint8_t* p = &pending[at];
        // A 32-bit sample: 17 data bytes, kind 3, timestamp in bytes 4-11.
        if (p[1] == 17 && (p[4] & 0x40) && p[5] == 3) {
          uint64_t stamp = 0;
          for (int i = 0; i < 8; ++i) stamp = stamp << 8 | p[6 + i];
          latencies.add(stamp);
        }
        at += (size_t)p[1] + 2;
      }
      pending.erase(pending.begin(), pending.begin() + (long)at);
    }
  });
  for (auto _ : state) {
    sEmulator().rate(state.range(0));
    std::this_thread::sleep_for(kRun);
    sEmulator().rate(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reading = false;
  reader.join();
  if (write(fd, disable, sizeof disable) != (ssize_t)sizeof disable) state.SkipWithError("write failed");
  close(fd);
  latencies.report(state, std::chrono::duration<double>(kRun).count() * (double)state.iterations());
}
BENCHMARK(BM_BareSocketSamples)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

double sCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// CPU time of this process over 10 s with a link open: range 1 with an idle
// subscription (filter and worker installed, no samples), range 0 without.
void BM_IdleSubscriptionCpu(benchmark::State& state) {
  Link link("idle");
  if (!sConnect(state, link)) return;
  if (state.range(0)) link.registerStreamCallback(kModule, kSystem, kTemperature, 0, true,
                                                  [](const aPacket*, void*) -> uint8_t { return 0; }, nullptr);
  double cpu = 0;
  for (auto _ : state) {
    double before = sCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    cpu = sCpuSeconds() - before;
  }
  if (state.range(0)) link.enableStream(kModule, kSystem, kTemperature, 0, false);
  state.counters["cpu_ms_per_10s"] = cpu * 1000;
}
BENCHMARK(BM_IdleSubscriptionCpu)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
