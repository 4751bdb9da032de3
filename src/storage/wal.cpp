#include "storage/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "quantizer/bit_packing.h"
#include "util/byte_io.h"
#include "util/crc32.h"
#include "util/file_io.h"
#include "util/diagnostics.h"
#include "util/format.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace lumora {

namespace {

constexpr char kMagic[4] = {'L', 'M', 'W', 'V'};
// Framing buffer: pre-sized per entry, capped, and released after a call
// that needed more than the steady-state write buffer.
constexpr size_t kFrameBytesPerEntry = 512;
constexpr size_t kFramePresizeCap = size_t{64} << 20;
constexpr size_t kKeptBufferBytes = size_t{4} << 20;
// A write's payload beyond its four variable fields.
constexpr uint64_t kFixedPayloadBytes = 41;

Status truncate_fd(int fd, uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return os_fail(errno);
  }
  return {};
}

std::string header_bytes() {
  std::string h(kMagic, sizeof kMagic);
  put_le<uint32_t>(h, kWalVersion);
  return h;
}

// Buffered sequential reads from a descriptor. read() returns fewer bytes
// than asked only at end of file.
class FileReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}

  Result<size_t> read(void* out, size_t n) {
    auto* dst = static_cast<char*>(out);
    size_t done = 0;
    while (done < n) {
      if (pos_ == end_) {
        ssize_t got = ::read(fd_, buf_, sizeof buf_);
        if (got < 0) {
          if (errno == EINTR) continue;
          return os_fail(errno);
        }
        if (got == 0) break;
        pos_ = 0;
        end_ = static_cast<size_t>(got);
      }
      size_t take = std::min(n - done, end_ - pos_);
      std::memcpy(dst + done, buf_ + pos_, take);
      pos_ += take;
      done += take;
    }
    return done;
  }

 private:
  int fd_;
  size_t pos_ = 0;
  size_t end_ = 0;
  char buf_[1 << 16];
};

}  // namespace

WalEntry WalEntry::deletion(std::string id) {
  WalEntry e;
  e.id = std::move(id);
  e.metadata = "{}";
  e.deleted = true;
  return e;
}

uint64_t wal_payload_size(const WalEntry& entry, const WalCodeShape& shape) {
  uint64_t size = kFixedPayloadBytes + entry.id.size() + entry.metadata.size();
  if (!entry.deleted) size += packed_size(shape.n, shape.bits) + shape.qjl_bytes;
  return size;
}

void encode_wal_payload(const WalEntry& entry, const WalCodeShape& shape, std::string& out) {
  put_bytes(out, entry.id);
  if (entry.deleted) {
    put_le<uint64_t>(out, 0);
    put_le<uint64_t>(out, 0);
  } else {
    LUMORA_CHECK(entry.indices.size() == shape.n && entry.qjl.size() == shape.qjl_bytes,
                 strfmt("log entry code has {} indices and {} QJL bytes, expected {} and {}",
                        entry.indices.size(), entry.qjl.size(), shape.n, shape.qjl_bytes));
    const size_t packed = packed_size(shape.n, shape.bits);
    put_le<uint64_t>(out, packed);
    size_t at = out.size();
    out.resize(at + packed);
    pack_indices(entry.indices.data(), shape.n, shape.bits, reinterpret_cast<uint8_t*>(out.data() + at));
    put_bytes(out, std::string_view(reinterpret_cast<const char*>(entry.qjl.data()), entry.qjl.size()));
  }
  put_le<float>(out, entry.residual_norm);
  put_le<float>(out, entry.norm);
  put_bytes(out, entry.metadata);
  out.push_back(entry.deleted ? 1 : 0);
}

Result<WalEntry> decode_wal_payload(std::string_view payload, const WalCodeShape& shape) {
  ByteReader in(payload);
  std::string_view id, packed, qjl, metadata;
  WalEntry e;
  uint8_t deleted;
  if (!in.get_bytes(id) || !in.get_bytes(packed) || !in.get_bytes(qjl) || !in.get(e.residual_norm) ||
      !in.get(e.norm) || !in.get_bytes(metadata) || !in.get(deleted)) {
    return fail("unexpected end of payload");
  }
  if (in.remaining() != 0) return fail(strfmt("{} trailing bytes after the entry", in.remaining()));
  if (deleted > 1) return fail(strfmt("invalid deleted flag {}", deleted));
  if (!is_valid_utf8(id)) return fail("id is not valid UTF-8");
  if (!is_valid_utf8(metadata)) return fail("metadata text is not valid UTF-8");
  e.deleted = deleted == 1;
  e.id.assign(id);
  e.metadata.assign(metadata);
  // A deletion carries no code; whatever its code fields hold is not used.
  // A write must carry exactly one code of the database's shape, or applying
  // it would write a short or misaligned record.
  if (!e.deleted) {
    const size_t expect = packed_size(shape.n, shape.bits);
    if (packed.size() != expect) {
      return fail(strfmt("packed indices hold {} bytes, expected {}", packed.size(), expect));
    }
    if (qjl.size() != shape.qjl_bytes) {
      return fail(strfmt("QJL bits hold {} bytes, expected {}", qjl.size(), shape.qjl_bytes));
    }
    e.indices.resize(shape.n);
    unpack_indices(reinterpret_cast<const uint8_t*>(packed.data()), shape.n, shape.bits, e.indices.data());
    e.qjl.assign(qjl.begin(), qjl.end());
  }
  return e;
}

WalWriter::~WalWriter() { close_fd(); }

WalWriter::WalWriter(WalWriter&& other) noexcept
    : path_(std::move(other.path_)),
      shape_(other.shape_),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      torn_(other.torn_),
      entries_written_(other.entries_written_),
      frames_(std::move(other.frames_)) {}

WalWriter& WalWriter::operator=(WalWriter&& other) noexcept {
  if (this != &other) {
    close_fd();
    path_ = std::move(other.path_);
    shape_ = other.shape_;
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    torn_ = other.torn_;
    entries_written_ = other.entries_written_;
    frames_ = std::move(other.frames_);
  }
  return *this;
}

void WalWriter::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<WalWriter> WalWriter::open(std::string path, const WalCodeShape& shape) {
  WalWriter w;
  w.path_ = std::move(path);
  w.shape_ = shape;
  auto open_fail = [&w](int err) { return fail(strfmt("cannot open {}: {}", w.path_, os_error_text(err))); };
  w.fd_ = open_for_writing(w.path_, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (w.fd_ < 0) {
    const int err = errno;
    return err == ELOOP ? fail(open_for_writing_error(w.path_, err)) : open_fail(err);
  }
  struct stat st;
  if (::fstat(w.fd_, &st) != 0) return open_fail(errno);
  w.size_ = static_cast<uint64_t>(st.st_size);
  if (w.size_ == 0) {
    if (auto s = write_all(w.fd_, header_bytes()); !s) {
      // Leave no partial header behind for the next open to trip over.
      (void)truncate_fd(w.fd_, 0);
      return fail(strfmt("cannot write {}: {}", w.path_, s.error().message));
    }
    w.size_ = kWalHeaderBytes;
  }
  return w;
}

Status WalWriter::append(std::span<const WalEntry> entries) {
  if (entries.empty()) return {};
  if (fd_ < 0) return fail("wal.log is not open");
  if (torn_) {
    return fail("wal.log holds the damaged tail of a failed write; the next flush must truncate it");
  }
  for (const WalEntry& e : entries) {
    uint64_t size = wal_payload_size(e, shape_);
    if (size > kWalMaxPayload) {
      return fail(strfmt("write-ahead log entry of {} bytes exceeds the {}-byte limit", size,
                         kWalMaxPayload));
    }
  }

  frames_.clear();
  frames_.reserve(std::min(entries.size() * kFrameBytesPerEntry, kFramePresizeCap));
  for (const WalEntry& e : entries) {
    const size_t start = frames_.size();
    put_le<uint64_t>(frames_, 0);  // length, filled in below
    encode_wal_payload(e, shape_, frames_);
    const uint64_t length = frames_.size() - start - 8;
    std::memcpy(frames_.data() + start, &length, 8);
    std::string_view frame(frames_.data() + start, frames_.size() - start);
    put_le<uint32_t>(frames_, frame_crc32(frame.substr(0, 8), frame.substr(8)));
  }

  Status written = write_all(fd_, frames_);
  if (!written) {
    // Cut the partial tail off: a torn entry would end every later replay
    // before the entries appended after it.
    if (!truncate_fd(fd_, size_)) torn_ = true;
  } else {
    size_ += frames_.size();
    entries_written_ += entries.size();
  }
  if (frames_.capacity() > kKeptBufferBytes) std::string().swap(frames_);
  return written;
}

Status WalWriter::cut_back(const WalMark& mark) {
  LUMORA_CHECK(mark.size >= kWalHeaderBytes && mark.size <= size_ && mark.entries <= entries_written_,
               "wal.log cut back to a mark it never passed");
  if (mark.size == size_) return {};
  if (fd_ < 0) return fail("wal.log is not open");
  if (auto st = truncate_fd(fd_, mark.size); !st) return st;
  size_ = mark.size;
  entries_written_ = mark.entries;
  return {};
}

Status WalWriter::truncate() {
  int fd = open_for_writing(path_, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0666);
  if (fd < 0) return fail(open_for_writing_error(path_, errno));
  if (auto s = write_all(fd, header_bytes()); !s) {
    ::close(fd);
    // The file may now hold no header at all; appends must wait for a
    // truncate that succeeds.
    torn_ = true;
    return s;
  }
  close_fd();
  fd_ = fd;
  size_ = kWalHeaderBytes;
  torn_ = false;
  return {};
}

Result<WalReplay> replay_wal(const std::string& path, const WalCodeShape& shape) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) return fail(strfmt("cannot open {}: {}", path, os_error_text(errno)));
    WalReplay out;
    out.needs_reset = true;
    return out;
  }
  FileReader in(fd.get());
  return replay_wal_from([&in](void* out, size_t n) { return in.read(out, n); }, path, shape);
}

Result<WalReplay> replay_wal_from(const WalReadFn& read_fn, const std::string& path, const WalCodeShape& shape) {
  WalReplay out;
  // Only the end of the file is a torn tail. A read that fails says nothing
  // about what follows, and taking it for the end would let the next flush
  // cut every later entry off the log.
  auto read = [&](void* dst, size_t n) -> Result<size_t> {
    auto got = read_fn(dst, n);
    if (!got) return fail(strfmt("cannot read {}: {}", path, got.error().message));
    return got;
  };

  // Anything but a whole supported header holds no entries.
  char magic[4];
  auto got = read(magic, sizeof magic);
  if (!got) return std::unexpected(got.error());
  if (*got < sizeof magic) {
    out.needs_reset = true;  // a crash while the header was written: no entry can follow
    return out;
  }
  if (std::memcmp(magic, kMagic, sizeof magic) != 0) {
    out.needs_reset = true;
    // Whatever follows cannot be read as entries, and the next append
    // starts the log afresh: beyond a header's worth of bytes, that is
    // unflushed writes lost, which must not pass without a word.
    uint64_t size = *got;
    char rest[1 << 12];
    do {
      got = read(rest, sizeof rest);
      if (!got) return std::unexpected(got.error());
      size += *got;
    } while (*got == sizeof rest);
    if (size > kWalHeaderBytes) {
      print_diagnostic(strfmt(
          "WARNING: {} does not start with \"LMWV\"; its {} bytes are not replayed, and the writes they held "
          "since the last flush are lost.\n",
          path, size));
    }
    return out;
  }
  uint32_t version;
  got = read(&version, sizeof version);
  if (!got) return std::unexpected(got.error());
  if (*got < sizeof version) {
    // Only a crash while the header itself was written leaves this; no
    // entry can follow it.
    out.needs_reset = true;
    return out;
  }
  if (version != 4 && version != 5) {
    return fail(strfmt(
        "Unsupported WAL version {} (supported: 4–{}). The WAL format changed; delete wal.log to "
        "start fresh.",
        version, kWalVersion));
  }
  const bool with_crc = version >= 5;
  // Version-5 frames appended after a version-4 header would be misread.
  out.needs_reset = !with_crc;

  std::string payload;
  for (uint64_t k = 0;; ++k) {
    char length_bytes[8];
    got = read(length_bytes, sizeof length_bytes);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (*got < sizeof length_bytes) {
      out.needs_reset = true;
      break;
    }
    uint64_t length;
    std::memcpy(&length, length_bytes, sizeof length);
    out.needs_reset = true;  // cleared again once the entry proves whole
    if (length > kWalMaxPayload) {
      print_diagnostic(strfmt(
          "WAL entry {} declares payload length {} bytes (> {} cap); refusing to allocate and "
          "stopping replay. File is likely corrupt.\n",
          k, length, kWalMaxPayload));
      break;
    }
    payload.resize(static_cast<size_t>(length));
    got = read(payload.data(), payload.size());
    if (!got) return std::unexpected(got.error());
    if (*got < payload.size()) {
      print_diagnostic(strfmt(
          "WAL entry {} payload truncated (expected {} bytes, file ended early); stopping replay at "
          "last good entry.\n",
          k, length));
      break;
    }
    if (with_crc) {
      uint32_t stored;
      got = read(&stored, sizeof stored);
      if (!got) return std::unexpected(got.error());
      if (*got < sizeof stored) {
        print_diagnostic(strfmt(
            "WAL entry {} CRC truncated (entry payload read but CRC bytes missing); stopping replay "
            "at last good entry.\n",
            k));
        break;
      }
      if (stored != frame_crc32(std::string_view(length_bytes, 8), payload)) {
        print_diagnostic(strfmt("WAL CRC32 mismatch at entry {}; truncating replay here.\n", k));
        break;
      }
    }
    auto entry = decode_wal_payload(payload, shape);
    if (!entry) {
      print_diagnostic(strfmt("WAL entry {} could not be decoded ({}); stopping replay at last good entry.\n", k,
                  entry.error().message));
      break;
    }
    out.entries.push_back(std::move(*entry));
    out.needs_reset = !with_crc;
  }
  return out;
}

}  // namespace lumora
