#include "storage/id_pool.h"
#include "storage/file_names.h"

#include <zstd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <charconv>
#include <random>

#include "storage/storage_backend.h"
#include "util/byte_io.h"
#include "util/file_io.h"
#include "util/fnv1a.h"
#include "util/format.h"
#include "util/utf8.h"
#include "util/zstd_frame.h"

namespace lumora {

namespace {

constexpr std::string_view kDenseMagic("LMID2D1\0", 8);
constexpr std::string_view kSparseMagic("LMID2S1\0", 8);
constexpr std::string_view kZstdMagic("LMID2Z1\0", 8);
constexpr size_t kCompressFrom = 4096;
constexpr size_t kMinCompressSaving = 256;
constexpr uint32_t kEmptyCell = 0xFFFFFFFFu;
constexpr const char* kFileName = files::kLiveIds;
// Slots ahead whose home cell rebuild prefetches.
constexpr uint64_t kRebuildLookahead = 16;
// Slots per worker-pool task when a decoded pool hashes its IDs.
constexpr size_t kHashGrain = 16384;

// FNV-1a of every slot's ID, spread over the worker pool: at a million IDs
// this is most of a decode's work after the bounds checks.
void hash_ids(const std::string& bytes, const std::vector<uint32_t>& offsets, const std::vector<uint16_t>& lens,
              std::vector<uint64_t>& hashes) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, offsets.size(), kHashGrain),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t s = r.begin(); s < r.end(); ++s) {
                        hashes[s] = fnv1a64(std::string_view(bytes).substr(offsets[s], lens[s]));
                      }
                    });
}

// True when id is "id-" followed by the canonical decimal form of slot.
bool is_dense_id(std::string_view id, uint64_t slot) {
  char buf[24] = {'i', 'd', '-'};
  auto r = std::to_chars(buf + 3, buf + sizeof buf, slot);
  return id == std::string_view(buf, static_cast<size_t>(r.ptr - buf));
}

// Bytes of the dense IDs "id-0" ... "id-<count-1>" together, which is also
// the buffer offset of slot count.
uint64_t dense_bytes_total(uint64_t count) {
  uint64_t total = 4 * count;  // "id-" and the first digit of every number
  for (uint64_t lo = 10; lo < count; lo *= 10) total += count - lo;  // one more digit each
  return total;
}

// Finaliser of splitmix64: spreads every bit of the key over the cell index.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

uint64_t random_key() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

std::unexpected<Error> eof() { return fail("id pool: unexpected end of file"); }

}  // namespace

IdPool::IdPool() : table_key_(random_key()) {}

std::string_view IdPool::bytes_of(uint32_t slot) const {
  return std::string_view(bytes_).substr(offsets_[slot], lens_[slot]);
}

size_t IdPool::home_of(uint64_t hash) const {
  return static_cast<size_t>(mix(hash ^ table_key_)) & (table_.size() - 1);
}

void IdPool::index_reserve(uint64_t entries) {
  // Keep the table at most half full.
  size_t want = 16;
  while (want < 2 * entries) want *= 2;
  if (want <= table_.size()) return;
  std::vector<uint32_t> old = std::move(table_);
  table_.assign(want, kEmptyCell);
  for (uint32_t s : old) {
    if (s == kEmptyCell) continue;
    size_t i = home_of(hashes_[s]);
    while (table_[i] != kEmptyCell) i = (i + 1) & (table_.size() - 1);
    table_[i] = s;
  }
}

void IdPool::index_add(uint32_t slot) {
  index_reserve(alive_count_ + 1);
  size_t i = home_of(hashes_[slot]);
  while (table_[i] != kEmptyCell) i = (i + 1) & (table_.size() - 1);
  table_[i] = slot;
}

void IdPool::index_remove(uint32_t slot) {
  const size_t mask = table_.size() - 1;
  size_t i = home_of(hashes_[slot]);
  while (table_[i] != slot) {
    LUMORA_CHECK(table_[i] != kEmptyCell, "id pool index lost an alive slot");
    i = (i + 1) & mask;
  }
  // Shift back every later entry of the run whose home does not lie in
  // (i, j], so that no lookup meets a gap before its entry.
  size_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (table_[j] == kEmptyCell) break;
    size_t home = home_of(hashes_[table_[j]]);
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    table_[i] = table_[j];
    i = j;
  }
  table_[i] = kEmptyCell;
}

std::optional<uint32_t> IdPool::lookup(std::string_view id) const { return find(id, fnv1a64(id)); }

std::optional<uint32_t> IdPool::find(std::string_view id, uint64_t h) const {
  if (table_.empty()) return std::nullopt;
  const size_t mask = table_.size() - 1;
  for (size_t i = home_of(h);; i = (i + 1) & mask) {
    uint32_t s = table_[i];
    if (s == kEmptyCell) return std::nullopt;
    if (hashes_[s] == h && alive_[s] != 0 && bytes_of(s) == id) return s;
  }
}

Result<uint32_t> IdPool::insert(std::string_view id) {
  const uint64_t h = fnv1a64(id);
  if (auto found = find(id, h)) return *found;
  return insert_absent(id, h);
}

Result<uint32_t> IdPool::insert_absent(std::string_view id, uint64_t h) {
  if (auto st = check_new_id(id); !st) return std::unexpected(st.error());
  const uint32_t slot = static_cast<uint32_t>(slot_count());
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  lens_.push_back(static_cast<uint16_t>(id.size()));
  hashes_.push_back(h);
  alive_.push_back(1);
  bytes_.append(id);
  if (dense_ && !is_dense_id(id, slot)) dense_ = false;
  index_add(slot);
  ++alive_count_;
  return slot;
}

Status IdPool::check_new_id(std::string_view id, uint64_t more_ids, uint64_t more_bytes) const {
  if (id.size() > kMaxIdBytes) {
    return fail(strfmt("id is too long ({} bytes, max {})", id.size(), kMaxIdBytes));
  }
  if (bytes_.size() + more_bytes >= kMaxBufferBytes) {
    return fail("id pool byte buffer exceeds 4 GiB — too many unique IDs inserted");
  }
  if (slot_count() + more_ids >= kMaxSlots) {
    return fail(strfmt("id pool holds the maximum of {} slots — too many IDs inserted", kMaxSlots));
  }
  return {};
}

std::optional<uint32_t> IdPool::remove(std::string_view id) {
  auto slot = lookup(id);
  if (!slot) return std::nullopt;
  alive_[*slot] = 0;
  if (alive_count_ > 0) --alive_count_;
  index_remove(*slot);
  // A slot added since the last persist is written with its alive flag.
  if (*slot < persisted_slots_) removed_since_persist_.push_back(*slot);
  return slot;
}

void IdPool::mark_persisted() {
  persisted_slots_ = slot_count();
  removed_since_persist_.clear();
}

Status IdPool::append_logged(std::string_view id, bool alive) {
  const uint64_t h = fnv1a64(id);
  if (alive && find(id, h)) return fail(strfmt("ID {} is already alive", quote_name(id)));
  if (auto st = check_new_id(id); !st) return st;
  const uint32_t slot = static_cast<uint32_t>(slot_count());
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  lens_.push_back(static_cast<uint16_t>(id.size()));
  hashes_.push_back(h);
  alive_.push_back(alive ? 1 : 0);
  bytes_.append(id);
  // As insert left it in the process that logged the slot.
  if (dense_ && !is_dense_id(id, slot)) dense_ = false;
  if (alive) {
    index_add(slot);
    ++alive_count_;
  }
  return {};
}

Status IdPool::remove_logged(uint32_t slot) {
  if (!is_alive(slot)) return fail(strfmt("slot {} is not alive", slot));
  alive_[slot] = 0;
  --alive_count_;
  index_remove(slot);
  return {};
}

std::optional<std::string> IdPool::id_of(uint32_t slot) const {
  if (slot >= slot_count() || alive_[slot] == 0) return std::nullopt;
  std::string_view id = bytes_of(slot);
  if (!is_valid_utf8(id)) return std::nullopt;
  return std::string(id);
}

std::vector<uint32_t> IdPool::live_slots() const {
  std::vector<uint32_t> out;
  out.reserve(alive_count_);
  for (uint64_t s = 0; s < alive_.size(); ++s) {
    if (alive_[s] != 0) out.push_back(static_cast<uint32_t>(s));
  }
  return out;
}

std::vector<std::pair<std::string, uint32_t>> IdPool::live_entries() const {
  std::vector<std::pair<std::string, uint32_t>> out;
  out.reserve(alive_count_);
  for (uint64_t s = 0; s < alive_.size(); ++s) {
    if (alive_[s] == 0) continue;
    std::string_view id = bytes_of(static_cast<uint32_t>(s));
    if (is_valid_utf8(id)) out.emplace_back(std::string(id), static_cast<uint32_t>(s));
  }
  return out;
}

Status IdPool::rebuild() {
  table_.clear();
  alive_count_ = 0;
  dense_ = true;
  uint64_t alive = 0;
  for (uint8_t a : alive_) alive += a != 0;
  index_reserve(alive);
  const size_t mask = table_.size() - 1;
  const uint64_t slots = alive_.size();
  for (uint64_t s = 0; s < slots; ++s) {
    // The home cells of the slots a little ahead: the table is far larger
    // than the cache at a million IDs, and every cell is a random access.
    if (s + kRebuildLookahead < slots) __builtin_prefetch(&table_[home_of(hashes_[s + kRebuildLookahead])]);
    if (alive_[s] == 0) continue;
    const uint32_t slot = static_cast<uint32_t>(s);
    const uint64_t h = hashes_[slot];
    const std::string_view id = bytes_of(slot);
    // One probe both looks for the ID among the slots indexed so far and
    // finds the free cell. Two alive slots under one ID would make every
    // later lookup see only the first, and slot compaction would fold them
    // into one.
    size_t i = home_of(h);
    for (; table_[i] != kEmptyCell; i = (i + 1) & mask) {
      const uint32_t other = table_[i];
      if (hashes_[other] == h && bytes_of(other) == id) {
        return fail(strfmt("corrupt id pool: ID {} is alive in slots {} and {}", quote_name(id), other, slot));
      }
    }
    table_[i] = slot;
    ++alive_count_;
    if (dense_ && !is_dense_id(id, s)) dense_ = false;
  }
  return {};
}

std::string IdPool::serialize_record() const {
  std::string out;
  out.reserve(32 + bytes_.size() + 7 * offsets_.size());
  put_bytes(out, bytes_);
  put_le<uint64_t>(out, offsets_.size());
  for (uint32_t o : offsets_) put_le(out, o);
  put_le<uint64_t>(out, lens_.size());
  for (uint16_t l : lens_) put_le(out, l);
  put_le<uint64_t>(out, alive_.size());
  out.append(reinterpret_cast<const char*>(alive_.data()), alive_.size());
  return out;
}

std::string IdPool::encode() const {
  if (dense_) {
    std::string out(kDenseMagic);
    put_le<uint32_t>(out, static_cast<uint32_t>(slot_count()));
    std::string bitmap((slot_count() + 7) / 8, '\0');
    for (uint64_t s = 0; s < alive_.size(); ++s) {
      if (alive_[s] != 0) bitmap[s / 8] = static_cast<char>(bitmap[s / 8] | (1u << (s % 8)));
    }
    put_bytes(out, bitmap);
    return out;
  }
  std::string record = serialize_record();
  if (record.size() >= kCompressFrom) {
    std::string frame(ZSTD_compressBound(record.size()), '\0');
    size_t n = ZSTD_compress(frame.data(), frame.size(), record.data(), record.size(), 1);
    if (!ZSTD_isError(n) && n + kMinCompressSaving < record.size()) {
      frame.resize(n);
      return std::string(kZstdMagic) + frame;
    }
  }
  return std::string(kSparseMagic) + record;
}

Result<IdPool> IdPool::decode_record(std::string_view record, bool with_hashes) {
  ByteReader in(record);
  std::string_view bytes, raw_offsets, raw_lens, raw_hashes, raw_alive;
  // Each array is a u64 count and count fixed-width elements; the count is
  // checked against what is left before anything is allocated.
  auto array = [&in](size_t width, uint64_t& count, std::string_view& raw) {
    return in.get(count) && count <= in.remaining() / width && in.take(count * width, raw);
  };
  uint64_t n_offsets = 0, n_lens = 0, n_hashes = 0, n_alive = 0;
  if (!in.get_bytes(bytes)) return eof();
  if (!array(4, n_offsets, raw_offsets)) return eof();
  if (!array(2, n_lens, raw_lens)) return eof();
  if (with_hashes && !array(8, n_hashes, raw_hashes)) return eof();
  if (!array(1, n_alive, raw_alive)) return eof();
  const char* what = with_hashes ? "corrupt id pool" : "corrupt sparse id pool";
  if (in.remaining() != 0) return fail(strfmt("{}: {} trailing bytes", what, in.remaining()));
  if (n_offsets != n_lens || n_offsets != n_alive || (with_hashes && n_offsets != n_hashes)) {
    if (with_hashes) {
      return fail(strfmt("corrupt id pool: offsets/lens/hashes/alive length mismatch ({}/{}/{}/{})",
                         n_offsets, n_lens, n_hashes, n_alive));
    }
    return fail(strfmt("corrupt sparse id pool: offsets/lens/alive length mismatch ({}/{}/{})",
                       n_offsets, n_lens, n_alive));
  }
  if (n_offsets > kMaxSlots) return fail(strfmt("{}: {} slots exceed the limit", what, n_offsets));

  IdPool pool;
  pool.bytes_.assign(bytes);
  pool.offsets_.resize(n_offsets);
  pool.lens_.resize(n_offsets);
  pool.alive_.resize(n_offsets);
  pool.hashes_.resize(n_offsets);
  // An empty pool has no buffers, and memcpy must not be given null.
  if (n_offsets != 0) {
    std::memcpy(pool.offsets_.data(), raw_offsets.data(), raw_offsets.size());
    std::memcpy(pool.lens_.data(), raw_lens.data(), raw_lens.size());
  }
  for (uint64_t s = 0; s < n_offsets; ++s) {
    uint64_t begin = pool.offsets_[s];
    uint64_t end = begin + pool.lens_[s];
    if (end > pool.bytes_.size()) {
      return fail(strfmt("{}: slot {} range {}..{} out of bounds (bytes len={})", what, s, begin, end,
                         pool.bytes_.size()));
    }
    // The writer stores 0 or 1; any other byte is damage, and reading it as
    // "deleted" would drop the vector without a word.
    const uint8_t flag = static_cast<uint8_t>(raw_alive[s]);
    if (flag > 1) return fail(strfmt("{}: slot {} has alive byte {} (expected 0 or 1)", what, s, flag));
    pool.alive_[s] = flag;
  }
  // Stored hashes of the older form are read past but not trusted: a wrong
  // one would make its ID unfindable and let it be inserted twice. Every
  // range was checked above.
  hash_ids(pool.bytes_, pool.offsets_, pool.lens_, pool.hashes_);
  if (auto st = pool.rebuild(); !st) return std::unexpected(st.error());
  return pool;
}

Result<IdPool> IdPool::decode_dense(std::string_view file) {
  ByteReader in(file.substr(kDenseMagic.size()));
  uint32_t count;
  std::string_view bitmap;
  if (!in.get(count) || !in.get_bytes(bitmap)) return eof();
  if (in.remaining() != 0) {
    return fail(strfmt("corrupt dense id pool: {} trailing bytes", in.remaining()));
  }
  // The writer stores exactly one bit per slot and clears the bits past the
  // last slot. A count the bitmap does not cover would have us allocate for
  // billions of IDs; a count smaller than the bitmap's would silently drop
  // every slot past it.
  const uint64_t need = (uint64_t{count} + 7) / 8;
  if (bitmap.size() != need) {
    return fail(strfmt("corrupt dense id pool: {} slots need a {}-byte bitmap, found {} bytes", count,
                       need, bitmap.size()));
  }
  if (count % 8 != 0 && (static_cast<uint8_t>(bitmap[need - 1]) >> (count % 8)) != 0) {
    return fail(strfmt("corrupt dense id pool: the bitmap marks slots past its {} slots alive", count));
  }
  // Offsets are 32-bit: the last ID must start below 4 GiB, as insert keeps it.
  if (count > 0 && dense_bytes_total(count - 1) > 0xFFFFFFFFull) {
    return fail(strfmt("corrupt dense id pool: {} slots exceed the id buffer", count));
  }
  IdPool pool;
  pool.bytes_.reserve(dense_bytes_total(count));
  pool.offsets_.resize(count);
  pool.lens_.resize(count);
  pool.hashes_.resize(count);
  pool.alive_.resize(count);
  char buf[24] = {'i', 'd', '-'};
  for (uint32_t s = 0; s < count; ++s) {
    auto r = std::to_chars(buf + 3, buf + sizeof buf, s);
    std::string_view id(buf, static_cast<size_t>(r.ptr - buf));
    pool.offsets_[s] = static_cast<uint32_t>(pool.bytes_.size());
    pool.lens_[s] = static_cast<uint16_t>(id.size());
    pool.alive_[s] = (static_cast<uint8_t>(bitmap[s / 8]) >> (s % 8)) & 1;
    pool.bytes_.append(id);
  }
  hash_ids(pool.bytes_, pool.offsets_, pool.lens_, pool.hashes_);
  // Generated IDs are distinct by construction.
  if (auto st = pool.rebuild(); !st) return std::unexpected(st.error());
  return pool;
}

Result<IdPool> IdPool::decode(std::string_view file) {
  std::string_view magic = file.substr(0, 8);
  if (file.size() >= 8 && magic == kDenseMagic) return decode_dense(file);
  if (file.size() >= 8 && magic == kSparseMagic) return decode_record(file.substr(8), false);
  if (file.size() >= 8 && magic == kZstdMagic) {
    // The frame's declared size is not trusted for the allocation.
    auto record = decompress_zstd_frame(file.substr(8));
    if (!record) return fail("id pool: " + record.error().message);
    return decode_record(*record, false);
  }
  return decode_record(file, true);
}

Status persist_id_pool(const IdPool& pool, std::string_view dir, StorageBackend& backend) {
  return persist_id_pool_bytes(pool.encode(), dir, backend);
}

Status persist_id_pool_bytes(std::string_view bytes, std::string_view dir, StorageBackend& backend) {
  if (auto st = write_file_atomic(strfmt("{}/{}", dir, kFileName), bytes); !st) return st;
  // The local backend is rooted at dir: handing it the bytes again would only
  // rewrite the file just written.
  if (!backend.is_local()) return backend.put(kFileName, bytes);
  return {};
}

Result<std::optional<IdPool>> load_id_pool(std::string_view dir, StorageBackend& backend) {
  std::string path = strfmt("{}/{}", dir, kFileName);
  std::string bytes;
  if (!path_exists(path)) {
    if (!backend.exists(kFileName)) return std::nullopt;
    auto fetched = backend.get(kFileName);
    if (!fetched) return fail(strfmt("cannot fetch {} from the storage backend: {}", kFileName, fetched.error().message));
    if (auto st = write_file_atomic(path, *fetched); !st) {
      return fail(strfmt("cannot write {}: {}", path, st.error().message));
    }
    bytes = std::move(*fetched);
  } else {
    auto read = read_file(path);
    if (!read) return fail(strfmt("cannot read {}: {}", path, read.error().message));
    bytes = std::move(*read);
  }
  auto pool = IdPool::decode(bytes);
  if (!pool) return fail(strfmt("cannot decode {}: {}", path, pool.error().message));
  return std::optional<IdPool>(std::move(*pool));
}

}  // namespace lumora
