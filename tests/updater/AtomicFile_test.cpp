// Store files are replaced whole, through exclusively created temporary
// files, and never through a planted link.
#include "AtomicFile.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qm_process.h"

namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  return names;
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A pid that is certainly not running: a child that has been reaped.
pid_t deadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  qmtest::TempDir dir;
  qmtest::writeFile(dir.file("4800.bird"), "old");
  ASSERT_EQ(WriteFileAtomically(dir.file("4800.bird"), "new image", 9), aErrNone);
  EXPECT_EQ(qmtest::readFile(dir.file("4800.bird")), "new image");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"4800.bird"});
}

TEST(AtomicFile, PlantedLinksAreNeverWrittenThrough) {
  qmtest::TempDir dir, elsewhere;
  const std::string victim = elsewhere.file("victim");
  qmtest::writeFile(victim, "precious");
  // Links at the temporary names an earlier version used, and at the target.
  for (const std::string& name :
       {"." + std::string("4800.bird.tmp") + std::to_string(getpid()), std::string("4800.bird")})
    ASSERT_EQ(symlink(victim.c_str(), dir.file(name).c_str()), 0);
  ASSERT_EQ(WriteFileAtomically(dir.file("4800.bird"), "image", 5), aErrNone);
  EXPECT_EQ(qmtest::readFile(victim), "precious");
  EXPECT_FALSE(isSymlink(dir.file("4800.bird")));
  EXPECT_EQ(qmtest::readFile(dir.file("4800.bird")), "image");
}

TEST(AtomicFile, TemporaryFilesOfGoneRunsAreRemovedThoseOfLiveRunsKept) {
  qmtest::TempDir dir;
  const std::string stale = ".4800.bird.tmp" + std::to_string(deadPid()) + "-abc123";
  const std::string live = ".4800.bird.tmp1-abc123";  // pid 1 always runs
  const std::string other = ".4801.bird.tmp" + std::to_string(deadPid()) + "-abc123";
  for (const auto& name : {stale, live, other}) qmtest::writeFile(dir.file(name), "part");
  ASSERT_EQ(WriteFileAtomically(dir.file("4800.bird"), "x", 1), aErrNone);
  auto names = entries(dir.path());
  EXPECT_EQ(std::count(names.begin(), names.end(), stale), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), live), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), other), 1);  // another target's
}

TEST(AtomicFile, AFailedWriteKeepsTheOldFileAndCleansUp) {
  qmtest::TempDir dir;
  qmtest::writeFile(dir.file("4800.bird"), "good old image");
  // A disk that takes no more than 100 bytes per file (EFBIG), in a child
  // so the limit does not touch the test process.
  pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string big(4096, 'x');
    AtomicFile file(dir.file("4800.bird"));
    _exit(file.Write(big.data(), big.size()) == aErrIO && file.Commit() != aErrNone ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(qmtest::readFile(dir.file("4800.bird")), "good old image");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"4800.bird"});
}

TEST(AtomicFile, UncommittedReplacementChangesNothing) {
  qmtest::TempDir dir;
  qmtest::writeFile(dir.file("4800.bird"), "old");
  {
    AtomicFile file(dir.file("4800.bird"));
    ASSERT_EQ(file.Write("new", 3), aErrNone);
    EXPECT_EQ(entries(dir.path()).size(), 2u);  // the temporary file beside it
  }
  EXPECT_EQ(qmtest::readFile(dir.file("4800.bird")), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"4800.bird"});
}
