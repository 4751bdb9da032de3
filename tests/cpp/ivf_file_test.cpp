/*
 * Tests the ivf.bin codec, the open-time loader and the persist/remove helpers. An Image builds a
 * valid file field by field, and any single field can be overridden to damage it. The decode
 * helper feeds those bytes to decode_ivf_index. Damage cases run through one parameterized test
 * that matches a substring of the error. IvfLoadTest writes into a temporary directory and
 * captures stderr, so that silent drops can be told apart from warned ones.
 */
#include "index/ivf_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "storage/storage_backend.h"
#include "test_support.h"
#include "util/file_io.h"

namespace lumora {
namespace {

using testing_support::TempDir;

// ivf.bin laid out field by field, each field open to damage. The lengths
// default to the true ones.
struct Image {
  std::string magic = "LIVF";
  // Slot 0 and slot 3 are in cluster 0, slot 1 is in no cluster, and slot 2 is in cluster 1. This
  // matches lists {{0, 3}, {2}} and makes unclustered() return {1}.
  std::vector<uint32_t> table{0, kNoCluster, 1, 0};
  std::optional<uint64_t> table_len;
  uint64_t dim = 2, k = 2;
  // This holds k * dim = 2 * 2 = 4 centroid values, stored row by row.
  std::vector<float> values{1.0f, 0.5f, -0.25f, 2.0f};
  std::optional<uint64_t> value_count;
  std::optional<uint64_t> list_count;
  std::vector<std::vector<uint32_t>> lists{{0, 3}, {2}};
  std::optional<uint64_t> last_list_len;
  std::string tail;

  std::string bytes() const {
    std::string out = magic;
    // Each length field is 8 raw bytes in host byte order. The equality with encode_ivf_index at
    // the end of the first test ties the file's byte order to the host's.
    auto u64 = [&](uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
    // Every element is written as 4 bytes, which covers both the uint32 table and the float
    // values.
    auto u32s = [&](const auto& vs) { out.append(reinterpret_cast<const char*>(vs.data()), 4 * vs.size()); };
    u64(table_len.value_or(table.size()));
    u32s(table);
    u64(dim);
    u64(k);
    u64(value_count.value_or(values.size()));
    u32s(values);
    u64(list_count.value_or(lists.size()));
    for (size_t i = 0; i < lists.size(); ++i) {
      // The override replaces only the length prefix of the final list. Its entries stay as they
      // are, so the decoder must notice that the length runs past the end of the data.
      u64(i + 1 == lists.size() && last_list_len ? *last_list_len : lists[i].size());
      u32s(lists[i]);
    }
    return out + tail;
  }
};

Result<IvfIndex> decode(const std::string& bytes) {
  return decode_ivf_index(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(IvfFile, EncodesTheDocumentedLayoutAndDecodesIt) {
  const Image image;
  auto index = decode(image.bytes());
  ASSERT_TRUE(index.has_value()) << index.error().message;
  const IvfRecord& r = index->record();
  EXPECT_EQ(r.slot_to_cluster, image.table);
  EXPECT_EQ(r.dim, 2u);
  EXPECT_EQ(r.n_clusters, 2u);
  EXPECT_EQ(r.centroids, image.values);
  EXPECT_EQ(r.lists, image.lists);
  EXPECT_EQ(index->unclustered(), std::vector<uint32_t>{1});
  const std::string encoded = encode_ivf_index(r);
  EXPECT_EQ(encoded, image.bytes());
  // 4 magic + 40 + 4 (S + C) + per list 8 + 4 L.
  EXPECT_EQ(encoded.size(), 4 + 40 + 4 * (4 + 4) + (8 + 8) + (8 + 4));
}

TEST(IvfFile, EveryTruncationIsRefused) {
  const std::string full = Image{}.bytes();
  // Every proper prefix, from 0 bytes up to one byte short of the full file, must fail. The last
  // one lacks exactly one byte of the final list.
  for (size_t len = 0; len < full.size(); ++len) {
    EXPECT_FALSE(decode(full.substr(0, len)).has_value()) << len;
  }
}

struct Damage {
  const char* name;
  std::function<void(Image&)> apply;
  const char* message;  // a substring of the error
};

class IvfFileDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(IvfFileDamage, IsRefusedWithAClearMessage) {
  Image image;
  GetParam().apply(image);
  auto index = decode(image.bytes());
  ASSERT_FALSE(index.has_value());
  // Only a substring is required, so each case pins the part of the message that names its own
  // check.
  EXPECT_NE(index.error().message.find(GetParam().message), std::string::npos) << index.error().message;
}

constexpr uint64_t kHuge = ~uint64_t{0};

INSTANTIATE_TEST_SUITE_P(
    Files, IvfFileDamage,
    ::testing::Values(
        Damage{"other_magic", [](Image& i) { i.magic = "LIVG"; }, "invalid IVF file magic"},
        Damage{"magic_only_in_part", [](Image& i) { i.magic = "LIV"; }, "invalid IVF file magic"},
        Damage{"table_past_end", [](Image& i) { i.table_len = kHuge; }, "slot table of"},
        Damage{"table_one_too_long", [](Image& i) { i.table_len = 5; }, "ivf.bin: "},
        Damage{"values_past_end", [](Image& i) { i.value_count = kHuge / 2; }, "centroid values of"},
        Damage{"values_not_k_by_dim", [](Image& i) { i.dim = 3; }, "4 centroid values for 2 clusters of dimension 3"},
        Damage{"huge_k_and_dim",
               [](Image& i) {
                 // The product k * dim = 2^33 * 2^31 = 2^64 wraps to 0 in 64 bits while the file
                 // still holds 4 values. The decode must refuse anyway.
                 i.k = uint64_t{1} << 33;
                 i.dim = uint64_t{1} << 31;
               },
               "ivf.bin: "},
        Damage{"list_count_not_k", [](Image& i) { i.list_count = 3; }, "3 inverted lists for 2 clusters"},
        Damage{"huge_list_count",
               [](Image& i) {
                 // Setting k and the list count to the same huge value passes the "lists equal
                 // clusters" comparison, so the refusal must come from another check.
                 i.k = kHuge;
                 i.list_count = kHuge;
               },
               "ivf.bin: "},
        Damage{"list_past_end", [](Image& i) { i.last_list_len = kHuge; }, "an inverted list of"},
        Damage{"list_slot_past_table", [](Image& i) { i.lists[1] = {4}; }, "holds slot 4 past the slot table"},
        Damage{"list_not_ascending", [](Image& i) { i.lists[0] = {3, 0}; }, "not strictly ascending"},
        Damage{"list_repeats", [](Image& i) { i.lists[0] = {0, 0}; }, "not strictly ascending"},
        Damage{"slot_in_wrong_list",
               [](Image& i) {
                 // Slot 3 now sits in list 1, while table entry 3 still says cluster 0.
                 i.lists[0] = {0};
                 i.lists[1] = {2, 3};
               },
               "slot 3 is in list 1 but the slot table names 0"},
        Damage{"slot_in_no_list", [](Image& i) { i.lists[0] = {0}; }, "the lists hold 2 slots but the slot table assigns 3"},
        Damage{"table_names_missing_cluster", [](Image& i) { i.table[1] = 2; }, "slot 1 names cluster 2 of 2"},
        Damage{"trailing_bytes", [](Image& i) { i.tail = "x"; }, "1 bytes after the last list"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ open-time load

class IvfLoadTest : public ::testing::Test {
 protected:
  void write(const std::string& bytes) { ASSERT_TRUE(write_file(dir_.file("ivf.bin"), bytes).has_value()); }

  // The stderr output is captured so tests can assert on the exact warning, or on the absence of
  // any warning.
  std::optional<IvfIndex> load(uint64_t dim, uint64_t slot_count, std::string* err) {
    ::testing::internal::CaptureStderr();
    auto index = load_ivf_index(dir_.path(), backend_, dim, slot_count);
    *err = ::testing::internal::GetCapturedStderr();
    return index;
  }

  TempDir dir_;
  // This depends on declaration order: dir_ is constructed before backend_ reads its path.
  LocalBackend backend_{dir_.path()};
};

TEST_F(IvfLoadTest, InstallsAMatchingIndexAndIgnoresAnAbsentOne) {
  std::string err;
  // When ivf.bin is missing, the loader returns no index and prints nothing.
  EXPECT_FALSE(load(2, 4, &err).has_value());
  write(Image{}.bytes());
  auto index = load(2, 4, &err);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->n_clusters(), 2u);
  EXPECT_EQ(err, "");
}

TEST_F(IvfLoadTest, DropsUndecodableFilesSilently) {
  for (const std::string& bytes : {std::string("LIV"), std::string("NOPE1234"), Image{}.bytes().substr(0, 30)}) {
    write(bytes);
    std::string err;
    EXPECT_FALSE(load(2, 4, &err).has_value());
    EXPECT_EQ(err, "");
  }
  // Centroids of another dimension than the quantizer's cannot be scored.
  write(Image{}.bytes());
  std::string err;
  // The file decodes, but its centroids have dimension 2 and the caller asks for 3, so the loader
  // refuses it without a warning.
  EXPECT_FALSE(load(3, 4, &err).has_value());
  EXPECT_EQ(err, "");
}

TEST_F(IvfLoadTest, DropsAStaleIndexWithTheWarningAndDeletesTheFile) {
  write(Image{}.bytes());
  std::string err;
  // The table has 4 slots but the pool reports 6. That mismatch is the only case here that warns,
  // and it also deletes the file.
  EXPECT_FALSE(load(2, 6, &err).has_value());
  EXPECT_EQ(err,
            "WARNING: ivf.bin references 4 slots but id_pool has 6; dropping stale IVF index from a previous "
            "compaction.\n");
  EXPECT_FALSE(path_exists(dir_.file("ivf.bin")));
}

TEST(IvfStaleness, OnlyANonEmptyTableOfAnotherLengthIsStale) {
  // A table of length 0 never counts as stale, whatever the slot count is.
  EXPECT_FALSE(ivf_index_is_stale(0, 10));
  EXPECT_FALSE(ivf_index_is_stale(10, 10));
  EXPECT_TRUE(ivf_index_is_stale(9, 10));
  EXPECT_TRUE(ivf_index_is_stale(11, 10));
}

TEST(IvfFilePersist, ReplacesThePreviousFileAndRemovesIt) {
  TempDir dir;
  LocalBackend backend(dir.path());
  ASSERT_TRUE(write_file(dir.file("ivf.bin"), "old").has_value());
  auto index = decode(Image{}.bytes());
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE(persist_ivf_index(*index, dir.path(), backend).has_value());
  EXPECT_EQ(*read_file(dir.file("ivf.bin")), Image{}.bytes());
  // No ivf.bin.tmp may remain after persisting.
  EXPECT_FALSE(path_exists(dir.file("ivf.bin.tmp")));
  ASSERT_TRUE(remove_ivf_index(dir.path(), backend).has_value());
  EXPECT_FALSE(path_exists(dir.file("ivf.bin")));
  // Removing a file that no longer exists still succeeds.
  EXPECT_TRUE(remove_ivf_index(dir.path(), backend).has_value());  // already gone
}

}  // namespace
}  // namespace lumora
