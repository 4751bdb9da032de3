/*
 * Implements SlotFile, which holds a descriptor and a shared read-write mapping of a file of
 * fixed-stride slots, plus the open-time and query-time checks that compare the slot count with
 * the file on disk. Every resize follows one order: unmap, set the file length to slots*stride
 * with set_file_slots, record capacity_, then remap the whole file. push and reserve reach this
 * through grow_to in kSlotGrowth steps. len_ counts slots handed out and capacity_ counts slots
 * the file holds. fit_slot_file, check_slots_backed and check_store_ready compare those counts
 * with what the file really holds.
 */
#include "storage/slot_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "storage/storage_backend.h"
#include "util/file_io.h"
#include "util/format.h"
#include "util/saturating.h"

namespace lumora {

namespace {

// Returns the text after the last '/', or the whole path when it has none; e.g.
// "db/live_codes.bin" gives "live_codes.bin", the name used for the backend lookup and in error
// messages.
std::string_view base_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

SlotFile::~SlotFile() { close(); }

// The moved-from object is left with no mapping, descriptor or counts, so its destructor's close()
// releases nothing this object now owns; only the stride is copied unchanged.
SlotFile::SlotFile(SlotFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)),
      path_(std::move(other.path_)),
      stride_(other.stride_),
      capacity_(std::exchange(other.capacity_, 0)),
      len_(std::exchange(other.len_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

SlotFile& SlotFile::operator=(SlotFile&& other) noexcept {
  if (this != &other) {
    // Releases this object's own mapping and descriptor before taking over the other's; the self
    // check keeps a self-move from closing what it would then take back.
    close();
    base_ = std::exchange(other.base_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
    path_ = std::move(other.path_);
    stride_ = other.stride_;
    capacity_ = std::exchange(other.capacity_, 0);
    len_ = std::exchange(other.len_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<SlotFile> SlotFile::open(std::string path, uint64_t stride) {
  SlotFile file(std::move(path), stride);
  auto open_fail = [&file](const Error& e) { return fail(strfmt("cannot open {}: {}", file.path_, e.message)); };
  if (auto st = file.ensure_fd(); !st) return open_fail(st.error());
  struct stat st;
  if (::fstat(file.fd_, &st) != 0) return open_fail(Error{os_error_text(errno)});
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Example: a 100-byte file with stride 32 gives capacity = len = 3, and its 4 trailing bytes are
  // mapped but never addressed; stride 0 leaves both at 0, so remap maps nothing.
  file.capacity_ = file.len_ = stride == 0 ? 0 : size / stride;
  if (auto mapped = file.remap(); !mapped) return open_fail(mapped.error());
  return file;
}

Status SlotFile::reopen() {
  // The new handle is opened before this one is touched, so on failure this object keeps its old
  // descriptor and mapping; the move assignment then closes the old ones.
  auto fresh = SlotFile::open(path_, stride_);
  if (!fresh) return std::unexpected(fresh.error());
  *this = std::move(*fresh);
  return {};
}

// Descriptors are opened lazily: close() and truncate_to drop the descriptor, and the next
// ensure_fd opens the path again with O_CREAT.
Status SlotFile::ensure_fd() {
  if (fd_ >= 0) return {};
  int fd = open_for_writing(path_, O_RDWR | O_CREAT, 0666);
  if (fd < 0) return fail(open_for_writing_error(path_, errno));
  fd_ = fd;
  return {};
}

void SlotFile::unmap() {
  // mmap returns a page-aligned base and munmap rounds the length up, so the
  // recorded range is passed as it is.
  if (base_ != nullptr) ::munmap(base_, map_len_);
  base_ = nullptr;
  map_len_ = 0;
}

// Maps the file's current size rather than capacity*stride, so a partial trailing slot is covered
// too. Because it always unmaps first, a failure leaves the object unmapped, which push and
// reserve notice and retry.
Status SlotFile::remap() {
  unmap();
  if (auto st = ensure_fd(); !st) return st;
  if (capacity_ == 0) return {};
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_fail(errno);
  // A file emptied behind our back stays unmapped: a one-byte mapping of an
  // empty file would only turn the first access into a bus error.
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return {};
  // MAP_SHARED makes writes through slot_mut land in the file itself; flush() forces them to disk.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return os_fail(errno);
  base_ = static_cast<uint8_t*>(p);
  map_len_ = size;
  return {};
}

// Sets the file length to slots * stride. The caller has unmapped the file.
Status SlotFile::set_file_slots(uint64_t slots) {
  uint64_t bytes;
  // The byte size is checked for uint64 overflow and against off_t's maximum before ftruncate sees
  // it; e.g. 2^60 slots of 32 bytes would need 2^65 bytes and is refused here.
  if (__builtin_mul_overflow(slots, stride_, &bytes) ||
      bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(strfmt("{}: {} slots of {} bytes exceed the largest possible file size", path_, slots,
                       stride_));
  }
  if (auto st = ensure_fd(); !st) return st;
  // Retried only when a signal interrupts the call (EINTR). Extending a file fills the new bytes
  // with zeros, which is why an allocated but unwritten slot reads as all zeros.
  while (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    if (errno != EINTR) return os_fail(errno);
  }
  return {};
}

Status SlotFile::grow_to(uint64_t slots) {
  unmap();
  // capacity_ changes only after the resize succeeded. On failure the file is cut back to the old
  // capacity and remapped, both results ignored, so slots already handed out stay readable.
  if (auto st = set_file_slots(slots); !st) {
    // Keep serving the slots already written: searches and deletions still
    // need them even though no new slot could be added.
    (void)set_file_slots(capacity_);
    (void)remap();
    return st;
  }
  capacity_ = slots;
  return remap();
}

Result<uint64_t> SlotFile::push() {
  // A file with free slots but no mapping (after a failed remap) is mapped again first, since the
  // caller writes the returned slot through the mapping.
  if (base_ == nullptr && len_ < capacity_) {
    if (auto st = remap(); !st) return std::unexpected(st.error());
  }
  if (len_ < capacity_) return len_++;
  // Example: capacity 16384 and len 16384 grows the file to 32768 slots and returns slot 16384,
  // leaving len at 16385.
  uint64_t grown;
  if (__builtin_add_overflow(capacity_, kSlotGrowth, &grown)) {
    return fail(strfmt("{}: slot count overflows", path_));
  }
  if (auto st = grow_to(grown); !st) return std::unexpected(st.error());
  return len_++;
}

Status SlotFile::reserve(uint64_t more) {
  if (base_ == nullptr && len_ < capacity_) {
    if (auto st = remap(); !st) return st;
  }
  uint64_t need;
  if (__builtin_add_overflow(len_, more, &need)) return fail(strfmt("{}: slot count overflows", path_));
  if (need <= capacity_) return {};
  // Rounds the missing slot count up to whole steps. Example: len 10, capacity 16384, more 20000
  // gives need 20010, steps = (3626 + 16383) / 16384 = 1, so capacity becomes 32768.
  const uint64_t steps = (need - capacity_ + kSlotGrowth - 1) / kSlotGrowth;
  uint64_t grown;
  if (__builtin_mul_overflow(steps, kSlotGrowth, &grown) || __builtin_add_overflow(capacity_, grown, &grown)) {
    return fail(strfmt("{}: slot count overflows", path_));
  }
  return grow_to(grown);
}

Status SlotFile::truncate_to(uint64_t n) {
  // The descriptor is closed too, so set_file_slots opens the path afresh and resizes whatever
  // file is there now. Works for shrinking and growing, and len becomes n, so no spare slots
  // remain.
  unmap();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto st = set_file_slots(n); !st) return st;
  capacity_ = len_ = n;
  return remap();
}

// Unlike truncate_to, the descriptor stays open. With capacity 0 the next push skips the remap
// test and grows straight to kSlotGrowth slots.
Status SlotFile::clear() {
  unmap();
  if (auto st = set_file_slots(0); !st) return st;
  capacity_ = len_ = 0;
  return {};
}

Status SlotFile::flush() {
  if (base_ == nullptr) return {};
  // MS_SYNC returns only after the mapped pages are written to the file, or fails with errno.
  if (::msync(base_, map_len_, MS_SYNC) != 0) return os_fail(errno);
  return {};
}

void SlotFile::close() {
  unmap();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void SlotFile::advise_willneed() const {
  if (base_ != nullptr) ::madvise(base_, map_len_, MADV_WILLNEED);
}

void SlotFile::advise_random() const {
  if (base_ != nullptr) ::madvise(base_, map_len_, MADV_RANDOM);
}

void SlotFile::set_len(uint64_t n) {
  LUMORA_CHECK(n <= capacity_, strfmt("{}: len {} beyond capacity {}", path_, n, capacity_));
  // Only len moves; capacity and the mapping stay, so slots from n up to capacity remain spare.
  len_ = n;
}

uint64_t SlotFile::backed_bytes() const {
  // Asks fstat on every call because the file may have shrunk under the mapping; e.g. map_len 4096
  // with the file now 1024 bytes gives 1024. An fstat failure counts as 0 bytes, so any nonzero
  // slot count then fails check_slots_backed.
  if (base_ == nullptr) return 0;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return 0;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  return size < map_len_ ? size : map_len_;
}

uint8_t* SlotFile::checked_range(uint64_t first, uint64_t count) const {
  LUMORA_CHECK(base_ != nullptr, "mmap not initialized");
  uint64_t begin, bytes, end;
  // All products and the sum are overflow-checked before the bound test. Example: stride 32, first
  // 2, count 3 gives begin 64, bytes 96, end 160, which must not exceed map_len_.
  bool overflow = __builtin_mul_overflow(first, stride_, &begin) ||
                  __builtin_mul_overflow(count, stride_, &bytes) ||
                  __builtin_add_overflow(begin, bytes, &end);
  LUMORA_CHECK(!overflow && end <= map_len_,
               strfmt("{}: {} slots from slot {} lie outside the {} mapped bytes", path_, count,
                      first, map_len_));
  return base_ + begin;
}

std::span<const uint8_t> SlotFile::slot(uint64_t i) const { return {checked_range(i, 1), stride_}; }

std::span<uint8_t> SlotFile::slot_mut(uint64_t i) { return {checked_range(i, 1), stride_}; }

std::span<const uint8_t> SlotFile::slots(uint64_t first, uint64_t count) const {
  // Returns before checked_range, so an empty request succeeds even while unmapped or with first
  // past the end.
  if (count == 0) return {};
  return {checked_range(first, count), count * stride_};
}

Status fit_slot_file(SlotFile& file, std::string_view dir, uint64_t slots, StorageBackend& backend) {
  const std::string name(base_name(file.path()));
  const uint64_t stride = file.stride();
  // Example: stride 32 and slots 100 need 3200 bytes; a local file holding 64 slots triggers a
  // fetch from the backend under its base name.
  const uint64_t needed = saturating_mul(slots, stride);
  if (file.capacity() < slots) {
    // The local file is short; a longer copy held by the backend wins.
    if (auto copy = backend.get(name); copy && copy->size() >= needed) {
      // Closed before write_file_atomic replaces the file, so no mapping or descriptor still
      // refers to the old one; reopen maps the new file.
      file.close();
      if (auto st = write_file_atomic(file.path(), *copy); !st) return st;
      if (auto st = file.reopen(); !st) return st;
    }
  }
  if (file.capacity() < slots) {
    return fail(strfmt(
        "corrupt store at {}: {} holds {} slots ({} bytes) but live_ids.bin references {} slots ({} "
        "bytes at {} bytes/slot). The file was truncated or lost - restore it from a backup or "
        "re-ingest this collection.",
        dir, name, file.capacity(), saturating_mul(file.capacity(), stride), slots, needed, stride));
  }
  // set_len's requirement n <= capacity holds, because the test above passed.
  file.set_len(slots);
  return {};
}

Status check_slots_backed(std::string_view dir, const SlotFile& file, uint64_t slots) {
  const uint64_t have = file.backed_bytes();
  const uint64_t need = saturating_mul(slots, file.stride());
  if (have < need) {
    return fail(strfmt(
        "corrupt store at {}: {} maps {} bytes but {} slots require {} bytes. The file was "
        "truncated or lost - restore it from a backup or re-ingest this collection.",
        dir, base_name(file.path()), have, slots, need));
  }
  return {};
}

Status check_store_ready(bool closed, std::string_view dir, uint64_t slots, const SlotFile& codes,
                         const SlotFile* raw) {
  // Closed-ness is checked first, so a closed handle never touches its slot files; the raw file is
  // checked only when there is one.
  if (closed) return fail("database is closed: reopen it before running queries");
  if (auto st = check_slots_backed(dir, codes, slots); !st) return st;
  if (raw != nullptr) return check_slots_backed(dir, *raw, slots);
  return {};
}

}  // namespace lumora
