// Updater -U when the run is cut short or the device misbehaves at the end:
// signals during the transfer, a closed output pipe, a device that stays in
// its loader, a store that can't record the transfer, and what the device
// reports after its restart. Inside a private network namespace (reaching a
// device by serial number runs discovery).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "qm_netns.h"
#include "qm_process.h"
#include "qm_sim.h"

namespace {

using simtest::Sim;

constexpr const char* SERIAL = "40F5849A";

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

class UpdateEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips without network namespaces, since reaching the device by serial number runs discovery.
    if (!qmtest::NetNamespace::available()) GTEST_SKIP() << "needs network namespaces (root)";
    ns = std::make_unique<qmtest::NetNamespace>();
  }

  // A device with a boot loader; after REBOOT it runs `after_build`.
  void startSim(uint32_t build = 4711, uint32_t after_build = 4800, const std::string& extra = "") {
    // extra is spliced in as further JSON members after a comma, for example a "faults" list.
    // after_build becomes the loader's new_build, which the device reports after the reboot.
    const std::string device =
        R"({"serial": ")" + std::string(SERIAL) + R"(", "module": 2, "model": 13, "firmware": "2.12.1",
            "build": )" + std::to_string(build) + R"(, "name": "bench", "heartbeat_ms": 0,
            "tcp": {"address": ")" + ns->deviceAddress() + R"(", "port": 0},
            "loader": {"block_size": 1024, "reboot_ms": 300, "new_firmware": "2.13.0",
                       "new_build": )" + std::to_string(after_build) + "}" +
        (extra.empty() ? "" : ", " + extra) + "}";
    qmtest::RunOptions options;
    options.netns = ns->name();
    // The simulator runs inside the namespace, and discovery is bound to the device address.
    // ASSERT stops the calling test if it never becomes ready.
    sim = std::make_unique<Sim>(
        simtest::configJson(device, R"("discovery": {"interface": ")" + ns->deviceAddress() + R"("})"),
        options);
    ASSERT_TRUE(sim->ready()) << sim->process().errors();
  }

  // A generic image of build 4800 with `firmware_bytes` of firmware.
  std::string image(size_t firmware_bytes = 4096, const std::string& serial_address = "0x8100") {
    // Every call writes to the same path in work, so a later call replaces the earlier image.
    const std::string path = work.file("4800.bird");
    auto result = qmtest::run({qmtest::binPath("birdtool"), "pack", "-o", path, "--version", "2.13.0",
                               "--build", "4800", "--firmware", "0x8000:" + std::to_string(firmware_bytes),
                               "--loader", "0x10000000:600", "--loader-entry", "0x10000000", "--model",
                               "QM-Switch 2", "--generic", "--serial-address", serial_address,
                               "--descriptor-address", "0x8200"});
    // EXPECT rather than ASSERT, so the path is still returned when packing fails.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return path;
  }

  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    // Builds argv without running it, so Background and the bash pipeline can reuse the same
    // command line.
    std::vector<std::string> full{qmtest::binPath("Updater"), "-i", store.path(), "-u",
                                  "http://127.0.0.1:9/cgi/u"};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
  qmtest::RunResult updater(const std::vector<std::string>& args) {
    qmtest::RunOptions options;
    options.netns = ns->name();
    // 120 seconds covers a full transfer, reboot and re-discovery.
    options.timeout = std::chrono::seconds(120);
    return qmtest::run(argv(args), options);
  }

  std::string deviceDir() const { return store.path() + "/updater/" + SERIAL; }
  std::string settings() const { return qmtest::readFile(deviceDir() + "/.settings"); }
  // Names in the device directory that are neither settings nor images.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> stray;
    if (DIR* dir = opendir(deviceDir().c_str())) {
      while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != ".settings") stray.push_back(name);
      }
      closedir(dir);
    }
    return stray;
  }
  std::string deviceStatus() { return sim->control("status " + std::string(SERIAL)); }

  std::unique_ptr<qmtest::NetNamespace> ns;
  std::unique_ptr<Sim> sim;
  qmtest::TempDir store;
  qmtest::TempDir work;
};

TEST_F(UpdateEnd, ReportsWhatTheDeviceRunsAfterItsRestart) {
  struct Case {
    uint32_t before, after;
    std::vector<std::string> lines;
  } cases[] = {
      {4711, 4800, {"Device 40F5849A now runs 2.13.0 (build 4800)"}},
      {4800, 4800,
       {"Device 40F5849A already runs build 4800; updating anyway",
        "Device 40F5849A now runs 2.13.0 (build 4800)"}},
      // A device whose build differs from the image's info block: a warning,
      // and still a successful update.
      {4711, 4799,
       {"Device 40F5849A now runs 2.13.0 (build 4799)",
        "Warning: device 40F5849A runs build 4799, the image was build 4800"}},
  };
  const std::string path = image();
  // The image is built once, but each case starts a fresh simulator and resets it at the end. The
  // store is shared, so .settings carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
    startSim(c.before, c.after);
    const auto result = updater({"-U", "-d", SERIAL, "-f", path});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    size_t at = 0;
    for (const auto& line : c.lines) {
      // Each line is searched from where the previous one matched, so the order is checked too.
      // After a miss, at is npos, so every later line fails as well.
      at = result.out.find(line + "\n", at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << result.out;
    }
    EXPECT_TRUE(contains(settings(), "LATEST_TRANSFER=" + path + "\n"));
    sim.reset();
  }
}

TEST_F(UpdateEnd, DeviceThatStaysInItsLoaderIsAFailure) {
  // A count of -1 keeps the fault active until clear-faults. The device never leaves its loader,
  // and the tool must fail without recording LATEST_TRANSFER.
  startSim(4711, 4800, R"("faults": [{"kind": "stay-in-loader", "count": -1}])");
  const std::string path = image();
  const auto result = updater({"-U", "-d", SERIAL, "-f", path});
  EXPECT_EQ(result.exitCode, 1) << result.out;
  EXPECT_TRUE(contains(result.err, "The device did not restart after the update [18, ")) << result.err;
  EXPECT_TRUE(contains(result.err, "it may still be in its boot loader. Run the same update again.\n"))
      << result.err;
  EXPECT_FALSE(contains(result.out, "Update time:"));
  EXPECT_FALSE(contains(settings(), "LATEST_TRANSFER"));
  EXPECT_TRUE(sim->waitLog("reboot-ignored"));

  // A reply starting with "ok" means the fault was cleared. The rerun then succeeds, which shows
  // that repeating the update recovers the device.
  ASSERT_EQ(sim->control("clear-faults " + std::string(SERIAL)).rfind("ok", 0), 0u);
  const auto again = updater({"-U", "-d", SERIAL, "-f", path});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(contains(settings(), "LATEST_TRANSFER=" + path + "\n"));
}

TEST_F(UpdateEnd, StoreThatCannotRecordTheTransferDoesNotUndoTheUpdate) {
  startSim();
  // A directory where the settings file belongs can't be replaced.
  std::filesystem::create_directories(deviceDir() + "/.settings");
  const auto result = updater({"-U", "-d", SERIAL, "-f", image()});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.signal, 0);
  EXPECT_TRUE(contains(result.err, "The device 40F5849A was updated, but the store could not record "
                                   "the transfer (cannot write "))
      << result.err;
  EXPECT_TRUE(contains(result.out, "Device 40F5849A now runs 2.13.0 (build 4800)")) << result.out;
  EXPECT_TRUE(contains(deviceStatus(), "2.13.0"));
}

TEST_F(UpdateEnd, SignalsDuringTheTransferStopItCleanlyAndARerunRecovers) {
  // With 64 KiB of firmware and 1024-byte loader blocks, the transfer takes at least 64 writes, so
  // there is time to interrupt it.
  const std::string path = image(64 * 1024);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    startSim();
    qmtest::RunOptions options;
    options.netns = ns->name();
    qmtest::Background run(argv({"-U", "-d", SERIAL, "-f", path}), options);
    // Freeze the device after its first flash write, so the signal lands
    // in the middle of the firmware transfer.
    ASSERT_TRUE(sim->waitLog("write " + std::string(SERIAL))) << sim->packetLog();
    ASSERT_EQ(sim->control("silent " + std::string(SERIAL) + " 1500").rfind("ok", 0), 0u);
    ASSERT_EQ(kill(run.pid(), sig), 0);
    // Polls every 20 ms for up to 30 seconds for the tool to exit. stop() then returns its exit
    // status, which must be 1.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (run.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int status = run.stop();
    EXPECT_EQ(status, 1) << run.output() << run.errors();
    EXPECT_TRUE(contains(run.errors(), std::string("Update of 40F5849A interrupted (") + strsignal(sig) +
                                           "): the device may have been left in its boot loader; "
                                           "run the same update again to recover it\n"))
        << run.errors();
    EXPECT_FALSE(contains(settings(), "LATEST_TRANSFER"));
    // An interrupted transfer must leave no partial files beside .settings.
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});

    // The device is told to respond again, so the rerun can reach it while it is still in the
    // middle of the interrupted transfer.
    sim->control("talk " + std::string(SERIAL));
    const auto again = updater({"-U", "-d", SERIAL, "-f", path});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(contains(deviceStatus(), "2.13.0"));
    sim.reset();
    // Removing the device directory makes the next signal's run start with no .settings.
    std::filesystem::remove_all(deviceDir());
  }
}

TEST_F(UpdateEnd, ClosedOutputPipeDoesNotStopTheUpdate) {
  startSim();
  const std::string path = image(64 * 1024);
  std::string command;
  // Each argument is wrapped in single quotes so that bash keeps it as one word.
  for (const auto& arg : argv({"-U", "-d", SERIAL, "-f", path})) command += "'" + arg + "' ";
  qmtest::RunOptions options;
  options.netns = ns->name();
  options.timeout = std::chrono::seconds(120);
  // head exits after the first line; every later line meets a closed pipe.
  const auto result =
      qmtest::run({"/bin/bash", "-c", command + "| head -n 1 >/dev/null; exit ${PIPESTATUS[0]}"}, options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(contains(deviceStatus(), "2.13.0"));
  EXPECT_TRUE(contains(settings(), "LATEST_TRANSFER=" + path + "\n"));
}

TEST_F(UpdateEnd, SerialNumberThatCannotBeWrittenIsReported) {
  // The serial word lies outside every firmware image.
  const auto result = qmtest::run(argv({"-U", "-d", SERIAL, "-f", image(4096, "0x20000")}));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "Could not write the serial number 40F5849A into the image\n");
}

}  // namespace
