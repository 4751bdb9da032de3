// Exclusive ownership of a database directory for the life of one handle.
//
// Two handles on one directory would each trim, grow and rewrite the files
// the other has mapped (a close trims live_codes.bin under the other
// handle's mapping, whose next write then dies with SIGBUS). The open
// sequence therefore takes an exclusive advisory lock (flock, non-blocking)
// on a descriptor of the directory itself, so no lock file appears in it.
// flock locks belong to the open file description: a second open in the
// same process conflicts exactly like one in another process, and the kernel
// drops the lock when the descriptor is closed or the process dies.
#pragma once

#include <string>

#include "util/error.h"

namespace lumora {

class DirectoryLock {
 public:
  DirectoryLock() = default;  // holds nothing
  ~DirectoryLock() { release(); }

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Locks dir or fails at once, naming it, when another handle holds it.
  static Result<DirectoryLock> acquire(const std::string& dir);

  // Closes the descriptor, which drops the lock. Idempotent.
  void release();

  bool held() const { return fd_ >= 0; }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lumora
