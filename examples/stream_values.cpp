// quillomat-stream-values: subscribes to a device's streamed values and
// prints each sample as it arrives.
//
//   quillomat-stream-values -p PORT [-a ADDRESS] [-m MODULE] [-c COMMAND]
//                           [-o OPTION] [-i INDEX] [-n SECONDS] [-l LOGFILE]
//   quillomat-stream-values -u SERIAL ...
//
// It connects directly, over TCP to ADDRESS:PORT (default 127.0.0.1) or by
// USB to the device with that serial number; it never searches the network.
// By default it subscribes to every option (0xFF) of the system entity
// (command 3, index 0) of module 2 for 10 seconds (0 = until Ctrl-C). With -l
// the link's packets are written to LOGFILE as well.
#include <arpa/inet.h>
#include <getopt.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Link.h"

using Ostrevan::Quillomat::aEtherConfig;
using Ostrevan::Quillomat::Link;

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) { gStop = true; }

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;
  uint32_t usbSerial = 0;
  int module = 2, command = 3, option = 0xFF, index = 0;
  int seconds = 10;
  std::string logFile;
};

void usage() {
  std::fprintf(stderr,
               "usage: quillomat-stream-values (-p PORT [-a ADDRESS] | -u SERIAL) [-m MODULE] [-c COMMAND]\n"
               "                               [-o OPTION] [-i INDEX] [-n SECONDS] [-l LOGFILE]\n");
}

bool number(const char* text, long max, int* out) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 0);
  if (!*text || *end || value < 0 || value > max) return false;
  *out = static_cast<int>(value);
  return true;
}

bool parse(int argc, char** argv, Options* o) {
  for (int c; (c = getopt(argc, argv, "a:p:u:m:c:o:i:n:l:h")) != -1;) {
    bool ok = true;
    switch (c) {
      case 'a': o->address = optarg; break;
      case 'p': ok = number(optarg, 65535, &o->port); break;
      case 'u': o->usbSerial = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 16)); break;
      case 'm': ok = number(optarg, 254, &o->module) && o->module % 2 == 0 && o->module; break;
      case 'c': ok = number(optarg, 255, &o->command); break;
      case 'o': ok = number(optarg, 255, &o->option); break;
      case 'i': ok = number(optarg, 255, &o->index); break;
      case 'n': ok = number(optarg, 86400, &o->seconds); break;
      case 'l': o->logFile = optarg; break;
      default: return false;
    }
    if (!ok) {
      std::fprintf(stderr, "quillomat-stream-values: bad value for -%c: %s\n", c, optarg);
      return false;
    }
  }
  return optind == argc && (o->port > 0) != (o->usbSerial != 0);
}

linkSpec specifier(const Options& o) {
  linkSpec s;
  std::memset(&s, 0, sizeof s);
  if (o.usbSerial) {
    s.type = USB;
    s.serial_num = o.usbSerial;
  } else {
    s.type = TCPIP;
    inet_pton(AF_INET, o.address.c_str(), &s.t.ip.ip_address);
    s.t.ip.ip_port = static_cast<uint32_t>(o.port);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    usage();
    return 2;
  }
  Link link(specifier(o), "stream-values");
  aEtherConfig direct;  // no broker in between, no search on failure
  direct.enabled = false;
  direct.fallback = false;
  link.setConfig(direct);
  if (aErr err = link.connect()) {
    std::fprintf(stderr, "quillomat-stream-values: cannot connect: %s\n", aError_GetErrorText(err));
    return 1;
  }
  if (!o.logFile.empty()) {
    if (aErr err = link.enablePacketLog(o.logFile.c_str())) {
      std::fprintf(stderr, "quillomat-stream-values: cannot write the packet log %s: %s\n", o.logFile.c_str(),
                   aError_GetErrorText(err));
      return 1;
    }
  }

  // Samples arrive on the link's callback worker, one at a time.
  std::mutex printing;
  std::atomic<unsigned long> samples{0};
  auto print = [&](const aPacket* packet, void*) -> uint8_t {
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    if (Link::getStreamSample(packet, &timestamp, &value, &subindex) != aErrNone) return 0;
    std::lock_guard<std::mutex> guard(printing);
    std::printf("%llu module %u command %u option %u index %u", static_cast<unsigned long long>(timestamp),
                packet->address, packet->data[0], packet->data[1] & 0x3F, packet->data[2] & 0x1F);
    if (Link::isSubindexType(Link::getStreamPacketType(packet))) std::printf(" subindex %u", subindex);
    std::printf(" value %lu\n", static_cast<unsigned long>(value));
    std::fflush(stdout);
    ++samples;
    return 0;
  };
  const auto module = static_cast<uint8_t>(o.module);
  const auto command = static_cast<uint8_t>(o.command);
  const auto option = static_cast<uint8_t>(o.option);
  const auto index = static_cast<uint8_t>(o.index);
  if (aErr err = link.registerStreamCallback(module, command, option, index, true, print, nullptr)) {
    std::fprintf(stderr, "quillomat-stream-values: the device refused the stream: %s\n", aError_GetErrorText(err));
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  while (!gStop && (o.seconds == 0 || std::chrono::steady_clock::now() < end) && link.isConnected())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  bool lost = !link.isConnected();
  link.registerStreamCallback(module, command, option, index, false, nullptr, nullptr);
  if (!o.logFile.empty()) link.disablePacketLog();
  std::lock_guard<std::mutex> guard(printing);
  std::fprintf(stderr, "quillomat-stream-values: %lu samples, %llu dropped%s\n", samples.load(),
               static_cast<unsigned long long>(link.droppedStreamCallbacks()), lost ? ", link lost" : "");
  return lost ? 1 : 0;
}
