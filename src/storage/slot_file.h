// A slot file: fixed-size records, one per slot, in a file that is mapped
// shared and read-write, so ingest writes records in place and searches read
// them straight from the mapping.
//
// On-disk format: no header. Slot i occupies bytes [i*stride, (i+1)*stride).
// Bytes past the last whole slot (a file whose size is not a multiple of the
// stride) are mapped but never addressed. A freshly grown region reads as
// zeros, so a slot that was allocated but never written looks like an
// all-zero record.
//
// Two slot files exist per database: live_codes.bin (one code record per
// slot, ending in a deletion-mark byte) and live_vectors.bin (one raw vector
// per slot at the rerank precision). The record contents belong to their
// owners; this file only knows strides.
//
// Invariants:
//  - len <= capacity once the open sequence has set len (set_len).
//  - After every resize made here the file size is capacity * stride.
//  - The mapping, when present, covers the whole file as it was when mapped.
//  - An absent mapping is a valid state: after clear(), after a failed grow,
//    and for a file shorter than one slot.
//  - Sizes are computed in unsigned 64-bit arithmetic; a size that would
//    overflow is refused with an error, never passed to the kernel.
//
// No lock of its own: mutations happen under the database's write lock;
// readers (possibly several pool workers) hold the read lock, during which
// the mapping and its length do not change.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lumora {

class StorageBackend;

// Growth is additive: every kSlotGrowth allocations cost one resize and one
// remap, and a file never carries more than that many spare slots.
inline constexpr uint64_t kSlotGrowth = 16384;

class SlotFile {
 public:
  // A closed file with no path; only useful as a placeholder to assign to.
  SlotFile() = default;
  ~SlotFile();

  SlotFile(SlotFile&& other) noexcept;
  SlotFile& operator=(SlotFile&& other) noexcept;
  SlotFile(const SlotFile&) = delete;
  SlotFile& operator=(const SlotFile&) = delete;

  // Opens (creating with 0666 before the umask, never truncating) and maps
  // the file when it holds at least one whole slot. capacity = len =
  // floor(size / stride), 0 for stride 0.
  static Result<SlotFile> open(std::string path, uint64_t stride);

  // Closes and opens the same path again with the same stride; used after a
  // flush and after the file was replaced on disk.
  Status reopen();

  // Hands out slot len and increments len, growing the file by kSlotGrowth
  // slots when it is full. A failed grow keeps the old capacity and mapping;
  // the next push tries again.
  Result<uint64_t> push();

  // Grows the file, in kSlotGrowth steps, until `more` further pushes need
  // no growth. A failure keeps the old capacity and mapping, like push.
  Status reserve(uint64_t more);

  // Makes the file exactly n slots long; capacity = len = n.
  Status truncate_to(uint64_t n);

  // Unmaps and empties the file; capacity = len = 0. The descriptor stays
  // open and the file unmapped until the next push.
  Status clear();

  // msync(MS_SYNC) of the whole mapping; nothing while unmapped.
  Status flush();

  // Unmaps and closes the descriptor. Idempotent; push and reopen open the
  // file again.
  void close();

  // Kernel hints for the whole mapping; failures are harmless and ignored.
  void advise_willneed() const;
  void advise_random() const;

  // Overrides len with the number of slots the ID pool references. Requires
  // n <= capacity (see fit_slot_file).
  void set_len(uint64_t n);

  const std::string& path() const { return path_; }
  uint64_t stride() const { return stride_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t len() const { return len_; }
  bool is_mapped() const { return base_ != nullptr; }
  uint64_t mapped_bytes() const { return map_len_; }

  // Mapped bytes that the file really backs right now: the mapped length cut
  // to the file's current size. Reading a mapped page past the end of a file
  // that shrank under the mapping would kill the process, so checks that
  // guard scans use this rather than the mapped length.
  uint64_t backed_bytes() const;

  // The stride bytes of slot i. Access while unmapped, or to a slot that does
  // not lie wholly inside the mapping, is an internal fault (InternalError),
  // never a wild read.
  std::span<const uint8_t> slot(uint64_t i) const;
  std::span<uint8_t> slot_mut(uint64_t i);

  // The count*stride contiguous bytes of slots [first, first + count), with
  // the same checks, for scans that walk many records.
  std::span<const uint8_t> slots(uint64_t first, uint64_t count) const;

 private:
  SlotFile(std::string path, uint64_t stride) : path_(std::move(path)), stride_(stride) {}

  uint8_t* checked_range(uint64_t first, uint64_t count) const;
  Status ensure_fd();
  Status remap();
  Status set_file_slots(uint64_t slots);
  // Grows capacity to `slots` (more than now) and maps the grown file.
  Status grow_to(uint64_t slots);
  void unmap();

  uint8_t* base_ = nullptr;
  uint64_t map_len_ = 0;
  std::string path_;
  uint64_t stride_ = 0;
  uint64_t capacity_ = 0;
  uint64_t len_ = 0;
  int fd_ = -1;
};

// The capacity-after-reopen rule. Growth in steps leaves spare slots after a
// crash or a flush, so the ID pool's slot count, not the file size, says how
// many slots are in use. When the local file holds fewer than `slots` slots,
// a copy is fetched from the backend under the file's name and, if it is long
// enough, written over the local file and reopened; a failed or short fetch
// is not an error by itself. If the file is still short the open fails with
// the "corrupt store" message naming `dir` and the file. Finally len = slots.
Status fit_slot_file(SlotFile& file, std::string_view dir, uint64_t slots, StorageBackend& backend);

// The file still backs `slots` whole slots: backed_bytes() >= slots * stride.
// Otherwise the "corrupt store" message naming `dir` and the file. Run
// before touching slots through the mapping, since an access past the end
// of a file that shrank under it kills the process (SIGBUS).
Status check_slots_backed(std::string_view dir, const SlotFile& file, uint64_t slots);

// The readiness check run before every search, multi-query batch and index
// build: the handle is open and the slot files back every slot the ID pool
// references. `raw` is null when the database keeps no raw vectors.
Status check_store_ready(bool closed, std::string_view dir, uint64_t slots, const SlotFile& codes,
                         const SlotFile* raw);

}  // namespace lumora
