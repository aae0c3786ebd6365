// LPC recovery of a 256 KiB image through the emulated chip on a
// pseudo-terminal: Updater -U -t RECOVER (fingerprint, server query,
// download, erase, write and copy, start) beside Debian's lpc21isp writing
// the same image to the same emulator in the same run. Both are whole
// program runs timed from start to exit; the figures to compare are the two
// real times and the ratio printed at the end (Updater / lpc21isp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "birdwriter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr size_t IMAGE_SIZE = 256 * 1024;
const std::array<uint32_t, 4> FINGERPRINT{0x1A2B3C4D, 0x5E6F7081, 0x92A3B4C5, 0xD6E7F809};

std::string sBin(const std::string& name) { return std::string(QM_BIN_DIR) + "/" + name; }

// Starts a program with its output in `log`; returns its pid.
pid_t sSpawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int sWait(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sRead(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first output line of `log` that starts with `prefix`, waited for.
std::string sLine(const std::string& log, const std::string& prefix) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = sRead(log);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      if (text.compare(at, prefix.size(), prefix) == 0) return text.substr(at + prefix.size(), end - at - prefix.size());
      at = end + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// The emulated chip, the update server with the recovery image, and the
// same image as a plain binary for lpc21isp.
struct Rig {
  Rig() {
    dir = fs::temp_directory_path() / ("qm-recovery-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "repo" / "0000ABCD");
    birdwriter::Release release;
    release.build = 7;
    release.generic = false;
    release.serial = 0x0000ABCD;
    release.serialAddress = release.descriptorAddress = 0xFFFFF000;
    image = birdwriter::patternBytes(IMAGE_SIZE, 9);
    // lpc21isp writes the vector-table checksum into word 7; with the right
    // one already there, both programs leave the same flash.
    uint32_t sum = 0;
    for (int w = 0; w < 7; ++w) {
      uint32_t word = 0;
      std::memcpy(&word, image.data() + 4 * w, 4);
      sum += word;
    }
    const uint32_t check = 0u - sum;
    std::memcpy(image.data() + 28, &check, 4);
    release.firmware = {{0, image}};
    release.scrambleKey = FINGERPRINT;
    birdwriter::writeFile((dir / "repo/0000ABCD/7.bird").string(), birdwriter::packRelease(release));
    birdwriter::writeFile((dir / "image.bin").string(), image);
    std::ofstream((dir / "repo/fingerprints").string()) << "1A2B3C4D 5E6F7081 92A3B4C5 D6E7F809 0000ABCD 7\n";

    chip = sSpawn({sBin("quillomat-lpcrom"), "--flash", (dir / "flash.bin").string()}, (dir / "chip.out").string());
    server = sSpawn({sBin("quillomat-update-server"), "--repo", (dir / "repo").string()}, (dir / "server.out").string());
    port = sLine((dir / "chip.out").string(), "pty ");
    const std::string serving = sLine((dir / "server.out").string(), "quillomat-update-server: serving ");
    if (serving.find(" on ") != std::string::npos) url = serving.substr(serving.find(" on ") + 4);
  }
  ~Rig() {
    for (pid_t pid : {chip, server}) {
      if (pid > 0) kill(pid, SIGTERM);
      sWait(pid);
    }
    fs::remove_all(dir);
  }
  bool flashHoldsImage() const {
    const std::string flash = sRead((dir / "flash.bin").string());
    return flash.size() >= image.size() && std::memcmp(flash.data(), image.data(), image.size()) == 0;
  }
  fs::path dir;
  birdwriter::Bytes image;
  pid_t chip = -1, server = -1;
  std::string port, url;
};

Rig* gRig = nullptr;
double gUpdaterSeconds = 0, gLpc21ispSeconds = 0;

void sTimeRuns(benchmark::State& state, const std::vector<std::string>& argv, double& mean) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = sWait(sSpawn(argv, (gRig->dir / "run.out").string()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    if (status != 0 || !gRig->flashHoldsImage()) {
      state.SkipWithError((argv[0] + " failed: " + sRead((gRig->dir / "run.out").string())).c_str());
      return;
    }
  }
  mean = total / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * IMAGE_SIZE));
}

void BM_UpdaterRecover(benchmark::State& state) {
  sTimeRuns(state, {sBin("Updater"), "-i", (gRig->dir / "store").string(), "-u", gRig->url, "-U", "-t", "RECOVER",
                    "-s", gRig->port},
            gUpdaterSeconds);
}

void BM_Lpc21ispReference(benchmark::State& state) {
  sTimeRuns(state, {"lpc21isp", "-bin", (gRig->dir / "image.bin").string(), gRig->port, "115200", "14746"},
            gLpc21ispSeconds);
}

BENCHMARK(BM_UpdaterRecover)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lpc21ispReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Rig rig;
  gRig = &rig;
  if (rig.port.empty() || rig.url.empty()) {
    std::fprintf(stderr, "recovery_bench: emulator or update server did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  if (gUpdaterSeconds > 0 && gLpc21ispSeconds > 0)
    std::printf("LPC recovery of 256 KiB: Updater %.3f s, lpc21isp %.3f s, ratio %.2f\n", gUpdaterSeconds,
                gLpc21ispSeconds, gUpdaterSeconds / gLpc21ispSeconds);
  benchmark::Shutdown();
  return 0;
}
