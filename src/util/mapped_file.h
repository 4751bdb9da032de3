// A whole file mapped read-only and shared, for snapshot files that are
// written once (through a temporary file and a rename) and then only read.
//
// The mapping covers the file as it was when mapped. Files are replaced by
// rename, never rewritten in place, so a live mapping keeps seeing the old
// inode's bytes. An empty file is a valid, unmapped state with no bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/error.h"

namespace lumora {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Errors carry the "{} (os error {})" text of the failing call.
  static Result<MappedFile> open_read_only(const std::string& path);

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

  // Unmaps; idempotent.
  void reset();

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace lumora
