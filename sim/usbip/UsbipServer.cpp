/*
 * Runs a single-threaded USB/IP server on a Unix socket that exports each UsbFunction as a device
 * on bus 1, plus an optional line-based control socket for fault injection. run() polls the signal
 * descriptor, the listening sockets and every connection. A connection first sends one operation;
 * after a successful import its remaining bytes are URB commands, which submit() hands to the
 * function and answers with RET_SUBMIT. IN transfers wait in pendingIn until the function has
 * data, and timers() unplugs and replugs exports on their deadlines. start() must run before
 * run(), since it creates the descriptors run() polls.
 */
#include "UsbipServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace qmusbip {

namespace {

// Negative errno values as USB/IP status fields carry them: EPIPE reports a stall, ECONNRESET a
// cancelled transfer.
constexpr int kEpipe = -EPIPE, kEconnreset = -ECONNRESET;
// A device that asked to leave the bus (LOAD, REBOOT) first delivers its
// reply: the host's next IN transfer collects it well within this time.
constexpr auto kUnplugGrace = std::chrono::milliseconds(100);

int listenUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("cannot listen on " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::string why = std::strerror(errno);
    close(fd);
    throw std::runtime_error("cannot listen on " + path + ": " + why);
  }
  return fd;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; partial sends
    // loop and EINTR retries, while other errors or 0 return false.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

Server::Server(std::vector<std::unique_ptr<UsbFunction>> functions, ServerOptions options,
               const std::vector<uint32_t>& absent)
    : options_(std::move(options)) {
  uint32_t devnum = 1;
  for (auto& f : functions) {
    auto e = std::make_unique<Export>();
    e->info = f->info();
    e->info.busnum = 1;
    e->info.devnum = devnum;
    e->info.busid = "1-" + std::to_string(devnum);
    e->info.path = "/sys/devices/quillomat/usb1/" + e->info.busid;
    e->function = std::move(f);
    // An export whose serial is in absent starts down with no deadline, so only a successor plug
    // in timers() can bring it up.
    if (std::find(absent.begin(), absent.end(), e->function->serial()) != absent.end()) {
      e->down = true;
      e->downUntil = Clock::time_point::max();
    }
    exports_.push_back(std::move(e));
    ++devnum;
  }
}

Server::~Server() {
  for (auto& c : conns_) close(c->fd);
  for (int fd : {listenFd_, controlFd_, signalFd_})
    if (fd >= 0) close(fd);
  if (!options_.socketPath.empty()) ::unlink(options_.socketPath.c_str());
  if (!options_.controlPath.empty()) ::unlink(options_.controlPath.c_str());
  if (log_) std::fclose(log_);
}

void Server::start() {
  if (!options_.logPath.empty()) {
    log_ = std::fopen(options_.logPath.c_str(), "w");
    if (!log_) throw std::runtime_error("cannot write " + options_.logPath);
    setvbuf(log_, nullptr, _IOLBF, 0);
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // Blocking SIGTERM and SIGINT routes them to signalFd_ instead of ending the process, so run()
  // can leave its loop and write the flash dumps.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signalFd_ = signalfd(-1, &mask, SFD_CLOEXEC);
  listenFd_ = listenUnix(options_.socketPath);
  if (!options_.controlPath.empty()) controlFd_ = listenUnix(options_.controlPath);
  for (auto& e : exports_)
    std::printf("export %s serial %s vendor %04X product %04X\n", e->info.busid.c_str(),
                serialText(e->function->serial()).c_str(), e->info.vendor, e->info.product);
  std::printf("ready\n");
  std::fflush(stdout);
}

int Server::run() {
  for (;;) {
    std::vector<pollfd> fds{{signalFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (controlFd_ >= 0) fds.push_back({controlFd_, POLLIN, 0});
    size_t first = fds.size();
    for (auto& c : conns_) fds.push_back({c->fd, POLLIN, 0});
    auto now = Clock::now();
    auto wake = now + std::chrono::seconds(1);
    for (auto& e : exports_) {
      if (e->down) wake = std::min(wake, e->downUntil);
      if (e->unplugPending) wake = std::min(wake, e->unplugAt);
    }
    // duration_cast truncates, so the extra 1 ms keeps poll from waking just before the deadline;
    // a passed deadline gives a negative count, which is clamped to 0. Because wake is capped one
    // second ahead, a downUntil of time_point::max never enters the subtraction.
    int timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;
    if (poll(fds.data(), fds.size(), std::max(timeout, 0)) < 0 && errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (fds[0].revents) break;
    if (fds[1].revents) accept(listenFd_, false);
    if (controlFd_ >= 0 && fds[2].revents) accept(controlFd_, true);
    size_t count = conns_.size();  // accepted above are polled next round
    // fds only holds the connections that existed before the accepts above, so the second bound
    // keeps new ones out of this round.
    for (size_t i = 0; i < count && first + i < fds.size(); ++i)
      if (fds[first + i].revents && !conns_[i]->closed) readConn(*conns_[i]);
    timers();
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->closed; }),
                 conns_.end());
  }
  int status = 0;
  if (!options_.flashDir.empty()) {
    for (auto& e : exports_)
      for (const auto& [name, bytes] : e->function->flashDumps()) {
        std::string path = options_.flashDir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        // An empty dump is written as an empty file; a failed open, write or close makes run
        // return 1, and the other dumps are still written.
        bool ok = f && (bytes->empty() || std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size());
        if (f && std::fclose(f) != 0) ok = false;
        if (!ok) {
          std::fprintf(stderr, "quillomat-usbip: cannot write %s\n", path.c_str());
          status = 1;
        }
      }
  }
  return status;
}

void Server::accept(int listenFd, bool control) {
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  conns_.push_back(std::make_unique<Conn>(Conn{fd, control, {}, nullptr, false}));
}

void Server::readConn(Conn& c) {
  uint8_t buffer[65536];
  ssize_t n = read(c.fd, buffer, sizeof buffer);
  // On end of file or error, the export this connection imported becomes free again, and its
  // waiting IN transfers and held OUT seqnums are dropped.
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return;
    if (c.imported) {
      log("detach " + c.imported->info.busid);
      c.imported->fd = -1;
      c.imported->pendingIn.clear();
      c.imported->heldOut.clear();
    }
    close(c.fd);
    c.closed = true;
    return;
  }
  c.input.insert(c.input.end(), buffer, buffer + n);
  if (c.control) {
    // Each newline-terminated line gets exactly one reply line; a partial line stays in input
    // until the rest arrives.
    for (size_t end; (end = std::string(c.input.begin(), c.input.end()).find('\n')) != std::string::npos;) {
      std::string line(c.input.begin(), c.input.begin() + long(end));
      c.input.erase(c.input.begin(), c.input.begin() + long(end) + 1);
      writeAll(c.fd, [&] {
        std::string reply = command(line) + "\n";
        return std::vector<uint8_t>(reply.begin(), reply.end());
      }());
    }
    return;
  }
  if (c.imported)
    urbs(c);
  else
    operation(c);
}

void Server::operation(Conn& c) {
  OpRequest request;
  size_t used = 0;
  Decode d = decodeOp(c.input.data(), c.input.size(), request, used);
  if (d == Decode::NeedMore) return;
  if (d == Decode::Malformed) {
    log("malformed operation");
    close(c.fd);
    c.closed = true;
    return;
  }
  c.input.erase(c.input.begin(), c.input.begin() + long(used));
  // A device list names only exports that are up, and the connection closes right after the reply.
  if (request.code == kOpReqDevlist) {
    std::vector<DeviceInfo> list;
    for (auto& e : exports_)
      if (!e->down) list.push_back(e->info);
    writeAll(c.fd, encodeDevlistReply(list));
    close(c.fd);
    c.closed = true;
    return;
  }
  Export* e = nullptr;
  for (auto& x : exports_)
    if (x->info.busid == request.busid) e = x.get();
  // An export that is down or already attached to another connection (fd >= 0) is refused.
  if (!e || e->down || e->fd >= 0) {
    // 1 is "device busy or not available" to the client.
    writeAll(c.fd, encodeImportReply(1, nullptr));
    close(c.fd);
    c.closed = true;
    return;
  }
  if (!writeAll(c.fd, encodeImportReply(0, &e->info))) {
    close(c.fd);
    c.closed = true;
    return;
  }
  e->fd = c.fd;
  c.imported = e;
  log("import " + e->info.busid);
  if (!c.input.empty()) urbs(c);
}

void Server::urbs(Conn& c) {
  // The loop ends when the buffered commands run out, or when a command made the export leave the
  // bus, which closes this connection and clears imported.
  while (!c.closed && c.imported && c.imported->fd == c.fd) {
    Command command;
    size_t used = 0;
    Decode d = decodeCommand(c.input.data(), c.input.size(), command, used);
    if (d == Decode::NeedMore) return;
    if (d == Decode::Malformed) {
      log("malformed command " + c.imported->info.busid);
      leaveBus(*c.imported, 0, false);
      return;
    }
    c.input.erase(c.input.begin(), c.input.begin() + long(used));
    if (auto* s = std::get_if<CmdSubmit>(&command))
      submit(*c.imported, *s);
    else
      unlink(*c.imported, std::get<CmdUnlink>(command));
  }
}

void Server::submit(Export& e, CmdSubmit& cmd) {
  const std::string& bus = e.info.busid;
  if (cmd.ep == 0) {
    Setup s = Setup::from(cmd.setup);
    // CLEAR_FEATURE(ENDPOINT_HALT) on an endpoint.
    if (s.requestType == 0x02 && s.request == 1 && s.value == 0) {
      if (s.index == 0x81) e.haltIn = false;
      if (s.index == 0x01) e.haltOut = false;
      log("clear-halt " + bus + " " + (s.index & 0x80 ? "in" : "out"));
    }
    auto reply = e.function->control(s, cmd.data);
    if (!reply) {
      send(e, encodeRetSubmit(cmd.seqnum, kEpipe, {}, 0));
      return;
    }
    // For IN the reply itself is returned and its size is the actual length; for OUT the whole
    // data stage counts as transferred.
    uint32_t actual = cmd.direction == kDirIn ? uint32_t(reply->size()) : uint32_t(cmd.data.size());
    send(e, encodeRetSubmit(cmd.seqnum, 0, cmd.direction == kDirIn ? *reply : std::vector<uint8_t>{}, actual));
    checkUnplug(e);
  } else if (cmd.direction == kDirOut) {
    if (e.haltOut) {
      log("stalled out " + bus);
      send(e, encodeRetSubmit(cmd.seqnum, kEpipe, {}, 0));
      return;
    }
    // A NAKed OUT transfer gets no reply, and its data never reaches the function; its seqnum
    // waits in heldOut until the host unlinks it.
    if (e.nakOut > 0) {
      --e.nakOut;
      e.heldOut.push_back(cmd.seqnum);
      log("nak out " + bus + " " + std::to_string(cmd.data.size()));
      return;
    }
    e.bytesOut += (long long)cmd.data.size();
    // The transfer that reaches the threshold is not delivered: with vanishAt 100 and bytesOut 0,
    // two 64-byte transfers give 128 >= 100, so the second one makes the device leave.
    if (e.vanishAt >= 0 && e.bytesOut >= e.vanishAt) {
      e.vanishAt = -1;
      log("vanish " + bus);
      leaveBus(e, e.vanishMs, false);
      return;
    }
    log("out " + bus + " " + std::to_string(cmd.data.size()));
    if (options_.logData) log("data " + bus + " " + qmsim::hex(cmd.data));
    e.function->out(uint8_t(cmd.ep), cmd.data);
    send(e, encodeRetSubmit(cmd.seqnum, 0, {}, uint32_t(cmd.data.size())));
    checkUnplug(e);
  } else {
    if (e.haltIn) {
      log("stalled in " + bus);
      send(e, encodeRetSubmit(cmd.seqnum, kEpipe, {}, 0));
      return;
    }
    e.pendingIn.push_back(std::move(cmd));
  }
  // This runs after control and OUT transfers too, since the function may now have data for a
  // waiting IN.
  serviceIn(e);
}

void Server::unlink(Export& e, const CmdUnlink& cmd) {
  auto in = std::find_if(e.pendingIn.begin(), e.pendingIn.end(),
                         [&](const CmdSubmit& s) { return s.seqnum == cmd.unlinkSeqnum; });
  auto out = std::find(e.heldOut.begin(), e.heldOut.end(), cmd.unlinkSeqnum);
  bool wasIn = in != e.pendingIn.end(), wasOut = out != e.heldOut.end();
  if (wasIn) e.pendingIn.erase(in);
  if (wasOut) e.heldOut.erase(out);
  if (wasOut) log("unlink out " + e.info.busid);
  bool found = wasIn || wasOut;
  // The status is -ECONNRESET when a waiting transfer was cancelled, and 0 when it had already
  // been answered or was never known.
  send(e, encodeRetUnlink(cmd.seqnum, found ? kEconnreset : 0));
}

void Server::serviceIn(Export& e) {
  while (e.fd >= 0 && !e.pendingIn.empty()) {
    CmdSubmit& s = e.pendingIn.front();
    auto data = e.function->in(uint8_t(s.ep), s.transferLength);
    if (data.empty()) return;
    uint32_t seq = s.seqnum;
    e.pendingIn.pop_front();
    log("in " + e.info.busid + " " + std::to_string(data.size()));
    send(e, encodeRetSubmit(seq, 0, data, uint32_t(data.size())));
  }
}

void Server::checkUnplug(Export& e) {
  auto u = e.function->takeUnplug();
  // While an unplug is pending, later requests are ignored; kUnplugGrace lets the host fetch the
  // reply the device has just queued.
  if (!u || e.unplugPending) return;
  e.unplugPending = true;
  e.unplug = *u;
  e.unplugAt = Clock::now() + kUnplugGrace;
}

void Server::plug(Export& e) {
  e.down = false;
  e.function->replug(e.downNewFirmware);
  e.downNewFirmware = false;
  log("plug " + e.info.busid);
}

void Server::send(Export& e, const std::vector<uint8_t>& bytes) {
  if (e.fd >= 0 && !writeAll(e.fd, bytes)) log("send failed " + e.info.busid);
}

void Server::leaveBus(Export& e, int ms, bool newFirmware) {
  if (e.fd >= 0) {
    // The importing connection is marked closed and detached so that run() removes it and urbs()
    // stops; its descriptor is closed here only.
    for (auto& c : conns_)
      if (c->fd == e.fd) {
        c->closed = true;
        c->imported = nullptr;
      }
    close(e.fd);
    e.fd = -1;
  }
  e.pendingIn.clear();
  e.heldOut.clear();
  // Stall and NAK settings reset on every unplug, but a vanish threshold not yet reached stays
  // armed.
  e.haltIn = e.haltOut = false;
  e.nakOut = 0;
  e.unplugPending = false;
  e.down = true;
  // ORed, so a new-firmware unplug followed by a plain one before the replug still restarts with
  // new firmware.
  e.downNewFirmware = e.downNewFirmware || newFirmware;
  e.downUntil = ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
  log("unplug " + e.info.busid + " " + std::to_string(ms));
}

void Server::timers() {
  auto now = Clock::now();
  for (auto& e : exports_) {
    if (e->unplugPending && now >= e->unplugAt) {
      uint32_t successor = e->unplug.successor;
      leaveBus(*e, e->unplug.ms, e->unplug.newFirmware);
      for (auto& s : exports_)
        if (successor != 0 && s->function->serial() == successor && s->down) plug(*s);
    }
    if (e->down && now >= e->downUntil) plug(*e);
  }
}

Server::Export* Server::find(const std::string& key) {
  for (auto& e : exports_)
    if (e->info.busid == key || serialText(e->function->serial()) == key) return e.get();
  return nullptr;
}

// Commands: unplug DEV MS | vanish DEV BYTES MS | stall DEV in|out |
// nak DEV COUNT | status. DEV is a bus id or a serial number.
std::string Server::command(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return "error empty command";
  log("control " + line);
  if (w[0] == "status") {
    std::string out = "ok";
    for (auto& e : exports_)
      out += " " + e->info.busid + "=" + (e->down ? "down" : e->fd >= 0 ? "attached" : "free");
    return out;
  }
  Export* e = w.size() > 1 ? find(w[1]) : nullptr;
  if (!e) return "error no such device";
  // A missing, non-numeric or negative argument counts as invalid, so "unplug 1-1 -1" falls
  // through to the unknown-command reply.
  auto number = [&](size_t i, long long& v) {
    try {
      v = i < w.size() ? std::stoll(w[i]) : -1;
    } catch (const std::exception&) {
      v = -1;
    }
    return v >= 0;
  };
  long long a = 0, b = 0;
  if (w[0] == "unplug" && number(2, a)) {
    leaveBus(*e, int(a), false);
    return "ok";
  }
  if (w[0] == "vanish" && number(2, a) && number(3, b)) {
    // The threshold is counted from the bytes already sent: "vanish 1-1 100 500" with 300 bytes
    // out so far leaves the bus once the total reaches 400, and the device stays away 500 ms.
    e->vanishAt = e->bytesOut + a;
    e->vanishMs = int(b);
    return "ok";
  }
  if (w[0] == "stall" && w.size() == 3 && (w[2] == "in" || w[2] == "out")) {
    (w[2] == "in" ? e->haltIn : e->haltOut) = true;
    return "ok";
  }
  if (w[0] == "nak" && number(2, a)) {
    e->nakOut = int(a);
    return "ok";
  }
  return "error unknown command: " + line;
}

void Server::log(const std::string& line) {
  if (!log_) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  std::fprintf(log_, "%lld.%03lld %s\n", (long long)(ms / 1000), (long long)(ms % 1000), line.c_str());
}

}  // namespace qmusbip
