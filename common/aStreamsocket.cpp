/* TCP client socket stream. The link engine reads the stream on one thread
 * and writes it on another, and either side may find the connection lost
 * and reconnect; the descriptor and flags are therefore atomic, and a
 * reconnection is made once for the descriptor that failed. Reads are
 * buffered: one receive per wake-up, bytes handed out from the buffer. */
#include "aStreamsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "aError.h"
#include "unix_time.h"

namespace {

constexpr uint32_t kConnected = 0x1;
// One receive takes up to this many bytes: more than a burst of pooled
// packets from a device.
constexpr size_t kReadBuffer = 4096;

// A reader-writer lock that lets a waiting exclusive holder in first.
class RWLock {
 public:
  RWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWLock() { pthread_rwlock_destroy(&lock_); }
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

struct SocketStream {
  uint16_t port = 0;
  struct sockaddr_in peer{};
  std::atomic<int32_t> descriptor{-1};  // -1 while closed
  std::atomic<uint32_t> flags{0};
  uint16_t check = 0;
  std::mutex reconnect;  // one reconnection at a time
  // Held shared while a descriptor is read or written, exclusively to close
  // it: the reading and the writing thread share the descriptor, and a
  // number closed under a send could be reused by any file opened meanwhile.
  // Writer-preferring, so the reader's back-to-back holds can't starve a close.
  RWLock io;
  // Connections made so far; a reader that sees it change knows that bytes
  // it holds from before belong to a connection that is gone.
  std::atomic<uint32_t> generation{0};
  // Event counter that makes a waiting get return at once (interrupt, and a
  // close, which must not wait out the reader's poll).
  int wake = -1;
  // Received bytes not yet handed out, [head, tail); the reading thread's
  // alone, like the stream's push-back buffer.
  uint8_t buffer[kReadBuffer];
  size_t head = 0;
  size_t tail = 0;
  uint32_t bufferGeneration = 0;  // connection the buffered bytes came from
};

SocketStream* sRecord(void* reference) {
  SocketStream* record = static_cast<SocketStream*>(reference);
  if (record == nullptr || record->check != aSOCKETSTREAMCHECK) return nullptr;
  return record;
}

// Ends a get's wait for input early.
void sWake(SocketStream* record) {
  if (record->wake < 0) return;
  const uint64_t one = 1;
  if (write(record->wake, &one, sizeof one) < 0) {
    // The counter is saturated: a wake-up is pending already.
  }
}

void sCloseSocket(SocketStream* record) {
  int fd = -1;
  sWake(record);  // the reader holds the descriptor while it waits
  {
    std::unique_lock<RWLock> hold(record->io);
    record->flags.fetch_and(~kConnected);
    fd = record->descriptor.exchange(-1);
    if (fd >= 0) close(fd);
  }
  if (fd >= 0) aTime_MSSleep(10);
}

aErr sSetOptions(int fd) {
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) return aErrIO;
  struct timeval none = {0, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none)) != 0) return aErrIO;
  // Closing resets the connection rather than lingering in a graceful close.
  struct linger linger = {1, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger)) != 0) return aErrIO;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return aErrIO;
  return aErrNone;
}

// Connects `fd`, waiting at most `ms`: a peer that never answers (a device
// that is powered off) must not hold a reconnecting link for the minutes a
// blocking connect can take. Returns 0 or the error number.
int sConnectWithin(int fd, const struct sockaddr_in* peer, int ms) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  if (connect(fd, reinterpret_cast<const struct sockaddr*>(peer), sizeof(*peer)) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  struct pollfd wait = {fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&wait, 1, ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Closes the current socket and connects a new one.
aErr sConnect(SocketStream* record) {
  if (record == nullptr || record->check != aSOCKETSTREAMCHECK) return aErrInitialization;
  sCloseSocket(record);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return aErrIO;
  int cause = sConnectWithin(fd, &record->peer, aSOCKET_CONNECT_TIMEOUT_MS);
  if (cause != 0) {
    close(fd);
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &record->peer.sin_addr, address, sizeof address);
    aError_SetLastCause("cannot connect to %s:%u: %s", address, ntohs(record->peer.sin_port),
                        strerror(cause));
    if (cause == ECONNREFUSED || cause == ECONNRESET || cause == ETIMEDOUT || cause == EAGAIN ||
        cause == EWOULDBLOCK || cause == EINPROGRESS)
      return aErrConnection;
    return aErrIO;
  }
  aErr err = sSetOptions(fd);
  if (err != aErrNone) {
    close(fd);
    return err;
  }
  record->descriptor.store(fd);
  record->flags.fetch_or(kConnected);
  record->generation.fetch_add(1);
  return aErrNone;
}

// Reconnects after `failed` was seen to be lost, unless the other side of
// the stream has already replaced it.
aErr sReconnect(SocketStream* record, int failed) {
  std::lock_guard<std::mutex> hold(record->reconnect);
  int current = record->descriptor.load();
  if (current != failed && current >= 0 && (record->flags.load() & kConnected)) return aErrNone;
  return sConnect(record);
}

bool sLost(int cause) { return cause == ECONNRESET || cause == ENOTCONN || cause == ETIMEDOUT; }

// Waits up to aSOCKET_READ_WAIT_MS for input on `fd` (-1: none, a pause);
// an interruption ends the wait early. True when the socket has something
// to report (bytes, its end or an error).
bool sAwaitInput(SocketStream* record, int fd) {
  struct pollfd wait[2] = {{fd, POLLIN, 0}, {record->wake, POLLIN, 0}};
  int ready = poll(wait, record->wake >= 0 ? 2 : 1, aSOCKET_READ_WAIT_MS);
  if (ready <= 0) return false;
  if (wait[1].revents & POLLIN) {
    uint64_t count = 0;
    if (read(record->wake, &count, sizeof count) < 0) {
      // Another reader took the wake-up; it is spent either way.
    }
  }
  return (wait[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

// Refills the empty read buffer with one receive of whatever is waiting.
aErr sFill(SocketStream* record) {
  std::shared_lock<RWLock> use(record->io);
  int fd = record->descriptor.load();
  if (!sAwaitInput(record, fd)) return aErrNotReady;
  ssize_t got = recv(fd, record->buffer, sizeof record->buffer, 0);
  if (got > 0) {
    record->head = 0;
    record->tail = (size_t)got;
    return aErrNone;
  }
  if (got == 0) {
    // The peer closed the connection: seen as a lack of data. Pause as an
    // idle wait would, since the end of the connection is always readable.
    use.unlock();
    sAwaitInput(record, -1);
    return aErrNotReady;
  }
  int cause = errno;
  if (cause == EAGAIN || cause == EWOULDBLOCK || cause == EINTR) return aErrNotReady;
  if (!sLost(cause)) return aErrConnection;
  record->flags.fetch_and(~kConnected);
  use.unlock();
  aErr err = sReconnect(record, fd);
  // The new connection's bytes are read by the next get.
  return err == aErrNone ? aErrNotReady : err;
}

// Hands out received bytes one at a time from a buffer filled by one
// receive per wake-up, instead of a system call or two per byte.
aErr sSocketGet(uint8_t* byte, void* reference) {
  SocketStream* record = sRecord(reference);
  if (record == nullptr || byte == nullptr) return aErrParam;
  if (!(record->flags.load() & kConnected)) return aErrConnection;
  const uint32_t generation = record->generation.load();
  if (generation != record->bufferGeneration) {
    // Bytes left from a connection that was replaced are not the new peer's.
    record->head = record->tail = 0;
    record->bufferGeneration = generation;
  }
  if (record->head == record->tail) {
    aErr err = sFill(record);
    if (err != aErrNone) return err;
  }
  *byte = record->buffer[record->head++];
  return aErrNone;
}

// Waits up to `ms` for room to send on `fd`.
void sWaitWritable(int fd, int ms) {
  struct pollfd wait = {fd, POLLOUT, 0};
  if (poll(&wait, 1, ms) > 0 && !(wait.revents & (POLLERR | POLLHUP))) return;
  // An error or hang-up is reported by the next send; keep the pause.
  if (wait.revents & (POLLERR | POLLHUP)) aTime_MSSleep((uint64_t)ms);
}

aErr sSocketWrite(const uint8_t* data, size_t length, void* reference) {
  SocketStream* record = sRecord(reference);
  if (record == nullptr) return aErrParam;
  if (!(record->flags.load() & kConnected)) return aErrConnection;
  if (length == 0) return aErrNone;
  if (data == nullptr) return aErrParam;
  size_t sent = 0;
  uint8_t retries = 0;
  while (sent < length) {
    if (retries >= aSOCKET_MAX_SEND_RETRY) return aErrIO;
    std::shared_lock<RWLock> use(record->io);
    int fd = record->descriptor.load();
    ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += (size_t)n;
      if (sent < length) {
        retries = 1;
        sWaitWritable(fd, aSOCKET_RETRY_DELAY_MS);
      }
      continue;
    }
    int cause = n < 0 ? errno : EAGAIN;
    if (cause == EINTR) continue;
    if (cause == EAGAIN || cause == EWOULDBLOCK) {
      retries++;
      sWaitWritable(fd, aSOCKET_RETRY_DELAY_MS);
      continue;
    }
    if (cause == EPIPE || cause == ECONNRESET || cause == ENOTCONN) {
      record->flags.fetch_and(~kConnected);
      use.unlock();
      aErr err = sReconnect(record, fd);
      if (err != aErrNone) return err;
      retries++;
      aTime_MSSleep(aSOCKET_RETRY_DELAY_MS);
      continue;
    }
    return aErrIO;
  }
  return aErrNone;
}

aErr sSocketPut(const uint8_t* byte, void* reference) { return sSocketWrite(byte, 1, reference); }

aErr sSocketDelete(void* reference) {
  SocketStream* record = sRecord(reference);
  if (record == nullptr) return aErrIO;
  {
    std::unique_lock<RWLock> hold(record->io);
    int fd = record->descriptor.exchange(-1);
    if (fd >= 0) close(fd);
  }
  record->flags.store(0);
  if (record->wake >= 0) close(record->wake);
  record->check = 0;
  delete record;
  return aErrNone;
}

}  // namespace

extern "C" uint32_t aStream_SocketGeneration(aStreamRef stream) {
  if (stream == nullptr || stream->getProc != sSocketGet) return 0;
  SocketStream* record = sRecord(stream->reference);
  return record ? record->generation.load() : 0;
}

extern "C" void aStream_SocketInterrupt(aStreamRef stream) {
  if (stream == nullptr || stream->getProc != sSocketGet) return;
  SocketStream* record = sRecord(stream->reference);
  if (record != nullptr) sWake(record);
}

extern "C" aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream) {
  if (stream == nullptr) return aErrResource;
  *stream = nullptr;
  SocketStream* record = new (std::nothrow) SocketStream;
  if (record == nullptr) return aErrResource;
  record->port = port;
  record->peer.sin_family = AF_INET;
  record->peer.sin_port = htons(port);
  record->peer.sin_addr.s_addr = address;
  record->check = aSOCKETSTREAMCHECK;
  record->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (record->wake < 0 || sConnect(record) != aErrNone) {
    sSocketDelete(record);
    return aErrResource;
  }
  aStreamRef made = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, record);
  if (made == nullptr) {
    sSocketDelete(record);
    return aErrResource;
  }
  *stream = made;
  return aErrNone;
}
