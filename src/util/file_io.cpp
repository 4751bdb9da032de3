/*
 * Wraps POSIX file calls in the engine's Result types: loops that retry EINTR and short writes,
 * recursive directory creation, and writes that refuse a symbolic link as the last component.
 * replace_file goes through write_synced, rename and sync_directory_of, unlinking the temporary
 * when a write, sync or rename fails. It returns a FileFault naming the failed step and path,
 * which file_status or write_file_atomic turn into a message. append_log_records keeps a log valid
 * up to a good length tracked by the caller.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/format.h"
#include "util/unique_fd.h"

namespace lumora {

std::unexpected<Error> os_fail(int err) { return fail(os_error_text(err)); }

// The loop is needed because write may accept fewer bytes than asked. EINTR retries; any other
// error stops and leaves the bytes already written in place.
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

Status make_dirs(const std::string& path) {
  if (path.empty()) return os_fail(ENOENT);
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  // An existing directory counts as success; an existing non-directory at the path is reported as
  // EEXIST.
  if (err == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_fail(EEXIST);
  }
  if (err != ENOENT) return os_fail(err);
  // A parent is missing: create the chain from the top down, then retry.
  auto slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  // Slashes doubled before the last component are skipped, so "a//b" recurses on "a". For "/x/y"
  // with /x missing, it creates "/x" and then retries "/x/y". A path with no parent part keeps the
  // original ENOENT.
  if (slash == std::string::npos || slash == 0) return os_fail(err);
  if (auto st = make_dirs(path.substr(0, slash)); !st) return st;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  struct stat st;
  // EEXIST on the retry still counts as success when the path is now a directory.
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

Status check_not_directory(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so only a real directory is refused; a link to a directory
  // passes.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return fail(strfmt("cannot replace {}: {}", path, os_error_text(EISDIR)));
  }
  return {};
}

Result<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_fail(errno);
  std::string out;
  struct stat st;
  // The size is only a reservation hint. Reading runs until read returns 0.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int open_for_writing(const std::string& path, int flags, unsigned mode) {
  // O_NOFOLLOW makes open fail with ELOOP when the last component is a symbolic link;
  // open_for_writing_error words that case.
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

std::string open_for_writing_error(const std::string& path, int err) {
  if (err == ELOOP) return strfmt("{} is a symbolic link; database files are never written through one", path);
  return os_error_text(err);
}

Status write_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(open_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd) return fail(open_for_writing_error(path, errno));
  auto st = write_all(fd.get(), bytes);
  // A close error is reported only when every write succeeded; otherwise the write error is
  // returned.
  if (fd.close() != 0 && st) return os_fail(errno);
  return st;
}

Status file_status(const FileStatus& st) {
  if (st) return {};
  return fail(strfmt("cannot {} {}: {}", st.error().step, st.error().path, os_error_text(st.error().err)));
}

FileStatus write_synced(const std::string& tmp, std::string_view bytes) {
  auto fault = [&](const char* step, int err) -> FileStatus {
    ::unlink(tmp.c_str());
    return std::unexpected(FileFault{step, tmp, err});
  };
  UniqueFd fd(open_for_writing(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd) return std::unexpected(FileFault{"write", tmp, errno});
  if (auto st = write_all(fd.get(), bytes); !st) return fault("write", errno);
  // The data must reach the disk before a rename makes it the only copy.
  if (::fsync(fd.get()) != 0) return fault("sync", errno);
  if (fd.close() != 0) return fault("write", errno);
  return {};
}

FileStatus replace_file(const std::string& path, const std::string& tmp, std::string_view bytes) {
  if (auto st = write_synced(tmp, bytes); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(FileFault{"rename", tmp, err});
  }
  // Syncing the directory makes the rename durable, not just the file contents.
  return sync_directory_of(path);
}

FileStatus sync_directory_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  // Examples: "a/b" gives "a", "b" gives ".", and "/b" gives "/".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A file system that cannot sync a directory (EINVAL) makes renames
  // durable by other means.
  if (!dir_fd || (::fsync(dir_fd.get()) != 0 && errno != EINVAL)) {
    return std::unexpected(FileFault{"sync", dir, errno});
  }
  return {};
}

FileStatus sync_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fdatasync(fd.get()) != 0) return std::unexpected(FileFault{"sync", path, errno});
  return {};
}

Status write_file_atomic(const std::string& path, std::string_view bytes) {
  auto st = replace_file(path, path + ".tmp", bytes);
  if (st) return {};
  // A symbolic link at the temporary's name is refused by name.
  if (st.error().err == ELOOP && std::string_view(st.error().step) == "write") {
    return fail(open_for_writing_error(st.error().path, ELOOP));
  }
  return os_fail(st.error().err);
}

namespace {

Status write_at(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    // pwrite writes at an explicit offset and may write fewer bytes than asked, hence the loop.
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace

Result<LogAppend> append_log_records(const std::string& path, uint64_t good_bytes, std::string_view header,
                                     std::string_view records, bool sync) {
  auto failed = [&](int err) { return fail(strfmt("cannot append to {}: {}", path, os_error_text(err))); };
  // There is no O_TRUNC: existing bytes up to good_bytes are kept, and only the tail beyond them
  // is cut.
  UniqueFd owned(open_for_writing(path, O_WRONLY | O_CREAT, 0644));
  if (!owned) return failed(errno);
  const int fd = owned.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  LogAppend out;
  // A file shorter than the caller's good length cannot hold what was counted, so the log restarts
  // empty with a fresh header.
  if (size < good_bytes) {
    good_bytes = 0;
    out.restarted = true;
  }
  // Example: with good_bytes 100, a 120-byte file is cut to 100 and the records are appended
  // there. A 40-byte file is cut to 0, gets the header, and the records follow it.
  if (size != good_bytes && ::ftruncate(fd, static_cast<off_t>(good_bytes)) != 0) return failed(errno);
  uint64_t at = good_bytes;
  Status written;
  if (at == 0) {
    written = write_at(fd, header, 0);
    at = header.size();
  }
  if (written) written = write_at(fd, records, at);
  if (written && sync && ::fdatasync(fd) != 0) written = os_fail(errno);
  if (!written) {
    // Cut the partial write off again; if even that fails, the next append
    // cuts from good_bytes.
    [[maybe_unused]] int ignored = ::ftruncate(fd, static_cast<off_t>(good_bytes));
    return fail(strfmt("cannot append to {}: {}", path, written.error().message));
  }
  if (owned.close() != 0) return failed(errno);
  // A log begun by this append is durable only with its name.
  if (sync && good_bytes == 0) {
    if (auto st = file_status(sync_directory_of(path)); !st) return std::unexpected(st.error());
  }
  // This is the good length for the next append: the file's end after this write, header included
  // when it was written.
  out.good_bytes = at + records.size();
  return out;
}

Status remove_file(const std::string& path) {
  // A file that is already missing counts as removed.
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
