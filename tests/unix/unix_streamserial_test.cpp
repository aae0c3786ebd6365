// Serial streams over a pseudo-terminal pair.
#include "unix_streamserial.h"
#include "qm_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "aError.h"
#include "aLink.h"
#include "cobs.h"
#include "crc8.h"
#include "qm_eventually.h"
#include "qm_unprivileged.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qmtest::readStream;
using Clock = std::chrono::steady_clock;

// Test double for a serial port: a pseudo-terminal pair whose slave path is handed to the stream
// under test, while the test acts as the peer through the master descriptor. The slave descriptor
// stays open for the object's life, so the terminal settings can be read and set while the stream
// has the port open.
class Pty {
 public:
  Pty() {
    char name[256] = {0};
    // When openpty fails, path_ stays empty and both descriptors stay -1; the first test checks
    // the empty path before relying on the pair.
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // The terminal settings of the serial side.
  termios settings() const {
    termios tio{};
    // The slave side is the same terminal the stream opened by path, so these are the settings the
    // stream applied, not a private copy.
    tcgetattr(slave_, &tio);
    return tio;
  }
  void apply(const termios& tio) { tcsetattr(slave_, TCSANOW, &tio); }
  // Bytes arriving at the master end (10 s at most).
  Bytes receive(size_t count) {
    Bytes out;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // Each round waits at most 100 ms for input, so the deadline is checked at least that often
    // even on a silent line.
    while (out.size() < count && Clock::now() < deadline) {
      pollfd wait = {master_, POLLIN, 0};
      if (poll(&wait, 1, 100) != 1) continue;
      uint8_t buffer[256];
      // The read is capped at the bytes still wanted, so nothing past count is taken from the
      // master and lost to later calls.
      ssize_t n = read(master_, buffer, std::min(sizeof(buffer), count - out.size()));
      // End of file or an error ends the wait early; the caller then sees a short result in its
      // comparison instead of a hang.
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }
  void closeMaster() {
    close(master_);
    // Marking the descriptor closed keeps the destructor from closing it a second time.
    master_ = -1;
  }
  // ASSERT_EQ inside a void helper returns only from send; the calling test goes on after a short
  // write, with the failure recorded.
  void send(const Bytes& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  // Bytes waiting at the master end, unread.
  int pending() const {
    int n = 0;
    // FIONREAD on the master counts bytes the stream has written that the test has not yet read.
    ioctl(master_, FIONREAD, &n);
    return n;
  }
  // Reads and drops whatever is waiting.
  void discard() {
    pollfd wait = {master_, POLLIN, 0};
    uint8_t buffer[4096];
    // Drains until 50 ms pass with nothing to read, so the line has room again afterwards.
    while (poll(&wait, 1, 50) == 1 && read(master_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

TEST(SerialStream, CarriesBytesBothWays) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), aSerialBaud115200, 0, 0, 0, &stream), aErrNone);
  uint8_t byte = 0x11;
  // No byte has arrived yet, so the read reports aErrNotReady at once instead of blocking.
  EXPECT_EQ(stream->getProc(&byte, stream->reference), aErrNotReady);
  const Bytes out = {0x00, 0x0A, 0x0D, 0x03, 0x7F, 0xFF, 0x11, 0x13};  // nothing is translated
  ASSERT_EQ(aStream_Write(stream, out.data(), out.size()), aErrNone);
  ASSERT_EQ(stream->putProc(&out[1], stream->reference), aErrNone);
  // The expected bytes are the block followed by the single putProc byte, in the order they were
  // written.
  Bytes expected = out;
  expected.push_back(out[1]);
  EXPECT_EQ(pty.receive(expected.size()), expected);
  pty.send(out);
  EXPECT_EQ(readStream(stream, out.size()), out);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// baudIndex and the three line options are passed to aStream_CreateSerial as they stand; speed is
// the termios constant the terminal must then report for both directions.
struct LineCase {
  uint32_t baudIndex;
  speed_t speed;
  uint8_t parity, dataBits, stopBits;
};

TEST(SerialStream, AppliesRawLineSettings) {
  // The indexes 0 to 7 pair with the speeds from B2400 up to B230400, and the option cases cover
  // each of parity, data bits and stop bits alone and all together.
  const std::vector<LineCase> cases = {
      {0, B2400, 0, 0, 0},   {1, B4800, 1, 0, 0},   {2, B9600, 0, 1, 0},
      {3, B19200, 0, 0, 1},  {4, B38400, 1, 1, 1},  {5, B57600, 0, 0, 0},
      {6, B115200, 0, 0, 0}, {7, B230400, 0, 0, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.baudIndex);
    Pty pty;
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), c.baudIndex, c.parity, c.dataBits,
                                   c.stopBits, &stream),
              aErrNone);
    termios tio = pty.settings();
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    // A pseudo-terminal always keeps 8 data bits without parity, so only
    // the input side of the parity setting shows here.
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stopBits == 1);
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.parity != 0);
    EXPECT_EQ((tio.c_iflag & IGNPAR) != 0, c.parity != 0);
    EXPECT_TRUE(tio.c_cflag & CLOCAL);
    EXPECT_TRUE(tio.c_cflag & CREAD);
    EXPECT_TRUE(tio.c_iflag & IGNBRK);
    EXPECT_FALSE(tio.c_iflag & (ICRNL | IXON));
    EXPECT_FALSE(tio.c_oflag & OPOST);
    EXPECT_FALSE(tio.c_lflag & (ECHO | ICANON | ISIG));
    // VMIN and VTIME both zero make reads return at once with what is there, which matches getProc
    // reporting aErrNotReady on an empty line.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  }
}

TEST(SerialStream, RestoresTheSettingsOnClose) {
  Pty pty;
  termios before = pty.settings();
  // Canonical mode, echo and 9600 baud differ from what the stream sets, so each shows whether the
  // saved settings came back on destroy.
  before.c_lflag |= ICANON | ECHO;
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  pty.apply(before);
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), aSerialBaud230400, 0, 0, 0, &stream), aErrNone);
  EXPECT_FALSE(pty.settings().c_lflag & ICANON);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  termios after = pty.settings();
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_EQ(cfgetospeed(&after), (speed_t)B9600);
}

TEST(SerialStream, OpenFailures) {
  Pty pty;
  aStreamRef stream = nullptr;
  using Create = aErr (*)(const char*, uint32_t, uint8_t, uint8_t, uint8_t, aStreamRef*);
  // Both constructors must reject the same inputs with the same codes.
  for (Create create : {aStream_CreateSerial, aStream_CreateSerial_Packetized}) {
    // Stop bits of 2 and data bits of 2 lie outside the accepted values and give aErrParam before
    // the port is opened.
    EXPECT_EQ(create(pty.path().c_str(), 6, 0, 0, 2, &stream), aErrParam);
    EXPECT_EQ(create(pty.path().c_str(), 6, 0, 2, 0, &stream), aErrParam);
    EXPECT_EQ(create("/dev/quillomat-no-such-port", 6, 0, 0, 0, &stream), aErrNotFound);
    EXPECT_EQ(create("/proc/self/status", 6, 0, 0, 0, &stream), aErrIO);  // not a terminal
    EXPECT_EQ(create(nullptr, 6, 0, 0, 0, &stream), aErrResource);
    // No failed call leaves a stream behind in the output argument.
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(create(pty.path().c_str(), 6, 0, 0, 0, nullptr), aErrResource);
  }
}

TEST(SerialStream, HangUpIsAFailure) {
  Pty pty;
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), aSerialBaud9600, 0, 0, 0, &stream), aErrNone);
  // Closing the master hangs up the terminal, so the stream's next read must report aErrIO, not
  // aErrNotReady as on a merely empty line.
  pty.closeMaster();
  uint8_t byte = 0;
  EXPECT_EQ(stream->getProc(&byte, stream->reference), aErrIO);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(SerialStream, PacketizedCarriesFramedPackets) {
  Pty pty;
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial_Packetized(pty.path().c_str(), aSerialBaud115200, 0, 0, 0, &stream),
            aErrNone);
  const Bytes packet = {0x06, 0x02, 0x03, 0x0A};
  ASSERT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
  // The frame is the COBS encoding of the packet followed by one checksum byte, then a zero
  // delimiter; the reply below is framed the same way by hand.
  EXPECT_EQ(pty.receive(7), (Bytes{0x06, 0x06, 0x02, 0x03, 0x0A, 0x6D, 0x00}));

  // The reply holds zero bytes, so the stream has to undo the COBS encoding and drop the checksum
  // to hand back only the payload.
  const Bytes reply = {0x08, 0x04, 0x00, 0x01, 0x00, 0x02};
  Bytes raw = reply;
  raw.push_back(crc8_create(reply.data(), reply.size()));
  // The buffer is sized for the worst case and then trimmed to the length cobs_encode returns,
  // before the zero delimiter is added.
  Bytes frame(COBS_ENCODED_MAX(raw.size()));
  frame.resize(cobs_encode(raw.data(), raw.size(), frame.data()));
  frame.push_back(0);
  pty.send(frame);
  EXPECT_EQ(readStream(stream, reply.size()), reply);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// A peer that stops reading: the line fills up and a write must give up
// after its bounded wait instead of blocking the writer for good.
TEST(SerialStream, PeerThatStopsReadingFailsTheWriteInsteadOfBlocking) {
  Pty pty;
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), aSerialBaud115200, 0, 0, 0, &stream), aErrNone);
  // One mebibyte of output with no reader fills the terminal's buffer long before the write can
  // finish.
  const Bytes block(1 << 20, 0x5A);  // far more than a terminal buffers
  aErr err = aErrNone;
  qmtest::mustReturn([&] { err = aStream_Write(stream, block.data(), block.size()); },
                     "a write to a terminal nobody reads");
  EXPECT_EQ(err, aErrIO);
  // Once the peer reads again, so does the stream.
  pty.discard();
  const Bytes small = {0x01, 0x02, 0x03};
  // After the failure and a drain, a small write succeeds again, so the timeout did not leave the
  // stream unusable.
  EXPECT_EQ(aStream_Write(stream, small.data(), small.size()), aErrNone);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// The same peer under a running link: its output thread is stuck on the
// full line, and destroying the link must still come back.
TEST(SerialLink, StopsWhileThePeerDoesNotRead) {
  Pty pty;
  aLinkRef link = aLink_CreateSerial(0x5E71A100, pty.path().c_str(), 115200);
  ASSERT_NE(link, 0u);
  const uint8_t data[28] = {0x17};
  aPacket* packet = aPacket_CreateWithData(2, sizeof data, data);
  // 900 packets of 28 data bytes are more than the terminal can hold while nobody reads the
  // master.
  for (int i = 0; i < 900; i++) aLink_PutPacket(link, packet);
  aPacket_Destroy(&packet);
  // The line is full: the output thread is waiting for room.
  ASSERT_TRUE(qmtest::eventually([&] { return pty.pending() >= 4000; })) << pty.pending();
  qmtest::mustReturn([&] { EXPECT_EQ(aLink_Destroy(&link), aErrNone); },
                     "destroying a link whose peer does not read");
  // Destroy clears the caller's link reference as well as returning aErrNone.
  EXPECT_EQ(link, 0u);
}

// A port that cannot be opened says why, for the user's log.
TEST(SerialStream, OpenFailureLeavesItsCause) {
  aStreamRef stream = nullptr;
  // The cause is cleared first so the check sees only what this open left.
  aError_ClearLastCause();
  EXPECT_EQ(aStream_CreateSerial("/dev/quillomat-no-such-port", 6, 0, 0, 0, &stream), aErrNotFound);
  EXPECT_STREQ(aError_GetLastCause(),
               "cannot open serial port /dev/quillomat-no-such-port: No such file or directory");

  if (!qmtest::canDropPrivileges()) GTEST_SKIP() << "needs root to become another user";
  Pty pty;
  // With mode 0600 only the owner may open the terminal, so the unprivileged child must fail with
  // a permission error.
  ASSERT_EQ(chmod(pty.path().c_str(), 0600), 0);
  const std::string path = pty.path();
  auto child = qmtest::runUnprivileged([&] {
    aStreamRef s = nullptr;
    aError_ClearLastCause();
    aErr err = aStream_CreateSerial_Packetized(path.c_str(), 6, 0, 0, 0, &s);
    std::printf("%s", aError_GetLastCause());
    // The child exits 0 only for aErrPermission; its printed cause is compared in the parent.
    return err == aErrPermission ? 0 : 1;
  });
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  EXPECT_EQ(child.out, "cannot open serial port " + path + ": Permission denied");
}

}  // namespace
