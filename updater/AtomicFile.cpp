/*
 * Replaces a file as a whole through a temporary file beside it. The constructor splits the target
 * into directory and name and clears temporaries left by dead runs. Write creates a new exclusive
 * temporary, discarding any earlier one, then fills and flushes it, and Commit renames it over the
 * target. The destructor unlinks a temporary that was never committed, and WriteFileAtomically
 * runs the three steps in order.
 */
#include "AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Log.h"

namespace {

// Temporary names are ".<target>.tmp<pid>-XXXXXX": the pid tells whether
// the run that made one still exists.
std::string sPrefix(const std::string& base) { return "." + base + ".tmp"; }

void sSplit(const std::string& target, std::string& directory, std::string& base) {
  const size_t slash = target.rfind('/');
  // Examples: "a/b.bin" gives "a" and "b.bin", "/b.bin" gives "/" and "b.bin", and "b.bin" gives
  // "." and "b.bin".
  directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  base = slash == std::string::npos ? target : target.substr(slash + 1);
}

// Removes temporary files of `base` whose writer is gone (an interrupted
// run). Files of a live run are left to it.
void sRemoveStale(const std::string& directory, const std::string& base) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  const std::string prefix = sPrefix(base);
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    // After the prefix the name must continue with a positive decimal pid followed directly by
    // '-'; other files sharing the prefix are ignored.
    if (end == name.c_str() + prefix.size() || *end != '-' || pid <= 0) continue;
    // ESRCH is the only proof that the writer is gone. A process that exists but may not be
    // signalled (EPERM) keeps its files, and so does this process.
    if (pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      stale.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : stale) {
    const std::string path = directory + "/" + name;
    if (unlink(path.c_str()) == 0)
      Log::log(DEBUG_Updater, "Removed temporary file of an interrupted run: %s\n", path.c_str());
  }
}

bool sWriteAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes is turned into EIO so the caller always finds a cause in errno.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  std::string base;
  sSplit(target_, directory_, base);
  sRemoveStale(directory_, base);
}

AtomicFile::~AtomicFile() {
  if (!temporary_.empty() && !committed_) unlink(temporary_.c_str());
}

aErr AtomicFile::Write(const void* data, size_t length) {
  // Calling Write again drops the previous temporary first and starts over.
  if (!temporary_.empty()) unlink(temporary_.c_str());
  written_ = false;
  std::string directory, base;
  sSplit(target_, directory, base);
  std::string pattern =
      directory + "/" + sPrefix(base) + std::to_string(getpid()) + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file exclusively (O_EXCL), so a planted link or
  // file under the name makes it pick another, never write through it.
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const int saved = errno;
    temporary_.clear();
    Log::log(DEBUG_Updater, "Could not create a temporary file for %s: %s\n", target_.c_str(),
             std::strerror(saved));
    errno = saved;
    return aErrNotFound;
  }
  temporary_ = name.data();
  // mkostemp creates the file readable only by its owner; the final file gets ordinary permissions
  // instead.
  fchmod(fd, 0644);
  bool ok = sWriteAll(fd, data, length) && fsync(fd) == 0;
  const int saved = errno;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    Log::log(DEBUG_Updater, "Could not write %s: %s\n", temporary_.c_str(), std::strerror(saved));
    unlink(temporary_.c_str());
    temporary_.clear();
    errno = saved;
    return aErrIO;
  }
  written_ = true;
  return aErrNone;
}

aErr AtomicFile::Commit() {
  // Commit fails without touching anything unless the latest Write succeeded.
  if (!written_) return aErrIO;
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int saved = errno;
    Log::log(DEBUG_Updater, "Could not rename %s to %s: %s\n", temporary_.c_str(), target_.c_str(),
             std::strerror(saved));
    errno = saved;
    return aErrIO;
  }
  // Set before the directory flush, so the destructor no longer unlinks the temporary name.
  committed_ = true;
  // The rename itself reaches the disk only with the directory.
  const int dir = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The directory flush is best effort; its result does not change the outcome.
    fsync(dir);
    close(dir);
  }
  return aErrNone;
}

aErr WriteFileAtomically(const std::string& target, const void* data, size_t length) {
  AtomicFile file(target);
  aErr err = file.Write(data, length);
  if (err == aErrNone) err = file.Commit();
  return err;
}
