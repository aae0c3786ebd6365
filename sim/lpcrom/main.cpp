// quillomat-lpcrom: an LPC17xx boot ROM in ISP mode on a pseudo-terminal,
// for rehearsing a recovery without hardware and for the tests. It prints
// "pty PATH" and "ready", logs every command with its return code, keeps
// the flash in a file and can be told to misbehave.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "IspCore.h"
#include "RomPort.h"

namespace {

// Printed for any unknown option and for any option whose value is missing or fails its check;
// main then returns 0 only for --help or -h, and 2 otherwise.
void sUsage() {
  std::fprintf(stderr,
               "usage: quillomat-lpcrom [--flash FILE] [--log FILE] [--serial W0 W1 W2 W3] [--crp N]\n"
               "         [--resend R,R...] [--fail C:N:CODE]... [--silence C:N] [--delay MS]\n"
               "  --flash    start from FILE's 512 KB when it exists; kept up to date\n"
               "  --log      append one line per command to FILE\n"
               "  --serial   the four serial-number words, hexadecimal\n"
               "  --crp      code read protection level 0 to 3\n"
               "  --resend   answer RESEND to these checksum rounds (from 1)\n"
               "  --fail     return CODE to the Nth use of command letter C\n"
               "  --silence  stop answering from the Nth use of command letter C on\n"
               "  --delay    wait MS before each answer\n");
}

// Parses one hexadecimal serial word and succeeds only when the whole text is consumed and fits in
// 32 bits: "1a2b3c4d" gives 0x1A2B3C4D, while "" or "12xy" fail. value is written even when
// parsing fails.
bool sHex(const char* text, uint32_t& value) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 16);
  value = uint32_t(v);
  return *text != '\0' && *end == '\0' && v <= 0xFFFFFFFFul;
}

// "C:N" or "C:N:CODE".
bool sFault(const std::string& text, char& letter, int& nth, int* code) {
  // Needs at least a letter, a colon and one more character, so "W:3" gives letter 'W' and nth 3,
  // while "W3" fails here.
  if (text.size() < 3 || text[1] != ':') return false;
  letter = text[0];
  char* end = nullptr;
  nth = int(std::strtol(text.c_str() + 2, &end, 10));
  if (nth < 1) return false;
  // With no code wanted (the --silence form), nothing may follow the number, so "W:3:5" is
  // rejected.
  if (code == nullptr) return *end == '\0';
  if (*end != ':') return false;
  *code = int(std::strtol(end + 1, &end, 10));
  // "W:3:10" sets code to 10; negative codes and trailing text fail.
  return *end == '\0' && *code >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  lpcrom::Options options;
  std::string logPath, flashPath;
  int delayMs = 0;
  // Each option that takes a value checks that one follows. An option whose value fails its check
  // falls through to the usage branch and exits with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool value = i + 1 < argc;
    char letter = 0;
    int nth = 0, code = 0;
    if (arg == "--log" && value) {
      logPath = argv[++i];
    } else if (arg == "--flash" && value) {
      flashPath = argv[++i];
    } else if (arg == "--serial" && i + 4 < argc && sHex(argv[i + 1], options.serial[0]) &&
               sHex(argv[i + 2], options.serial[1]) && sHex(argv[i + 3], options.serial[2]) &&
               sHex(argv[i + 4], options.serial[3])) {
      // Reached only when all four words parsed; a bad word sends the program through the usage
      // branch instead.
      i += 4;
    } else if (arg == "--crp" && value && std::strlen(argv[i + 1]) == 1 && argv[i + 1][0] >= '0' &&
               argv[i + 1][0] <= '3') {
      // The value was already checked to be exactly one digit from '0' to '3', so this subtraction
      // gives the level directly.
      options.crp = argv[++i][0] - '0';
    } else if (arg == "--resend" && value) {
      const std::string list = argv[++i];
      // Takes a comma-separated list: "2,5" inserts rounds 2 and 5. An entry that is zero,
      // negative or not a number, such as the empty entry in "2,,3", exits with 2. A trailing
      // comma just ends the loop.
      for (size_t at = 0; at < list.size();) {
        const int round = std::atoi(list.c_str() + at);
        if (round < 1) {
          sUsage();
          return 2;
        }
        options.faults.resendRounds.insert(round);
        const size_t comma = list.find(',', at);
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else if (arg == "--fail" && value && sFault(argv[i + 1], letter, nth, &code)) {
      // A later --fail for the same letter and use replaces the earlier code.
      options.faults.codes[{letter, nth}] = code;
      ++i;
    } else if (arg == "--silence" && value && sFault(argv[i + 1], letter, nth, nullptr)) {
      // Only one silence point is kept, so a repeated --silence replaces the previous one.
      options.faults.silence = {letter, nth};
      ++i;
    } else if (arg == "--delay" && value) {
      // A zero, negative or non-numeric value leaves answers undelayed, because answer only waits
      // when delayMs is positive.
      delayMs = std::atoi(argv[++i]);
    } else {
      sUsage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  // Line buffering makes "pty PATH" and "ready" reach a reading pipe as soon as each line is
  // printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  FILE* log = logPath.empty() ? nullptr : std::fopen(logPath.c_str(), "a");
  if (!logPath.empty() && log == nullptr) {
    std::fprintf(stderr, "quillomat-lpcrom: cannot open %s\n", logPath.c_str());
    return 1;
  }
  // Installs the SIGTERM and SIGINT handlers before the port opens; serve ends once this flag is
  // set.
  const volatile int& stop = romport::stopFlag();
  lpcrom::IspCore core(options);
  if (!flashPath.empty()) {
    std::ifstream in(flashPath, std::ios::binary);
    lpcrom::Bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing file, or one of any other size, is ignored and the core keeps its starting flash.
    if (saved.size() == lpcrom::FLASH_SIZE) core.flash = saved;
  }
  auto dump = [&] {
    if (!flashPath.empty()) romport::writeAtomically(flashPath, core.flash.data(), core.flash.size());
  };
  core.onFlashChanged = dump;
  core.onEvent = [&](const std::string& line) {
    if (log == nullptr) return;
    std::fprintf(log, "%s\n", line.c_str());
    std::fflush(log);
  };
  // Writes the flash once before serving, so the file exists with the starting contents before any
  // command.
  dump();

  try {
    romport::PtyPort port;
    std::printf("pty %s\nready\n", port.path().c_str());
    // Empty replies are skipped, so the delay applies only when the chip actually answers.
    auto answer = [&](const std::string& out) {
      if (out.empty()) return;
      if (delayMs > 0) usleep(useconds_t(delayMs) * 1000);
      port.write(out);
    };
    // A 100 ms poll with no input counts as idle and calls core.idle(). Both paths send their
    // output through answer.
    port.serve(stop, std::chrono::milliseconds(100),
               [&](const uint8_t* bytes, size_t size) { answer(core.receive(bytes, size)); },
               [&] { answer(core.idle()); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillomat-lpcrom: %s\n", e.what());
    return 1;
  }
  // Reached after serve returns because the stop flag was set.
  if (log != nullptr) std::fclose(log);
  return 0;
}
