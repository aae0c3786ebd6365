// The -U workflow in process, against the emulated device on 127.0.0.1: the
// test connects the device itself (no discovery, no root) and drives image
// preparation and the transfer, checking messages, the device's flash and
// the store.
// ctest-labels: threaded
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "BirdFile.h"
#include "Log.h"
#include "Module.h"
#include "Updater.h"
#include "birdwriter.h"
#include "log_capture.h"
#include "qm_process.h"
#include "qm_recording_display.h"
#include "qm_sim.h"

namespace bw = birdwriter;
using Ostrevan::Quillomat::Module;

namespace {

constexpr uint32_t SERIAL = 0x40F5849A;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class UpdateWorkflow : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<simtest::Sim>(simtest::configJson(
        R"({"serial": "40F5849A", "module": 2, "model": 13, "firmware": "2.12.1", "build": 4711,
            "name": "bench", "heartbeat_ms": 0, "tcp": {"address": "127.0.0.1", "port": 0},
            "loader": {"block_size": 1024, "reboot_ms": 300, "new_firmware": "2.13.0",
                       "new_build": 4800}})"));
    ASSERT_TRUE(sim->ready()) << sim->process().errors();
    updater = std::make_unique<Updater>("http://127.0.0.1:9/cgi/u", dir.file("store").c_str(), display);
  }

  // A generic image of build 4800 for the emulated model.
  std::string image(const std::string& path) {
    bw::Release release;
    release.build = 4800;
    release.version = "2.13.0";
    release.model = "QM-Switch 2";
    release.firmware = {{0x8000, bw::patternBytes(4096)}};
    release.loaders = {{0x10000000, bw::patternBytes(600, 7)}};
    release.loaderEntry = 0x10000000;
    EXPECT_TRUE(bw::writeFile(path, bw::packRelease(release)));
    return path;
  }

  // Connects `device` to the emulator's TCP port directly.
  void connect(Module& device) {
    linkSpec specifier;
    std::memset(&specifier, 0, sizeof specifier);
    specifier.type = TCPIP;
    specifier.serial_num = SERIAL;
    specifier.t.ip.ip_address = inet_addr("127.0.0.1");
    specifier.t.ip.ip_port = sim->tcpPort();
    Ostrevan::Quillomat::aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    ASSERT_EQ(device.setConfig(config), aErrNone);
    ASSERT_EQ(device.connectFromSpec(specifier), aErrNone);
  }

  std::string settings() const { return qmtest::readFile(dir.file("store/40F5849A/.settings")); }

  qmtest::TempDir dir;
  std::unique_ptr<simtest::Sim> sim;
  qmtest::RecordingDisplay display;
  std::unique_ptr<Updater> updater;
};

TEST_F(UpdateWorkflow, StoredBuildIsSentRecordedAndConfirmed) {
  std::filesystem::create_directories(dir.file("store/40F5849A"));
  image(dir.file("store/40F5849A/4800.bird"));
  BirdFile prepared;
  std::string record;
  ASSERT_TRUE(updater->Prepare_Update_Image(SERIAL, 4800, "", prepared, record));
  EXPECT_EQ(record, "4800.bird");
  EXPECT_TRUE(contains(display.infos(), "Updating firmware with build: 4800"));

  Module device(0, 0);
  connect(device);
  ASSERT_TRUE(updater->Transfer_Update(device, prepared, SERIAL, record, false, false))
      << ::testing::PrintToString(display.errors());
  EXPECT_EQ(display.errors(), std::vector<std::string>{});
  EXPECT_TRUE(contains(display.infos(), "Device 40F5849A now runs 2.13.0 (build 4800)"))
      << ::testing::PrintToString(display.infos());
  EXPECT_NE(settings().find("LATEST_TRANSFER=4800.bird\n"), std::string::npos) << settings();
  EXPECT_NE(sim->control("status 40F5849A").find("2.13.0"), std::string::npos);

  // The flash holds the personalised image: the serial word at 0x8100.
  const std::string flash = dir.file("flash");
  ASSERT_EQ(sim->control("dump 40F5849A " + flash).rfind("ok", 0), 0u);
  const std::string bytes = qmtest::readFile(flash);
  ASSERT_GE(bytes.size(), 0x8104u);
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + 0x8100, 4);
  EXPECT_EQ(word, SERIAL);
}

TEST_F(UpdateWorkflow, ImageForAnotherModelIsRefusedBeforeTheDeviceIsTouched) {
  bw::Release release;
  release.build = 4800;
  release.model = "QM-HUB4";
  release.firmware = {{0x8000, bw::patternBytes(4096)}};
  ASSERT_TRUE(bw::writeFile(dir.file("hub.bird"), bw::packRelease(release)));
  BirdFile prepared;
  std::string record;
  ASSERT_TRUE(updater->Prepare_Update_Image(SERIAL, 0, dir.file("hub.bird"), prepared, record));
  EXPECT_EQ(record, dir.file("hub.bird"));

  Module device(0, 0);
  connect(device);
  EXPECT_FALSE(updater->Transfer_Update(device, prepared, SERIAL, record, false, false));
  EXPECT_TRUE(contains(display.errors(), "Birdfile failed validation"));
  EXPECT_EQ(sim->packetLog().find("init 40F5849A"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("store/40F5849A/.settings")) &&
               settings().find("LATEST_TRANSFER") != std::string::npos);
}

TEST_F(UpdateWorkflow, WithoutADeviceDirectoryNothingOutsideTheStoreIsRead) {
  // The server's current build is 4800, but the store has never seen the
  // device: no build, and no file is looked for under a path built from
  // empty parts ("//4800.bird").
  std::filesystem::create_directories(dir.file("repo/40F5849A"));
  qmtest::writeFile(dir.file("repo/40F5849A/device.conf"), "current=4800\n");
  image(dir.file("repo/40F5849A/4800.bird"));
  qmtest::Background server({qmtest::binPath("quillomat-update-server"), "--repo", dir.file("repo")});
  const std::string line = server.waitForLine("serving");
  ASSERT_NE(line, "") << server.errors();
  updater = std::make_unique<Updater>(line.substr(line.find("http://")).c_str(),
                                      dir.file("store").c_str(), display);

  LogCapture log(DEBUG_BirdFile | DEBUG_Updater);
  BirdFile prepared;
  std::string record;
  EXPECT_FALSE(updater->Prepare_Update_Image(SERIAL, 0, "", prepared, record));
  EXPECT_EQ(display.infos(), std::vector<std::string>{"New firmware is available.  Updater will proceed if "
                                                      "valid firmware is found locally."});
  EXPECT_EQ(display.errors(), std::vector<std::string>{"Could not find valid build for this device."});
  EXPECT_EQ(log.text().find("4800.bird"), std::string::npos) << log.text();
}

}  // namespace
