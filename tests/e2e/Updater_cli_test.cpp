// The built Updater on its command line: banner and usage, rejected options,
// the store directory, command errors, the local build list and the log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "birdwriter.h"
#include "qm_process.h"

namespace {

// Banner lines the tool writes to stdout. Runs that only print usage or reject an option get both
// lines, while runs that reach a command get VERSION_LINE alone, as the expectations below show.
const std::string VERSION_LINE = "Updater (Version: 2.12.1 Feb 11 2026)\n";
const std::string COPYRIGHT_LINE = "Copyright (c) 2026 Ostrevan. All rights reserved.\n";
// Short usage goes to stderr. Bare runs expect it whole, help expects it as a prefix, and rejected
// options and the -B, -L and -J errors expect it after their error line.
const std::string SHORT_USAGE =
    "\nApplication Usage:\n"
    "Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "\n"
    "  Quillomat Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n";

// Puts the built binary's path in front as argv[0], so callers pass only the options. With the
// default options the tool inherits this test's environment.
qmtest::RunResult updater(std::vector<std::string> args, const qmtest::RunOptions& options = {}) {
  args.insert(args.begin(), qmtest::binPath("Updater"));
  return qmtest::run(args, options);
}

// Overrides only HOME, so a test can point the default store somewhere it can inspect.
qmtest::RunOptions withHome(const std::string& home) {
  qmtest::RunOptions options;
  options.env["HOME"] = home;
  return options;
}

// stat follows symlinks. The result is false when the path is missing or is not a directory.
bool isDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True for an entry of any kind.
bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A stored BIRD file made by the test writer.
std::string birdFile(uint32_t build, const std::string& version,
                     birdwriter::Fault fault = birdwriter::Fault::None) {
  // Fault lets the written file keep a valid header while its signature or body is broken.
  birdwriter::Release release;
  release.build = build;
  release.version = version;
  release.fault = fault;
  // The packed bytes are copied into a string so that qmtest::writeFile can store them as they
  // are.
  birdwriter::Bytes bytes = birdwriter::packRelease(release);
  return std::string(bytes.begin(), bytes.end());
}

// --- banner and usage --------------------------------------------------------

TEST(UpdaterCli, BareInvocationPrintsBannerAndShortUsage) {
  qmtest::TempDir home;
  // HOME points at an empty temp dir, so the check below shows a bare run creates no default
  // store.
  qmtest::RunResult result = updater({}, withHome(home.path()));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, VERSION_LINE + COPYRIGHT_LINE);
  EXPECT_EQ(result.err, SHORT_USAGE);
  EXPECT_FALSE(exists(home.file(".ostrevan")));
}

TEST(UpdaterCli, OptionsWithoutACommandPrintUsageAndCreateNoStore) {
  qmtest::TempDir dir;
  // These options parse but name no command, so the tool prints usage and the -i base gets no
  // "updater" subdirectory.
  qmtest::RunResult result = updater({"-i", dir.path(), "-d", "1234ABCD", "-OVERRIDE"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, VERSION_LINE + COPYRIGHT_LINE);
  EXPECT_EQ(result.err, SHORT_USAGE);
  EXPECT_FALSE(exists(dir.file("updater")));
}

TEST(UpdaterCli, HelpPrintsFullUsage) {
  struct Case {
    std::vector<std::string> args;
    bool extended;
  };
  // "extended" is true only when -X comes before the help option. With {"-h", "-X", "1"} the scan
  // stops at -h and never sees -X, so the extended sections stay out.
  const Case cases[] = {
      {{"-h"}, false},         {{"-H"}, false},          {{"--help"}, false},
      {{"--he"}, false},       {{"-h", "-X", "1"}, false},  // the scan stops at -h
      {{"-X", "1", "-h"}, true}, {{"-D", "-X", "0x20", "--help"}, true},
  };
  for (const Case& c : cases) {
    // The label joins the first two arguments, for example "-h -X", so a failing case can be
    // identified.
    std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    qmtest::RunResult result = updater(c.args);
    EXPECT_EQ(result.exitCode, 0) << label;
    EXPECT_EQ(result.out, VERSION_LINE + COPYRIGHT_LINE) << label;
    // ASSERT returns from the whole test body, so a wrong usage prefix also skips the remaining
    // cases.
    ASSERT_EQ(result.err.substr(0, SHORT_USAGE.size()), SHORT_USAGE) << label;
    EXPECT_TRUE(contains(result.err, "  Parameters to commands:\n")) << label;
    EXPECT_TRUE(contains(result.err, "  Commands:\n")) << label;
    EXPECT_TRUE(contains(result.err, " Sample usage:\n")) << label;
    EXPECT_EQ(contains(result.err, "  Extended Parameters:\n"), c.extended) << label;
    EXPECT_EQ(contains(result.err, "  Extended Commands:\n"), c.extended) << label;
    EXPECT_EQ(contains(result.err, "0x10000000  DEBUG_iMXSerial"), c.extended) << label;
  }
}

// --- rejected options ----------------------------------------------------------

TEST(UpdaterCli, RejectedOptionsPrintTheirErrorBannerAndShortUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Expected errors show how arguments are read. "-d=" yields an empty value, and "-r 0xZZ" is
  // reported as [ZZ], so the 0x prefix is dropped before the value is checked.
  const Case cases[] = {
      {{"-Y"}, "Unhandled command: [-Y]"},
      {{"-U", "-d", "0"}, "Invalid serial number obtained from argument [0]"},
      {{"-U", "-d", "G1"}, "Invalid serial number obtained from argument [G1]"},
      {{"-U", "-d="}, "Invalid serial number obtained from argument []"},
      {{"-D", "-r", "0xZZ"}, "Invalid router serial number obtained from argument [ZZ]"},
      {{"-D", "-t", "tcp"},
       "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER"},
  };
  for (const Case& c : cases) {
    qmtest::TempDir dir;
    std::vector<std::string> args = c.args;
    // -i is appended after each case's own arguments. The store check below shows that the option
    // error ends the run before any store is made.
    args.insert(args.end(), {"-i", dir.path()});
    qmtest::RunResult result = updater(args);
    EXPECT_EQ(result.exitCode, 1) << c.error;
    EXPECT_EQ(result.out, VERSION_LINE + COPYRIGHT_LINE) << c.error;
    EXPECT_EQ(result.err, c.error + "\n" + SHORT_USAGE) << c.error;
    EXPECT_FALSE(exists(dir.file("updater"))) << c.error;
  }
}

TEST(UpdaterCli, BadLogPackagesAreReportedButNotFatal) {
  qmtest::TempDir dir;
  // The bad -X value is reported with its leftover character and the run goes on. -I is a command,
  // so only VERSION_LINE is printed and the exit code stays 0.
  qmtest::RunResult result = updater({"-X", "0x1g", "-I", "-i", dir.path()});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, VERSION_LINE);
  EXPECT_EQ(result.err, "Invalid format for \"-X\" parameter, unprocessed characters [g]\n");
}

// --- store directory -------------------------------------------------------------

TEST(UpdaterCli, ViewInfoCreatesTheStoreAndRunsNothing) {
  qmtest::TempDir dir;
  std::string base = dir.file("a/b");
  // "a/b" does not exist yet, so both levels are created. The stray "-q" value produces no error
  // text.
  qmtest::RunResult result = updater({"-I", "-i", base, "-q", "stray"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, VERSION_LINE);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(isDirectory(base + "/updater"));

  // -C and -Z are accepted commands that run nothing either.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-C"}, std::vector<std::string>{"-Z", "x"}}) {
    // Both runs reuse dir, whose "updater" subdirectory may already exist from no earlier run;
    // each expects exit 0 with nothing on stderr.
    std::vector<std::string> full = args;
    full.insert(full.end(), {"-i", dir.path()});
    qmtest::RunResult other = updater(full);
    EXPECT_EQ(other.exitCode, 0) << args[0];
    EXPECT_EQ(other.out, VERSION_LINE) << args[0];
    EXPECT_EQ(other.err, "") << args[0];
  }
}

TEST(UpdaterCli, StorePathThatIsAFileIsRefused) {
  qmtest::TempDir dir;
  std::string file = dir.file("plain");
  // A regular file at the base path means "updater" cannot be made inside it, and the message
  // names base + "/updater".
  qmtest::writeFile(file, "not a directory");
  qmtest::RunResult result = updater({"-I", "-i", file});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, VERSION_LINE);
  EXPECT_EQ(result.err, "Could not find updater directory at " + file + "/updater\n");
}

// The tool run as an unprivileged user without a password entry, so that
// directory permissions and HOME count.
std::vector<std::string> asStranger(std::vector<std::string> args) {
  // setpriv switches the real and effective uid and gid to 54321 and drops supplementary groups
  // before it execs Updater, so file permissions apply to the tool.
  args.insert(args.begin(), {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                             qmtest::binPath("Updater")});
  return args;
}

// Changing uid needs root, and asStranger calls setpriv by name, so the test expects it at
// /usr/bin/setpriv.
bool canRunAsStranger() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

TEST(UpdaterCli, UnwritableStoreDirectoryIsRefused) {
  if (!canRunAsStranger()) GTEST_SKIP() << "needs root and setpriv";
  qmtest::TempDir dir;
  // 0755 lets the stranger enter the temp dir. The 0555 "locked" directory can be read but nothing
  // can be created in it, so the store subdirectory cannot be made.
  chmod(dir.path().c_str(), 0755);
  std::string locked = dir.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  qmtest::RunResult result = qmtest::run(asStranger({"-I", "-i", locked}));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, VERSION_LINE);
  EXPECT_EQ(result.err, "Could not find updater directory at " + locked + "/updater\n");
}

TEST(UpdaterCli, DefaultStoreIsInTheHomeDirectory) {
  if (!canRunAsStranger()) GTEST_SKIP() << "needs root and setpriv";
  qmtest::TempDir home;
  // 0777 lets the stranger create the store directory inside this home.
  chmod(home.path().c_str(), 0777);
  qmtest::RunResult result = qmtest::run(asStranger({"-I"}), withHome(home.path()));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(isDirectory(home.file(".ostrevan/updater")));
}

TEST(UpdaterCli, MissingHomeDirectoryEndsTheRun) {
  if (!canRunAsStranger()) GTEST_SKIP() << "needs root and setpriv";
  qmtest::RunOptions noHome;
  // With HOME removed and uid 54321 used by the stranger, the home lookup fails and the run ends
  // with exit 1. -X 0x10000 is the value the log test below uses for the application package.
  noHome.unsetEnv = {"HOME"};
  qmtest::RunResult result = qmtest::run(asStranger({"-X", "0x10000", "-I"}), noHome);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, VERSION_LINE);
  EXPECT_TRUE(contains(result.err, "Updater: FailedaDirectory_GetHomeDirectory()==> ")) << result.err;
}

// --- command errors ------------------------------------------------------------------

TEST(UpdaterCli, CommandsWithoutTheirDeviceOrPort) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Unlike the rejected options above, these commands fail after the store has been created, which
  // the isDirectory check confirms for each case.
  const Case cases[] = {
      {{"-G"}, "-G must specify a specific device via -d\n--help for usage information\n"},
      {{"-U"}, "Must specify the specific device to be updated\n"},
      // A glued argument is no argument at all.
      {{"-U", "-d40F5849A"}, "Must specify the specific device to be updated\n"},
      {{"-N"}, "Must specify the serial port used for connecting\n"},
      {{"-B"}, "Error must supply a serial number for the List Builds command\n" + SHORT_USAGE},
      {{"-L"},
       "Error must supply a serial number for the List Local Builds command\n" + SHORT_USAGE},
      {{"-J"}, "Error must supply a serial number for the Get JWT command\n" + SHORT_USAGE},
  };
  for (const Case& c : cases) {
    qmtest::TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-i", dir.path()});
    qmtest::RunResult result = updater(args);
    EXPECT_EQ(result.exitCode, 1) << c.args[0];
    EXPECT_EQ(result.out, VERSION_LINE) << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
    EXPECT_TRUE(isDirectory(dir.file("updater"))) << c.args[0];
  }
}

TEST(UpdaterCli, DiscoveryEndsTheRunBeforeUpdate) {
  qmtest::TempDir dir;
  // -D finishes the run first: discovery output appears and the missing-device error of -U never
  // does.
  qmtest::RunResult result = updater({"-D", "-U", "-i", dir.path()});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(contains(result.out, VERSION_LINE + "Searching for Quillomat devices\n"
                                                  "Discovered Devices: (USB)\n"))
      << result.out;
  EXPECT_FALSE(contains(result.err, "Must specify the specific device to be updated"));
}

TEST(UpdaterCli, ServerBuildListGoesBeforeTheToken) {
  qmtest::TempDir dir;
  // Nothing listens on port 1: whatever the server client does, it fails
  // at once and stays on this machine.
  qmtest::RunResult result =
      updater({"-B", "-J", "-d", "1234ABCD", "-i", dir.path(), "-u", "http://127.0.0.1:1/cgi/u"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(contains(result.out, "No builds found for device [1234ABCD]\n")) << result.out;
  EXPECT_FALSE(contains(result.err, "jwt")) << result.err;
}

// --- local build list -------------------------------------------------------------------

TEST(UpdaterCli, EveryCommandCreatesTheStoreAndTheUsageDoesNot) {
  struct Case {
    std::vector<std::string> args;
    bool creates;
  };
  // -L, like -I, counts as a command here. Help and options without a command leave no store.
  const Case cases[] = {
      // -L reads the store but, like every command, creates it first.
      {{"-L", "-d", "1234ABCD"}, true},
      {{"-I"}, true},
      {{"-h"}, false},
      {{"-d", "1234ABCD"}, false},
  };
  for (const Case& c : cases) {
    qmtest::TempDir dir;
    std::vector<std::string> args = c.args;
    // A parent that does not exist yet is created too.
    args.insert(args.end(), {"-i", dir.file("new/base")});
    qmtest::RunResult result = updater(args);
    EXPECT_EQ(result.exitCode, 0) << c.args[0] << result.err;
    EXPECT_EQ(isDirectory(dir.file("new/base/updater")), c.creates) << c.args[0];
  }
}

TEST(UpdaterCli, LocalBuildListShowsEveryVisibleFile) {
  qmtest::TempDir dir;
  // -d "abcd" is listed under "0000ABCD", so the serial is padded to eight digits and upper-cased
  // before the device directory is named.
  std::string device = dir.file("updater/0000ABCD");
  ASSERT_EQ(mkdir(dir.file("updater").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
  qmtest::writeFile(device + "/100.bird", birdFile(100, "1.2.3"));
  qmtest::writeFile(device + "/101.bird", birdFile(101, "1.2.4", birdwriter::Fault::BadSignature));
  // A good header over a body that does not inflate.
  qmtest::writeFile(device + "/102.bird", birdFile(102, "1.2.5", birdwriter::Fault::TruncatedBody));
  qmtest::writeFile(device + "/notes.txt", "remember");
  qmtest::writeFile(device + "/.hidden", "not listed");

  qmtest::RunResult result = updater({"-L", "-d", "abcd", "-i", dir.path()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Each column is left-justified to 15 characters and the two columns are separated by a tab.
  const std::string head = VERSION_LINE + "Build List for device [0000ABCD]:\n\n" +
                           "Build          \tVersion        \n";
  ASSERT_EQ(result.out.substr(0, head.size()), head) << result.out;
  // A set is used because directory order is not fixed. An empty line in the output would add ""
  // to the set and fail the comparison.
  std::set<std::string> rows;
  std::istringstream lines(result.out.substr(head.size()));
  for (std::string line; std::getline(lines, line);) rows.insert(line);
  // Only the good file shows a version. The files with a bad signature or a truncated body, and a
  // non-BIRD file, are listed with a blank version. The dot file is not listed.
  EXPECT_EQ(rows, (std::set<std::string>{
                      "100            \t1.2.3          ",
                      "101            \t               ",
                      "102            \t               ",
                      "notes.txt      \t               ",
                  }));
}

TEST(UpdaterCli, LocalBuildListOfAnUnknownDevice) {
  qmtest::TempDir dir;
  qmtest::RunResult result = updater({"-L", "-d", "40F5849A", "-i", dir.path()});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, VERSION_LINE + "No builds found for device [40F5849A]\n");
}

// --- diagnostic log -----------------------------------------------------------------------

TEST(UpdaterCli, LogShowsTheCommandLineUnderTheApplicationPackage) {
  qmtest::TempDir dir;
  std::string program = qmtest::binPath("Updater");
  qmtest::RunResult result = updater({"stray", "-X", "0x10000", "-I", "-i", dir.path()});
  EXPECT_EQ(result.exitCode, 0);
  // The logged list starts with the program path and then the arguments. "stray" was given first
  // but appears last, after the options.
  EXPECT_EQ(result.err, "\nApplication parameters:[Updater]\n\t[" + program +
                            "]\n\t[-X]\n\t[0x10000]\n\t[-I]\n\t[-i]\n\t[" + dir.path() +
                            "]\n\t[stray]\n");

  // Another package shows none of it.
  qmtest::RunResult quiet = updater({"-X", "0x20", "-I", "-i", dir.path()});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST(UpdaterCli, LogShowsStoreTracesUnderTheUpdaterPackage) {
  qmtest::TempDir dir;
  qmtest::RunResult result =
      updater({"-X", "1", "-L", "-d", "0x40F5849A", "-i", dir.path()});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(contains(result.err, "Discarding '0x' serial number prefix\n")) << result.err;
  EXPECT_TRUE(contains(result.err, "UpdaterStore: ")) << result.err;
  EXPECT_FALSE(contains(result.err, "Application parameters")) << result.err;
}

}  // namespace
