// Files of the store are replaced as a whole: the new content goes to a
// fresh hidden file beside the target (created exclusively, never through a
// link), is flushed to the disk, and only then renamed over the target,
// after which the directory is flushed too. A crash or a failed write
// therefore leaves either the old file or the new one, never a mix.
#pragma once

#include <cstddef>
#include <string>

#include "aError.h"

class AtomicFile {
 public:
  // Prepares a replacement of `target`. Stale temporary files of the same
  // target left by runs that no longer exist are removed first.
  explicit AtomicFile(std::string target);
  // Removes the temporary file unless Commit succeeded.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Writes the whole content into the temporary file and flushes it;
  // aErrNotFound when the file can't be created, aErrIO when it can't be
  // written (errno kept either way).
  aErr Write(const void* data, size_t length);
  // Renames the written temporary file over the target and flushes the
  // directory. Only valid after a successful Write.
  aErr Commit();

  const std::string& TemporaryPath() const { return temporary_; }

 private:
  std::string target_;
  std::string directory_;
  std::string temporary_;
  bool written_ = false;
  bool committed_ = false;
};

// One-shot replacement of `target` with `length` bytes.
aErr WriteFileAtomically(const std::string& target, const void* data, size_t length);
