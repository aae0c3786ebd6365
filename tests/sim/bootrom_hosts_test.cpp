// The emulated boot ROMs against host programs nobody here wrote: Debian's
// lpc21isp must identify, program and verify through the LPC emulator, and
// imx_uart must load an image through the i.MX emulator. Where these peers
// and the emulators disagree, the emulators are wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "birdwriter.h"
#include "qm_rom.h"

namespace {

using qmtest::Bytes;

bool sInstalled(const char* program) {
  return qmtest::run({"/bin/sh", "-c", std::string("command -v ") + program}).exitCode == 0;
}

// A flash image whose vector table already carries the checksum lpc21isp
// writes into word 7, so flash and file must agree byte for byte.
Bytes sLpcImage(size_t size) {
  Bytes image = birdwriter::patternBytes(size, 17);
  uint32_t sum = 0;
  for (int w = 0; w < 7; ++w) {
    uint32_t word = 0;
    std::memcpy(&word, image.data() + 4 * w, 4);
    sum += word;
  }
  const uint32_t check = 0u - sum;
  std::memcpy(image.data() + 28, &check, 4);
  return image;
}

class LpcHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sInstalled("lpc21isp")) GTEST_SKIP() << "lpc21isp is not installed (scripts/install-deps)";
  }
  std::unique_ptr<qmtest::Rom> chip(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--flash", dir.file("flash.bin")});
    return std::make_unique<qmtest::Rom>("quillomat-lpcrom", dir, "lpc", args);
  }
  qmtest::RunResult lpc21isp(std::vector<std::string> args, const std::string& port) {
    std::vector<std::string> argv{"lpc21isp"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {port, "115200", "14746"});
    qmtest::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    return qmtest::run(argv, options);
  }
  qmtest::TempDir dir;
};

TEST_F(LpcHost, DetectOnlyIdentifiesThePart) {
  auto rom = chip();
  const auto result = lpc21isp({"-detectonly"}, rom->path());
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Read part ID: LPC1769, 512 kiB FLASH"), std::string::npos) << result.out;
  EXPECT_NE(rom->log().find("J -> 0"), std::string::npos);
}

// Programming and verifying, also with checksum rounds answered RESEND
// (lpc21isp sends the block again).
TEST_F(LpcHost, ProgramsAndVerifies) {
  const Bytes image = sLpcImage(12 * 1024 + 100);
  const std::string file = dir.file("fw.bin");
  ASSERT_TRUE(birdwriter::writeFile(file, image));
  const std::vector<std::string> faults[] = {{}, {"--resend", "1,2,5"}};
  for (const auto& fault : faults) {
    std::remove(dir.file("flash.bin").c_str());
    auto rom = chip(fault);
    const auto result = lpc21isp({"-verify", "-bin", file}, rom->path());
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Download Finished and Verified correct"), std::string::npos) << result.out;
    const Bytes flash = qmtest::readBytes(dir.file("flash.bin"));
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_NE(rom->log().find("G 0 T -> 0"), std::string::npos);
  }
}

// imx_uart associates, asks for the status, writes the image found through
// its IVT and jumps to it. A boot ROM that jumped sends nothing more, and
// imx_uart waits for that answer until it is stopped.
TEST(ImxHost, ImxUartLoadsAnImage) {
  if (!sInstalled("imx_uart") || !sInstalled("stdbuf")) GTEST_SKIP() << "imx_uart is not installed";
  qmtest::TempDir dir;
  const uint32_t load = 0x20000400;
  Bytes image = birdwriter::patternBytes(4096, 5);
  const uint32_t ivt[] = {0x402000D1, load + 0x100, 0, 0, load + 0x20, load, 0, 0, load, 4096, 0};
  std::memcpy(image.data(), ivt, sizeof ivt);
  ASSERT_TRUE(birdwriter::writeFile(dir.file("image.imx"), image));
  qmtest::writeFile(dir.file("rt1050.conf"), "rt1050\nhid,1024,0x20000000,0x20000000,128K,0x20200000,256K\n");

  qmtest::Rom rom("quillomat-imxrom", dir, "imx", {"--dump", dir.path()});
  qmtest::RunOptions options;
  options.timeout = std::chrono::seconds(5);
  const auto result = qmtest::run({"stdbuf", "-oL", "imx_uart", "-n", rom.path(), dir.file("rt1050.conf"),
                                   dir.file("image.imx")},
                                  options);
  const std::string said = result.out + result.err;
  EXPECT_NE(said.find("association phase succeeded, response was 0x23454523"), std::string::npos) << said;
  EXPECT_NE(said.find("succeeded (security 0x56787856, status 0x88888888)"), std::string::npos);
  EXPECT_NE(said.find("jumping to 0x20000400"), std::string::npos);
  EXPECT_EQ(rom.logLines(), (std::vector<std::string>{"ERROR_STATUS", "WRITE_FILE 0x20000400 4096",
                                                      "WRITE_FILE done 4096 bytes", "JUMP_ADDRESS 0x20000400"}));
  const Bytes dtcm = qmtest::readBytes(dir.file("dtcm.bin"));
  ASSERT_GE(dtcm.size(), 0x400 + image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), dtcm.begin() + 0x400));
}

}  // namespace
