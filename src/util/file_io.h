// Small POSIX file helpers. Errors carry the "{} (os error {})" text of the
// failing call so that messages built on them read the same everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumora {

// The "{} (os error {})" text of errno value err, as an error.
std::unexpected<Error> os_fail(int err);

// Writes all of bytes, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);

// mkdir -p with permission bits 0777 before the umask; an existing directory
// is fine.
Status make_dirs(const std::string& path);

bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);

// Fails, naming path, when a directory stands at path: a rename over it or
// an unlink of it would fail. Anything else, or nothing, is fine.
Status check_not_directory(const std::string& path);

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

// Where a file replacement failed: the step ("write", "sync" or "rename"),
// the file it worked on and errno.
struct FileFault {
  const char* step;
  std::string path;
  int err;
};
using FileStatus = std::expected<void, FileFault>;
// A failed replacement as "cannot write|sync|rename {file}: {os error}".
Status file_status(const FileStatus& st);

// Creates or truncates tmp, writes bytes and syncs them. On failure tmp is
// removed again.
FileStatus write_synced(const std::string& tmp, std::string_view bytes);

// The one way a file is replaced atomically: bytes into tmp (synced), tmp
// renamed over path, then the directory synced so the rename itself is
// durable. A crash leaves the old or the new file, never a torn one; on
// failure tmp is removed and path is untouched (unless only the directory
// sync failed, which is reported after the rename).
FileStatus replace_file(const std::string& path, const std::string& tmp, std::string_view bytes);

// Syncs the directory holding path, so that a rename or a creation in it
// survives a power loss.
FileStatus sync_directory_of(const std::string& path);

// Brings the data written to the file at path to stable storage.
FileStatus sync_file(const std::string& path);

// replace_file through the sibling "{path}.tmp", failing with the OS text.
Status write_file_atomic(const std::string& path, std::string_view bytes);

// Where an append to a log file left it.
struct LogAppend {
  uint64_t good_bytes = 0;  // header and whole records, the append included
  bool restarted = false;   // the file was shorter than expected and was begun afresh
};

// Appends records to the log file at path, right after its first good_bytes
// bytes: the header and the whole records written so far (0 when there is
// no usable log yet; the file is then begun with header). Bytes past them (a
// torn write, a record replay could not read) would hide every later record
// from the next replay, so they are cut off first; a file shorter than
// good_bytes was replaced behind the writer's back and is begun afresh. On
// failure the partial write is cut off again and the error reads "cannot
// append to {path}: {os error}". With sync the data reaches stable storage
// before the call returns, and so does the name of a log the append begins.
Result<LogAppend> append_log_records(const std::string& path, uint64_t good_bytes, std::string_view header,
                                     std::string_view records, bool sync);

Status remove_file(const std::string& path);  // a missing file is not an error

Result<uint64_t> file_size(const std::string& path);

std::string join_path(std::string_view dir, std::string_view name);

}  // namespace lumora
