// quillomat-usbip: the emulated devices exported over USB/IP, so that a
// Linux kernel (in a virtual machine) attaches them as real USB devices.
//   quillomat-usbip [--log FILE [--log-data]] [--control SOCKET] [--flash-dir DIR] SOCKET CONFIG
//   quillomat-usbip relay unix:PATH|tcp:HOST:PORT
// --imx-rom adds the i.MX boot ROM as a HID device after the configured
// devices; the configured device with that serial number is its live loader,
// off the bus until the ROM jumps into the loaded image.
// The relay copies its standard input and output to a socket: a virtual
// machine's restricted user networking runs it for each guest connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "SimConfig.h"
#include "UsbipServer.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: quillomat-usbip [--log FILE [--log-data]] [--control SOCKET] [--flash-dir DIR]\n"
               "         [--imx-rom LIVE_LOADER_SERIAL] SOCKET CONFIG\n"
               "       quillomat-usbip relay unix:PATH|tcp:HOST:PORT\n");
}

int connectTo(const std::string& target) {
  if (target.rfind("unix:", 0) == 0) {
    std::string path = target.substr(5);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  if (target.rfind("tcp:", 0) == 0) {
    std::string rest = target.substr(4);
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(std::stoi(rest.substr(colon + 1))));
    if (inet_pton(AF_INET, rest.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  return -1;
}

// Copies until both directions have ended (or the socket side fails).
int relay(const std::string& target) {
  int sock = connectTo(target);
  if (sock < 0) {
    std::fprintf(stderr, "quillomat-usbip relay: cannot connect to %s: %s\n", target.c_str(), std::strerror(errno));
    return 1;
  }
  bool inOpen = true;
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{inOpen ? 0 : -1, POLLIN, 0}, {sock, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents) {
      ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) {
        inOpen = false;
        shutdown(sock, SHUT_WR);
      } else {
        for (ssize_t done = 0; done < n;) {
          ssize_t w = send(sock, buffer + done, size_t(n - done), MSG_NOSIGNAL);
          if (w <= 0) return 1;
          done += w;
        }
      }
    }
    if (fds[1].revents) {
      ssize_t n = read(sock, buffer, sizeof buffer);
      if (n <= 0) return 0;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(1, buffer + done, size_t(n - done));
        if (w <= 0) return 1;
        done += w;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "relay") == 0) return relay(argv[2]);
  qmusbip::ServerOptions options;
  std::string configPath, imxLiveLoader;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--log")
      ok = value(options.logPath);
    else if (arg == "--control")
      ok = value(options.controlPath);
    else if (arg == "--flash-dir")
      ok = value(options.flashDir);
    else if (arg == "--log-data")
      options.logData = true;
    else if (arg == "--imx-rom")
      ok = value(imxLiveLoader);
    else if (!arg.empty() && arg[0] != '-' && options.socketPath.empty())
      options.socketPath = arg;
    else if (!arg.empty() && arg[0] != '-' && configPath.empty())
      configPath = arg;
    else
      ok = false;
    if (!ok) {
      usage();
      return 2;
    }
  }
  if (configPath.empty()) {
    usage();
    return 2;
  }
  try {
    std::vector<std::unique_ptr<qmusbip::UsbFunction>> functions;
    for (const auto& d : qmsim::loadConfig(configPath).devices)
      functions.push_back(std::make_unique<qmusbip::QuillomatFunction>(d));
    std::vector<uint32_t> absent;
    if (!imxLiveLoader.empty()) {
      // The boot ROM comes last; its live loader waits off the bus for the jump.
      uint32_t loader = qmsim::parseSerial(imxLiveLoader);
      functions.push_back(std::make_unique<qmusbip::ImxRomFunction>(imxrom::Options{}, loader));
      absent.push_back(loader);
    }
    qmusbip::Server server(std::move(functions), options, absent);
    server.start();
    return server.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillomat-usbip: %s\n", e.what());
    return 1;
  }
}
