// -G when things go wrong: a full disk, a cut or wrong image, settings that
// can't be saved, planted links, a dripping server. A failed run leaves the
// store exactly as it was; a later good run succeeds.
// ctest-labels: threaded
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "update_server_fixture.h"

namespace {

using qmtest::UpdateServerFixture;

class DownloadIntegrity : public UpdateServerFixture {
 protected:
  std::string deviceDir() const { return store(SERIAL); }

  // Every file of the device directory with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    DIR* dir = opendir(deviceDir().c_str());
    if (dir == nullptr) return files;
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      const std::string path = deviceDir() + "/" + name;
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        files[name] = qmtest::readFile(path);
      else
        files[name] = "<not a regular file>";
    }
    closedir(dir);
    return files;
  }

  // A good first download of build 101, as the state later runs must keep.
  std::map<std::string, std::string> storeGoodBuild() {
    const auto result = updater({"-G", "-d", SERIAL, "-b", "101"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto files = snapshot();
    EXPECT_EQ(files.count("101.bird"), 1u);
    return files;
  }

  // Updater under a file-size limit of `bytes`: writes beyond it fail with
  // EFBIG as on a disk that takes no more.
  qmtest::RunResult updaterWithFileLimit(size_t bytes, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "trap '' XFSZ; ulimit -f " + std::to_string(bytes / 512) +
                                      "; exec \"$0\" \"$@\"",
                                  qmtest::binPath("Updater"), "-i", home(), "-u", url()};
    argv.insert(argv.end(), args.begin(), args.end());
    qmtest::RunOptions options;
    options.env["HOME"] = home();
    return qmtest::run(argv, options);
  }
};

TEST_F(DownloadIntegrity, FailedRewriteOnAFullDiskKeepsTheStoredImage) {
  startServer();
  const auto before = storeGoodBuild();
  ASSERT_GT(before.at("101.bird").size(), 1024u);

  const auto result = updaterWithFileLimit(1024, {"-G", "-d", SERIAL, "-b", "101"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(contains(result.err, "Failed to write file with 6 (File too large)\n")) << result.err;
  EXPECT_EQ(snapshot(), before);  // image, settings, and no temporary file

  const auto again = updater({"-G", "-d", SERIAL, "-b", "101"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(snapshot().at("101.bird"), before.at("101.bird"));
}

TEST_F(DownloadIntegrity, BadImagesReplaceNothing) {
  struct Case {
    std::string what;
    std::vector<std::string> server;
    std::string error;
  } cases[] = {
      {"Base64 cut at a group boundary", {"--fault", "bird=cut"},
       "The downloaded image of build 101 is not a valid BIRD file; nothing was stored"},
      {"another build's image", {},
       "The downloaded image is build 100, not the requested build 101; nothing was stored"},
  };
  const std::string good = qmtest::readFile(repo("000012AB/101.bird"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home());
    qmtest::writeFile(repo("000012AB/101.bird"), good);
    startServer();
    const auto before = storeGoodBuild();
    server_.reset();
    if (c.server.empty())
      qmtest::writeFile(repo("000012AB/101.bird"), qmtest::readFile(repo("000012AB/100.bird")));
    startServer(c.server);

    const auto result = updater({"-G", "-d", SERIAL, "-b", "101"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, c.error + "\n");
    EXPECT_EQ(snapshot(), before);
    const auto list = updater({"-L", "-d", SERIAL});
    EXPECT_TRUE(contains(list.out, "101            \t2.0.0")) << list.out;
    server_.reset();
  }
}

TEST_F(DownloadIntegrity, NonNumericServerBuildStoresNothingEvenWithOverride) {
  startServer({"--fault", "qu=junk"});
  const auto result = updater({"-G", "-d", SERIAL, "-OVERRIDE"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(contains(result.err, "The server named no valid build for 000012AB")) << result.err;
  EXPECT_FALSE(exists(store("000012AB/0.bird")));
  EXPECT_EQ(settings().count("LATEST_DOWNLOAD"), 0u);
}

TEST_F(DownloadIntegrity, SettingsThatCannotBeSavedFailTheRunAndStoreNoImage) {
  startServer();
  // A directory where the settings file belongs can't be replaced.
  std::filesystem::create_directories(store("000012AB/.settings"));
  const auto result = updater({"-G", "-d", SERIAL, "-b", "101"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(contains(result.err, "Could not save the store settings of 000012AB (")) << result.err;
  EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{{".settings", "<not a regular file>"}}));
}

TEST_F(DownloadIntegrity, PlantedLinkIsReplacedNotWrittenThrough) {
  startServer();
  std::filesystem::create_directories(deviceDir());
  const std::string victim = home() + "/victim";
  qmtest::writeFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), store("000012AB/101.bird").c_str()), 0);
  const auto result = updater({"-G", "-d", SERIAL, "-b", "101"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(qmtest::readFile(victim), "precious");
  EXPECT_EQ(snapshot().at("101.bird"), qmtest::readFile(repo("000012AB/101.bird")));
}

TEST_F(DownloadIntegrity, DrippingServerIsAbandoned) {
  struct Case {
    std::string what;
    std::string drip_ms, stall_s, total_s;
  } cases[] = {
      {"below 1 KiB/s for the stall time", "1000", "2", "600"},
      {"past the overall deadline", "1", "600", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home());
    startServer({"--fault", "bird=drip", "--drip-ms", c.drip_ms});
    qmtest::RunOptions options;
    options.env["QM_HTTP_STALL_SECONDS"] = c.stall_s;
    options.env["QM_HTTP_TOTAL_SECONDS"] = c.total_s;
    options.timeout = std::chrono::seconds(30);
    const auto result = updater({"-G", "-d", SERIAL, "-X", "0x20"}, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(contains(result.err, "GetBuild ==> [Timeout was reached]")) << result.err.substr(0, 2000);
    EXPECT_FALSE(exists(store("000012AB/101.bird")));
    server_.reset();
  }
}

TEST_F(DownloadIntegrity, BuildLineWithCarriageReturnIsTheBuild) {
  startServer({"--fault", "qu=crlf"});
  const auto result = updater({"-G", "-d", SERIAL});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "Retrieving build 101\n")) << result.out;
  EXPECT_EQ(settings()["LATEST_DOWNLOAD"], "101.bird");
}

TEST_F(DownloadIntegrity, FifoInTheDeviceDirectoryDoesNotHangTheListing) {
  std::filesystem::create_directories(deviceDir());
  ASSERT_EQ(mkfifo(store("000012AB/4800.bird").c_str(), 0644), 0);
  qmtest::RunOptions options;
  options.timeout = std::chrono::seconds(20);
  const auto result = updater({"-L", "-d", SERIAL, "-u", "http://127.0.0.1:9/cgi/u"}, options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "4800")) << result.out;
}

TEST_F(DownloadIntegrity, PasswordsInTheServerUrlAreNotShown) {
  const auto result = updater({"-G", "-d", SERIAL, "-u", "http://user:secret@127.0.0.1:9/cgi/u"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "Server request failed for http://user:***@127.0.0.1:9/cgi/u\n");
}

}  // namespace
