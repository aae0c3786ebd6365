// quillomat-imxrom: an i.MX RT1050 boot ROM in serial download mode on a
// pseudo-terminal, for rehearsing a recovery without hardware and for the
// tests. It prints "pty PATH" and "ready", logs every command, and keeps the
// emulated RAM in files of the dump directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RomPort.h"
#include "SdpCore.h"

namespace {

// Prints the option summary to stderr; main exits 0 after it for -h or --help and 2 for anything
// else.
void sUsage() {
  std::fprintf(stderr,
               "usage: quillomat-imxrom [--log FILE] [--dump DIR] [--hab open|closed]\n"
               "         [--fuses CFG0 CFG1]\n"
               "  --log    append one line per command to FILE\n"
               "  --dump   keep itcm.bin, dtcm.bin and ocram.bin in DIR up to date\n"
               "  --hab    security state reported (default open)\n"
               "  --fuses  the two unique-id fuse words, hexadecimal\n");
}

// The whole text must be consumed and non-empty: "1f" gives 0x1F, while "1g" and "" fail. strtoul
// also takes a 0x prefix. The range test matters where unsigned long is 64 bits.
bool sHex(const char* text, uint32_t& value) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 16);
  value = uint32_t(v);
  return *text != '\0' && *end == '\0' && v <= 0xFFFFFFFFul;
}

}  // namespace

int main(int argc, char** argv) {
  imxrom::Options options;
  std::string logPath, dumpDir;
  // Any unknown option, an option without its value, or a bad --hab or --fuses value ends in
  // usage.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--log" && i + 1 < argc) {
      logPath = argv[++i];
    } else if (arg == "--dump" && i + 1 < argc) {
      dumpDir = argv[++i];
    } else if (arg == "--hab" && i + 1 < argc && (!std::strcmp(argv[i + 1], "open") || !std::strcmp(argv[i + 1], "closed"))) {
      options.hab = !std::strcmp(argv[++i], "open") ? imxrom::HAB_OPEN : imxrom::HAB_CLOSED;
    } else if (arg == "--fuses" && i + 2 < argc && sHex(argv[i + 1], options.fuse0) && sHex(argv[i + 2], options.fuse1)) {
      i += 2;
    } else {
      sUsage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  // Line buffering makes the "pty" and "ready" lines reach a parent reading the pipe at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  FILE* log = logPath.empty() ? nullptr : std::fopen(logPath.c_str(), "a");
  if (!logPath.empty() && log == nullptr) {
    std::fprintf(stderr, "quillomat-imxrom: cannot open %s\n", logPath.c_str());
    return 1;
  }
  const volatile int& stop = romport::stopFlag();
  imxrom::SdpCore core(options);
  imxrom::SdpUart uart(core);
  // Same order as the regions in SdpCore, so names[r] matches regions()[r].
  const char* names[] = {"itcm.bin", "dtcm.bin", "ocram.bin"};
  auto dump = [&] {
    if (dumpDir.empty()) return;
    for (size_t r = 0; r < core.regions().size(); ++r) {
      const auto& bytes = core.regions()[r].bytes;
      romport::writeAtomically(dumpDir + "/" + names[r], bytes.data(), bytes.size());
    }
  };
  core.onEvent = [&](const std::string& line) {
    // A completed write or any jump event, including a refused one whose line also starts with
    // "JUMP", refreshes the dump files.
    if (line.rfind("WRITE_FILE done", 0) == 0 || line.rfind("JUMP", 0) == 0) dump();
    if (log != nullptr) {
      std::fprintf(log, "%s\n", line.c_str());
      std::fflush(log);
    }
  };
  // Written once before serving so the files exist before the first command.
  dump();

  try {
    romport::PtyPort port;
    std::printf("pty %s\nready\n", port.path().c_str());
    // The ROM's receiver drops a partial command after a quiet spell.
    port.serve(stop, std::chrono::milliseconds(200),
               [&](const uint8_t* bytes, size_t size) { port.write(uart.receive(bytes, size)); },
               [&] { uart.idle(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillomat-imxrom: %s\n", e.what());
    return 1;
  }
  // Reached only when serve returns normally; the error path returns before closing.
  if (log != nullptr) std::fclose(log);
  return 0;
}
