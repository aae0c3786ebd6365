#include "Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>


namespace {
constexpr uint32_t MAX_WORD_OFFSET = 15;
constexpr size_t HAB_BYTES = 4;
constexpr unsigned SETTLE_SECONDS = 1;
}  // namespace

struct Serial_SDPLoader::Port {
  int fd = 0;
  const char* path = nullptr;
  termios settings{};
};

Serial_SDPLoader::Serial_SDPLoader(const char* path) : port(std::make_unique<Port>()) {
  port->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (port->fd > 0) {
    tcflush(port->fd, TCIOFLUSH);
    close(port->fd);
  }
}

bool Serial_SDPLoader::init() {
  if (port->path == nullptr) return false;
  const int fd = open(port->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (!isatty(fd)) {
    close(fd);
    return false;
  }
  port->fd = fd;
  termios& tty = port->settings;
  tty = termios{};
  tty.c_cflag = CS8 | CREAD | CLOCAL;
  tty.c_cc[VMIN] = 0;
  tty.c_cc[VTIME] = 0;
  cfsetispeed(&tty, B115200);
  cfsetospeed(&tty, B115200);
  if (tcsetattr(fd, TCSAFLUSH, &tty) != 0) return false;
  sleep(SETTLE_SECONDS);
  // Whatever arrived while the line settled (a reply to another protocol's
  // probe, say) would otherwise be read as the first SDP answer.
  tcflush(fd, TCIOFLUSH);
  return true;
}

long Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (port->fd <= 0 || packet.empty()) return -1;
  const uint8_t* at = packet.data() + 1;
  size_t left = packet.size() - 1;
  long written = 0;
  int refused_ms = 0;
  while (left > 0) {
    const ssize_t n = write(port->fd, at, left);
    if (n > 0) {
      at += n;
      left -= size_t(n);
      written += n;
      refused_ms = 0;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    if (++refused_ms > WRITE_REFUSAL_LIMIT_MS) return -1;
    usleep(1000);
  }
  return written;
}

long Serial_SDPLoader::readData(std::vector<uint8_t>& out, uint32_t timeout_ms) {
  if (port->fd <= 0) return 0;
  if (timeout_ms > 0) usleep(timeout_ms * 1000u);
  long total = 0;
  uint8_t byte = 0;
  while (read(port->fd, &byte, 1) == 1) {
    out.push_back(byte);
    ++total;
  }
  return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& in, uint32_t offset,
                                         uint32_t& value) {
  if (offset > MAX_WORD_OFFSET || in.size() < (size_t(offset) + 2) * 4) return false;
  const size_t at = offset + HAB_BYTES;
  value |= uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 |
           uint32_t(in[at + 3]) << 24;
  return true;
}
