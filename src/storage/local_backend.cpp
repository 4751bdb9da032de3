/*
 * Implements the storage backend over a local directory. Each object name maps to a path under
 * root_, and each operation forwards to a file helper or a POSIX call, with errno turned into the
 * error text.
 */
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "storage/storage_backend.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

std::string LocalBackend::path_of(const std::string& name) const { return join_path(root_, name); }

Result<std::string> LocalBackend::get(const std::string& name) { return read_file(path_of(name)); }

Status LocalBackend::put(const std::string& name, std::string_view bytes) {
  std::string path = path_of(name);
  // put creates the parent directories the name implies. A slash at position 0 is the filesystem
  // root, which needs no creating.
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = make_dirs(path.substr(0, slash)); !st) return st;
  }
  // Writes through write_file_atomic rather than writing in place.
  return write_file_atomic(path, bytes);
}

// Reads only the entries directly under root_ and keeps those whose names start with prefix. The
// results are sorted, so callers get the same order whatever order readdir returns.
Result<std::vector<std::string>> LocalBackend::list(const std::string& prefix) {
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) return fail(os_error_text(errno));
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Status LocalBackend::remove(const std::string& name) { return remove_file(path_of(name)); }

bool LocalBackend::exists(const std::string& name) { return path_exists(path_of(name)); }

Result<uint64_t> LocalBackend::size(const std::string& name) { return file_size(path_of(name)); }

Status LocalBackend::rename(const std::string& from, const std::string& to) {
  // Both names go through path_of, so a rename never leaves root_ by itself.
  if (std::rename(path_of(from).c_str(), path_of(to).c_str()) != 0) {
    return fail(os_error_text(errno));
  }
  return {};
}

}  // namespace lumora
