// NXPSerialClass: the UU coding, sector and copy arithmetic, return codes,
// and the command exchanges against the emulated LPC boot ROM on a
// pseudo-terminal (what the chip received is recorded byte for byte).
// ctest-labels: threaded
#include "NXPSerial.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IspCore.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first character encodes the byte count plus 0x20: '#' is 3, '!' is 1 and 'M' is 45. A zero
// six-bit group is written as '`', not as a blank. One byte is padded to a full group, giving
// "!00``". At most 45 bytes go on a line, and the return value is the number of bytes taken, so
// 100 bytes yield 45 on a 1+60 = 61-character line.
TEST(NXPSerialCoding, UUEncodedLines) {
  char line[64];
  const uint8_t zeros[3] = {0, 0, 0};
  EXPECT_EQ(NXPSerialClass::uuencode(line, zeros, 3), 3);
  EXPECT_STREQ(line, "#````");
  const uint8_t a[1] = {0x41};
  EXPECT_EQ(NXPSerialClass::uuencode(line, a, 1), 1);
  EXPECT_STREQ(line, "!00``");
  Bytes many(100, 0x5A);
  EXPECT_EQ(NXPSerialClass::uuencode(line, many.data(), 100), 45);
  EXPECT_EQ(line[0], 'M');
  EXPECT_EQ(std::strlen(line), 61u);
}

// For every length from 1 to 45, decode returns n and writes exactly n bytes, which the 0xEE
// sentinel after them checks. With room for only n-1 bytes it returns 0 and writes nothing.
TEST(NXPSerialCoding, DecodeReversesEncodeAndRefusesBadLines) {
  for (uint32_t n = 1; n <= 45; ++n) {
    Bytes data(n);
    for (uint32_t i = 0; i < n; ++i) data[i] = uint8_t(i * 37 + n);
    char line[64];
    NXPSerialClass::uuencode(line, data.data(), n);
    Bytes out(n + 8, 0xEE);
    ASSERT_EQ(NXPSerialClass::uudecode(out.data(), n, line), int(n));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), data);
    EXPECT_EQ(out[n], 0xEE) << "wrote past the counted bytes";
    // Too little room: nothing written.
    Bytes small(n, 0xEE);
    EXPECT_EQ(NXPSerialClass::uudecode(small.data(), n - 1, line), 0);
    EXPECT_EQ(small, Bytes(n, 0xEE));
  }
  uint8_t out[45];
  // A line whose count character claims more bytes than its characters hold gives -1. An empty
  // line gives 0.
  EXPECT_EQ(NXPSerialClass::uudecode(out, sizeof out, "M````"), -1);  // 45 bytes claimed, 3 present
  EXPECT_EQ(NXPSerialClass::uudecode(out, sizeof out, ""), 0);
}

// Lengths round up to the next of 256, 512, 1024 or 4096, so 300 becomes 512 and 1025 becomes
// 4096. Lengths above 4096 pass unchanged, so 5000 stays 5000.
TEST(NXPSerialArithmetic, CopyLengths) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 256},    {256, 256},   {257, 512},   {300, 512},
                                                 {513, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
  for (const auto& c : cases) EXPECT_EQ(NXPSerialClass::CopyLength(c.first), c.second) << c.first;
}

// Below 0x10000 each 0x1000 bytes is one sector, giving sectors 0 to 15. From 0x10000 each 0x8000
// bytes is one sector from 16 on, so 0x7FFFF gives 16 + 0x6FFFF / 0x8000 = 29. Both 0x80000 and
// 0xFFFFFFFF give 30.
TEST(NXPSerialArithmetic, Sectors) {
  const std::pair<uint32_t, int> cases[] = {{0, 0},        {0x0FFF, 0},    {0x1000, 1},   {0x0FFFF, 15},
                                            {0x10000, 16}, {0x17FFF, 16},  {0x18000, 17}, {0x7FFFF, 29},
                                            {0x80000, 30}, {0xFFFFFFFF, 30}};
  for (const auto& c : cases) EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.first), c.second) << std::hex << c.first;
}

// ReturnCode takes the whole number on the line, so "10" is 10, and gives -1 for a line with no
// digits. GetErrorText parses with strtol, so text without a number maps to code 0. Codes outside
// its table, including negative ones, give "Unknown error".
TEST(NXPSerialArithmetic, ReturnCodesAndTheirTexts) {
  struct Case {
    const char* line;
    long code;
    const char* text;
  };
  const Case cases[] = {
      {"0\r\n", 0, "CMD_SUCCESS"},
      {"9\r\n", 9, "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
      {"10\r\n", 10, "COMPARE_ERROR"},  // not "0" by its last digit
      {"19\r\n", 19, "CODE_READ_PROTECTION_ENABLED"},
      {"42\r\n", 42, "Unknown error"},
      {"OK\r\n", -1, "CMD_SUCCESS"},  // no number: strtol gives 0
      {"", -1, "CMD_SUCCESS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NXPSerialClass::ReturnCode(c.line, std::strlen(c.line)), c.code) << c.line;
    EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << c.line;
  }
  EXPECT_STREQ(NXPSerialClass::GetErrorText("-3"), "Unknown error");
}

// The emulated chip on the master side of a pseudo-terminal, in a thread.
class Chip {
 public:
  explicit Chip(const lpcrom::Options& options = {}) : core_(options) {
    // If no pseudo-terminal opens, path_ stays empty and no thread starts, so the host's Connect
    // fails instead of hanging.
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    char name[128] = {};
    ttyname_r(slave_, name, sizeof name);
    path_ = name;
    thread_ = std::thread([this] { serve(); });
  }
  ~Chip() {
    // serve polls with a 20 ms timeout, so it sees stop_ within about one period. The descriptors
    // are closed only after the join, so the thread never reads a closed one.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(slave_);
    close(master_);
  }
  const std::string& path() const { return path_; }
  // Everything the host sent since the last call.
  std::string take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    all.swap(received_);
    return all;
  }

 private:
  // Each chunk is recorded before the emulated ROM answers it, so take() shows exactly what the
  // host sent. A failing write ends the thread.
  void serve() {
    uint8_t buffer[4096];
    while (!stop_) {
      pollfd pfd{master_, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(reinterpret_cast<char*>(buffer), size_t(n));
      }
      const std::string out = core_.receive(buffer, size_t(n));
      if (!out.empty() && write(master_, out.data(), out.size()) < 0) return;
    }
  }
  lpcrom::IspCore core_;
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// The text is split at each CRLF. A last piece without CRLF is kept, and empty text gives no
// lines.
std::vector<std::string> sLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

class NXPSerialChip : public ::testing::Test {
 protected:
  // After the sync, the exchange is discarded so each test's take() sees only its own commands.
  void connect(const lpcrom::Options& options = {}) {
    chip = std::make_unique<Chip>(options);
    ASSERT_EQ(host.Connect(chip->path().c_str(), 115200), aErrNone);
    ASSERT_EQ(host.Sync(), aErrNone);
    chip->take();
  }
  Bytes data(size_t n) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 7 + 1);
    return d;
  }
  std::unique_ptr<Chip> chip;
  NXPSerialClass host;
};

// The same pseudo-terminal is connected four times. A requested 115200 stays, 100000 becomes
// 115200, 0 becomes 2400 and 460800 becomes 9600. A path that doesn't exist fails.
TEST_F(NXPSerialChip, ConnectPicksTheLineSpeed) {
  chip = std::make_unique<Chip>();
  const std::pair<uint32_t, uint32_t> cases[] = {{115200, 115200}, {100000, 115200}, {0, 2400}, {460800, 9600}};
  for (const auto& c : cases) {
    ASSERT_EQ(host.Connect(chip->path().c_str(), c.first), aErrNone);
    EXPECT_EQ(host.baud_rate, c.second) << c.first;
  }
  EXPECT_NE(host.Connect("/nonexistent/tty", 115200), aErrNone);
}

TEST_F(NXPSerialChip, IdentificationCommands) {
  lpcrom::Options options;
  // These serial words include all-ones and high-bit values, to show that each word comes back
  // unchanged.
  options.serial = {0xFFFFFFFF, 1, 0x80000000, 0x12345678};
  connect(options);
  ASSERT_EQ(host.GetDeviceID(), aErrNone);
  EXPECT_EQ(host.device_id[0], 0xFFFFFFFFu);
  EXPECT_EQ(host.device_id[1], 1u);
  EXPECT_EQ(host.device_id[2], 0x80000000u);
  EXPECT_EQ(host.device_id[3], 0x12345678u);
  long part = 0;
  ASSERT_EQ(host.GetPartNumber(&part), aErrNone);
  EXPECT_EQ(part, long(lpcrom::PART_ID));
  uint8_t major = 0, minor = 0;
  EXPECT_EQ(host.GetBootLoaderVersion(&major, &minor), aErrNone);
  EXPECT_EQ(host.SetBaudRate(57600), aErrNone);
  // An unsupported speed is still sent, as the recorded "B 12345 1" shows, and only the answer
  // makes it aErrParam.
  EXPECT_EQ(host.SetBaudRate(12345), aErrParam);
  EXPECT_EQ(chip->take(), "N\r\nJ\r\nK\r\nB 57600 1\r\nB 12345 1\r\n");
}

// Bad arguments are refused before anything goes out.
TEST_F(NXPSerialChip, BadArgumentsSendNothing) {
  connect();
  const Bytes d = data(8);
  uint8_t out[8];
  // Refused cases are a length that is not a multiple of 4, a zero length, a flash address not on
  // a 256-byte boundary, a copy length outside the allowed sizes and a sector range that ends
  // before it starts.
  EXPECT_EQ(host.Write(0x10001000, 6, d.data()), aErrParam);
  EXPECT_EQ(host.Write(0x10001000, 0, d.data()), aErrParam);
  EXPECT_EQ(host.Read(0x10001000, 6, out), aErrParam);
  EXPECT_EQ(host.CopyToFlash(0x1080, 0x10001000, 256), aErrParam);
  EXPECT_EQ(host.CopyToFlash(0x1000, 0x10001000, 2048), aErrParam);
  EXPECT_EQ(host.Prepare(3, 2), aErrParam);
  EXPECT_EQ(host.Erase(3, 2), aErrParam);
  EXPECT_EQ(chip->take(), "");
}

// Lines per checksum round, with echo off as recovery writes.
TEST_F(NXPSerialChip, WriteSendsTwentyLinesPerChecksum) {
  // Each data line carries up to 45 bytes, and every 20 lines are followed by a checksum line. 900
  // bytes are exactly 20 full lines and one round. 904 bytes add a round with one 4-byte line.
  // 2000 bytes are 44 full lines plus 20 bytes, which makes rounds of 20, 20 and 5 lines.
  connect();
  ASSERT_EQ(host.SetEcho(false), aErrNone);
  chip->take();
  struct Case {
    uint32_t length;
    std::vector<size_t> linesPerRound;
  };
  const Case cases[] = {{900, {20}}, {904, {20, 1}}, {4, {1}}, {2000, {20, 20, 5}}};
  for (const auto& c : cases) {
    const Bytes d = data(c.length);
    ASSERT_EQ(host.Write(0x10001000, c.length, d.data()), aErrNone) << c.length;
    const auto lines = sLines(chip->take());
    // 268439552 is 0x10001000 in decimal.
    ASSERT_EQ(lines.front(), "W 268439552 " + std::to_string(c.length));
    size_t at = 1, offset = 0;
    for (size_t round : c.linesPerRound) {
      uint32_t bytes = 0;
      // A line's byte count comes from its first character as (c - 0x20) & 0x3F, so '`' counts as
      // 0.
      for (size_t l = 0; l < round; ++l, ++at) bytes += uint32_t(lines.at(at)[0] - 0x20) & 0x3F;
      // The checksum line must equal sum() over exactly the bytes of that round's lines.
      EXPECT_EQ(lines.at(at++), std::to_string(NXPSerialClass::sum(d.data() + offset, bytes)));
      offset += bytes;
    }
    EXPECT_EQ(offset, c.length);
    EXPECT_EQ(at, lines.size());
  }
  // What arrived in RAM reads back the same, with echo off and on.
  const Bytes d = data(1804);
  ASSERT_EQ(host.Write(0x10001000, 1804, d.data()), aErrNone);
  for (bool echo : {false, true}) {
    ASSERT_EQ(host.SetEcho(echo), aErrNone);
    Bytes back(1804);
    ASSERT_EQ(host.Read(0x10001000, 1804, back.data()), aErrNone);
    EXPECT_EQ(back, d);
  }
}

// One Write takes two RESEND answers in all and repeats the lines since the
// last confirmed round; the third ends it.
TEST_F(NXPSerialChip, ResendRepeatsTheRoundUntilRetriesRunOut) {
  // resendRounds names the rounds the emulated ROM answers with RESEND. With {1, 2}, the 20 lines
  // of 900 bytes go out three times, 60 in all, and succeed. With {1, 2, 3}, the third RESEND
  // gives aErrTimeout after the same 60 lines. With {2} and 904 bytes, only the one-line second
  // round repeats, giving 20 + 1 + 1 = 22.
  struct Case {
    std::set<int> resend;
    aErr result;
    size_t dataLines;
  };
  const Case cases[] = {{{1, 2}, aErrNone, 60}, {{1, 2, 3}, aErrTimeout, 60}, {{2}, aErrNone, 22}};
  for (const auto& c : cases) {
    lpcrom::Options options;
    options.faults.resendRounds = c.resend;
    connect(options);
    // Only the {2} case needs a second round to repeat, so only it uses 904 bytes.
    const Bytes d = data(c.resend.count(2) && !c.resend.count(1) ? 904 : 900);
    EXPECT_EQ(host.Write(0x10001000, uint32_t(d.size()), d.data()), c.result);
    size_t dataLines = 0;
    for (const auto& line : sLines(chip->take()))
      if (!line.empty() && (line[0] == 'M' || line[0] == '$')) ++dataLines;
    EXPECT_EQ(dataLines, c.dataLines);
  }
}

// With echo on, the return code is the whole number after the echo: 10
// is a failure although it ends in 0.
TEST_F(NXPSerialChip, WholeReturnCodeCounts) {
  lpcrom::Options options;
  // The first Prepare command is answered with 10. The host must read the whole number and fail,
  // and only the second Prepare succeeds.
  options.faults.codes[{'P', 1}] = 10;
  connect(options);
  ASSERT_TRUE(host.echo);
  EXPECT_EQ(host.Prepare(0, 1), aErrParam);
  EXPECT_EQ(host.Prepare(0, 1), aErrNone);
  EXPECT_EQ(host.Erase(0, 1), aErrParam);  // locked: 15
  EXPECT_EQ(host.Unlock(), aErrNone);
  EXPECT_EQ(host.Prepare(0, 1), aErrNone);
  EXPECT_EQ(host.Erase(0, 1), aErrNone);
}

TEST_F(NXPSerialChip, SilentChipEndsEachStepWithAnError) {
  lpcrom::Options options;
  options.faults.silence = {'U', 1};
  connect(options);
  // With Unlock answered by silence, each later step still returns an error, showing that no step
  // waits for ever.
  EXPECT_NE(host.Unlock(), aErrNone);
  const Bytes d = data(8);
  EXPECT_NE(host.Write(0x10001000, 8, d.data()), aErrNone);
  EXPECT_NE(host.GetDeviceID(), aErrNone);
}

}  // namespace
