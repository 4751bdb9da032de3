// Small POSIX file helpers. Errors carry the "{} (os error {})" text of the
// failing call so that messages built on them read the same everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumora {

// mkdir -p with permission bits 0777 before the umask; an existing directory
// is fine.
Status make_dirs(const std::string& path);

bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);

Result<std::string> read_file(const std::string& path);

// open(2) for a database file that is about to be written or truncated,
// with O_NOFOLLOW | O_CLOEXEC added: a symbolic link planted at the file's
// name must not redirect the write to wherever it points, outside the
// directory. Returns the descriptor, or -1 with errno set (ELOOP for a
// link). Replacing a file by rename needs no such care: rename replaces the
// link itself.
int open_for_writing(const std::string& path, int flags, unsigned mode);

// The error text of a failed open_for_writing: the "{} (os error {})" text,
// or for a link a message naming it.
std::string open_for_writing_error(const std::string& path, int err);

// Create or truncate, then write everything. Not crash-atomic.
Status write_file(const std::string& path, std::string_view bytes);

// Write a sibling "{path}.tmp", then rename it over path, so a crash leaves
// either the old or the new file, never a torn one.
Status write_file_atomic(const std::string& path, std::string_view bytes);

Status remove_file(const std::string& path);  // a missing file is not an error

Result<uint64_t> file_size(const std::string& path);

std::string join_path(std::string_view dir, std::string_view name);

}  // namespace lumora
