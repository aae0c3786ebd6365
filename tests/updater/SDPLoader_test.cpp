// SDP host side against the emulated boot ROM core: command bytes, report
// framing over HID and UART layouts, and the ways a transfer can go wrong.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "SdpCore.h"
#include "Serial_SDPLoader_unix.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every command packet is this head padded with zeros to MAX_COMMAND_BYTES.
Bytes sPadded(Bytes head) {
  head.resize(MAX_COMMAND_BYTES, 0);
  return head;
}

// After report id 1 comes the command byte twice and the big-endian address. Where a count is
// used, a 0x20 byte and the big-endian 32-bit count follow.
TEST(SDPCommand, BytesOfEachCommand) {
  struct Case {
    Bytes packet, expected;
  };
  const Case cases[] = {
      {SDPLoader::statusCommand(), sPadded({0x01, 0x05, 0x05})},
      {SDPLoader::writeFileCommand(0x20000000, 0x1234),
       sPadded({0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x12, 0x34})},
      {SDPLoader::jumpCommand(0x20000400), sPadded({0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00})},
      {SDPLoader::readRegisterCommand(0x401F4410),
       sPadded({0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.packet, c.expected);
}

// A transport that hands every packet to the emulated ROM in HID layout
// (or, with `uart`, in the UART layout) and queues what it answers.
class CoreTransport : public SDPLoader_Interface {
 public:
  CoreTransport(imxrom::SdpCore& core, bool uart) : hid_(core), uart_(core), isUart_(uart) {}
  bool init() override { return opens; }
  // In UART layout the first byte, the report id, is dropped before the core sees the packet. In
  // HID layout the whole packet goes in, and each report it answers is queued separately.
  long writeData(const Bytes& packet) override {
    sent.push_back(packet);
    if (isUart_) {
      const Bytes out = uart_.receive(packet.data() + 1, packet.size() - 1);
      if (!out.empty()) pending_.push_back(out);
    } else {
      for (auto& report : hid_.report(packet.data(), packet.size())) pending_.push_back(report);
    }
    return long(packet.size());
  }
  long readData(Bytes& out, uint32_t timeout_ms) override {
    // A ROM that answers late: the reply appears one read later.
    if (timeout_ms > 0 && lateOnce) {
      lateOnce = false;
      return 0;
    }
    long n = 0;
    while (!pending_.empty()) {
      Bytes report = pending_.front();
      pending_.pop_front();
      // In HID layout, report 3 is cut to HAB_REPORT_BYTES before being handed back.
      if (!isUart_ && report[0] == 3) report.resize(HID_SDPLoader::HAB_REPORT_BYTES);
      out.insert(out.end(), report.begin(), report.end());
      n += long(report.size());
    }
    return n;
  }
  // Value extraction uses the real transports' own buffer rules, so the tests exercise those rules
  // rather than a copy of them.
  bool getDataFromBuffer(const Bytes& in, uint32_t offset, uint32_t& value) override {
    if (isUart_) return serialRules.getDataFromBuffer(in, offset, value);
    return hidRules.getDataFromBuffer(in, offset, value);
  }

  bool opens = true;
  bool lateOnce = false;
  std::vector<Bytes> sent;

 private:
  imxrom::SdpHid hid_;
  imxrom::SdpUart uart_;
  bool isUart_;
  std::deque<Bytes> pending_;
  // The buffer rules of the real transports (they need no device for that).
  HID_SDPLoader hidRules{0, 0};
  Serial_SDPLoader serialRules{nullptr};
};

Bytes sImage(size_t size) {
  Bytes image(size);
  for (size_t i = 0; i < size; ++i) image[i] = uint8_t(i * 13 + 7);
  return image;
}

class SDPLoaderTest : public ::testing::TestWithParam<bool> {
 protected:
  imxrom::SdpCore core;
  SDPLoader loader;
  // The transport is created with new and handed over in SetUp. The fixture keeps only a raw
  // pointer to inspect it and never deletes it.
  CoreTransport* transport = new CoreTransport(core, GetParam());
  void SetUp() override { ASSERT_TRUE(loader.setLoader(transport)); }
};

TEST_P(SDPLoaderTest, ImageLandsAtItsAddressInReportSizedPieces) {
  ASSERT_EQ(loader.init(), 0);
  const Bytes image = sImage(2500);
  ASSERT_EQ(loader.writeLoader(image, 0x20000400), SDPLoader::LOADER_OK);
  Bytes ram(image.size());
  ASSERT_TRUE(core.read(0x20000400, ram.data(), ram.size()));
  EXPECT_EQ(ram, image);
  // status, write-file, then the data reports
  ASSERT_EQ(transport->sent.size(), 5u);
  EXPECT_EQ(transport->sent[1], SDPLoader::writeFileCommand(0x20000400, 2500));
  const size_t sizes[] = {1025, 1025, 453};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(transport->sent[2 + i].size(), sizes[i]);
    EXPECT_EQ(transport->sent[2 + i][0], 2);
  }
}

// With no data to send, the result rests on the status alone. 0x10000000 lies outside the emulated
// RAM, so the same empty image fails there.
TEST_P(SDPLoaderTest, EmptyImageIsJudgedByTheStatusAlone) {
  EXPECT_EQ(loader.writeLoader({}, 0x20000000), SDPLoader::LOADER_OK);
  EXPECT_EQ(loader.writeLoader({}, 0x10000000), SDPLoader::LOADER_FAILED);  // not RAM
}

TEST_P(SDPLoaderTest, ImageOutsideRamFails) {
  EXPECT_EQ(loader.writeLoader(sImage(100), 0x60000000), SDPLoader::LOADER_FAILED);
}

TEST_P(SDPLoaderTest, LateStatusAnswerDoesNotShiftLaterReplies) {
  // The delayed first answer must be read later without being taken for the reply to the next
  // command.
  transport->lateOnce = true;
  EXPECT_EQ(loader.writeLoader(sImage(300), 0x20000000), SDPLoader::LOADER_OK);
}

TEST_P(SDPLoaderTest, JumpReachesTheRom) {
  loader.startLoader(0x20000400);
  EXPECT_EQ(core.jumped(), std::optional<uint32_t>(0x20000400));
}

TEST_P(SDPLoaderTest, FingerprintIsTheTwoFuseWords) {
  uint64_t fingerprint = 0;
  // getFingerprint returns 0 on success and puts the two fuse words together into one 64-bit
  // value.
  ASSERT_EQ(loader.getFingerprint(fingerprint), 0);
  EXPECT_EQ(fingerprint, 0x4E5F60710A1B2C3Dull);
}

TEST_P(SDPLoaderTest, TransportThatDoesNotOpen) {
  transport->opens = false;
  // init returns 6 when the transport fails to open. Without any transport it returns 1, as
  // OwnershipAndMissingTransport shows.
  EXPECT_EQ(loader.init(), 6);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SDPLoaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Uart" : "Hid"; });

// A transport whose device answers with canned bytes.
class CannedTransport : public SDPLoader_Interface {
 public:
  explicit CannedTransport(Bytes reply) : reply_(std::move(reply)) {}
  bool init() override { return true; }
  long writeData(const Bytes& packet) override { return long(packet.size()); }
  long readData(Bytes& out, uint32_t timeout_ms) override {
    if (timeout_ms == 0) return 0;
    out.insert(out.end(), reply_.begin(), reply_.end());
    return long(reply_.size());
  }
  bool getDataFromBuffer(const Bytes& in, uint32_t offset, uint32_t& value) override {
    return rules_.getDataFromBuffer(in, offset, value);
  }

 private:
  Bytes reply_;
  HID_SDPLoader rules_{0, 0};
};

TEST(SDPLoader, HidResponseNeedsBothReports) {
  // Report 3 carries the HAB word and report 4 the status. Without report 3 the answer counts as
  // absent, giving LOADER_NO_ANSWER.
  Bytes habAndStatus = {3, 0x56, 0x78, 0x78, 0x56, 4, 0x88, 0x88, 0x88, 0x88};
  habAndStatus.resize(HID_SDPLoader::RESPONSE_BYTES, 0);
  Bytes statusOnly(habAndStatus.begin() + 5, habAndStatus.end());
  struct Case {
    Bytes reply;
    uint8_t result;
  };
  const Case cases[] = {{habAndStatus, SDPLoader::LOADER_OK}, {statusOnly, SDPLoader::LOADER_NO_ANSWER}};
  for (const auto& c : cases) {
    SDPLoader loader;
    loader.setLoader(new CannedTransport(c.reply));
    EXPECT_EQ(loader.writeLoader({1, 2, 3, 4}, 0x20000000), c.result);
  }
}

TEST(SDPLoader, SerialWordFollowsTheHabWord) {
  Serial_SDPLoader serial(nullptr);
  uint32_t value = 0;
  // In the serial layout the 32-bit status word follows the four-byte HAB word. A buffer of only 7
  // bytes is refused.
  EXPECT_TRUE(serial.getDataFromBuffer({0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88}, 0, value));
  EXPECT_EQ(value, 0x88888888u);
  EXPECT_FALSE(serial.getDataFromBuffer({1, 2, 3, 4, 5, 6, 7}, 0, value));
  EXPECT_FALSE(serial.getDataFromBuffer(Bytes(80, 0), 16, value));
}

TEST(SDPLoader, OwnershipAndMissingTransport) {
  SDPLoader loader;
  EXPECT_EQ(loader.init(), 1);
  // With no transport, writeLoader gives LOADER_NO_ANSWER.
  EXPECT_EQ(loader.writeLoader({1, 2, 3, 4}, 0), SDPLoader::LOADER_NO_ANSWER);
  // A null transport is refused, and so is a second one while one is set. The second is held by
  // unique_ptr because the loader refuses it.
  EXPECT_FALSE(loader.setLoader(nullptr));
  EXPECT_TRUE(loader.setLoader(new CannedTransport({})));
  auto second = std::make_unique<CannedTransport>(Bytes{});
  EXPECT_FALSE(loader.setLoader(second.get()));
}

TEST(SDPLoader, NoHidDeviceMeansInitFails) {
  SDPLoader loader;
  // A vendor id no device uses.
  loader.setLoader(new HID_SDPLoader(0xFFFE, 0xFFFE));
  EXPECT_EQ(loader.init(), 6);
}

TEST(SerialSDPLoader, NotATerminalIsRefused) {
  // /dev/null opens but is not a terminal, so init refuses it. A missing path fails too.
  Serial_SDPLoader serial("/dev/null");
  EXPECT_FALSE(serial.init());
  Serial_SDPLoader missing("/nonexistent/tty");
  EXPECT_FALSE(missing.init());
}

// A port whose other end never reads: the write gives up instead of
// retrying for ever.
TEST(SerialSDPLoader, RefusedWriteEndsWithAnError) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char name[128];
  ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
  Serial_SDPLoader serial(name);
  ASSERT_TRUE(serial.init());
  // The packet is a little over 1 MiB and the master side is never read, so the pseudo-terminal's
  // buffer fills and writeData returns -1 instead of retrying for ever.
  Bytes packet(1 + 1024 * 1024, 0x55);
  EXPECT_EQ(serial.writeData(packet), -1);
  close(slave);
  close(master);
}

}  // namespace
