// scripts/sandbox against the programs of this build: the shell inside the
// namespace has Updater aimed at the emulated server and a scratch store,
// commands run there both given on the command line and typed on standard
// input, the exit status is the shell's, and nothing is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "qm_netns.h"
#include "qm_process.h"

namespace {

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

qmtest::RunResult sandbox(const std::vector<std::string>& args, const std::string& input = "") {
  qmtest::RunOptions options;
  options.env["QM_BIN"] = qmtest::binPath("");
  options.timeout = std::chrono::seconds(120);
  options.stdinData = input;
  std::vector<std::string> argv{std::string(QM_SOURCE_DIR) + "/scripts/sandbox"};
  argv.insert(argv.end(), args.begin(), args.end());
  return qmtest::run(argv, options);
}

// Temporary directories of sandboxes, to see that none is left.
std::set<std::string> sandboxDirs() {
  std::set<std::string> dirs;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
    if (entry.path().filename().string().rfind("qmsandbox.", 0) == 0) dirs.insert(entry.path());
  return dirs;
}

}  // namespace

TEST(Sandbox, RunsCommandsAgainstTheEmulatedLabAndCleansUp) {
  if (!qmtest::NetNamespace::available()) GTEST_SKIP() << "needs network namespaces (root)";
  auto before = sandboxDirs();

  // Given as arguments: discovery, a download into the scratch store, the
  // local list, and the emulator's control socket.
  auto result = sandbox({"Updater -D -t TCPIP && Updater -G -d 40F5849A && Updater -L -d 40F5849A && "
                         "quillomat-sim ctl \"$QM_SIM_CONTROL\" status"});
  ASSERT_FALSE(result.timedOut) << result.out << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  const std::string& out = result.out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(In this shell 'Updater' means: Updater -u http://127\.0\.0\.1:\d+/cgi/u -i /tmp/qmsandbox\.)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n +40F5849A .* 2\.12\.1 \( +4711\) +\[10\.78\.)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n +5A17C0DE .*lab router)"))) << out;
  EXPECT_TRUE(contains(out, "Build List for device [40F5849A]:")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n4800 +\t2\.13\.0)"))) << out;
  EXPECT_TRUE(contains(out, "\nok ")) << out;

  // Typed on standard input into the interactive shell; its exit status is
  // that of the last command.
  result = sandbox({}, "Updater -B -d 1234ABCD\nexit 3\n");
  ASSERT_FALSE(result.timedOut) << result.out << result.err;
  EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
  EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(\n3000 +\t2\.11\.0)"))) << result.out;
  EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(\n4800 +\t2\.13\.0)"))) << result.out;

  // A failing command fails the sandbox.
  EXPECT_EQ(sandbox({"Updater -U"}).exitCode, 1);

  auto netns = qmtest::run({"ip", "netns", "list"});
  EXPECT_FALSE(contains(netns.out, "qmsandbox-")) << netns.out;
  EXPECT_EQ(sandboxDirs(), before);
}
