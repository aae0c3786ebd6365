// The real Updater and library under a real Linux USB stack: quillomat-usbip
// exports emulated devices over USB/IP into a small virtual machine whose
// kernel attaches them (vhci-hcd), and the cases run inside it. Each test is
// one boot with several cases; the checks read the cases' output and exit
// status, what the devices saw on the bus and their flash afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>

#include "qm_process.h"
#include "vm_guest.h"

namespace {

using vmtest::GuestRun;

constexpr uint32_t FIRMWARE_ADDRESS = 0x8000;
constexpr uint32_t SERIAL_OFFSET = 0x100;      // serial word, little-endian
constexpr uint32_t DESCRIPTOR_OFFSET = 0x200;  // serial text, UTF-16

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The device as the emulator config describes it; all come back from REBOOT
// as 2.13.0 build 4800 and leave the bus for a while after LOAD.
std::string device(const std::string& serial, const std::string& name, const std::string& loader) {
  return R"({"serial": ")" + serial + R"(", "module": 2, "model": 13, "firmware": "2.12.1", "build": 4711,
             "name": ")" + name + R"(", "heartbeat_ms": 0,
             "loader": {"block_size": 1024, "reboot_ms": 1500, "load_drop_ms": 1700,
                        "new_firmware": "2.13.0", "new_build": 4800, )" + loader + "}}";
}

std::string config(const std::vector<std::string>& devices) {
  std::string out = R"({"devices": [)";
  for (size_t i = 0; i < devices.size(); ++i) out += (i ? ", " : "") + devices[i];
  return out + "]}";
}

// A generic image whose firmware bytes are random, kept to compare the flash with.
struct Image {
  std::string path;
  std::string firmware;
};

Image makeImage(const qmtest::TempDir& dir, const std::string& name, size_t size) {
  std::mt19937 random{static_cast<uint32_t>(size)};
  Image image{dir.file(name), std::string(size, '\0')};
  for (auto& c : image.firmware) c = char(random());
  qmtest::writeFile(dir.file(name + ".firmware"), image.firmware);
  char region[64];
  std::snprintf(region, sizeof region, "0x%X:@%s", FIRMWARE_ADDRESS, dir.file(name + ".firmware").c_str());
  auto r = qmtest::run({qmtest::binPath("birdtool"), "pack", "-o", image.path, "--version", "2.13.0", "--build",
                        "4800", "--model", "QM-Switch 2", "--firmware", region, "--loader", "0x10000000:600",
                        "--loader-entry", "0x10000000", "--generic", "--serial-address", "0x8100",
                        "--descriptor-address", "0x8200"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return image;
}

// The flash holds the image's firmware exactly, personalised with the serial.
void expectFlashed(const std::string& flash, const Image& image, const std::string& serial) {
  ASSERT_GE(flash.size(), FIRMWARE_ADDRESS + image.firmware.size());
  std::string expected = image.firmware;
  uint32_t number = uint32_t(std::stoul(serial, nullptr, 16));
  for (int i = 0; i < 4; ++i) expected[SERIAL_OFFSET + i] = char(number >> (8 * i));
  for (size_t i = 0; i < 8; ++i) {
    expected[DESCRIPTOR_OFFSET + 2 * i] = serial[i];
    expected[DESCRIPTOR_OFFSET + 2 * i + 1] = 0;
  }
  std::string written = flash.substr(FIRMWARE_ADDRESS, expected.size());
  size_t differ = 0;
  while (differ < expected.size() && written[differ] == expected[differ]) ++differ;
  EXPECT_EQ(differ, expected.size()) << "flash of " << serial << " differs at firmware offset 0x" << std::hex
                                     << differ;
}

// Lines of the server's event log about one bus id, in order.
std::vector<std::string> events(const std::string& log, const std::string& busid) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string event = line.substr(space + 1);
    std::istringstream words(event);
    for (std::string w; words >> w;)
      if (w == busid) {
        out.push_back(event);
        break;
      }
  }
  return out;
}

class UsbVm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GuestRun::qemuRuns()) GTEST_SKIP() << "qemu-system-x86_64 cannot run on this machine";
  }
  void report(const GuestRun& run) {
    ASSERT_TRUE(run.finished()) << run.failure();
    std::printf("guest booted in %ld ms, whole run %ld ms\n", run.bootMs(), run.wallMs());
  }
  void expectCase(const GuestRun& run, const std::string& name, int status) {
    const auto& c = run.at(name);
    ASSERT_TRUE(c.ran) << name << " did not run";
    EXPECT_EQ(c.status, status) << name << "\n" << c.out << c.err;
    std::printf("case %-20s %6ld ms\n", name.c_str(), c.ms);
  }
  qmtest::TempDir work;
};

TEST_F(UsbVm, DiscoverAndUpdateOverUsb) {
  Image image = makeImage(work, "fw.bird", 4096);
  GuestRun run(config({device("40F5849A", "bench", R"("uei_data": false)"),
                       device("1234ABCD", "rack", R"("uei_data": true)"),
                       // A loader that leaves the bus before it answers LOAD.
                       device("0BADF00D", "silent", R"("uei_data": true, "load_replies": false)")}),
               R"(
export HOME=/tmp/home
qm_keep_attached 1-1 1-2 1-3 &
qm_wait_attached 3
qm_case discover Updater -D
qm_case update-data Updater -U -d 40F5849A -f /cases/fw.bird
qm_wait_attached 3
qm_case update-uei Updater -U -d 1234ABCD -f /cases/fw.bird
qm_wait_attached 3
qm_case update-silent-load Updater -X 0x500 -U -d 0BADF00D -f /cases/fw.bird
qm_wait_attached 3
qm_case after Updater -D
qm_case settings cat /tmp/home/.ostrevan/updater/40F5849A/.settings
)",
               {image.path});
  ASSERT_NO_FATAL_FAILURE(report(run));

  expectCase(run, "discover", 0);
  std::string list = run.at("discover").out;
  EXPECT_TRUE(contains(list, "Discovered Devices: (USB)")) << list;
  EXPECT_TRUE(std::regex_search(list, std::regex("40F5849A +02 +02 +QM-Switch 2 +2\\.12\\.1 \\( +4711\\) +bench")))
      << list;
  EXPECT_TRUE(std::regex_search(list, std::regex("1234ABCD +02 +02 +QM-Switch 2 +2\\.12\\.1 \\( +4711\\) +rack")))
      << list;

  for (const char* name : {"update-data", "update-uei", "update-silent-load"}) {
    expectCase(run, name, 0);
    EXPECT_TRUE(contains(run.at(name).out, "Transferring firmware block 1 of 1, 4100 bytes")) << run.at(name).out;
  }
  expectFlashed(run.flash("40F5849A"), image, "40F5849A");
  expectFlashed(run.flash("1234ABCD"), image, "1234ABCD");
  expectFlashed(run.flash("0BADF00D"), image, "0BADF00D");

  // Each device left the bus after LOAD and after REBOOT and was attached again.
  std::string log = run.usbipLog();
  for (const char* bus : {"1-1", "1-2", "1-3"}) {
    auto e = events(log, bus);
    EXPECT_EQ(std::count_if(e.begin(), e.end(), [](const std::string& s) { return s.rfind("unplug", 0) == 0; }), 2)
        << bus << "\n" << log;
    EXPECT_GE(std::count_if(e.begin(), e.end(), [](const std::string& s) { return s.rfind("import", 0) == 0; }), 3)
        << bus;
  }

  // Without a udev daemon only a fresh libusb context finds the device that
  // came back after LOAD: the reconnect must not run through all its tries.
  const std::string& silent = run.at("update-silent-load").err;
  EXPECT_TRUE(contains(silent, "NETWORK: Reconnected to device")) << silent;
  EXPECT_FALSE(contains(silent, "DEFAULT sn")) << silent;

  expectCase(run, "after", 0);
  for (const char* serial : {"40F5849A", "1234ABCD", "0BADF00D"})
    EXPECT_TRUE(std::regex_search(run.at("after").out,
                                  std::regex(std::string(serial) + " +02 +02 +QM-Switch 2 +2\\.13\\.0 \\( +4800\\)")))
        << run.at("after").out;
  expectCase(run, "settings", 0);
  EXPECT_TRUE(contains(run.at("settings").out, "LATEST_TRANSFER=/cases/fw.bird")) << run.at("settings").out;
}

TEST_F(UsbVm, BusFaultsAndTransportRules) {
  Image image = makeImage(work, "big.bird", 16384);
  GuestRun run(config({device("40F5849A", "bench", R"("uei_data": false)"),
                       device("1234ABCD", "rack", R"("uei_data": false)")}),
               R"(
export HOME=/tmp/home
echo 'tester:x:1000:1000::/tmp:/bin/sh' >> /etc/passwd
echo 'tester:x:1000:' >> /etc/group
qm_keep_attached 1-1 1-2 &
qm_wait_attached 2
stall_write() { qm_control stall 40F5849A out && qm-usb-probe 40F5849A write 30; }
nak_write() { qm_control nak 40F5849A 2 && qm-usb-probe 40F5849A write 29; }
vanish_update() { qm_control vanish 40F5849A 9000 1500 && Updater -U -d 40F5849A -f /cases/big.bird; }
qm_case write-512 qm-usb-probe 40F5849A write 512
qm_case stall stall_write
qm_case nak nak_write
qm_case read-timeout qm-usb-probe 40F5849A read
qm_case second-device qm-usb-probe 1234ABCD write 7
qm_case vanish vanish_update
qm_wait_attached 2
qm_case rerun Updater -U -d 40F5849A -f /cases/big.bird
qm_wait_attached 2
qm_case non-root su tester -c 'Updater -U -d 1234ABCD -f /cases/big.bird'
)",
               {image.path}, {{"qm-usb-probe"}, {}, 0});
  ASSERT_NO_FATAL_FAILURE(report(run));
  std::string log = run.usbipLog();
  auto bus1 = events(log, "1-1");
  auto after = [&](const std::string& first, const std::vector<std::string>& then) {
    auto at = std::find(bus1.begin(), bus1.end(), first);
    for (const auto& t : then) {
      if (at == bus1.end()) break;
      at = std::find(at + 1, bus1.end(), t);
    }
    return at != bus1.end();
  };

  // A 512-byte block goes out as 511 + 1: no transfer of exactly a packet size.
  expectCase(run, "write-512", 0);
  EXPECT_TRUE(after("out 1-1 511", {"out 1-1 1"})) << log;
  EXPECT_EQ(std::count(bus1.begin(), bus1.end(), "out 1-1 512"), 0) << log;

  // A stalled OUT endpoint is cleared and the block goes out.
  expectCase(run, "stall", 0);
  EXPECT_TRUE(after("stalled out 1-1", {"clear-halt 1-1 out", "out 1-1 30"})) << log;

  // Two unanswered transfers time out and are sent again.
  expectCase(run, "nak", 0);
  EXPECT_TRUE(after("nak out 1-1 29", {"nak out 1-1 29", "out 1-1 29"})) << log;
  EXPECT_GE(std::count(bus1.begin(), bus1.end(), "unlink out 1-1"), 2) << log;

  // Nothing to read: the read gives up after its 1000 ms time-out.
  expectCase(run, "read-timeout", 1);
  std::smatch m;
  std::string read = run.at("read-timeout").out;
  ASSERT_TRUE(std::regex_search(read, m, std::regex("read: (.*) after ([0-9]+) ms"))) << read;
  EXPECT_GE(std::stol(m[2]), 900) << read;

  // The block for the second device's serial number reached that device only.
  expectCase(run, "second-device", 0);
  auto bus2 = events(log, "1-2");
  EXPECT_EQ(std::count(bus2.begin(), bus2.end(), "out 1-2 7"), 1) << log;
  EXPECT_EQ(std::count(bus1.begin(), bus1.end(), "out 1-1 7"), 0) << log;

  // The device vanishes in the middle of the firmware blocks: one clear
  // error and exit status 1; the next run succeeds.
  expectCase(run, "vanish", 1);
  EXPECT_TRUE(contains(run.at("vanish").out, "Transferring firmware block")) << run.at("vanish").out;
  EXPECT_TRUE(contains(run.at("vanish").err, "Failed to transfer firmware block 1")) << run.at("vanish").err;
  EXPECT_TRUE(after("vanish 1-1", {})) << log;
  expectCase(run, "rerun", 0);
  expectFlashed(run.flash("40F5849A"), image, "40F5849A");

  // Without access to the device node the user is told why.
  expectCase(run, "non-root", 1);
  EXPECT_TRUE(contains(run.at("non-root").err, "no permission to open its USB device"))
      << run.at("non-root").out << run.at("non-root").err;
}

// The i.MX boot ROM as a HID device (1FC9:0130): -N with no store entry
// downloads the default recovery image from the emulated update server
// (reached from the guest only through its forwarding), writes its loader
// blocks over hidraw, jumps, finds the live loader as DEADDEAD on USB, reads
// the chip identifier and resets the loader.
TEST_F(UsbVm, ImxFingerprintOverHid) {
  std::mt19937 random{7};
  std::string first(2500, '\0'), second(300, '\0');
  for (auto& c : first) c = char(random());
  for (auto& c : second) c = char(random());
  qmtest::writeFile(work.file("first.bin"), first);
  qmtest::writeFile(work.file("second.bin"), second);
  qmtest::run({"mkdir", "-p", work.file("repo/DEADDEAD")});
  auto packed = qmtest::run({qmtest::binPath("birdtool"), "pack", "-o", work.file("repo/DEADDEAD/3.bird"),
                             "--serial", "DEADDEAD", "--build", "3", "--version", "3.0.3", "--loader",
                             "0x20000000:@" + work.file("first.bin"), "--loader",
                             "0x20200000:@" + work.file("second.bin"), "--loader-entry", "0x20001000"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  qmtest::Background server({qmtest::binPath("quillomat-update-server"), "--repo", work.file("repo")});
  std::string serving = server.waitForLine("serving");
  std::smatch url;
  ASSERT_TRUE(std::regex_search(serving, url, std::regex("http://127\\.0\\.0\\.1:([0-9]+)(/[^ ]*)"))) << serving;

  GuestRun run(config({R"({"serial": "DEADDEAD", "module": 2, "model": 13, "firmware": "1.0.0", "build": 1,
                           "heartbeat_ms": 0, "fingerprint": ["11223344", "55667788", "99AABBCC", "DDEEFF00"],
                           "loader": {"reboot_ms": 500}})"}),
               R"(
export HOME=/tmp/home
QM_ATTACH_WANT=1 qm_keep_attached 1-1 1-2 &
qm_wait_attached 1
qm_case hidraw ls /dev/hidraw0
qm_case fingerprint Updater -u http://10.0.2.101)" + url[2].str() + R"( -N -s USB
)",
               {}, {{}, {"--imx-rom", "DEADDEAD"}, std::stoi(url[1])});
  ASSERT_NO_FATAL_FAILURE(report(run));
  expectCase(run, "hidraw", 0);
  expectCase(run, "fingerprint", 0);
  // Word 0 comes from subindex 3.
  EXPECT_TRUE(contains(run.at("fingerprint").out, "[ DDEEFF00 99AABBCC 55667788 11223344 ]"))
      << run.at("fingerprint").out << run.at("fingerprint").err;

  // The loader blocks landed in the chip's RAM; the ROM left the bus after
  // the jump and the live loader came up, was used and was reset.
  std::string dtcm = qmtest::readFile(run.dir().file("out/flash/imxrom-20000000.bin"));
  std::string ocram = qmtest::readFile(run.dir().file("out/flash/imxrom-20200000.bin"));
  EXPECT_TRUE(dtcm.compare(0, first.size(), first) == 0) << "DTCM does not hold the first loader block";
  EXPECT_TRUE(ocram.compare(0, second.size(), second) == 0) << "OCRAM does not hold the second loader block";
  std::string log = run.usbipLog();
  auto rom = events(log, "1-2"), loader = events(log, "1-1");
  EXPECT_NE(std::find(rom.begin(), rom.end(), "unplug 1-2 -1"), rom.end()) << log;
  EXPECT_NE(std::find(loader.begin(), loader.end(), "plug 1-1"), loader.end()) << log;
  EXPECT_NE(std::find(loader.begin(), loader.end(), "unplug 1-1 500"), loader.end()) << log;  // the reset
}

// -U -t RECOVER -s USB: the live loader from the file goes in over HID, the
// loader comes up as the device's own serial number and takes the image's
// firmware through the upgrade commands; the flash holds it exactly.
TEST_F(UsbVm, ImxRecoveryOverHid) {
  std::mt19937 random{11};
  std::string loader(1800, '\0'), firmware(8192, '\0');
  for (auto& c : loader) c = char(random());
  for (auto& c : firmware) c = char(random());
  qmtest::writeFile(work.file("loader.bin"), loader);
  qmtest::writeFile(work.file("firmware.bin"), firmware);
  auto packed = qmtest::run({qmtest::binPath("birdtool"), "pack", "-o", work.file("recover.bird"), "--serial",
                             "0000ABCD", "--build", "5", "--version", "3.0.5", "--model", "QM-Switch 2", "--loader",
                             "0x20000000:@" + work.file("loader.bin"), "--loader-entry", "0x20000000",
                             "--firmware", "0x8000:@" + work.file("firmware.bin"),
                             // No serial stamp inside: the flash is compared whole.
                             "--serial-address", "0xFFFFF000", "--descriptor-address", "0xFFFFF000"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  GuestRun run(config({R"({"serial": "0000ABCD", "module": 2, "model": 13, "firmware": "1.0.0", "build": 1,
                           "heartbeat_ms": 0, "fingerprint": ["1", "2", "3", "4"],
                           "loader": {"block_size": 1024, "reboot_ms": 500, "uei_data": true}})"}),
               R"(
export HOME=/tmp/home
QM_ATTACH_WANT=1 qm_keep_attached 1-1 1-2 &
qm_wait_attached 1
qm_case recover Updater -u http://10.0.2.101/none -U -t RECOVER -s USB -d 0000ABCD -f /cases/recover.bird
)",
               {work.file("recover.bird")}, {{}, {"--imx-rom", "0000ABCD"}, 0});
  ASSERT_NO_FATAL_FAILURE(report(run));
  expectCase(run, "recover", 0);
  EXPECT_TRUE(contains(run.at("recover").out, "Transferring firmware block 1 of 1")) << run.at("recover").out;
  std::string flash = run.flash("0000ABCD");
  ASSERT_GE(flash.size(), 0x8000 + firmware.size());
  EXPECT_TRUE(flash.compare(0x8000, firmware.size(), firmware) == 0)
      << "flash differs from the image; the firmware is at " << flash.find(firmware.substr(0, 64)) << "\n"
      << run.at("recover").err;
  EXPECT_TRUE(qmtest::readFile(run.dir().file("out/flash/imxrom-20000000.bin")).compare(0, loader.size(), loader) == 0)
      << "DTCM does not hold the live loader";
}

}  // namespace
