/*
 * Implements the pseudo-terminal port. The constructor opens a raw pty and keeps both ends open,
 * serve polls the master end and hands incoming bytes or idle ticks to callbacks, and write pushes
 * answers back through the non-blocking master. stopFlag installs signal handlers that set one
 * shared flag, which serve checks on every pass. writeAtomically stores a file through a temporary
 * copy and a rename.
 */
#include "RomPort.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace romport {
namespace {

// Set only by sOnSignal and read through the reference that stopFlag returns.
volatile sig_atomic_t gStop = 0;
// sig_atomic_t is int here; the flag is handed out as such.
static_assert(sizeof(sig_atomic_t) == sizeof(int), "stop flag type");

void sOnSignal(int) { gStop = 1; }

}  // namespace

PtyPort::PtyPort() {
  // Raw from the start: a default terminal would echo the host's bytes back
  // to it before the host has set its own modes.
  termios raw{};
  cfmakeraw(&raw);
  cfsetspeed(&raw, B115200);
  if (openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0)
    throw std::runtime_error("no pseudo-terminal available");
  // Close-on-exec keeps child processes from inheriting either end of the terminal.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Non-blocking master: read and write return EAGAIN instead of waiting, which is what the retry
  // loop in write relies on.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  char name[256] = {};
  if (ttyname_r(slave_, name, sizeof name) != 0) throw std::runtime_error("pseudo-terminal has no name");
  path_ = name;
}

PtyPort::~PtyPort() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

void PtyPort::write(const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(master_, bytes, size);
    if (n > 0) {
      bytes += n;
      size -= size_t(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      // The buffer is full or the call was interrupted, so wait up to 50 ms for room and then
      // retry.
      pollfd pfd{master_, POLLOUT, 0};
      poll(&pfd, 1, 50);
    }
  }
}

void PtyPort::serve(const volatile int& stop, std::chrono::milliseconds tick,
                    const std::function<void(const uint8_t*, size_t)>& onBytes,
                    const std::function<void()>& onIdle) {
  uint8_t buffer[4096];
  while (!stop) {
    pollfd pfd{master_, POLLIN, 0};
    const int ready = poll(&pfd, 1, int(tick.count()));
    if (ready == 0) {
      onIdle();
      continue;
    }
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) onBytes(buffer, size_t(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR) usleep(1000);
  }
}

const volatile int& stopFlag() {
  struct sigaction action {};
  action.sa_handler = sOnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Ignoring SIGPIPE makes a write that hits a closed reader fail with an error instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);
  return reinterpret_cast<const volatile int&>(gStop);
}

bool writeAtomically(const std::string& path, const uint8_t* bytes, size_t size) {
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) return false;
  // rename replaces path in one step; when any step fails, the .tmp file may be left behind.
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace romport
