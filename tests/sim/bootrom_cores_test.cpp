// The emulated boot ROM cores without a transport: the LPC ISP rules a
// host must meet (locks, preparation, protection, bit-clearing flash) and
// the SDP framing over HID reports and a UART.
#include <gtest/gtest.h>

#include <string>

#include "IspCore.h"
#include "SdpCore.h"

namespace {

// The constructor runs the full handshake: the "?" autobaud, the Synchronized echo, the clock
// value and "A 0". Each later send therefore gets the answer lines without the command echoed
// back.
class Isp {
 public:
  explicit Isp(const lpcrom::Options& options = {}) : core(options) {
    send("?");
    send("Synchronized\r\n");
    send("14746\r\n");
    send("A 0\r\n");
  }
  // Returns the core's whole reply to these bytes as text.
  std::string send(const std::string& text) {
    return core.receive(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // Fills RAM at 0x10001000 with `n` bytes of `value` through W.
  void fill(uint32_t n, uint8_t value) {
    // ISP commands take decimal numbers; 268439552 is 0x10001000.
    send("W 268439552 " + std::to_string(n) + "\r\n");
    // A uuencoded line carries at most 45 bytes.
    const std::vector<uint8_t> data(45, value);
    uint32_t done = 0, sum = 0, lines = 0;
    while (done < n) {
      const uint32_t k = std::min<uint32_t>(45, n - done);
      send(lpcrom::uuencodeLine(data.data(), k) + "\r\n");
      done += k;
      // The checksum is the plain sum of the data bytes. After 20 lines, or at the end, the host
      // sends it and both counters restart. For example, 256 bytes make five 45-byte lines and one
      // 31-byte line, which is six lines, so there is a single checksum of 256 × value.
      sum += k * value;
      if (++lines == 20 || done == n) {
        // An ASSERT here only returns from fill, so the calling test keeps running after a failed
        // checksum.
        ASSERT_EQ(send(std::to_string(sum) + "\r\n"), "OK\r\n");
        sum = lines = 0;
      }
    }
  }
  lpcrom::IspCore core;
};

TEST(IspCore, HandshakeAndEcho) {
  lpcrom::IspCore core;
  auto send = [&](const std::string& t) { return core.receive(reinterpret_cast<const uint8_t*>(t.data()), t.size()); };
  // Everything before the "?" gets no answer.
  EXPECT_EQ(send("x"), "");
  EXPECT_EQ(send("?"), "Synchronized\r\n");
  EXPECT_EQ(send("Synchronized\r\n"), "Synchronized\r\nOK\r\n");
  EXPECT_EQ(send("14746\r\n"), "14746\r\nOK\r\n");
  EXPECT_EQ(send("J\r\n"), "J\r\n0\r\n638664503\r\n");
  EXPECT_EQ(send("A 0\r\n"), "A 0\r\n0\r\n");
  // Echo is off after "A 0", so N answers without repeating the command.
  EXPECT_EQ(send("N\r\n"), "0\r\n439041101\r\n1584361601\r\n2460202181\r\n3605526537\r\n");
  EXPECT_EQ(send("Z 1\r\n"), "1\r\n");
}

TEST(IspCore, CommandRules) {
  Isp isp;
  struct Step {
    std::string command, answer;
  };
  // The steps share one core, so their order matters. The unlock state and each preparation carry
  // from one step to the next, and a preparation is consumed by the erase or copy that follows it.
  const Step steps[] = {
      {"E 0 1", "15"},           // locked
      {"C 0 268439552 256", "15"},
      {"U 1", "16"},
      {"U 23130", "0"},
      {"E 0 1", "9"},            // not prepared
      {"P 2 1", "7"},
      {"P 0 30", "7"},
      {"P 0 1", "0"},
      {"E 0 1", "0"},
      {"E 0 1", "9"},            // preparation is used up
      {"C 128 268439552 256", "3"},
      {"C 0 268439552 300", "6"},
      {"C 0 268439552 256", "9"},
      {"P 0 0", "0"},
      {"C 0 268435456 256", "0"},
      {"P 15 15", "0"},
      {"C 65024 268439552 1024", "9"},  // 0xFE00 + 1024 reaches sector 16
      {"C 524288 268439552 256", "5"},
      {"W 268439553 4", "13"},
      {"W 268439552 6", "6"},
      {"W 536870912 4", "14"},
      {"G 0 X", "12"},
  };
  for (const auto& s : steps) EXPECT_EQ(isp.send(s.command + "\r\n"), s.answer + "\r\n") << s.command;
}

// Programming clears bits only: without an erase the old ones stay.
TEST(IspCore, FlashKeepsClearedBits) {
  // RAM is filled with 0x0F, then sector 1 at flash 0x1000 (4096) is programmed. Each erase and
  // each copy needs its own P first.
  Isp isp;
  isp.fill(256, 0x0F);
  isp.send("U 23130\r\n");
  const uint8_t before = isp.core.flash[0x1000];
  ASSERT_NE(before, 0xFF);
  isp.send("P 1 1\r\n");
  ASSERT_EQ(isp.send("C 4096 268439552 256\r\n"), "0\r\n");
  // Programming ANDs the new bytes into the old ones, so the old cleared bits remain.
  EXPECT_EQ(isp.core.flash[0x1000], before & 0x0F);
  isp.send("P 1 1\r\n");
  isp.send("E 1 1\r\n");
  isp.send("P 1 1\r\n");
  isp.send("C 4096 268439552 256\r\n");
  EXPECT_EQ(isp.core.flash[0x1000], 0x0F);
  // After the erase only 256 bytes are copied back, so 0x1100 stays at the erased value 0xFF.
  EXPECT_EQ(isp.core.flash[0x1100], 0xFF);
}

TEST(IspCore, CodeReadProtection) {
  struct Case {
    int crp;
    std::string command, answer;
  };
  const Case cases[] = {
      {1, "R 0 4", "19"},       {1, "W 268435456 4", "19"}, {1, "E 0 1", "19"},
      {1, "E 1 2", "0"},        {2, "E 1 2", "19"},         {2, "E 0 29", "0"},
      {1, "C 0 268439552 256", "19"}, {0, "R 0 4", "0"},
  };
  // Each case uses a fresh core at its CRP level, with flash unlocked and sectors 0 to 29
  // prepared, so any refusal comes from protection. Only the first answer line is compared,
  // because successful R and W replies send more lines.
  for (const auto& c : cases) {
    lpcrom::Options options;
    options.crp = c.crp;
    Isp isp(options);
    isp.send("U 23130\r\n");
    isp.send("P 0 29\r\n");
    EXPECT_EQ(isp.send(c.command + "\r\n").substr(0, c.answer.size() + 2), c.answer + "\r\n")
        << "CRP" << c.crp << " " << c.command;
  }
  lpcrom::Options locked;
  locked.crp = 3;
  lpcrom::IspCore core(locked);
  // At CRP 3 the core does not even answer the "?" sync.
  EXPECT_EQ(core.receive(reinterpret_cast<const uint8_t*>("?"), 1), "");
}

// A 16-byte SDP command whose first two bytes are 0x05; the remaining bytes are zero.
const uint8_t ERROR_STATUS[16] = {0x05, 0x05};

TEST(SdpCore, HidReportsHaveTheirSizes) {
  imxrom::SdpCore core;
  imxrom::SdpHid hid(core);
  // HID report 1 carries a 16-byte command after the report ID. The replies are report 3 with four
  // bytes and report 4 with 64 bytes, 65 counting the ID.
  uint8_t report[17] = {1, 0x05, 0x05};
  auto replies = hid.report(report, sizeof report);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (std::vector<uint8_t>{3, 0x56, 0x78, 0x78, 0x56}));
  ASSERT_EQ(replies[1].size(), 65u);
  EXPECT_EQ(std::vector<uint8_t>(replies[1].begin(), replies[1].begin() + 5),
            (std::vector<uint8_t>{4, 0xF0, 0xF0, 0xF0, 0xF0}));
  // The unique-id fuse words, little-endian.
  const uint8_t read[17] = {1, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x20, 0x20, 0, 0, 0, 4};
  replies = hid.report(read, sizeof read);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(replies[1].begin() + 1, replies[1].begin() + 5),
            (std::vector<uint8_t>{0x71, 0x60, 0x5F, 0x4E}));
  // A write: nothing until the last data report, then HAB and 0x88888888.
  const uint8_t write[17] = {1, 0x04, 0x04, 0x20, 0, 0, 0, 0x20, 0, 0, 0x04, 0x01};
  EXPECT_TRUE(hid.report(write, sizeof write).empty());
  std::vector<uint8_t> data(1025, 0xAB);
  data[0] = 2;
  EXPECT_TRUE(hid.report(data.data(), data.size()).empty());
  replies = hid.report(data.data(), 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1][1], 0x88);
  // A jump: the HAB report only.
  const uint8_t jump[17] = {1, 0x0B, 0x0B, 0x20, 0, 0x04, 0};
  EXPECT_EQ(hid.report(jump, sizeof jump).size(), 1u);
  EXPECT_EQ(core.jumped(), std::optional<uint32_t>(0x20000400));
}

// Over a UART there are no report IDs. The association bytes are echoed back, and the replies are
// the raw four-byte HAB word followed by the four-byte status.
TEST(SdpCore, UartAssociatesAndRealignsAfterStrayBytes) {
  imxrom::SdpCore core;
  imxrom::SdpUart uart(core);
  const uint8_t association[4] = {0x23, 0x45, 0x45, 0x23};
  EXPECT_EQ(uart.receive(association, 4), (std::vector<uint8_t>{0x23, 0x45, 0x45, 0x23}));
  // A stray "?" from another protocol's probe, then quiet: dropped.
  const uint8_t stray = '?';
  EXPECT_TRUE(uart.receive(&stray, 1).empty());
  // idle() marks the quiet gap after which the stray partial byte is dropped, so the next 16 bytes
  // are read as one whole command.
  uart.idle();
  EXPECT_EQ(uart.receive(ERROR_STATUS, 16),
            (std::vector<uint8_t>{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0}));
}

}  // namespace
