/*
 * Writes and reads quantizer.bin. serialize_quantizer_state emits the magic, the format version
 * and the ProdQuantizer record field by field, and parse_quantizer_state reverses it. Parsing runs
 * in two stages. read_record pulls each field through a Reader that turns short or malformed data
 * into a DecodeError naming the field and its file offset. check_record then verifies the shapes
 * and ranges the quantizer's later operations index by. The field order in read_record must match
 * the put calls in serialize_quantizer_state exactly, since nothing in the record names its
 * fields.
 */
#include "quantizer/quantizer_state.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "quantizer/rotation.h"
#include "util/byte_io.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

// The 4-byte magic plus the u32 version make up the 8-byte header; kHeaderSize is also the base
// offset passed to the Reader for headered files.
constexpr char kMagic[4] = {'L', 'M', 'Q', 'Z'};
constexpr size_t kHeaderSize = 8;

// ------------------------------------------------------------------ writing

// A list: its u64 count, then the elements.
void put_f32_list(std::string& out, const std::vector<float>& v) {
  put_le<uint64_t>(out, v.size());
  out.reserve(out.size() + 4 * v.size());
  for (float x : v) put_le(out, x);
}

void put_bf16_list(std::string& out, const std::vector<float>& v) {
  put_le<uint64_t>(out, v.size());
  out.reserve(out.size() + 2 * v.size());
  // Each matrix value is narrowed to bfloat16 on write and widened back by from_bfloat16 in
  // bf16_list, so this list costs 2 bytes per element.
  for (float x : v) put_le(out, to_bfloat16(x));
}

// ------------------------------------------------------------------ reading

enum class DecodeFailure { EndOfData, Invalid };

// kind separates running out of bytes from reading a bad value; parse_quantizer_state phrases
// headerless failures differently for the two.
struct DecodeError {
  DecodeFailure kind;
  std::string text;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

std::unexpected<DecodeError> end_of_data(std::string text) {
  return std::unexpected(DecodeError{DecodeFailure::EndOfData, std::move(text)});
}
std::unexpected<DecodeError> invalid(std::string text) {
  return std::unexpected(DecodeError{DecodeFailure::Invalid, std::move(text)});
}

// The record's fields, each read with its name so that a damaged file says
// which field broke and where. Offsets in messages count from the start of
// the file (`base` is where the record starts).
class Reader {
 public:
  Reader(std::span<const uint8_t> data, size_t base)
      : in_(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())), base_(base) {}

  Decoded<uint64_t> u64(const char* field) { return value<uint64_t>(field); }

  Decoded<bool> boolean(const char* field) { return flag(field, "boolean"); }

  // Tag of an optional value.
  Decoded<bool> present(const char* field) { return flag(field, "option tag"); }

  Decoded<std::vector<float>> f32_list(const char* field) {
    return list<float>(field, [](const char* p) {
      float x;
      std::memcpy(&x, p, 4);
      return x;
    });
  }

  Decoded<std::vector<float>> bf16_list(const char* field) {
    return list<uint16_t>(field, [](const char* p) {
      uint16_t h;
      std::memcpy(&h, p, 2);
      return from_bfloat16(h);
    });
  }

 private:
  // Adding base_ makes reported offsets count from the start of the file, not from the start of
  // the record.
  size_t offset() const { return base_ + in_.position(); }

  std::unexpected<DecodeError> short_read(const char* field, const std::string& need) const {
    return end_of_data(strfmt("unexpected end of data: {} needs {} at offset {}, {} remain", field, need, offset(),
                              in_.remaining()));
  }

  template <class T>
  Decoded<T> value(const char* field) {
    T v;
    if (!in_.get(v)) return short_read(field, strfmt("{} bytes", sizeof(T)));
    return v;
  }

  Decoded<bool> flag(const char* field, const char* what) {
    // The offset is taken before the read, so an invalid-value message points at the offending
    // byte itself.
    const size_t at = offset();
    auto v = value<uint8_t>(field);
    if (!v) return std::unexpected(v.error());
    // Only 0 and 1 are accepted: a fast_mode byte of 2 is Invalid, while a missing byte is
    // EndOfData.
    if (*v > 1) return invalid(strfmt("invalid {} {} for {} at offset {}", what, *v, field, at));
    return *v == 1;
  }

  // A u64 count, then that many elements of sizeof(Stored) bytes. A count
  // whose elements would run past the end is an end-of-data failure,
  // checked by division so that a huge count cannot overflow.
  template <class Stored, class Widen>
  Decoded<std::vector<float>> list(const char* field, Widen widen) {
    constexpr size_t kSize = sizeof(Stored);
    auto count = value<uint64_t>(field);
    if (!count) return std::unexpected(count.error());
    std::string_view bytes;
    // Comparing count with remaining/kSize rejects lists that would run past the end without
    // forming count*kSize. With 10 bytes left and kSize 4, the bound is 2: a count of 3 (12 bytes)
    // fails, and a count of 2 takes 8 bytes.
    if (*count > in_.remaining() / kSize || !in_.take(*count * kSize, bytes)) {
      // For counts whose byte total would not fit in 64 bits, the message gives elements and
      // element size instead of a product.
      return short_read(field, *count > std::numeric_limits<uint64_t>::max() / kSize
                                   ? strfmt("{} elements of {} bytes", *count, kSize)
                                   : strfmt("{} bytes", *count * kSize));
    }
    std::vector<float> v(static_cast<size_t>(*count));
    for (size_t i = 0; i < v.size(); ++i) v[i] = widen(bytes.data() + kSize * i);
    return v;
  }

  ByteReader in_;
  size_t base_;
};

// Each use declares name_result in the enclosing scope, so every TRY_DECODE in a function needs a
// distinct name; on error it returns early with the DecodeError unchanged.
#define TRY_DECODE(var, expr)                        \
  auto var##_result = (expr);                        \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// Fields are read in serialization order, and any failure returns before q escapes, so a caller
// never sees a half-filled quantizer.
Decoded<ProdQuantizer> read_record(Reader& r) {
  ProdQuantizer q;
  TRY_DECODE(d, r.u64("d"));
  TRY_DECODE(n, r.u64("n"));
  TRY_DECODE(b, r.u64("b"));
  TRY_DECODE(mse_d, r.u64("mse_quantizer.d"));
  TRY_DECODE(mse_n, r.u64("mse_quantizer.n"));
  TRY_DECODE(mse_b, r.u64("mse_quantizer.b"));
  q.d = d;
  q.n = n;
  q.b = b;
  q.mse_quantizer.d = mse_d;
  q.mse_quantizer.n = mse_n;
  q.mse_quantizer.b = mse_b;
  TRY_DECODE(rotation_signs, r.f32_list("mse_quantizer.rotation_signs"));
  q.mse_quantizer.rotation_signs = std::move(rotation_signs);
  TRY_DECODE(centroids, r.f32_list("mse_quantizer.centroids"));
  q.mse_quantizer.centroids = std::move(centroids);
  // An option tag, then the rotation matrix as bfloat16; the projection matrix further down stays
  // f32.
  TRY_DECODE(has_rotation, r.present("mse_quantizer.rotation_matrix"));
  if (has_rotation) {
    TRY_DECODE(matrix, r.bf16_list("mse_quantizer.rotation_matrix"));
    q.mse_quantizer.rotation_matrix = std::move(matrix);
  }
  TRY_DECODE(qjl_d, r.u64("qjl_quantizer.d"));
  TRY_DECODE(qjl_n, r.u64("qjl_quantizer.n"));
  q.qjl_quantizer.d = qjl_d;
  q.qjl_quantizer.n = qjl_n;
  TRY_DECODE(projection_signs, r.f32_list("qjl_quantizer.projection_signs"));
  q.qjl_quantizer.projection_signs = std::move(projection_signs);
  TRY_DECODE(has_projection, r.present("qjl_quantizer.projection_matrix"));
  if (has_projection) {
    TRY_DECODE(matrix, r.f32_list("qjl_quantizer.projection_matrix"));
    q.qjl_quantizer.projection_matrix = std::move(matrix);
  }
  TRY_DECODE(fast_mode, r.boolean("fast_mode"));
  q.fast_mode = fast_mode;
  return q;
}

#undef TRY_DECODE

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// SRHT shape: n a power of two with n/2 < d <= n (n = 1 for d = 1), and n
// signs of exactly +-1. Decided without computing next_pow2 of an untrusted
// d, which could be astronomically large.
std::optional<std::string> check_srht(const char* what, uint64_t d, uint64_t n, const std::vector<float>& signs) {
  // Checks the padded length without calling next_pow2. For d = 100 only n = 128 passes: n = 64
  // fails d > n, and n = 256 fails d <= n/2. For d = 1, n = 1 passes because n > 1 is false.
  if (!is_pow2(n) || d > n || (n > 1 && d <= n / 2)) {
    return strfmt("{}: n={} is not the padded length of d={}", what, n, d);
  }
  if (signs.size() != n) return strfmt("{}: {} signs for n={}", what, signs.size(), n);
  for (float s : signs) {
    // Signs must be exactly +1 or -1; for example, 0.5 or NaN is rejected.
    if (s != 1.0f && s != -1.0f) return strfmt("{}: a sign is neither +1 nor -1", what);
  }
  return std::nullopt;
}

// The record decoded; now make sure every later operation stays in bounds.
std::optional<std::string> check_record(const ProdQuantizer& q) {
  const MseQuantizer& m = q.mse_quantizer;
  const QjlQuantizer& j = q.qjl_quantizer;
  // Rejecting d = 0 first keeps the later divisions by m.n and j.d nonzero, since those equal d on
  // the dense paths.
  if (q.d == 0) return std::string("d is 0");
  if (m.d != q.d || m.n != q.n) {
    return strfmt("mse_quantizer has d={} n={}, the record d={} n={}", m.d, m.n, q.d, q.n);
  }
  // b is bounded before the shift below, so 1 << b stays at most 256 centroids.
  if (m.b < 1 || m.b > 8) return strfmt("mse_quantizer.b={} is outside 1..8", m.b);
  if (m.centroids.size() != (size_t{1} << m.b)) {
    return strfmt("{} centroids for b={}", m.centroids.size(), m.b);
  }
  for (size_t k = 0; k < m.centroids.size(); ++k) {
    // Equal neighbours pass; a NaN or infinity, or a value smaller than its predecessor, fails.
    if (!std::isfinite(m.centroids[k]) || (k > 0 && m.centroids[k] < m.centroids[k - 1])) {
      return std::string("centroids are not finite and ascending");
    }
  }
  // For example, mse_quantizer.b = 3 needs b = 3 in fast mode and b = 4 otherwise.
  if (q.b != (q.fast_mode ? m.b : m.b + 1)) {
    return strfmt("b={} does not match mse_quantizer.b={} with fast_mode={}", q.b, m.b, q.fast_mode);
  }
  if (m.rotation_matrix) {
    if (m.n != m.d) return strfmt("dense rotation with n={} for d={}", m.n, m.d);
    if (!m.rotation_signs.empty()) return std::string("dense rotation with rotation signs");
    // Checks size == n*n by division, so a huge n cannot overflow the product.
    if (m.rotation_matrix->size() / m.n != m.n || m.rotation_matrix->size() % m.n != 0) {
      return strfmt("rotation matrix has {} values for n={}", m.rotation_matrix->size(), m.n);
    }
  } else if (auto e = check_srht("mse_quantizer", m.d, m.n, m.rotation_signs)) {
    return e;
  }
  if (j.d != q.d) return strfmt("qjl_quantizer.d={} for d={}", j.d, q.d);
  if (j.projection_matrix) {
    if (j.n != j.d) return strfmt("dense projection with n={} for d={}", j.n, j.d);
    if (!j.projection_signs.empty()) return std::string("dense projection with projection signs");
    if (j.projection_matrix->size() / j.d != j.d || j.projection_matrix->size() % j.d != 0) {
      return strfmt("projection matrix has {} values for d={}", j.projection_matrix->size(), j.d);
    }
  } else if (!j.projection_signs.empty()) {
    if (auto e = check_srht("qjl_quantizer", j.d, j.n, j.projection_signs)) return e;
  } else {
    // Only fast mode has no projection at all.
    if (!q.fast_mode) return std::string("no residual projection outside fast mode");
    if (j.n != j.d) return strfmt("qjl_quantizer placeholder with n={} for d={}", j.n, j.d);
  }
  // The per-slot count of sign bytes derives from n, so the sketch length must agree with the
  // record's n.
  if (!q.fast_mode && j.n != q.n) return strfmt("qjl_quantizer.n={} for n={}", j.n, q.n);
  return std::nullopt;
}

Decoded<ProdQuantizer> decode_record(std::span<const uint8_t> data, size_t base) {
  Reader reader(data, base);
  auto q = read_record(reader);
  // Read failures keep their own kind; every consistency failure is reported as Invalid.
  if (!q) return q;
  if (auto problem = check_record(*q)) return invalid("inconsistent quantizer record: " + *problem);
  return q;
}

}  // namespace

std::string serialize_quantizer_state(const ProdQuantizer& q) {
  std::string out(kMagic, sizeof(kMagic));
  put_le<uint32_t>(out, kQuantizerFormatVersion);
  put_le<uint64_t>(out, q.d);
  put_le<uint64_t>(out, q.n);
  put_le<uint64_t>(out, q.b);
  const MseQuantizer& m = q.mse_quantizer;
  put_le<uint64_t>(out, m.d);
  put_le<uint64_t>(out, m.n);
  put_le<uint64_t>(out, m.b);
  put_f32_list(out, m.rotation_signs);
  put_f32_list(out, m.centroids);
  // Tag byte 1 is followed by the list; tag byte 0 is followed by nothing.
  put_le<uint8_t>(out, m.rotation_matrix ? 1 : 0);
  if (m.rotation_matrix) put_bf16_list(out, *m.rotation_matrix);
  const QjlQuantizer& j = q.qjl_quantizer;
  put_le<uint64_t>(out, j.d);
  put_le<uint64_t>(out, j.n);
  put_f32_list(out, j.projection_signs);
  put_le<uint8_t>(out, j.projection_matrix ? 1 : 0);
  if (j.projection_matrix) put_f32_list(out, *j.projection_matrix);
  put_le<uint8_t>(out, q.fast_mode ? 1 : 0);
  return out;
}

Result<ProdQuantizer> parse_quantizer_state(const std::string& path, std::span<const uint8_t> bytes) {
  // Only data of at least 8 bytes that starts with the magic counts as headered; anything else is
  // decoded as a bare record from offset 0.
  if (bytes.size() >= kHeaderSize && std::memcmp(bytes.data(), kMagic, 4) == 0) {
    uint32_t version;
    std::memcpy(&version, bytes.data() + 4, 4);
    // Versions 0 and 1 decode the same way; any version of 2 or more is refused before the record
    // is read.
    if (version >= 2) {
      return fail(strfmt("{} is quantizer format v{}, but this build of lumora reads v{}. The database was "
                         "written by a newer lumora — upgrade lumora to open it.",
                         path, version, kQuantizerFormatVersion));
    }
    // The Reader gets kHeaderSize as its base, so error offsets match positions in the file.
    auto q = decode_record(bytes.subspan(kHeaderSize), kHeaderSize);
    if (!q) return fail(strfmt("{}: {}", path, q.error().text));
    return std::move(*q);
  }

  // No header: a bare record from before the header existed.
  auto q = decode_record(bytes, 0);
  if (q) return std::move(*q);
  // In a headerless file, running out of data is reported as a layout mismatch or truncation,
  // apart from an invalid value.
  if (q.error().kind == DecodeFailure::EndOfData) {
    return fail(strfmt(
        "could not decode {}: the file ends before the layout does ({}). This usually means the database was "
        "written by lumora 0.8.3 or earlier — 0.8.4 changed the dense Haar QR rotation matrix from f32 to bf16 "
        "on disk, and the two layouts are not interchangeable. Regenerate the database from its source vectors; "
        "see the \"Migration\" section of CHANGELOG 0.8.4. If it was written by 0.8.4 or later, the file is "
        "truncated and should be restored from a backup.",
        path, q.error().text));
  }
  return fail(strfmt(
      "could not decode {}: {}. The file is not a valid quantizer state — restore it from a backup, or "
      "regenerate the database from its source vectors.",
      path, q.error().text));
}

}  // namespace lumora
