/*
 * Owns a read-only, shared mmap of a whole file. open_read_only maps it, the move operations hand
 * the mapping over, and reset or the destructor unmaps it exactly once.
 */
#include "util/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/format.h"

namespace lumora {

MappedFile::~MappedFile() { reset(); }

// The source is left empty, so its destructor does not unmap the bytes that this object now owns.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedFile::reset() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::open_read_only(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  MappedFile out;
  // An empty file is not mapped at all, since mmap refuses a zero length; the result then holds no
  // bytes.
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    out.data_ = static_cast<const uint8_t*>(p);
    out.size_ = static_cast<size_t>(st.st_size);
  }
  // The mapping keeps the file alive; the descriptor is not needed.
  ::close(fd);
  return out;
}

}  // namespace lumora
