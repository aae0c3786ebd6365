/* Serial port streams on POSIX terminals in raw mode. */
#include "unix_streamserial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "aError.h"
#include "aStream_CobsEncoding.h"

namespace {

// Longest port name accepted; the name buffer has one more byte for its terminator.
constexpr size_t kPortNameSize = 4096;

// One record per open port, given to the stream as its reference. saved holds the terminal
// settings found at open and put back on close, applied holds the raw settings set in their place,
// and check carries aSERIALSTREAMCHECK while the record is live.
struct SerialPort {
  uint32_t baudIndex;
  char portName[kPortNameSize + 1];
  int32_t descriptor;  // -1 while closed
  struct termios saved;
  struct termios applied;
  uint16_t check;
};

speed_t sSpeed(uint32_t baudIndex) {
  static const speed_t kSpeeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
  // An index past the table, e.g. 8, gives B0, the hang-up speed.
  if (baudIndex >= sizeof(kSpeeds) / sizeof(kSpeeds[0])) return B0;
  return kSpeeds[baudIndex];
}

SerialPort* sPort(void* reference) {
  SerialPort* port = static_cast<SerialPort*>(reference);
  // Rejects null and any pointer whose tag does not match.
  if (port == nullptr || port->check != aSERIALSTREAMCHECK) return nullptr;
  return port;
}

void sClose(SerialPort* port) {
  if (port->descriptor >= 0) {
    // The original settings are restored before the descriptor is closed.
    tcsetattr(port->descriptor, TCSANOW, &port->saved);
    close(port->descriptor);
    port->descriptor = -1;
  }
}

aErr sOpen(SerialPort* port, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
  // Each selector is 0 or 1; any larger value fails before the port is touched.
  if (dataBits > 1 || stopBits > 1) return aErrParam;
  // The descriptor stays non-blocking: a write must never wait on a peer
  // that stopped reading for longer than aSERIAL_WRITE_WAIT_MS.
  int fd = open(port->portName, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int cause = errno;
    aError_SetLastCause("cannot open serial port %s: %s", port->portName, strerror(cause));
    if (cause == ENOENT) return aErrNotFound;
    if (cause == EACCES || cause == EPERM) return aErrPermission;
    return aErrIO;
  }
  port->descriptor = fd;
  // tcgetattr failing means the path is not a terminal; on success the settings are kept for
  // restoring on close.
  if (tcgetattr(fd, &port->saved) != 0) {
    aError_SetLastCause("serial port %s is not a terminal: %s", port->portName, strerror(errno));
    close(fd);
    port->descriptor = -1;
    return aErrIO;
  }
  struct termios tio = port->saved;
  // CLOCAL ignores the modem control lines, and clearing CRTSCTS turns off hardware flow control.
  tio.c_cflag |= CREAD | CLOCAL;
  tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  tio.c_cflag |= dataBits == 0 ? CS8 : CS7;
  if (stopBits == 1) tio.c_cflag |= CSTOPB;
  // Input processing is replaced outright: breaks are ignored and, with parity on, parity is
  // checked and bytes with errors are dropped.
  tio.c_iflag = IGNBRK;
  if (parity) {
    tio.c_cflag |= PARENB;
    tio.c_iflag |= INPCK | IGNPAR;
  }
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  // VMIN and VTIME of 0 make read return at once with whatever is buffered, possibly nothing.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t speed = sSpeed(port->baudIndex);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  // The flush throws away bytes queued before the new settings took effect.
  if (tcsetattr(fd, TCSANOW, &tio) != 0 || tcflush(fd, TCIOFLUSH) != 0) {
    close(fd);
    port->descriptor = -1;
    return aErrIO;
  }
  port->applied = tio;
  return aErrNone;
}

aErr sSerialGet(uint8_t* byte, void* reference) {
  SerialPort* port = sPort(reference);
  if (port == nullptr) return aErrParam;
  if (byte == nullptr) return aErrParam;
  // Wait a moment for input so that a caller polling an idle line does
  // not spin.
  struct pollfd wait = {port->descriptor, POLLIN, 0};
  // A timeout means no data yet.
  if (poll(&wait, 1, aSERIAL_READ_WAIT_MS) == 0) return aErrNotReady;
  ssize_t got = read(port->descriptor, byte, 1);
  if (got == 1) return aErrNone;
  if (got == 0 && (wait.revents & POLLHUP)) {
    // The line hung up (the adapter went away): a failure, not a lack of
    // data. Pause as an idle wait would, since a hung-up line is always
    // readable.
    poll(nullptr, 0, aSERIAL_READ_WAIT_MS);
    return aErrIO;
  }
  // A read of nothing without a hang-up, or an interrupted or would-block read, is only a lack of
  // data.
  if (got == 0 || errno == EAGAIN || errno == EINTR) return aErrNotReady;
  return aErrIO;
}

aErr sSerialWrite(const uint8_t* data, size_t length, void* reference) {
  SerialPort* port = sPort(reference);
  if (port == nullptr) return aErrParam;
  if (length == 0) return aErrNone;
  if (data == nullptr) return aErrParam;
  using Clock = std::chrono::steady_clock;
  // One deadline covers both the writing and the draining, so the whole call takes at most about
  // aSERIAL_WRITE_WAIT_MS.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(aSERIAL_WRITE_WAIT_MS);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
  };
  while (length > 0) {
    ssize_t sent = write(port->descriptor, data, length);
    if (sent > 0) {
      data += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    // A write of zero bytes or a would-block falls through to wait for room.
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
    struct pollfd room = {port->descriptor, POLLOUT, 0};
    int wait = left();
    // Running out of time, a failed poll, or a broken or hung-up line ends the write with aErrIO.
    if (wait == 0 || poll(&room, 1, wait) < 0 || (room.revents & (POLLERR | POLLHUP))) return aErrIO;
  }
  // Drain within the same bound; tcdrain itself could wait for ever.
  for (;;) {
    int queued = 0;
    // TIOCOUTQ reports how many bytes are still waiting to go out; the loop checks it every
    // millisecond.
    if (ioctl(port->descriptor, TIOCOUTQ, &queued) != 0) return aErrIO;
    if (queued == 0) return aErrNone;
    if (left() == 0) return aErrIO;
    poll(nullptr, 0, 1);
  }
}

aErr sSerialPut(const uint8_t* byte, void* reference) {
  return sSerialWrite(byte, 1, reference);
}

aErr sSerialDelete(void* reference) {
  SerialPort* port = sPort(reference);
  if (port == nullptr) return aErrParam;
  sClose(port);
  port->check = 0;
  free(port);
  return aErrNone;
}

// The checks both constructors share, and the record they open.
aErr sMakePort(const char* portName, uint32_t baudIndex, aStreamRef* stream, SerialPort** made) {
  // The null check comes before *stream is cleared, so a null stream pointer is never written.
  if (portName == nullptr || stream == nullptr) return aErrResource;
  *stream = nullptr;
  // Names of up to kPortNameSize characters fit with their terminator, so the copy below stays
  // inside the buffer.
  if (strlen(portName) > kPortNameSize) return aErrResource;
  SerialPort* port = static_cast<SerialPort*>(calloc(1, sizeof(SerialPort)));
  if (port == nullptr) return aErrResource;
  port->baudIndex = baudIndex;
  strcpy(port->portName, portName);
  port->descriptor = -1;
  port->check = aSERIALSTREAMCHECK;
  *made = port;
  return aErrNone;
}

}  // namespace

extern "C" {

aErr aStream_CreateSerial(const char* portName, uint32_t baudIndex, uint8_t parity,
                          uint8_t dataBits, uint8_t stopBits, aStreamRef* stream) {
  SerialPort* port = nullptr;
  aErr err = sMakePort(portName, baudIndex, stream, &port);
  if (err != aErrNone) return err;
  // The stream is made before the port is opened, and from then on the record belongs to the
  // stream, so a failed open is undone by destroying the stream rather than by calling
  // sSerialDelete.
  aStreamRef made = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, port);
  if (made == nullptr) {
    sSerialDelete(port);
    return aErrResource;
  }
  err = sOpen(port, parity, dataBits, stopBits);
  if (err != aErrNone) {
    aStream_Destroy(&made);
    return err;
  }
  *stream = made;
  return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* portName, uint32_t baudIndex, uint8_t parity,
                                     uint8_t dataBits, uint8_t stopBits, aStreamRef* stream) {
  SerialPort* port = nullptr;
  aErr err = sMakePort(portName, baudIndex, stream, &port);
  if (err != aErrNone) return err;
  // Here the port is opened first, and a failure in either step closes and frees the record
  // directly.
  err = sOpen(port, parity, dataBits, stopBits);
  if (err != aErrNone) {
    sSerialDelete(port);
    return err;
  }
  aStreamRef made = nullptr;
  err = aStream_CreateCobsEncoding(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, port,
                                   &made);
  if (err != aErrNone) {
    sSerialDelete(port);
    return err;
  }
  *stream = made;
  return aErrNone;
}

}  // extern "C"
