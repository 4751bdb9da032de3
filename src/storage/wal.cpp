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
#include "util/file_io.h"
#include "util/file_io.h"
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

uint32_t frame_crc(std::string_view length_bytes, std::string_view payload) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(length_bytes.data()), length_bytes.size());
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
  return static_cast<uint32_t>(crc);
}

void warn(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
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
  w.fd_ = open_for_writing(w.path_, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (w.fd_ < 0) return fail(open_for_writing_error(w.path_, errno));
  struct stat st;
  if (::fstat(w.fd_, &st) != 0) return os_fail(errno);
  w.size_ = static_cast<uint64_t>(st.st_size);
  if (w.size_ == 0) {
    if (auto s = write_all(w.fd_, header_bytes()); !s) {
      // Leave no partial header behind for the next open to trip over.
      (void)truncate_fd(w.fd_, 0);
      return std::unexpected(s.error());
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
    put_le<uint32_t>(frames_, frame_crc(frame.substr(0, 8), frame.substr(8)));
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
  WalReplay out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) return os_fail(errno);
    out.needs_reset = true;
    return out;
  }
  FileReader in(fd.get());

  // Anything but a whole supported header holds no entries.
  char magic[4];
  auto got = in.read(magic, sizeof magic);
  if (!got) return std::unexpected(got.error());
  if (*got < sizeof magic || std::memcmp(magic, kMagic, sizeof magic) != 0) {
    out.needs_reset = true;
    return out;
  }
  uint32_t version;
  got = in.read(&version, sizeof version);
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
    got = in.read(length_bytes, sizeof length_bytes);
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
      warn(strfmt(
          "WAL entry {} declares payload length {} bytes (> {} cap); refusing to allocate and "
          "stopping replay. File is likely corrupt.\n",
          k, length, kWalMaxPayload));
      break;
    }
    payload.resize(static_cast<size_t>(length));
    got = in.read(payload.data(), payload.size());
    if (!got || *got < payload.size()) {
      warn(strfmt(
          "WAL entry {} payload truncated (expected {} bytes, file ended early); stopping replay at "
          "last good entry.\n",
          k, length));
      break;
    }
    if (with_crc) {
      uint32_t stored;
      got = in.read(&stored, sizeof stored);
      if (!got || *got < sizeof stored) {
        warn(strfmt(
            "WAL entry {} CRC truncated (entry payload read but CRC bytes missing); stopping replay "
            "at last good entry.\n",
            k));
        break;
      }
      if (stored != frame_crc(std::string_view(length_bytes, 8), payload)) {
        warn(strfmt("WAL CRC32 mismatch at entry {}; truncating replay here.\n", k));
        break;
      }
    }
    auto entry = decode_wal_payload(payload, shape);
    if (!entry) {
      warn(strfmt("WAL entry {} could not be decoded ({}); stopping replay at last good entry.\n", k,
                  entry.error().message));
      break;
    }
    out.entries.push_back(std::move(*entry));
    out.needs_reset = !with_crc;
  }
  return out;
}

}  // namespace lumora
