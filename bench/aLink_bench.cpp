// The link engine against the device emulator over TCP on the loopback
// interface: request/reply latency (beside a bare socket ping-pong of the
// same bytes to the same emulator) with the context switches per round trip,
// packet throughput both ways, the CPU time an idle running link costs and
// how long stopping one takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "aLink.h"
#include "bench_emulator.h"

namespace {

constexpr uint8_t kModule = 2;
constexpr uint8_t kEcho = 0x17;

// The emulated device, or the port of one started beforehand
// (QM_BENCH_SIM_PORT), which keeps its system calls out of an strace of this
// process.
struct Emulator {
  uint16_t port() const { return external ? external : own->port(); }
  uint16_t external = 0;
  std::unique_ptr<BenchEmulator> own;
};

Emulator& sEmulator() {
  static Emulator emulator = [] {
    Emulator made;
    if (const char* port = std::getenv("QM_BENCH_SIM_PORT")) made.external = (uint16_t)std::atoi(port);
    else made.own = std::make_unique<BenchEmulator>(R"("heartbeat_ms": 0)");
    return made;
  }();
  return emulator;
}

// Context switches of every thread of this process so far (voluntary and
// not), from /proc; the emulator's are not counted.
double sContextSwitches() {
  double total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      unsigned long count = 0;
      if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lu", &count) == 1 ||
          std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lu", &count) == 1)
        total += (double)count;
    }
  }
  closedir(tasks);
  return total;
}

// Reports the context switches per iteration of this process's threads;
// finish() before the link's threads end, or their switches are lost.
class SwitchCounter {
 public:
  explicit SwitchCounter(benchmark::State& state) : state_(state), before_(sContextSwitches()) {}
  void finish() {
    if (state_.iterations() > 0)
      state_.counters["switches/rt"] =
          (sContextSwitches() - before_) / (double)state_.iterations();
  }

 private:
  benchmark::State& state_;
  double before_;
};

aLinkRef sConnect(benchmark::State& state) {
  if (sEmulator().port() == 0) {
    state.SkipWithError("quillomat-sim did not start");
    return 0;
  }
  aLinkRef link = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), sEmulator().port());
  if (!link) state.SkipWithError("no link to the emulator");
  return link;
}

bool sIsEcho(const aPacket* packet, void*) {
  return packet->dataSize >= 1 && packet->data[0] == kEcho;
}

aPacket* sEchoRequest(uint8_t length) {
  uint8_t data[28] = {kEcho};
  for (uint8_t i = 1; i < length; i++) data[i] = i;
  return aPacket_CreateWithData(kModule, length, data);
}

// One echo request and its reply through the engine.
void BM_EngineEchoLatency(benchmark::State& state) {
  aLinkRef link = sConnect(state);
  if (!link) return;
  aPacket* request = sEchoRequest((uint8_t)state.range(0));
  SwitchCounter switches(state);
  for (auto _ : state) {
    aLink_PutPacket(link, request);
    aPacket* reply = aLink_AwaitFirst(link, sIsEcho, nullptr, 1000);
    if (!reply) {
      state.SkipWithError("no echo");
      break;
    }
    aPacket_Destroy(&reply);
  }
  switches.finish();
  aPacket_Destroy(&request);
  aLink_Destroy(&link);
}
BENCHMARK(BM_EngineEchoLatency)->Arg(4)->Arg(28)->UseRealTime();

// The same bytes over a plain blocking socket to the same emulator.
void BM_BareSocketEchoLatency(benchmark::State& state) {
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
  const int length = (int)state.range(0);
  uint8_t bytes[30] = {kModule, (uint8_t)length, kEcho};
  for (int i = 1; i < length; i++) bytes[2 + i] = (uint8_t)i;
  uint8_t reply[30];
  SwitchCounter switches(state);
  for (auto _ : state) {
    if (write(fd, bytes, 2 + length) != 2 + length) break;
    int got = 0;
    while (got < 2 + length) {
      ssize_t n = read(fd, reply + got, sizeof reply - got);
      if (n <= 0) break;
      got += (int)n;
    }
  }
  switches.finish();
  close(fd);
}
BENCHMARK(BM_BareSocketEchoLatency)->Arg(4)->Arg(28)->UseRealTime();

// Echo packets of 28 data bytes with up to `window` requests in flight:
// every packet travels both ways.
void BM_EngineEchoThroughput(benchmark::State& state) {
  aLinkRef link = sConnect(state);
  if (!link) return;
  aLink_EnablePooledPackets(link, state.range(1) != 0);
  const int window = (int)state.range(0);
  aPacket* request = sEchoRequest(28);
  int64_t packets = 0;
  for (auto _ : state) {
    int inFlight = 0;
    for (int sent = 0; sent < 1000 || inFlight > 0;) {
      while (sent < 1000 && inFlight < window) {
        aLink_PutPacket(link, request);
        sent++;
        inFlight++;
      }
      aPacket* reply = aLink_AwaitFirst(link, sIsEcho, nullptr, 1000);
      if (!reply) {
        state.SkipWithError("echo lost");
        break;
      }
      aPacket_Destroy(&reply);
      inFlight--;
      packets++;
    }
  }
  state.counters["packets/s"] =
      benchmark::Counter((double)packets, benchmark::Counter::kIsRate);
  aPacket_Destroy(&request);
  aLink_Destroy(&link);
}
BENCHMARK(BM_EngineEchoThroughput)
    ->Args({1, 0})
    ->Args({32, 0})
    ->Args({32, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double sCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A running link with no traffic for 10 s: the CPU time of the process.
void BM_IdleLinkCpu(benchmark::State& state) {
  aLinkRef link = sConnect(state);
  if (!link) return;
  for (auto _ : state) {
    double before = sCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["cpu_ms_per_10s"] = (sCpuSeconds() - before) * 1000.0;
  }
  aLink_Destroy(&link);
}
BENCHMARK(BM_IdleLinkCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// How long destroying an idle running link takes: both threads have to
// notice the stop and end.
void BM_IdleLinkStop(benchmark::State& state) {
  for (auto _ : state) {
    aLinkRef link = sConnect(state);
    if (!link) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto start = std::chrono::steady_clock::now();
    aLink_Destroy(&link);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_IdleLinkStop)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
