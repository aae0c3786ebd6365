// -N and -U -t RECOVER with the real Updater against the emulated boot
// ROMs and the emulated update server.
#include <gtest/gtest.h>

#include <algorithm>

#include "qm_pty.h"
#include "recovery_fixture.h"

namespace {

using qmtest::Bytes;
using qmtest::LPC_FINGERPRINT;
using qmtest::RecoveryFixture;

class Fingerprint : public RecoveryFixture {};
class LpcRecovery : public RecoveryFixture {
 protected:
  // Firmware regions of the image: lengths that are not multiples of 4, a
  // last chunk shorter than a copy, and a chunk whose copy window reaches
  // into the next sector although the chunk itself does not.
  const std::vector<birdwriter::Region> regions{
      {0x00000, birdwriter::patternBytes(5002, 3)},
      {0x0FD00, birdwriter::patternBytes(600, 5)},
      {0x20000, birdwriter::patternBytes(9000, 7)},
  };

  void SetUp() override {
    RecoveryFixture::SetUp();
    addRecoveryBuild(7, regions);
    mapFingerprint(LPC_FINGERPRINT, DEVICE, 7);
  }

  // Every byte of flash: the images where they belong, erased everywhere
  // else, including the rest of each copied window past an image.
  void expectFlashHolds(const std::vector<birdwriter::Region>& images) {
    const Bytes flash = this->flash();
    ASSERT_EQ(flash.size(), 512u * 1024);
    Bytes expected(flash.size(), 0xFF);
    for (const auto& r : images) std::copy(r.image.begin(), r.image.end(), expected.begin() + r.address);
    for (size_t at = 0; at < flash.size(); ++at)
      ASSERT_EQ(flash[at], expected[at]) << "first difference at flash address 0x" << std::hex << at;
  }

  qmtest::RunResult recover(const std::string& port, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-U", "-t", "RECOVER", "-s", port};
    args.insert(args.end(), extra.begin(), extra.end());
    return updater(args);
  }
};

TEST_F(Fingerprint, LpcChipPrintsItsFourWords) {
  startServer();
  auto chip = lpc({"--serial", "00000001", "DEADBEEF", "0000CAFE", "80000000"});
  const auto result = updater({"-N", "-s", chip->path()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "Updater (Version: 2.12.1 Feb 11 2026)\n[ 00000001 DEADBEEF 0000CAFE 80000000 ]\n");
  EXPECT_EQ(chip->logLines(), (std::vector<std::string>{"sync 14746", "N -> 0"}));
}

// Nothing behind the port: the LPC handshake goes unanswered, then the
// default recovery image's live loader is offered over SDP and the status
// command goes unanswered too.
TEST_F(Fingerprint, NothingAnsweringTriesBothBootRoms) {
  std::filesystem::create_directories(repo("DEADDEAD"));
  birdwriter::Release loader;
  loader.build = 3;
  loader.generic = false;
  loader.serial = 0xDEADDEAD;
  loader.loaders = {{0x20000000, birdwriter::patternBytes(2000)}};
  const auto bytes = birdwriter::packRelease(loader);
  qmtest::writeFile(repo("DEADDEAD/3.bird"), std::string(bytes.begin(), bytes.end()));
  startServer();
  qmtest::DeadPort port;
  const auto result = updater({"-N", "-s", port.path()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "Got no response from chip\n");
  // The default recovery image was fetched silently into the store.
  EXPECT_TRUE(exists(store("DEADDEAD/3.bird")));
  const Bytes sent = port.received();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], '?');
  const Bytes status{0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  size_t statuses = 0;
  for (auto at = sent.begin(); (at = std::search(at, sent.end(), status.begin(), status.end())) != sent.end(); ++at)
    ++statuses;
  EXPECT_EQ(statuses, 5u);
}

TEST_F(Fingerprint, LoaderFileNeedsASerialNumber) {
  startServer();
  qmtest::DeadPort port;
  const std::string file = loaderImage("loader.bird", {{0x20000000, birdwriter::patternBytes(64)}}, {});
  const auto result = updater({"-N", "-s", port.path(), "-f", file});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            "Add serial number or remove the bird filename to use a default recovery image.\n"
            "Got no response from chip\n");
}

TEST_F(LpcRecovery, ServerBuildIsUnscrambledAndProgrammed) {
  startServer();
  auto chip = lpc();
  const auto result = recover(chip->path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("Transferring firmware block 3 of 2, 9000 bytes\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Transferred 2 blocks, 14602 total bytes\nRebooting Device\nUpdate time: "),
            std::string::npos);
  expectFlashHolds(regions);
  const auto log = chip->logLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "G 0 T -> 0");
  // The copy window past the 600-byte chunk spans sectors 15 and 16.
  EXPECT_NE(std::find(log.begin(), log.end(), "P 15 16 -> 0"), log.end());
  EXPECT_EQ(requests().back(), "/cgi/u?bld=7&fw=QM-FIRMWARE&no_cal=false&op=bird&sn=0000ABCD&");
}

TEST_F(LpcRecovery, BuildOptionOverridesTheServers) {
  const std::vector<birdwriter::Region> other{{0x1000, birdwriter::patternBytes(4096, 11)}};
  addRecoveryBuild(8, other);
  startServer();
  auto chip = lpc();
  const auto result = recover(chip->path(), {"-b", "8"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  expectFlashHolds(other);
}

// A block of only 4 data bytes marks the end of the image: what follows it
// is not sent.
TEST_F(LpcRecovery, EndMarkerBlockEndsTheTransfer) {
  const std::vector<birdwriter::Region> marked{{0x00000, birdwriter::patternBytes(5002, 3)},
                                               {0x03000, {1, 2, 3, 4}},
                                               {0x20000, birdwriter::patternBytes(9000, 7)}};
  addRecoveryBuild(9, marked);
  startServer();
  auto chip = lpc();
  const auto result = recover(chip->path(), {"-b", "9"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("Transferred 2 blocks, 5002 total bytes\n"), std::string::npos) << result.out;
  expectFlashHolds({marked[0]});
}

TEST_F(LpcRecovery, RefusedCases) {
  startServer();
  const std::string generic = scratch("generic.bird");
  {
    birdwriter::Release release;  // generic: carries serial offsets
    const auto bytes = birdwriter::packRelease(release);
    qmtest::writeFile(generic, std::string(bytes.begin(), bytes.end()));
  }
  struct Case {
    std::vector<std::string> chipArgs, extra;
    std::string err;
  };
  const Case cases[] = {
      {{}, {"-f", generic}, "Updater does not support offline recovery\n"},
      {{"--serial", "1", "2", "3", "4"}, {}, "Failed to retrieve recovery information from Ostrevan server\n"},
  };
  for (const auto& c : cases) {
    auto chip = lpc(c.chipArgs);
    const Bytes before = flash();
    const auto result = recover(chip->path(), c.extra);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(flash(), before) << "flash was touched";
  }
}

// A chip that misbehaves ends the run with an error and exit 1; the next
// run programs it completely.
TEST_F(LpcRecovery, ChipFaultsFailAndARerunSucceeds) {
  startServer();
  struct Case {
    std::vector<std::string> fault;
    std::string err;
  };
  const Case cases[] = {
      {{"--resend", "2,3,4"}, "Recovery failed: Write to RAM failed ==> [18, aErrTimeout]\n"},
      {{"--fail", "P:3:9"}, "Recovery failed: Prepare failed ==> [2, aErrParam]\n"},
      {{"--fail", "E:1:10"}, "Recovery failed: Could not erase ==> [2, aErrParam]\n"},
      {{"--fail", "C:2:10"}, "Recovery failed: Transfer to flash failed ==> [2, aErrParam]\n"},
      {{"--fail", "A:2:1"}, "Recovery Error transfering data to device ==> [2, aErrParam]\n"},
  };
  for (const auto& c : cases) {
    auto chip = lpc(c.fault);
    const auto failed = recover(chip->path());
    EXPECT_EQ(failed.exitCode, 1) << c.fault[1];
    EXPECT_EQ(failed.err, c.err) << c.fault[1];
    const auto rerun = recover(chip->path());
    EXPECT_EQ(rerun.exitCode, 0) << c.fault[1] << rerun.err;
    expectFlashHolds(regions);
  }
}

// On a terminal every block draws its bar chunk by chunk: the 9000-byte
// block goes as 4096, 4096 and 808 bytes.
TEST_F(LpcRecovery, ProgressBarPerBlockOnATerminal) {
  startServer();
  auto chip = lpc();
  qmtest::RunOptions options;
  options.env["HOME"] = home();
  const auto pty = qmtest::runOnPty({qmtest::binPath("Updater"), "-i", home(), "-u", url(), "-U", "-t", "RECOVER",
                                     "-s", chip->path()},
                                    options);
  EXPECT_EQ(pty.exitCode, 0) << pty.err;
  for (const char* percent : {"( 45% ) ", "( 91% ) ", "(100% ) "})
    EXPECT_TRUE(contains(pty.terminal, percent)) << percent << pty.terminal;
  expectFlashHolds(regions);
}

// Two RESEND answers within one write are taken; the data goes again.
TEST_F(LpcRecovery, ResendRoundsAreRepeated) {
  startServer();
  auto chip = lpc({"--resend", "1,3"});
  const auto result = recover(chip->path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  expectFlashHolds(regions);
  const std::string log = chip->log();
  EXPECT_NE(log.find("checksum 1 RESEND"), std::string::npos);
  EXPECT_NE(log.find("checksum 3 RESEND"), std::string::npos);
}

// A chip that falls silent mid-transfer: the run ends with an error within
// its bounded waits; a fresh chip with the same flash takes a re-run.
TEST_F(LpcRecovery, SilentChipEndsTheRun) {
  startServer();
  {
    auto chip = lpc({"--silence", "W:2"});
    const auto failed = recover(chip->path());
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err, "Recovery failed: Write to RAM failed ==> [2, aErrParam]\n");
  }
  auto chip = lpc();
  const auto rerun = recover(chip->path());
  EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
  expectFlashHolds(regions);
}

// i.MX over a UART: the live-loader blocks land at their addresses and the
// jump goes to the entry block's address, else to 0x20000400. The live
// loader would then appear on USB, which cannot happen here: the run ends
// with the error after its bounded wait. -N takes the server's default
// recovery image; -U -t RECOVER -d takes the image given by -f.
TEST_F(Fingerprint, ImxLiveLoaderIsWrittenAndStarted) {
  const Bytes first = birdwriter::patternBytes(2500, 21), second = birdwriter::patternBytes(300, 22);
  const std::vector<birdwriter::Region> loaders{{0x20000000, first}, {0x20200000, second}};
  {
    birdwriter::Release image;
    image.build = 3;
    image.generic = false;
    image.serial = 0xDEADDEAD;
    image.loaders = loaders;
    image.loaderEntry = 0x20001000;
    const auto bytes = birdwriter::packRelease(image);
    std::filesystem::create_directories(repo("DEADDEAD"));
    qmtest::writeFile(repo("DEADDEAD/3.bird"), std::string(bytes.begin(), bytes.end()));
  }
  const std::string file = loaderImage("live.bird", loaders, {});
  startServer();
  struct Case {
    std::vector<std::string> command;
    std::string err;
    std::string jump;
  };
  const Case cases[] = {
      {{"-N"}, "Got no response from chip\n", "JUMP_ADDRESS 0x20001000"},
      {{"-U", "-t", "RECOVER", "-d", DEVICE, "-f", file}, "Could not get Device Identifier\n", "JUMP_ADDRESS 0x20000400"},
  };
  for (const auto& c : cases) {
    auto chip = imx();
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"-s", chip->path()});
    const auto result = updater(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, c.err);
    const auto log = chip->logLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.jump);
    EXPECT_NE(std::find(log.begin(), log.end(), "WRITE_FILE 0x20000000 2500"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "WRITE_FILE 0x20200000 300"), log.end());
    const Bytes dtcm = qmtest::readBytes(scratch("dtcm.bin")), ocram = qmtest::readBytes(scratch("ocram.bin"));
    ASSERT_GE(dtcm.size(), first.size());
    ASSERT_GE(ocram.size(), second.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), dtcm.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), ocram.begin()));
  }
}

}  // namespace
