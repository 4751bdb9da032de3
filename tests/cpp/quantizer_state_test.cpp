/*
 * Tests the binary quantizer state format. A file is an 8-byte header, made of the magic LMQZ and
 * a 32-bit version, followed by a record of 8-byte fixed fields, counted lists of signs and
 * centroids, option-tagged matrices and a fast_mode byte. The helpers parse bytes as if read from
 * /db/quantizer.bin, extract an error message, overwrite a 64-bit field and locate the variable
 * fields for a given quantizer. The tests cover round trips, exact size, header versions,
 * headerless records, bad tags, trailing bytes, inconsistent fields and random damage.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quantizer/quantizer_state.h"
#include "quantizer/rotation.h"

namespace lumora {
namespace {

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every parse names the same path, so the expected messages can spell it out in full.
Result<ProdQuantizer> parse(const std::string& bytes) { return parse_quantizer_state("/db/quantizer.bin", as_bytes(bytes)); }

// Turns a success into a fixed marker, so a record that parses when it should not appears as
// "(parsed)" in the failed comparison.
std::string error_of(const Result<ProdQuantizer>& r) { return r ? "(parsed)" : r.error().message; }

// Writes the value in host byte order, the same order in which the tests read the version.
void put_u64(std::string& s, size_t at, uint64_t v) { std::memcpy(s.data() + at, &v, 8); }

// Byte offsets of the fields that follow the fixed part of a record.
struct RecordOffsets {
  size_t rotation_tag, qjl_d, projection_tag, fast_mode;
};
// Walks the record after the header. It steps over the 48-byte fixed part, then the rotation signs
// and the centroids, each an 8-byte count plus 4 bytes per entry. Next come the rotation tag,
// followed when present by a count and 2 bytes per entry, then 16 bytes starting with qjl d, the
// projection signs list, and the projection tag with 4 bytes per entry when present, ending at
// fast_mode. Pass 8 for a headered record and 0 for a bare one.
RecordOffsets offsets_of(const ProdQuantizer& q, size_t header) {
  RecordOffsets o{};
  size_t at = header + 48;
  at += 8 + 4 * q.mse_quantizer.rotation_signs.size();
  at += 8 + 4 * q.mse_quantizer.centroids.size();
  o.rotation_tag = at;
  at += 1 + (q.mse_quantizer.rotation_matrix ? 8 + 2 * q.mse_quantizer.rotation_matrix->size() : 0);
  o.qjl_d = at;
  at += 16 + 8 + 4 * q.qjl_quantizer.projection_signs.size();
  o.projection_tag = at;
  at += 1 + (q.qjl_quantizer.projection_matrix ? 8 + 4 * q.qjl_quantizer.projection_matrix->size() : 0);
  o.fast_mode = at;
  return o;
}

// Compares field by field. The projection matrix must come back exactly, since it is stored as
// 4-byte entries.
void expect_same_quantizer(const ProdQuantizer& got, const ProdQuantizer& want) {
  EXPECT_EQ(got.d, want.d);
  EXPECT_EQ(got.n, want.n);
  EXPECT_EQ(got.b, want.b);
  EXPECT_EQ(got.fast_mode, want.fast_mode);
  EXPECT_EQ(got.mse_quantizer.d, want.mse_quantizer.d);
  EXPECT_EQ(got.mse_quantizer.n, want.mse_quantizer.n);
  EXPECT_EQ(got.mse_quantizer.b, want.mse_quantizer.b);
  EXPECT_EQ(got.mse_quantizer.rotation_signs, want.mse_quantizer.rotation_signs);
  EXPECT_EQ(got.mse_quantizer.centroids, want.mse_quantizer.centroids);
  ASSERT_EQ(got.mse_quantizer.rotation_matrix.has_value(), want.mse_quantizer.rotation_matrix.has_value());
  if (want.mse_quantizer.rotation_matrix) {
    // Stored as bfloat16: what comes back is the widened nearest value.
    const auto& w = *want.mse_quantizer.rotation_matrix;
    const auto& g = *got.mse_quantizer.rotation_matrix;
    ASSERT_EQ(g.size(), w.size());
    for (size_t i = 0; i < w.size(); ++i) ASSERT_EQ(g[i], from_bfloat16(to_bfloat16(w[i]))) << i;
  }
  EXPECT_EQ(got.qjl_quantizer.d, want.qjl_quantizer.d);
  EXPECT_EQ(got.qjl_quantizer.n, want.qjl_quantizer.n);
  EXPECT_EQ(got.qjl_quantizer.projection_signs, want.qjl_quantizer.projection_signs);
  EXPECT_EQ(got.qjl_quantizer.projection_matrix, want.qjl_quantizer.projection_matrix);
}

// All four shapes at d=20 survive a round trip, and each file starts with the magic followed by
// version 1 in host order.
TEST(QuantizerState, RoundTripsEveryShape) {
  struct Case {
    RotationKind rotation;
    bool fast;
  } cases[] = {{RotationKind::Dense, true}, {RotationKind::Dense, false}, {RotationKind::Srht, true}, {RotationKind::Srht, false}};
  for (auto c : cases) {
    ProdQuantizer q = ProdQuantizer::build(20, 3, 42, c.rotation, c.fast);
    std::string bytes = serialize_quantizer_state(q);
    EXPECT_EQ(bytes.substr(0, 4), "LMQZ");
    uint32_t version;
    std::memcpy(&version, bytes.data() + 4, 4);
    EXPECT_EQ(version, 1u);
    auto back = parse(bytes);
    ASSERT_TRUE(back) << back.error().message;
    expect_same_quantizer(*back, q);
  }
}

TEST(QuantizerState, DenseFastRecordSize) {
  ProdQuantizer q = ProdQuantizer::build(768, 4, 42, RotationKind::Dense, true);
  std::string bytes = serialize_quantizer_state(q);
  // For d=768 dense fast: 48 bytes of fixed fields, an empty signs list (8), 16 centroids (8 +
  // 64), the matrix tag and count (9), 768*768 = 589824 bf16 entries taking 1179648 bytes, 16
  // residual bytes, an empty projection signs list (8), an absent tag and fast_mode, plus the
  // 8-byte header.
  const size_t record = 24 + 24 + 8 + 8 + 64 + 9 + 1179648 + 16 + 8 + 1 + 1;
  EXPECT_EQ(bytes.size(), 8 + record);
  auto back = parse(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->mse_quantizer.rotation_matrix->size(), 589824u);
  EXPECT_EQ(back->mse_quantizer.centroids.size(), 16u);
  EXPECT_FALSE(back->qjl_quantizer.projection_matrix);
}

TEST(QuantizerState, HeaderVersions) {
  ProdQuantizer q = ProdQuantizer::build(6, 2, 42, RotationKind::Srht, false);
  std::string bytes = serialize_quantizer_state(q);

  // Version 0 is read as the current layout, and any larger version is refused with an upgrade
  // message. A file that holds only the header fails at the first record field, d at offset 8.
  std::string v0 = bytes;
  v0[4] = 0;
  auto parsed = parse(v0);
  ASSERT_TRUE(parsed) << parsed.error().message;
  expect_same_quantizer(*parsed, q);

  for (uint32_t version : {2u, 77u}) {
    std::string newer = bytes;
    std::memcpy(newer.data() + 4, &version, 4);
    EXPECT_EQ(error_of(parse(newer)),
              "/db/quantizer.bin is quantizer format v" + std::to_string(version) +
                  ", but this build of lumora reads v1. The database was written by a newer lumora — upgrade "
                  "lumora to open it.");
  }

  EXPECT_EQ(error_of(parse(bytes.substr(0, 8))),
            "/db/quantizer.bin: unexpected end of data: d needs 8 bytes at offset 8, 0 remain");
}

TEST(QuantizerState, HeaderlessLegacyRecords) {
  ProdQuantizer q = ProdQuantizer::build(12, 4, 42, RotationKind::Dense, true);
  std::string with_header = serialize_quantizer_state(q);
  // Without a header the record is read from offset 0. A truncated bare record is wrapped in a
  // longer advice message, while the same cut behind a header gives the decoder's plain text with
  // offsets 8 higher.
  std::string bare = with_header.substr(8);

  auto parsed = parse(bare);
  ASSERT_TRUE(parsed) << parsed.error().message;
  expect_same_quantizer(*parsed, q);

  // Cut inside the rotation matrix.
  const size_t cut = offsets_of(q, 0).rotation_tag + 1 + 8 + 100;
  std::string got = error_of(parse(bare.substr(0, cut)));
  EXPECT_EQ(got,
            "could not decode /db/quantizer.bin: the file ends before the layout does (unexpected end of data: "
            "mse_quantizer.rotation_matrix needs 288 bytes at offset 137, 100 remain). This usually means the "
            "database was written by lumora 0.8.3 or earlier — 0.8.4 changed the dense Haar QR rotation matrix "
            "from f32 to bf16 on disk, and the two layouts are not interchangeable. Regenerate the database from "
            "its source vectors; see the \"Migration\" section of CHANGELOG 0.8.4. If it was written by 0.8.4 or "
            "later, the file is truncated and should be restored from a backup.");
  // The same cut behind a header reports the decoder's own text, after the
  // file's path.
  EXPECT_EQ(error_of(parse(with_header.substr(0, cut + 8))),
            "/db/quantizer.bin: unexpected end of data: mse_quantizer.rotation_matrix needs 288 bytes at offset "
            "145, 100 remain");
}

// A fast_mode byte that is not a boolean is refused, and so are tags 7 and 2 in the two option
// fields. Errors in a bare record carry offsets 8 lower, followed by the longer advice text.
TEST(QuantizerState, InvalidTagsAndBooleans) {
  ProdQuantizer q = ProdQuantizer::build(5, 3, 42, RotationKind::Srht, true);
  std::string bytes = serialize_quantizer_state(q);
  RecordOffsets o = offsets_of(q, 8);

  std::string bad_bool = bytes;
  bad_bool[o.fast_mode] = 2;
  EXPECT_EQ(error_of(parse(bad_bool)),
            "/db/quantizer.bin: invalid boolean 2 for fast_mode at offset " + std::to_string(o.fast_mode));
  EXPECT_EQ(error_of(parse(bad_bool.substr(8))),
            "could not decode /db/quantizer.bin: invalid boolean 2 for fast_mode at offset " +
                std::to_string(o.fast_mode - 8) +
                ". The file is not a valid quantizer state — restore it from a backup, or regenerate the "
                "database from its source vectors.");

  std::string bad_tag = bytes;
  bad_tag[o.rotation_tag] = 7;
  EXPECT_EQ(error_of(parse(bad_tag)), "/db/quantizer.bin: invalid option tag 7 for mse_quantizer.rotation_matrix at offset " +
                                          std::to_string(o.rotation_tag));
  bad_tag = bytes;
  bad_tag[o.projection_tag] = 2;
  EXPECT_EQ(error_of(parse(bad_tag)), "/db/quantizer.bin: invalid option tag 2 for qjl_quantizer.projection_matrix at offset " +
                                          std::to_string(o.projection_tag));
}

TEST(QuantizerState, TrailingBytesAreIgnored) {
  ProdQuantizer q = ProdQuantizer::build(9, 2, 42, RotationKind::Dense, false);
  // The 37 extra bytes after a complete record, headered or bare, are never read and cause no
  // error.
  std::string bytes = serialize_quantizer_state(q) + std::string(37, '\x5A');
  auto parsed = parse(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message;
  expect_same_quantizer(*parsed, q);
  parsed = parse(bytes.substr(8));
  ASSERT_TRUE(parsed) << parsed.error().message;
}

// For d=10 at 3 bits, not fast, the record holds b=3 and mse b=2. Each case overwrites one 64-bit
// field so that it breaks a cross-field rule: record d against mse d, b against mse b and
// fast_mode, mse b within 1..8, and qjl d against d.
TEST(QuantizerState, InconsistentRecordsAreRefused) {
  ProdQuantizer q = ProdQuantizer::build(10, 3, 42, RotationKind::Dense, false);
  std::string bytes = serialize_quantizer_state(q);
  struct Case {
    const char* what;
    size_t offset;
    uint64_t value;
    const char* message;
  } cases[] = {
      {"d", 8, 11, "inconsistent quantizer record: mse_quantizer has d=10 n=10, the record d=11 n=10"},
      {"b", 24, 5, "inconsistent quantizer record: b=5 does not match mse_quantizer.b=2 with fast_mode=false"},
      {"mse b", 48, 9, "inconsistent quantizer record: mse_quantizer.b=9 is outside 1..8"},
      {"qjl d", offsets_of(q, 8).qjl_d, 3, "inconsistent quantizer record: qjl_quantizer.d=3 for d=10"},
  };
  for (const auto& c : cases) {
    std::string damaged = bytes;
    put_u64(damaged, c.offset, c.value);
    EXPECT_EQ(error_of(parse(damaged)), std::string("/db/quantizer.bin: ") + c.message) << c.what;
  }
  // A list count far beyond the file is an end of data, not an allocation.
  std::string huge = bytes;
  // Offset 56 is the rotation_signs count, and the message sets the 2^62 elements against the
  // bytes left after offset 64.
  put_u64(huge, 56, uint64_t{1} << 62);
  EXPECT_EQ(error_of(parse(huge)),
            "/db/quantizer.bin: unexpected end of data: mse_quantizer.rotation_signs needs 4611686018427387904 elements of 4 bytes at "
            "offset 64, " + std::to_string(bytes.size() - 64) + " remain");
}

// Every truncation of the headered file and of the bare record must fail. In each of 3000 trials,
// 1 to 3 bytes are XORed with a nonzero value, so each flip changes its byte, and whatever still
// parses must encode, prepare a query, write a slot and score it.
TEST(QuantizerState, DamagedFilesNeverParseIntoSomethingUnusable) {
  // Every prefix fails cleanly; random damage either fails or yields a
  // quantizer that can encode and score without leaving its arrays.
  ProdQuantizer q = ProdQuantizer::build(7, 3, 42, RotationKind::Srht, false);
  std::string bytes = serialize_quantizer_state(q);
  for (size_t len = 0; len < bytes.size(); ++len) {
    EXPECT_FALSE(parse(bytes.substr(0, len))) << len;
    EXPECT_FALSE(parse(bytes.substr(8, len > 8 ? len - 8 : 0))) << len;
  }
  std::mt19937 rng(99);
  std::vector<float> x = {0.5f, -0.5f, 0.5f, -0.5f, 0, 0, 0};
  int usable = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::string damaged = bytes;
    for (int flips = 1 + rng() % 3; flips > 0; --flips) damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
    auto parsed = parse(damaged);
    if (!parsed) continue;
    ++usable;
    EncodedVector code = parsed->encode(x);
    PreparedQuery pq = parsed->prepare_query(x);
    std::vector<uint8_t> slot(parsed->code_stride());
    parsed->write_code_slot(code, 1.0f, slot.data());
    (void)parsed->score_slot(pq, slot.data());
  }
  EXPECT_GT(usable, 0);  // damage to float payloads still parses
}

}  // namespace
}  // namespace lumora
