// quillomat-usbip's event loop: exports the configured devices over USB/IP
// on a Unix socket (the guest reaches it through a relay), answers the device
// list and imports, moves URBs between the host and each device, and plays
// the bus faults the control socket asks for: unplug, a device vanishing
// after a number of bytes, a stalled endpoint, unanswered (NAKed) transfers.
// Single-threaded: everything happens in poll().
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "UsbFunction.h"
#include "UsbipProtocol.h"

namespace qmusbip {

struct ServerOptions {
  std::string socketPath;   // USB/IP service
  std::string controlPath;  // control commands, one line each
  std::string logPath;      // event log; empty = none
  std::string flashDir;     // flash dumps on exit; empty = none
  bool logData = false;     // the log also holds every bulk OUT transfer's bytes
};

class Server {
 public:
  // Devices whose serial number is in `absent` start off the bus; they
  // appear when another device names them as its successor.
  Server(std::vector<std::unique_ptr<UsbFunction>> functions, ServerOptions options,
         const std::vector<uint32_t>& absent = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start();  // throws std::runtime_error
  int run();     // until SIGTERM or SIGINT
  std::string command(const std::string& line);

 private:
  using Clock = std::chrono::steady_clock;
  struct Export {
    std::unique_ptr<UsbFunction> function;
    DeviceInfo info;
    int fd = -1;  // the importing connection
    bool down = false, downNewFirmware = false;
    Clock::time_point downUntil;
    bool unplugPending = false;
    Unplug unplug;
    uint32_t successor = 0;
    Clock::time_point unplugAt;
    bool haltIn = false, haltOut = false;
    int nakOut = 0;
    std::vector<uint32_t> heldOut;  // NAKed OUT transfers, answered only by unlink
    long long bytesOut = 0;
    long long vanishAt = -1;        // unplug when bytesOut reaches this
    int vanishMs = 0;
    std::deque<CmdSubmit> pendingIn;
  };
  struct Conn {
    int fd;
    bool control;
    std::vector<uint8_t> input;
    Export* imported = nullptr;
    bool closed = false;
  };

  void accept(int listenFd, bool control);
  void readConn(Conn& c);
  void operation(Conn& c);
  void urbs(Conn& c);
  void submit(Export& e, CmdSubmit& cmd);
  void unlink(Export& e, const CmdUnlink& cmd);
  void serviceIn(Export& e);
  void send(Export& e, const std::vector<uint8_t>& bytes);
  void leaveBus(Export& e, int ms, bool newFirmware);
  void plug(Export& e);
  void checkUnplug(Export& e);
  void timers();
  Export* find(const std::string& key);  // bus id or serial number text
  void log(const std::string& line);

  std::vector<std::unique_ptr<Export>> exports_;
  std::vector<std::unique_ptr<Conn>> conns_;
  ServerOptions options_;
  int listenFd_ = -1, controlFd_ = -1, signalFd_ = -1;
  FILE* log_ = nullptr;
};

}  // namespace qmusbip
