/*
 * Takes exclusive ownership of a database directory: acquire opens the directory itself and takes
 * a non-blocking exclusive flock on that descriptor, retrying when a signal interrupts it. Moves
 * hand the descriptor over and leave -1 behind, so only one object closes it, and closing it drops
 * the lock.
 */
#include "storage/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/format.h"

namespace lumora {

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    // The lock held here is dropped before taking over the other's; the self-check keeps it from
    // closing its own descriptor.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<DirectoryLock> DirectoryLock::acquire(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(strfmt("cannot open database directory {}: {}", dir, os_error_text(errno)));
  // Wrapping fd before locking means every failure return below closes it through the destructor.
  DirectoryLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) {
      return fail(strfmt(
          "database directory {} is already open in another handle (in this process or another); "
          "close that handle first",
          dir));
    }
    return fail(strfmt("cannot lock database directory {}: {}", dir, os_error_text(err)));
  }
  return lock;
}

void DirectoryLock::release() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 turns later calls and the destructor into no-ops.
  fd_ = -1;
}

}  // namespace lumora
