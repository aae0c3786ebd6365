// quillomat-serve: opens one device and serves it through a broker until
// SIGTERM or SIGINT, so that other programs (on this host, or on the network
// with -N) can use it at the same time.
//
//   quillomat-serve [-N] [-i ADDRESS] SERIAL                  (USB)
//   quillomat-serve [-N] [-i ADDRESS] SERIAL HOST:PORT        (TCP/IP)
//   quillomat-serve [-N] [-i ADDRESS] SERIAL /dev/ttyX BAUD   (serial port)
//
// -N serves the network of the interface ADDRESS (default: the host's first)
// instead of this host only. Prints "serving SERIAL on ADDRESS:PORT".
#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Module.h"
#include "aError.h"

using namespace Ostrevan::Quillomat;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillomat-serve [-N] [-i ADDRESS] SERIAL [HOST:PORT | TTY BAUD]\n");
  return 2;
}

bool parseSpec(int count, char** args, linkSpec* specifier) {
  std::memset(specifier, 0, sizeof *specifier);
  char* end = nullptr;
  specifier->serial_num = (uint32_t)std::strtoul(args[0], &end, 16);
  if (!end || *end || specifier->serial_num == 0) return false;
  if (count == 1) {
    specifier->type = USB;
    specifier->t.usb.usb_id = specifier->serial_num;
    return true;
  }
  if (count == 2) {
    std::string where = args[1];
    size_t colon = where.rfind(':');
    in_addr address{};
    if (colon == std::string::npos ||
        inet_pton(AF_INET, where.substr(0, colon).c_str(), &address) != 1) {
      return false;
    }
    specifier->type = TCPIP;
    specifier->t.ip.ip_address = address.s_addr;
    specifier->t.ip.ip_port = (uint32_t)std::atoi(where.c_str() + colon + 1);
    return specifier->t.ip.ip_port > 0 && specifier->t.ip.ip_port < 65536;
  }
  if (count == 3 && std::strlen(args[1]) <= aLINKSPEC_PORT_MAX) {
    specifier->type = SERIAL;
    std::strcpy(specifier->t.serial.port, args[1]);
    specifier->t.serial.baudrate = (uint32_t)std::atoi(args[2]);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  aEtherConfig config;
  config.enabled = true;
  config.fallback = false;
  config.localOnly = true;
  int option;
  while ((option = getopt(argc, argv, "Ni:")) != -1) {
    if (option == 'N') {
      config.localOnly = false;
    } else if (option == 'i') {
      in_addr address{};
      if (inet_pton(AF_INET, optarg, &address) != 1) return usage();
      config.networkInterface = address.s_addr;
    } else {
      return usage();
    }
  }
  linkSpec specifier;
  if (argc - optind < 1 || argc - optind > 3 || !parseSpec(argc - optind, argv + optind, &specifier)) {
    return usage();
  }
  // Signals are taken by sigwait below, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Module module(0, 0);
  aErr err = module.setConfig(config);
  if (err == aErrNone) err = module.connectFromSpec(specifier);
  if (err == aErrNone) err = module.getConfig(&config);
  if (err != aErrNone) {
    std::fprintf(stderr, "quillomat-serve: cannot serve %08X: %s\n", specifier.serial_num,
                 aError_GetErrorText(err));
    return 1;
  }
  char address[INET_ADDRSTRLEN] = "";
  in_addr value{config.networkInterface};
  inet_ntop(AF_INET, &value, address, sizeof address);
  std::printf("serving %08X on %s:%u\n", specifier.serial_num, address, (unsigned)config.assignedPort);
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  module.disconnect();
  std::printf("stopped\n");
  return 0;
}
