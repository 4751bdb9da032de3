#include "quantizer/quantizer_state.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "quantizer/rotation.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

constexpr char kMagic[4] = {'L', 'M', 'Q', 'Z'};
constexpr size_t kHeaderSize = 8;

// ------------------------------------------------------------------ writing

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void f32_list(const std::vector<float>& v) {
    u64(v.size());
    raw(v.data(), v.size() * 4);
  }
  void bf16_list(const std::vector<float>& v) {
    u64(v.size());
    size_t at = out_.size();
    out_.resize(at + 2 * v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      uint16_t h = to_bfloat16(v[i]);
      std::memcpy(out_.data() + at + 2 * i, &h, 2);
    }
  }
  void raw(const void* p, size_t size) { out_.append(static_cast<const char*>(p), size); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// ------------------------------------------------------------------ reading

enum class DecodeFailure { EndOfData, Invalid };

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

// Bounds-checked cursor over the record. Offsets in messages count from the
// start of the file.
class Reader {
 public:
  Reader(std::span<const uint8_t> data, size_t base) : data_(data), base_(base) {}

  Decoded<uint64_t> u64(const char* field) {
    if (auto st = need(8, field); !st) return std::unexpected(st.error());
    uint64_t v;
    std::memcpy(&v, data_.data() + pos_, 8);
    pos_ += 8;
    return v;
  }

  Decoded<uint8_t> u8(const char* field) {
    if (auto st = need(1, field); !st) return std::unexpected(st.error());
    return data_[pos_++];
  }

  Decoded<bool> boolean(const char* field) {
    size_t at = pos_;
    auto v = u8(field);
    if (!v) return std::unexpected(v.error());
    if (*v > 1) return invalid(strfmt("invalid boolean {} for {} at offset {}", *v, field, base_ + at));
    return *v == 1;
  }

  // Tag of an optional value.
  Decoded<bool> present(const char* field) {
    size_t at = pos_;
    auto v = u8(field);
    if (!v) return std::unexpected(v.error());
    if (*v > 1) return invalid(strfmt("invalid option tag {} for {} at offset {}", *v, field, base_ + at));
    return *v == 1;
  }

  Decoded<std::vector<float>> f32_list(const char* field) {
    auto count = list_count(4, field);
    if (!count) return std::unexpected(count.error());
    std::vector<float> v(*count);
    // An empty list has no buffer, and memcpy from or to a null pointer is
    // undefined even for zero bytes.
    if (*count > 0) std::memcpy(v.data(), data_.data() + pos_, *count * 4);
    pos_ += *count * 4;
    return v;
  }

  Decoded<std::vector<float>> bf16_list(const char* field) {
    auto count = list_count(2, field);
    if (!count) return std::unexpected(count.error());
    std::vector<float> v(*count);
    const uint8_t* p = data_.data() + pos_;
    for (size_t i = 0; i < *count; ++i) {
      uint16_t h;
      std::memcpy(&h, p + 2 * i, 2);
      v[i] = from_bfloat16(h);
    }
    pos_ += *count * 2;
    return v;
  }

 private:
  std::expected<void, DecodeError> need(size_t size, const char* field) {
    size_t left = data_.size() - pos_;
    if (size > left) {
      return end_of_data(strfmt("unexpected end of data: {} needs {} bytes at offset {}, {} remain", field,
                                size, base_ + pos_, left));
    }
    return {};
  }

  // A count whose elements would run past the end is an end-of-data
  // failure; checked by division so a huge count cannot overflow.
  Decoded<size_t> list_count(size_t elem_size, const char* field) {
    auto count = u64(field);
    if (!count) return std::unexpected(count.error());
    size_t left = data_.size() - pos_;
    if (*count > left / elem_size) {
      std::string need_text = *count > std::numeric_limits<uint64_t>::max() / elem_size
                                  ? strfmt("{} elements of {} bytes", *count, elem_size)
                                  : strfmt("{} bytes", *count * elem_size);
      return end_of_data(strfmt("unexpected end of data: {} needs {} at offset {}, {} remain", field,
                                need_text, base_ + pos_, left));
    }
    return static_cast<size_t>(*count);
  }

  std::span<const uint8_t> data_;
  size_t base_;
  size_t pos_ = 0;
};

#define TRY_DECODE(var, expr)                        \
  auto var##_result = (expr);                        \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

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
  if (!is_pow2(n) || d > n || (n > 1 && d <= n / 2)) {
    return strfmt("{}: n={} is not the padded length of d={}", what, n, d);
  }
  if (signs.size() != n) return strfmt("{}: {} signs for n={}", what, signs.size(), n);
  for (float s : signs) {
    if (s != 1.0f && s != -1.0f) return strfmt("{}: a sign is neither +1 nor -1", what);
  }
  return std::nullopt;
}

// The record decoded; now make sure every later operation stays in bounds.
std::optional<std::string> check_record(const ProdQuantizer& q) {
  const MseQuantizer& m = q.mse_quantizer;
  const QjlQuantizer& j = q.qjl_quantizer;
  if (q.d == 0) return std::string("d is 0");
  if (m.d != q.d || m.n != q.n) {
    return strfmt("mse_quantizer has d={} n={}, the record d={} n={}", m.d, m.n, q.d, q.n);
  }
  if (m.b < 1 || m.b > 8) return strfmt("mse_quantizer.b={} is outside 1..8", m.b);
  if (m.centroids.size() != (size_t{1} << m.b)) {
    return strfmt("{} centroids for b={}", m.centroids.size(), m.b);
  }
  for (size_t k = 0; k < m.centroids.size(); ++k) {
    if (!std::isfinite(m.centroids[k]) || (k > 0 && m.centroids[k] < m.centroids[k - 1])) {
      return std::string("centroids are not finite and ascending");
    }
  }
  if (q.b != (q.fast_mode ? m.b : m.b + 1)) {
    return strfmt("b={} does not match mse_quantizer.b={} with fast_mode={}", q.b, m.b, q.fast_mode);
  }
  if (m.rotation_matrix) {
    if (m.n != m.d) return strfmt("dense rotation with n={} for d={}", m.n, m.d);
    if (!m.rotation_signs.empty()) return std::string("dense rotation with rotation signs");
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
  if (!q.fast_mode && j.n != q.n) return strfmt("qjl_quantizer.n={} for n={}", j.n, q.n);
  return std::nullopt;
}

Decoded<ProdQuantizer> decode_record(std::span<const uint8_t> data, size_t base) {
  Reader reader(data, base);
  auto q = read_record(reader);
  if (!q) return q;
  if (auto problem = check_record(*q)) return invalid("inconsistent quantizer record: " + *problem);
  return q;
}

}  // namespace

std::string serialize_quantizer_state(const ProdQuantizer& q) {
  Writer w;
  w.raw(kMagic, 4);
  w.u32(kQuantizerFormatVersion);
  w.u64(q.d);
  w.u64(q.n);
  w.u64(q.b);
  const MseQuantizer& m = q.mse_quantizer;
  w.u64(m.d);
  w.u64(m.n);
  w.u64(m.b);
  w.f32_list(m.rotation_signs);
  w.f32_list(m.centroids);
  w.u8(m.rotation_matrix ? 1 : 0);
  if (m.rotation_matrix) w.bf16_list(*m.rotation_matrix);
  const QjlQuantizer& j = q.qjl_quantizer;
  w.u64(j.d);
  w.u64(j.n);
  w.f32_list(j.projection_signs);
  w.u8(j.projection_matrix ? 1 : 0);
  if (j.projection_matrix) w.f32_list(*j.projection_matrix);
  w.u8(q.fast_mode ? 1 : 0);
  return w.take();
}

Result<ProdQuantizer> parse_quantizer_state(const std::string& path, std::span<const uint8_t> bytes) {
  if (bytes.size() >= kHeaderSize && std::memcmp(bytes.data(), kMagic, 4) == 0) {
    uint32_t version;
    std::memcpy(&version, bytes.data() + 4, 4);
    if (version >= 2) {
      return fail(strfmt("{} is quantizer format v{}, but this build of lumora reads v{}. The database was "
                         "written by a newer lumora — upgrade lumora to open it.",
                         path, version, kQuantizerFormatVersion));
    }
    auto q = decode_record(bytes.subspan(kHeaderSize), kHeaderSize);
    if (!q) return fail(q.error().text);
    return std::move(*q);
  }

  // No header: a bare record from before the header existed.
  auto q = decode_record(bytes, 0);
  if (q) return std::move(*q);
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

Status save_quantizer_state(const std::string& dir, const ProdQuantizer& q, StorageBackend& backend) {
  std::string bytes = serialize_quantizer_state(q);
  std::string path = strfmt("{}/{}", dir, kQuantizerStateName);
  if (auto st = write_file(path, bytes); !st) {
    return fail(strfmt("failed to write {}: {}", path, st.error().message));
  }
  // A local backend is rooted at this directory: it already has the file.
  if (!backend.is_local()) return backend.put(kQuantizerStateName, bytes);
  return {};
}

Result<ProdQuantizer> load_quantizer_state(const std::string& dir, StorageBackend& backend) {
  std::string path = strfmt("{}/{}", dir, kQuantizerStateName);
  std::string bytes;
  if (path_exists(path)) {
    auto read = read_file(path);
    if (!read) return fail(strfmt("failed to read {}: {}", path, read.error().message));
    bytes = std::move(*read);
  } else if (backend.exists(kQuantizerStateName)) {
    auto fetched = backend.get(kQuantizerStateName);
    if (!fetched) return std::unexpected(fetched.error());
    if (auto st = write_file(path, *fetched); !st) {
      return fail(strfmt("failed to write {}: {}", path, st.error().message));
    }
    bytes = std::move(*fetched);
  } else {
    return fail("Quantizer state not found");
  }
  return parse_quantizer_state(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace lumora
