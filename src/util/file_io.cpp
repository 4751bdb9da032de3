#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/format.h"

namespace lumora {

namespace {

std::unexpected<Error> os_fail(int err) { return fail(os_error_text(err)); }

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status make_dirs(const std::string& path) {
  if (path.empty()) return os_fail(ENOENT);
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_fail(EEXIST);
  }
  if (err != ENOENT) return os_fail(err);
  // A parent is missing: create the chain from the top down, then retry.
  auto slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == std::string::npos || slash == 0) return os_fail(err);
  if (auto st = make_dirs(path.substr(0, slash)); !st) return st;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return os_fail(err);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int open_for_writing(const std::string& path, int flags, unsigned mode) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

std::string open_for_writing_error(const std::string& path, int err) {
  if (err == ELOOP) return strfmt("{} is a symbolic link; database files are never written through one", path);
  return os_error_text(err);
}

Status write_file(const std::string& path, std::string_view bytes) {
  int fd = open_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail(open_for_writing_error(path, errno));
  auto st = write_all(fd, bytes);
  if (::close(fd) != 0 && st) return os_fail(errno);
  return st;
}

Status write_file_atomic(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  int fd = open_for_writing(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail(open_for_writing_error(tmp, errno));
  auto st = write_all(fd, bytes);
  // The data must reach the disk before the rename makes it the only copy.
  if (st && ::fsync(fd) != 0) st = os_fail(errno);
  if (::close(fd) != 0 && st) st = os_fail(errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_fail(err);
  }
  return {};
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
  return {};
}

Result<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_fail(errno);
  return static_cast<uint64_t>(st.st_size);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace lumora
