/*
 * Exercises the metadata store and the pieces it is built from: the numeric order keys and typed
 * keys of the index, the index file codec and sorted-list helpers, the properties, documents and
 * log file formats, and then the store's load, flush, log replay, renumbering, clearing and
 * in-memory arena. The free helpers build reference values independently of the store's own
 * bookkeeping: `snapshot` renders every record as text, `rebuilt_index` indexes all records from
 * scratch, and `expected_estimate` sums their serialised sizes. Store tests mostly follow one
 * pattern: load, change, drop or flush, reload from the same directory, and compare snapshots, the
 * index and the estimate.
 */
#include "metadata/metadata_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "metadata/metadata_files.h"
#include "metadata/metadata_index.h"
#include "test_support.h"
#include "util/byte_io.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {
namespace {

using testing_support::TempDir;
using json = MetaValue;

// Shorthand that turns a JSON literal into a MetaValue.
json J(const char* text) { return json::parse(text); }

// Loads the store at `bin`. On failure it records a non-fatal failure carrying the loader's
// message and returns a default store, so the test can go on and fail at its later comparisons.
MetadataStore load_ok(const std::string& bin) {
  auto store = MetadataStore::load(bin);
  // The message is only streamed when the expectation fails, which is the only case in which
  // `error()` is present.
  EXPECT_TRUE(store.has_value()) << store.error().message;
  return store.has_value() ? std::move(*store) : MetadataStore();
}

// Reads a whole file. On failure it records the path and returns empty bytes, which every decoder
// tested here refuses.
std::string read_ok(const std::string& path) {
  auto bytes = read_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  // An empty string stands in for a missing file so that the calling assertion, not this helper,
  // reports the mismatch.
  return bytes.value_or("");
}

// The whole observable content of a store: every record (as compact JSON)
// in slot order.
std::string snapshot(const MetadataStore& store) {
  // Two stores give equal snapshots only if they hold the same slots with the same properties and
  // documents. Each record becomes one line, for example
  // `5={"properties":{"a":3},"document":null}`.
  std::string out;
  for (uint32_t slot : store.slots()) {
    auto m = store.record_of(slot);
    // `m` is dereferenced unchecked: every slot listed by `slots()` is expected to have a record.
    out += strfmt("{}={}\n", slot, metadata_text(m->properties, m->document));
  }
  return out;
}

// A reference index built by adding every current record once. Tests compare it with `==` against
// the store's incrementally maintained index, so any entry left behind by an overwrite or removal
// shows up as a difference.
MetadataIndex rebuilt_index(const MetadataStore& store) {
  MetadataIndex index;
  for (uint32_t slot : store.slots()) index.add(slot, store.record_of(slot)->properties);
  return index;
}

// The value `bytes_estimate()` must equal: the length of each record's serialised text plus 4
// bytes per record.
uint64_t expected_estimate(const MetadataStore& store) {
  uint64_t total = 0;
  for (uint32_t slot : store.slots()) {
    auto m = store.record_of(slot);
    // Worked example: `{"a":1}` with no document serialises as
    // `{"properties":{"a":1},"document":null}`, which is 38 bytes, so it adds 42.
    total += metadata_text(m->properties, m->document).size() + 4;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Index keys and the index itself.

TEST(MetadataIndex, OrderKeysCompareLikeTheNumbers) {
  // Spans the whole finite double range, with subnormals (5e-324) and both signed zeros. Every
  // pair is checked, so the keys must preserve both order and equality. Because -0.0 == 0.0, the
  // two zeros must map to the same key.
  const double values[] = {-std::numeric_limits<double>::max(), -1e300, -2.5, -1.0, -5e-324, -0.0,
                           0.0, 5e-324, 1e-300, 1.0, 2.0, 2.5, 1e300, std::numeric_limits<double>::max()};
  for (double a : values) {
    for (double b : values) {
      EXPECT_EQ(order_key_of(a) < order_key_of(b), a < b) << a << " " << b;
      EXPECT_EQ(order_key_of(a) == order_key_of(b), a == b) << a << " " << b;
    }
  }
  // An int and a float of the same value share an order key, so range lookups ignore the int/float
  // distinction. Strings, booleans, NaN and infinity have no order key and never enter range
  // columns.
  EXPECT_EQ(order_key(json(2)), order_key(json(2.0)));
  EXPECT_EQ(order_key(json(uint64_t{7})), order_key_of(7.0));
  EXPECT_EQ(order_key(json("2")), std::nullopt);
  EXPECT_EQ(order_key(json(true)), std::nullopt);
  EXPECT_EQ(order_key(json(std::nan(""))), std::nullopt);
  EXPECT_EQ(order_key(json(INFINITY)), std::nullopt);
}

// Equality keys carry a type prefix. Ints and floats stay apart ("n:2" against "n:2.0"), while
// -0.0 and 0.0 both become "n:0.0". Arrays, objects and infinity have no key at all.
TEST(MetadataIndex, TypedKeys) {
  struct Case {
    json value;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {json(nullptr), "z:"},        {json(true), "b:true"},     {json(false), "b:false"},
      {json(2), "n:2"},             {json(uint64_t{2}), "n:2"}, {json(-3), "n:-3"},
      {json(2.0), "n:2.0"},         {json(-0.0), "n:0.0"},      {json(0.0), "n:0.0"},
      {json(2.5), "n:2.5"},         {json("x:y"), "s:x:y"},     {json(""), "s:"},
      {J("[1]"), std::nullopt},     {J("{}"), std::nullopt},    {json(INFINITY), std::nullopt},
  };
  // The case `"x:y"` gives `"s:x:y"`: the value's own colon is kept after the prefix.
  for (const auto& c : cases) EXPECT_EQ(typed_key(c.value), c.key) << c.value.dump();
}

// Slot 4's `p` is an int 2, slot 1's is a float 2.0 and slot 9's is the string "2". Equality tells
// all three apart, while a numeric range sees only the first two.
TEST(MetadataIndex, EqualityIsTypedAndRangeIsNumeric) {
  MetadataIndex index;
  index.add(4, J(R"({"p": 2, "q": [1], "r": {"s": 1}})"));
  index.add(1, J(R"({"p": 2.0, "q": "x"})"));
  index.add(9, J(R"({"p": "2"})"));
  index.commit();
  const std::string two[] = {"n:2"};
  const std::string two_float[] = {"n:2.0"};
  // `equal_any` takes a list of typed keys. Here each list holds one key, and the int and float
  // keys find different slots.
  EXPECT_EQ(index.equal_any("p", two), SlotList{4});
  EXPECT_EQ(index.equal_any("p", two_float), SlotList{1});
  // Both bounds inclusive at 2 match the int and the float alike, because they share one order
  // key.
  EXPECT_EQ(index.range("p", RangeBound{order_key_of(2), true}, RangeBound{order_key_of(2), true}),
            (SlotList{1, 4}));
  // An exclusive lower bound of 2 with no upper bound: nothing numeric lies above 2, so the result
  // is empty.
  EXPECT_EQ(index.range("p", RangeBound{order_key_of(2), false}, std::nullopt), SlotList{});
  // Arrays and objects are not indexed; a property holding only them is absent.
  EXPECT_FALSE(index.has_equality_property("r"));
  EXPECT_EQ(index.equality_entries(), 4u);  // p x3, q once
  EXPECT_EQ(index.range_entries(), 2u);
  // Removal is given the same properties the slot was added with, and takes back exactly the
  // entries they produced.
  index.remove(4, J(R"({"p": 2, "q": [1], "r": {"s": 1}})"));
  index.commit();
  EXPECT_TRUE(index.equal("p", "n:2").empty());
  // `q` only ever held a string and an array, so it never had a range column.
  EXPECT_FALSE(index.has_range_property("q"));
  index.remove(1, J(R"({"p": 2.0, "q": "x"})"));
  index.commit();
  // After slot 1 goes, the only `p` left is slot 9's string. The range column disappears, while
  // the equality column remains.
  EXPECT_FALSE(index.has_range_property("p"));
  EXPECT_FALSE(index.has_equality_property("q"));
}

// Three committed records, added out of slot order, that mix int/float values of `a`, strings, a
// null and a boolean. This gives the round trip several key kinds in both columns.
MetadataIndex sample_index() {
  MetadataIndex index;
  index.add(3, J(R"({"a": 1, "b": "x", "c": null})"));
  index.add(0, J(R"({"a": 1.5, "b": "y", "d": true})"));
  index.add(7, J(R"({"a": 1, "b": "x"})"));
  index.commit();
  return index;
}

TEST(MetadataIndex, FileRoundTripAndDamage) {
  MetadataIndex index = sample_index();
  std::string bytes = index.encode();
  auto back = MetadataIndex::decode(bytes);
  ASSERT_TRUE(back.has_value());
  // Decoding must reproduce an equal index, and re-encoding it must give the same bytes, so the
  // encoding is deterministic.
  EXPECT_TRUE(*back == index);
  EXPECT_EQ(back->encode(), bytes);
  // An index with no properties still encodes to a file that decodes.
  EXPECT_TRUE(MetadataIndex::decode(MetadataIndex().encode()).has_value());

  // Every cut is refused, never half trusted.
  for (size_t n = 0; n < bytes.size(); ++n) {
    // Each proper prefix, down to zero bytes, must be refused.
    EXPECT_FALSE(MetadataIndex::decode(bytes.substr(0, n)).has_value()) << n;
  }
  // A single trailing byte makes the file unusable too.
  EXPECT_FALSE(MetadataIndex::decode(bytes + "x").has_value());
  // Any single corrupted byte either decodes to some well-formed index or
  // is refused; it never crashes or loops.
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each byte in turn has its low bit, its high bit, and all of its bits flipped. The result is
    // discarded, because only returning at all is required.
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      std::string bad = bytes;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      (void)MetadataIndex::decode(bad);
    }
  }

  // Hand-made blocks that break the list invariants.
  auto file_with_eq_block = [](const std::string& eq) {
    // Wraps an equality block behind the "M2IX" magic, followed by a range block whose property
    // count is 0.
    std::string rng;
    put_le<uint64_t>(rng, 0);
    std::string out = "M2IX";
    put_bytes(out, eq);
    put_bytes(out, rng);
    return out;
  };
  // Builds an equality block in which each of `properties` entries is named "a" and holds the
  // single key "n:1" with the given slot list.
  auto eq_block = [](std::vector<uint32_t> slots, int properties = 1) {
    std::string eq;
    put_le<uint64_t>(eq, properties);
    for (int p = 0; p < properties; ++p) {
      put_bytes(eq, "a");
      put_le<uint64_t>(eq, 1);
      put_bytes(eq, "n:1");
      put_le<uint64_t>(eq, slots.size());
      for (uint32_t s : slots) put_le(eq, s);
    }
    return eq;
  };
  // A strictly ascending slot list is the only accepted form. Descending order, a repeated slot,
  // or an empty list each make the file unusable.
  EXPECT_TRUE(MetadataIndex::decode(file_with_eq_block(eq_block({1, 5}))).has_value());
  EXPECT_FALSE(MetadataIndex::decode(file_with_eq_block(eq_block({5, 1}))).has_value());
  EXPECT_FALSE(MetadataIndex::decode(file_with_eq_block(eq_block({5, 5}))).has_value());
  EXPECT_FALSE(MetadataIndex::decode(file_with_eq_block(eq_block({}))).has_value());
  EXPECT_FALSE(MetadataIndex::decode(file_with_eq_block(eq_block({1}, 2))).has_value());  // name twice
  // An equality block that is nothing but a property count of all ones, with no bytes behind it.
  std::string huge;
  put_le<uint64_t>(huge, ~uint64_t{0});
  EXPECT_FALSE(MetadataIndex::decode(file_with_eq_block(huge)).has_value());
}

TEST(MetadataIndex, SortedListHelpers) {
  const SlotList small = {3, 9}, big = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                        19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};
  // The result is the same whichever argument is the short list.
  EXPECT_EQ(intersect_sorted(small, big), small);
  EXPECT_EQ(intersect_sorted(big, small), small);
  EXPECT_EQ(intersect_sorted(SlotList{1, 4, 6}, SlotList{2, 4, 6, 8}), (SlotList{4, 6}));
  EXPECT_EQ(intersect_sorted(SlotList{40}, big), SlotList{});
  // `subtract_sorted` keeps the first list's slots that are absent from the second.
  EXPECT_EQ(subtract_sorted(SlotList{1, 4, 6}, SlotList{2, 4}), (SlotList{1, 6}));
}

// ---------------------------------------------------------------------------
// File formats.

std::string properties_file(std::string_view magic, const std::vector<std::pair<uint32_t, std::string>>& records,
                            std::optional<uint64_t> count = std::nullopt) {
  // Lays out a properties file: the magic, a u64 record count, then for each record a u32 slot, a
  // u32 text length and the raw JSON text. Passing `count` lets a case claim more records than are
  // written.
  std::string out(magic);
  put_le<uint64_t>(out, count.value_or(records.size()));
  for (const auto& [slot, text] : records) {
    put_le<uint32_t>(out, slot);
    put_le<uint32_t>(out, static_cast<uint32_t>(text.size()));
    out += text;
  }
  return out;
}

// Makes `levels - 1` arrays around a 1, so `nested(3)` is "[[1]]". Once wrapped in `{"a":...}`,
// `nested(511)` sits at the limit tested below and `nested(600)` is well past it.
std::string nested(int levels) {
  return std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']');
}

TEST(MetadataFiles, PropertiesFileForms) {
  // In "M2S2" each record is a bare properties object, listed here with slot 5 before slot 2.
  auto v2 = decode_properties_file(properties_file("M2S2", {{5, R"({"a":1})"}, {2, R"({"b":[true]})"}}), "f");
  ASSERT_TRUE(v2.has_value()) << v2.error().message;
  ASSERT_EQ(v2->size(), 2u);
  EXPECT_EQ((*v2)[0].slot, 5u);
  EXPECT_EQ((*v2)[0].record.properties, J(R"({"a":1})"));
  // `json_bytes` is the length of the record's text: `{"a":1}` is 7 bytes.
  EXPECT_EQ((*v2)[0].json_bytes, 7u);
  EXPECT_FALSE((*v2)[1].record.document.has_value());

  // "M2S1" accepts two shapes. One is an object with `properties` and `document`, where extra
  // fields are ignored. The other is an array of properties followed by an optional document,
  // which may be null or left out.
  auto v1 = decode_properties_file(
      properties_file("M2S1", {{1, R"({"properties":{"a":1},"document":"d","extra":0})"},
                               {2, R"([{"b":2}, null])"},
                               {3, R"([{"c":3}])"}}),
      "f");
  ASSERT_TRUE(v1.has_value()) << v1.error().message;
  EXPECT_EQ((*v1)[0].record.document, "d");
  EXPECT_EQ((*v1)[1].record.properties, J(R"({"b":2})"));
  EXPECT_FALSE((*v1)[2].record.document.has_value());
}

TEST(MetadataFiles, PropertiesFileDamage) {
  // One well-formed record, from which most damage cases are cut or altered.
  const std::string good = properties_file("M2S2", {{1, R"({"a":1})"}});
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Unprintable magic bytes appear in the message as `\x..` escapes. A count of all ones is
  // reported as record 1 of 18446744073709551615 rather than being trusted to size anything.
  const Case cases[] = {
      {"XYZW" + good.substr(4), "invalid metadata magic in /d/metadata.bin: expected M2S1 or M2S2, found XYZW"},
      {std::string("\x01\x02M\xff", 4), R"(invalid metadata magic in /d/metadata.bin: expected M2S1 or M2S2, found \x01\x02M\xff)"},
      {"M2S2", "corrupt metadata file /d/metadata.bin: too short"},
      {"M2", "corrupt metadata file /d/metadata.bin: too short"},
      {"", "corrupt metadata file /d/metadata.bin: too short"},
      {good.substr(0, good.size() - 1), "corrupt metadata file /d/metadata.bin: record 0 of 1 runs past the end"},
      {properties_file("M2S2", {{1, "{}"}}, 2), "corrupt metadata file /d/metadata.bin: record 1 of 2 runs past the end"},
      {properties_file("M2S2", {{1, "{}"}}, ~uint64_t{0}),
       "corrupt metadata file /d/metadata.bin: record 1 of 18446744073709551615 runs past the end"},
      {good + "z", "corrupt metadata file /d/metadata.bin: 1 bytes after the last record"},
      {properties_file("M2S2", {{4, "[1]"}}), "corrupt metadata file /d/metadata.bin: record for slot 4: properties are not a JSON object"},
      {properties_file("M2S2", {{4, R"({"a":1,"a":2})"}}), "corrupt metadata file /d/metadata.bin: record for slot 4: duplicate field `a`"},
      {properties_file("M2S2", {{4, "{\"a\":" + nested(600) + "}"}}),
       "corrupt metadata file /d/metadata.bin: record for slot 4: JSON nesting exceeds 512 levels"},
      {properties_file("M2S1", {{4, R"({"document":"x"})"}}), "corrupt metadata file /d/metadata.bin: record for slot 4: missing field `properties`"},
  };
  // Each case must fail with exactly this message, including the file name passed in.
  for (const auto& c : cases) {
    auto got = decode_properties_file(c.bytes, "/d/metadata.bin");
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message, c.message);
  }
  // Unparsable JSON fails too (the parser's own words follow the prefix).
  auto bad_json = decode_properties_file(properties_file("M2S2", {{4, "{\"a\":"}}), "p");
  // Only the prefix is checked, because the rest of the text comes from the JSON parser.
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_TRUE(bad_json.error().message.starts_with("corrupt metadata file p: record for slot 4: ")) << bad_json.error().message;
  // Nesting up to the limit reads.
  auto deep = decode_properties_file(properties_file("M2S2", {{4, "{\"a\":" + nested(511) + "}"}}), "p");
  ASSERT_TRUE(deep.has_value()) << deep.error().message;
}

// A store large enough that its records are parsed in several parallel
// chunks: they come back in file order, and of two damaged records the one
// first in the file is reported, whichever chunk finished first.
TEST(MetadataFiles, LargePropertiesFileKeepsFileOrderAndReportsTheFirstDamage) {
  // 20000 records at slots 3i+1, small enough to write quickly but enough for the decoder to split
  // them across chunks.
  std::vector<std::pair<uint32_t, std::string>> records;
  for (uint32_t i = 0; i < 20000; ++i) {
    records.emplace_back(3 * i + 1, R"({"i":)" + std::to_string(i) + R"(,"s":"v)" + std::to_string(i % 7) + R"("})");
  }
  auto good = decode_properties_file(properties_file("M2S2", records), "p");
  ASSERT_TRUE(good.has_value()) << good.error().message;
  ASSERT_EQ(good->size(), records.size());
  for (size_t i = 0; i < records.size(); i += 997) {
    EXPECT_EQ((*good)[i].slot, records[i].first);
    EXPECT_EQ((*good)[i].record.properties, J(records[i].second.c_str()));
    EXPECT_EQ((*good)[i].json_bytes, records[i].second.size());
  }
  // Both records are damaged. Record 9000 sits at slot 3 × 9000 + 1 = 27001 and comes first in the
  // file, so its duplicate-field error is the one reported, not record 15000's.
  records[15000].second = "[1]";
  records[9000].second = R"({"a":1,"a":2})";
  auto bad = decode_properties_file(properties_file("M2S2", records), "p");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "corrupt metadata file p: record for slot 27001: duplicate field `a`");
}

// A documents inner block: the header for the count, then one entry per (slot, text) pair in the
// given order.
std::string inner_block(const std::vector<std::pair<uint32_t, std::string>>& docs) {
  std::string inner = docs_inner_header(docs.size());
  for (const auto& [slot, text] : docs) append_docs_entry(inner, slot, text);
  return inner;
}

// A plain zstd frame at level 3, sized by `ZSTD_compressBound` and then cut to the compressed
// length.
std::string zstd_frame(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// The byte after "M2DZ" depends on the inner block's size. Below 8192 it is 0, and the block
// follows uncompressed. From 8192 it is 1, from 262144 it is 3, and from 2097152 it is 6.
TEST(MetadataFiles, DocsCodecFollowsBlockSize) {
  struct Case {
    size_t inner_bytes;
    uint8_t codec;
  };
  // An empty inner block is 12 bytes (the header alone), so 12 means no documents. Every other
  // size comes from one document.
  const Case cases[] = {{12, 0}, {8191, 0}, {8192, 1}, {262143, 1}, {262144, 3}, {2097151, 3}, {2097152, 6}};
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    std::string text;
    if (c.inner_bytes > 12) {
      // One entry adds 8 bytes plus its text on top of the 12-byte header, so the text is
      // `inner_bytes - 20` long: 8192 needs 8172 bytes.
      text.resize(c.inner_bytes - 20);
      for (auto& ch : text) ch = static_cast<char>('a' + rng() % 26);
    }
    auto docs = c.inner_bytes > 12 ? std::vector<std::pair<uint32_t, std::string>>{{9, text}}
                                   : std::vector<std::pair<uint32_t, std::string>>{};
    std::string inner = inner_block(docs);
    ASSERT_EQ(inner.size(), c.inner_bytes);
    auto file = encode_docs_file(inner);
    ASSERT_TRUE(file.has_value());
    ASSERT_GE(file->size(), 5u);
    EXPECT_EQ(file->substr(0, 4), "M2DZ");
    // The codec byte is read as unsigned so that it compares with the case's value.
    EXPECT_EQ(static_cast<uint8_t>((*file)[4]), c.codec) << c.inner_bytes;
    auto back = decode_docs_file(*file, "f");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, docs);
  }
}

TEST(MetadataFiles, DocsFileFormsAndDamage) {
  // A non-ASCII UTF-8 document and an empty one, listed out of slot order.
  const std::vector<std::pair<uint32_t, std::string>> docs = {{3, "héllo"}, {1, ""}, {8, "x"}};
  const std::string inner = inner_block(docs);

  // The older headerless form: one zstd frame holding the inner block.
  auto old = decode_docs_file(zstd_frame(inner), "f");
  ASSERT_TRUE(old.has_value()) << old.error().message;
  EXPECT_EQ(*old, docs);
  // Any of the three levels is read, whatever level the frame really used.
  for (char codec : {1, 3, 6}) {
    // The codec byte names a level, yet reading succeeds whatever level the frame was compressed
    // at, here always 3.
    auto got = decode_docs_file(std::string("M2DZ") + codec + zstd_frame(inner), "f");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, docs);
  }

  struct Case {
    std::string bytes;
    std::string message;
  };
  std::string bad_utf8 = inner_block({{4, "ok"}, {6, "\xc3\x28"}});
  // With codec 0 the inner block follows as is. Codecs 2 and 255 are unsupported. Cutting the last
  // byte of a 3-document block makes document 2 of 3 run past the end.
  const Case cases[] = {
      {"M2DZ", "corrupt docs container in /d/docs: too short"},
      {std::string("M2DZ\x02", 5) + inner, "unsupported docs codec 2 in /d/docs"},
      {std::string("M2DZ\xff", 5) + inner, "unsupported docs codec 255 in /d/docs"},
      {std::string("M2DZ\0", 5) + "XXXX" + inner.substr(4), "invalid docs magic in /d/docs: expected M2D1, found XXXX"},
      {std::string("M2DZ\0", 5) + "M2D", "corrupt docs container in /d/docs: too short"},
      {std::string("M2DZ\0", 5) + inner.substr(0, inner.size() - 1),
       "corrupt docs container in /d/docs: document 2 of 3 runs past the end"},
      {std::string("M2DZ\0", 5) + inner + "!", "corrupt docs container in /d/docs: 1 bytes after the last document"},
      {std::string("M2DZ\0", 5) + bad_utf8, "corrupt docs container in /d/docs: document for slot 6 is not valid UTF-8"},
      {zstd_frame("XXXXYYYYYYYY"), "invalid docs magic in /d/docs: expected M2D1, found XXXX"},
  };
  for (const auto& c : cases) {
    auto got = decode_docs_file(c.bytes, "/d/docs");
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message, c.message);
  }
  // Damaged frames: cut short, trailing bytes, not zstd at all.
  const std::string frame = std::string("M2DZ\x01", 5) + zstd_frame(inner);
  // Damage inside or around a frame, or a file too short for the header, all fail with the
  // container prefix.
  for (const std::string& bad : {frame.substr(0, frame.size() - 3), frame + "zz", std::string("M2")}) {
    auto got = decode_docs_file(bad, "/d/docs");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with("corrupt docs container in /d/docs: ")) << got.error().message;
  }
  // Every prefix of a compressed file is refused.
  for (size_t n = 0; n < frame.size(); ++n) EXPECT_FALSE(decode_docs_file(frame.substr(0, n), "f").has_value());
}

// A log is the magic followed by records: a set with a document, a remove, and a set without a
// document.
TEST(MetadataFiles, LogRecords) {
  std::string log(kMetadataLogMagic);
  append_set_record(log, 7, R"({"a":1})", std::string("doc"));
  append_remove_record(log, 7);
  append_set_record(log, 2, "{}", std::nullopt);
  const size_t whole = log.size();

  // `records[1]` has no record, which marks the remove.
  LogReplay all = decode_metadata_log(log);
  ASSERT_TRUE(all.has_magic);
  ASSERT_EQ(all.records.size(), 3u);
  EXPECT_EQ(all.records[0].slot, 7u);
  EXPECT_EQ(all.records[0].record->document, "doc");
  EXPECT_EQ(all.records[0].json_bytes, 7u);
  EXPECT_FALSE(all.records[1].record.has_value());
  EXPECT_FALSE(all.records[2].record->document.has_value());
  // With nothing damaged, `good_bytes` covers the whole log.
  EXPECT_EQ(all.good_bytes, whole);
  EXPECT_FALSE(all.damage.has_value());

  // Every cut inside a record keeps the records before it and names damage;
  // a cut at a record boundary is simply the end.
  std::vector<size_t> boundaries = {4};
  // Any cut that leaves no damage marks a record boundary. The magic alone (4 bytes) is an empty
  // log and is the first boundary.
  for (size_t n = 5; n <= whole; ++n) {
    LogReplay r = decode_metadata_log(std::string_view(log).substr(0, n));
    if (!r.damage) boundaries.push_back(n);
    EXPECT_LE(r.good_bytes, n);
  }
  // The first set record is 24 bytes: 7 bytes of JSON and a 3-byte document leave 14 bytes of
  // framing. The remove record takes 5 bytes.
  EXPECT_EQ(boundaries, (std::vector<size_t>{4, 4 + 24, 4 + 24 + 5, whole}));

  // No writer produces another type byte: it is damage that ends the log,
  // keeping what came before.
  LogReplay unknown = decode_metadata_log(log + "\x07garbage");
  EXPECT_EQ(unknown.records.size(), 3u);
  EXPECT_EQ(unknown.good_bytes, whole);
  EXPECT_EQ(unknown.damage, std::optional<std::string>("has an unknown type 7"));

  // A set record for slot 1 whose last byte is overwritten with 2.
  std::string bad_flag(kMetadataLogMagic);
  append_set_record(bad_flag, 1, "{}", std::nullopt);
  bad_flag.back() = 2;
  EXPECT_TRUE(decode_metadata_log(bad_flag).damage.has_value());
  std::string bad_json(kMetadataLogMagic);
  append_set_record(bad_json, 1, "[1]", std::nullopt);
  // A set whose JSON is not an object is damage. It ends the log before that record, so
  // `good_bytes` is only the 4-byte magic.
  EXPECT_TRUE(decode_metadata_log(bad_json).damage.has_value());
  EXPECT_EQ(decode_metadata_log(bad_json).good_bytes, 4u);

  // Three bytes cannot hold the magic, and a different magic is not the log's.
  EXPECT_FALSE(decode_metadata_log("M2W").has_magic);
  EXPECT_FALSE(decode_metadata_log("XXXX" + log.substr(4)).has_magic);
}

// ---------------------------------------------------------------------------
// The store.

class MetadataStoreTest : public ::testing::Test {
 protected:
  // Paths inside the temporary directory. The store lives under `db/`, which the first load
  // creates.
  std::string bin() const { return dir_.file("db/metadata.bin"); }
  std::string file(const char* name) const { return dir_.file(std::string("db/") + name); }
  TempDir dir_;
};

TEST_F(MetadataStoreTest, LoadCreatesTheDirectoryAndStartsEmpty) {
  MetadataStore store = load_ok(bin());
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("db")));
  EXPECT_EQ(store.entry_count(), 0u);
  EXPECT_FALSE(store.dirty());
  EXPECT_TRUE(store.flush().has_value());
  // A flush with no changes returns success without writing a snapshot.
  EXPECT_FALSE(path_exists(bin()));  // nothing changed, nothing written
}

// Covers overwrites, a record that becomes empty, a document-only record, an empty-string
// document, and numbers at the edge of the u64 range.
TEST_F(MetadataStoreTest, FlushAndReloadRoundTrip) {
  MetadataStore store = load_ok(bin());
  ASSERT_TRUE(store.set(4, J(R"({"a": 1, "n": {"z": [1, 2.5], "y": null}})"), std::string("doc four")).has_value());
  ASSERT_TRUE(store.set(1, J(R"({"b": "x"})"), std::nullopt).has_value());
  ASSERT_TRUE(store.set(2, J("{}"), std::string("only a document")).has_value());
  ASSERT_TRUE(store.set(3, J(R"({"gone": 1})"), std::nullopt).has_value());
  // An empty record is no record: it could not be read back from the files.
  ASSERT_TRUE(store.set(3, J("{}"), std::nullopt).has_value());
  EXPECT_FALSE(store.record_of(3).has_value());
  // An empty-string document is kept as a document, which is distinct from having none.
  ASSERT_TRUE(store.set(9, J(R"({"big": 18446744073709551615, "neg": -5, "f": -0.0})"), std::string("")).has_value());
  ASSERT_TRUE(store.set(1, J(R"({"b": "y"})"), std::string("replaced")).has_value());
  EXPECT_TRUE(store.dirty());
  EXPECT_TRUE(store.log_not_empty());
  ASSERT_TRUE(store.flush().has_value());
  EXPECT_FALSE(store.dirty());
  // A successful flush leaves no log and none of the three temporary files.
  EXPECT_FALSE(path_exists(file("metadata.wal")));
  for (const char* tmp : {"metadata.tmp", "metadata.docs.tmp", "metadata.idx.tmp"}) EXPECT_FALSE(path_exists(file(tmp)));

  // Only non-empty properties go to metadata.bin; the document-only record
  // lives in the documents file alone.
  auto props = decode_properties_file(read_ok(bin()), bin());
  ASSERT_TRUE(props.has_value());
  std::vector<uint32_t> written;
  for (const auto& r : *props) written.push_back(r.slot);
  std::sort(written.begin(), written.end());
  // Sorted only because the order on disk is not under test. Slot 2 is absent because its
  // properties are empty.
  EXPECT_EQ(written, (std::vector<uint32_t>{1, 4, 9}));
  auto docs = decode_docs_file(read_ok(file("metadata.docs.zst")), "d");
  ASSERT_TRUE(docs.has_value());
  // Slots 1, 2, 4 and 9 all have documents, including slot 9's empty one.
  EXPECT_EQ(docs->size(), 4u);

  MetadataStore back = load_ok(bin());
  EXPECT_EQ(snapshot(back), snapshot(store));
  // `slots()` lists the slots in ascending order.
  EXPECT_EQ(back.slots(), (std::vector<uint32_t>{1, 2, 4, 9}));
  EXPECT_EQ(back.record_of(2)->properties, J("{}"));
  EXPECT_TRUE(back.index() == rebuilt_index(back));
  EXPECT_EQ(back.bytes_estimate(), expected_estimate(back));
  EXPECT_FALSE(back.dirty());
  // The u64 maximum keeps its unsigned type through the files.
  EXPECT_TRUE(back.record_of(9)->properties["big"].is_number_unsigned());
  EXPECT_EQ(back.record_of(9)->document, "");

  // With no document left the documents file stays, empty: a snapshot is
  // always both files, so that a lost one shows.
  for (uint32_t s : {1, 2, 4, 9}) ASSERT_TRUE(back.set(s, J(R"({"k": 1})"), std::nullopt).has_value());
  ASSERT_TRUE(back.flush().has_value());
  // The documents file is still written, holding zero documents.
  auto none = decode_docs_file(read_ok(file("metadata.docs.zst")), "d");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(snapshot(load_ok(bin())), snapshot(back));
}

// One document-only record whose document makes the inner block exactly 8191 or 8192 bytes (the
// 20-byte overhead plus the text). The codec byte must switch from 0 to 1 at that edge.
TEST_F(MetadataStoreTest, DocumentsFileCodecAtTheThreshold) {
  for (size_t inner : {8191u, 8192u}) {
    MetadataStore store = load_ok(bin());
    ASSERT_TRUE(store.set(0, J("{}"), std::string(inner - 20, 'q')).has_value());
    ASSERT_TRUE(store.flush().has_value());
    std::string bytes = read_ok(file("metadata.docs.zst"));
    ASSERT_GE(bytes.size(), 5u);
    // `bytes[4]` is a char, so it is converted before being compared with 0 or 1.
    EXPECT_EQ(static_cast<int>(bytes[4]), inner == 8191 ? 0 : 1);
    EXPECT_EQ(load_ok(bin()).record_of(0)->document->size(), inner - 20);
  }
}

// The first session flushes slots 1 and 2 into snapshots. The second only logs its changes, so the
// reload must rebuild them from the log.
TEST_F(MetadataStoreTest, LogReplaysChangesAfterACrash) {
  {
    MetadataStore store = load_ok(bin());
    ASSERT_TRUE(store.set(1, J(R"({"a": 1})"), std::string("one")).has_value());
    ASSERT_TRUE(store.set(2, J(R"({"a": 2})"), std::nullopt).has_value());
    ASSERT_TRUE(store.flush().has_value());
  }
  std::string expected;
  {
    MetadataStore store = load_ok(bin());
    ASSERT_TRUE(store.set(1, J(R"({"a": 10})"), std::nullopt).has_value());  // update
    ASSERT_TRUE(store.remove(2).has_value());
    ASSERT_TRUE(store.remove(77).has_value());  // no record: nothing logged
    ASSERT_TRUE(store.set(3, J(R"({"a": 10})"), std::string("three")).has_value());
    expected = snapshot(store);
    // Dropped without a flush: the snapshot files are stale, the index file
    // on disk describes the old records.
  }
  // Three records: the update of 1, the removal of 2, and the set of 3.
  LogReplay log = decode_metadata_log(read_ok(file("metadata.wal")));
  EXPECT_EQ(log.records.size(), 3u);
  MetadataStore back = load_ok(bin());
  EXPECT_EQ(snapshot(back), expected);
  EXPECT_TRUE(back.log_not_empty());
  // After replay the store is not dirty, although its log still holds records.
  EXPECT_FALSE(back.dirty());
  EXPECT_TRUE(back.index() == rebuilt_index(back));
  EXPECT_EQ(back.bytes_estimate(), expected_estimate(back));
  // Slot 1's update and slot 3's new record both carry `a` = 10. The old value 1 and the removed
  // slot 2 must be gone from the index.
  EXPECT_EQ(back.index().equal("a", "n:10"), (SlotList{1, 3}));
  // A flush folds the log into the snapshots.
  ASSERT_TRUE(back.set(5, J(R"({"z": true})"), std::nullopt).has_value());
  ASSERT_TRUE(back.flush().has_value());
  EXPECT_FALSE(path_exists(file("metadata.wal")));
  EXPECT_EQ(snapshot(load_ok(bin())), snapshot(back));
}

// The first session flushes slot 1, then logs two later sets of it and a set of slot 2. Those
// changes are the metadata log that the open replays.
TEST_F(MetadataStoreTest, ReplayedWriteAheadEntriesDoNotUndoLaterMetadataChanges) {
  {
    MetadataStore store = load_ok(bin());
    ASSERT_TRUE(store.set(1, J(R"({"v": "flushed"})"), std::nullopt).has_value());
    ASSERT_TRUE(store.flush().has_value());
    ASSERT_TRUE(store.set(1, J(R"({"v": "inserted"})"), std::string("d")).has_value());  // an upsert
    ASSERT_TRUE(store.set(1, J(R"({"v": "updated"})"), std::string("d")).has_value());   // update_metadata
    ASSERT_TRUE(store.set(2, J(R"({"v": "two"})"), std::nullopt).has_value());
  }
  // The open replays the write-ahead log's entries after the metadata log:
  // the upsert of slot 1 must not win over the update that followed it.
  MetadataStore store = load_ok(bin());
  // Changes as another write-ahead log would replay them. Slot 1 is an older state than the
  // metadata log holds, slot 3 was never logged, and slot 4 removes a slot that has no record.
  std::vector<MetadataChange> replayed;
  replayed.push_back({1, VectorMetadata{J(R"({"v": "inserted"})"), std::string("d")}});
  replayed.push_back({2, VectorMetadata{J(R"({"v": "two"})"), std::nullopt}});
  replayed.push_back({3, VectorMetadata{J(R"({"v": "three"})"), std::nullopt}});  // never reached metadata.wal
  replayed.push_back({4, std::nullopt});
  const std::string log_before = read_ok(file("metadata.wal"));
  // The replayed changes are applied only in memory; the metadata log file stays byte for byte the
  // same.
  ASSERT_TRUE(store.apply_replayed(std::move(replayed)).has_value());
  EXPECT_EQ(read_ok(file("metadata.wal")), log_before);  // in memory only
  // Dirty, because slot 3 exists nowhere on disk until the next flush.
  EXPECT_TRUE(store.dirty());
  // Slot 1 keeps the update the metadata log already held, not the older upsert.
  EXPECT_EQ(store.record_of(1)->properties, J(R"({"v": "updated"})"));
  EXPECT_EQ(store.record_of(3)->properties, J(R"({"v": "three"})"));
  EXPECT_TRUE(store.index() == rebuilt_index(store));
  ASSERT_TRUE(store.flush().has_value());
  EXPECT_EQ(snapshot(load_ok(bin())), snapshot(store));
}

// Each case damages the log of two records in one way. The test requires the first reopen to keep
// only `records_kept` of them, and any set made after that reopen to be read at the next open.
TEST_F(MetadataStoreTest, DamagedLogTailNeverHidesLaterRecords) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    size_t records_kept;
  };
  // Cutting the last record keeps only the first. Appending junk or a set with bad JSON keeps
  // both. A bad or short magic keeps none.
  const Case cases[] = {
      {"cut inside the last record", [](std::string& log) { log.resize(log.size() - 3); }, 1},
      {"unknown record type", [](std::string& log) { log += "\x09junk"; }, 2},
      {"set record with bad JSON",
       [](std::string& log) { append_set_record(log, 5, "{nope", std::nullopt); }, 2},
      {"no magic", [](std::string& log) { log[0] = 'X'; }, 0},
      {"magic cut short", [](std::string& log) { log = "M2W"; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory.
    std::filesystem::remove_all(dir_.file("db"));
    {
      MetadataStore store = load_ok(bin());
      ASSERT_TRUE(store.set(1, J(R"({"a": 1})"), std::nullopt).has_value());
      ASSERT_TRUE(store.set(2, J(R"({"a": 2})"), std::string("two")).has_value());
    }
    // The second record is never flushed, so the log is the only place it lives.
    std::string log = read_ok(file("metadata.wal"));
    c.damage(log);
    ASSERT_TRUE(write_file(file("metadata.wal"), log).has_value());
    {
      MetadataStore store = load_ok(bin());
      EXPECT_EQ(store.entry_count(), c.records_kept);
      ASSERT_TRUE(store.set(9, J(R"({"late": true})"), std::nullopt).has_value());
    }
    // The record appended after the damage is replayed at the next open.
    MetadataStore back = load_ok(bin());
    // The late record comes on top of what was kept, so the damaged bytes no longer stop replay
    // before it.
    EXPECT_EQ(back.entry_count(), c.records_kept + 1);
    ASSERT_TRUE(back.record_of(9).has_value());
    EXPECT_EQ(back.record_of(9)->properties, J(R"({"late": true})"));
  }
}

// A good index file is written first and then replaced by unusable variants. Each variant must
// yield an index equal to a fresh rebuild, and no load error.
TEST_F(MetadataStoreTest, UnusableIndexFileIsRebuiltQuietly) {
  {
    MetadataStore store = load_ok(bin());
    for (uint32_t s = 0; s < 20; ++s) {
      // `k` cycles 0, 1, 2, so `k` = 1 falls on slots 1, 4, 7, 10, 13, 16 and 19: 7 slots.
      ASSERT_TRUE(store.set(s, json{{"k", s % 3}, {"f", s * 0.5}}, std::nullopt).has_value());
    }
    ASSERT_TRUE(store.flush().has_value());
  }
  // The index file as the flush wrote it, from which the damaged variants are derived.
  const std::string good = read_ok(file("metadata.idx"));
  MetadataIndex other;
  other.add(0, J(R"({"k": 99})"));
  const std::string variants[] = {
      "",                                  // empty
      "M2IY" + good.substr(4),             // wrong magic
      good.substr(0, good.size() / 2),     // cut short
      good + "x",                          // trailing bytes
      other.encode(),                      // well-formed but describes other records
  };
  // The variant is written in place of the index file before each load.
  for (const auto& bytes : variants) {
    ASSERT_TRUE(write_file(file("metadata.idx"), bytes).has_value());
    MetadataStore store = load_ok(bin());
    ASSERT_TRUE(store.index() == rebuilt_index(store));
    EXPECT_EQ(store.index().equal("k", "n:1").size(), 7u);
    // The next flush replaces the file with a good one.
    ASSERT_TRUE(store.set(0, J(R"({"k": 0})"), std::nullopt).has_value());
    ASSERT_TRUE(store.flush().has_value());
    auto written = MetadataIndex::decode(read_ok(file("metadata.idx")));
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(*written == store.index());
  }
  // A missing index file is rebuilt as well.
  ASSERT_TRUE(remove_file(file("metadata.idx")).has_value());
  MetadataStore store = load_ok(bin());
  EXPECT_TRUE(store.index() == rebuilt_index(store));
}

// A damaged properties file or documents file fails the load, and the message names that file. The
// good properties bytes are restored before the documents case.
TEST_F(MetadataStoreTest, DamagedSnapshotsFailTheLoadNamingTheFile) {
  {
    MetadataStore store = load_ok(bin());
    ASSERT_TRUE(store.set(1, J(R"({"a": 1})"), std::string("d")).has_value());
    ASSERT_TRUE(store.flush().has_value());
  }
  const std::string bin_bytes = read_ok(bin());
  ASSERT_TRUE(write_file(bin(), "NOPE" + bin_bytes.substr(4)).has_value());
  auto bad_bin = MetadataStore::load(bin());
  ASSERT_FALSE(bad_bin.has_value());
  EXPECT_EQ(bad_bin.error().message, strfmt("invalid metadata magic in {}: expected M2S1 or M2S2, found NOPE", bin()));
  ASSERT_TRUE(write_file(bin(), bin_bytes).has_value());

  ASSERT_TRUE(write_file(file("metadata.docs.zst"), "M2DZ").has_value());
  auto bad_docs = MetadataStore::load(bin());
  ASSERT_FALSE(bad_docs.has_value());
  EXPECT_EQ(bad_docs.error().message, strfmt("corrupt docs container in {}: too short", file("metadata.docs.zst")));
}

TEST_F(MetadataStoreTest, FailedFlushKeepsTheLogAndStaysDirty) {
  MetadataStore store = load_ok(bin());
  ASSERT_TRUE(store.set(1, J(R"({"a": 1})"), std::nullopt).has_value());
  // A directory created at the temporary file's path stops the flush from creating that file.
  ASSERT_TRUE(make_dirs(file("metadata.tmp")).has_value());  // the temporary file cannot be created
  auto st = store.flush();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("cannot write " + file("metadata.tmp") + ": ")) << st.error().message;
  // A failed flush leaves the store dirty and the log in place, so nothing is lost.
  EXPECT_TRUE(store.dirty());
  EXPECT_TRUE(path_exists(file("metadata.wal")));
  EXPECT_EQ(snapshot(load_ok(bin())), snapshot(store));  // a reopen still replays the log

  // Once the blocking directory is removed, the same flush succeeds and drops the log.
  std::filesystem::remove(file("metadata.tmp"));
  ASSERT_TRUE(store.flush().has_value());
  EXPECT_FALSE(store.dirty());
  EXPECT_FALSE(path_exists(file("metadata.wal")));
  EXPECT_EQ(snapshot(load_ok(bin())), snapshot(store));
}

// The first set appends normally. The file size limit then stops the next append part way, and the
// limit ends with the inner scope.
TEST_F(MetadataStoreTest, FailedAppendKeepsTheChangeAndTheLogUsable) {
  MetadataStore store = load_ok(bin());
  ASSERT_TRUE(store.set(1, J(R"({"a": 1})"), std::nullopt).has_value());
  {
    // The limit is the current log size plus 10 bytes, too little for slot 2's record.
    testing_support::FileSizeLimit limit(read_ok(file("metadata.wal")).size() + 10);
    auto st = store.set(2, J(R"({"a": "a value too long to fit"})"), std::nullopt);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message.starts_with("cannot append to " + file("metadata.wal"))) << st.error().message;
  }
  // The change is in memory, and the torn bytes were cut off again.
  ASSERT_TRUE(store.record_of(2).has_value());
  ASSERT_TRUE(store.set(3, J(R"({"a": 3})"), std::nullopt).has_value());
  MetadataStore back = load_ok(bin());
  EXPECT_TRUE(back.record_of(1).has_value());
  // Slot 2 exists only in memory until the flush below.
  EXPECT_FALSE(back.record_of(2).has_value());  // never logged
  EXPECT_TRUE(back.record_of(3).has_value());
  // The flush persists the unlogged change too.
  ASSERT_TRUE(store.flush().has_value());
  EXPECT_EQ(snapshot(load_ok(bin())), snapshot(store));
}

// `old_of_new[i]` is the old slot that becomes slot i.
TEST_F(MetadataStoreTest, RenumberMovesRecordsAndDropsTheLog) {
  MetadataStore store = load_ok(bin());
  // Records at 0, 2, 5 and 7; only slot 5 has a document.
  for (uint32_t s : {0u, 2u, 5u, 7u}) {
    ASSERT_TRUE(store.set(s, json{{"old", s}}, s == 5 ? std::optional<std::string>("five") : std::nullopt).has_value());
  }
  // Survivors 2, 5 and 6 (which has no record) become 0, 1 and 2.
  const uint32_t old_of_new[] = {2, 5, 6};
  // Slots 0 and 7 are not listed and are dropped. Old slot 6 has no record, so new slot 2 stays
  // empty.
  ASSERT_TRUE(store.renumber(old_of_new).has_value());
  EXPECT_FALSE(path_exists(file("metadata.wal")));
  // The log is deleted and the store stays dirty: the renumbered records reach disk only with the
  // next flush.
  EXPECT_TRUE(store.dirty());
  EXPECT_EQ(store.slots(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(store.record_of(0)->properties, J(R"({"old": 2})"));
  EXPECT_EQ(store.record_of(1)->document, "five");
  EXPECT_TRUE(store.index() == rebuilt_index(store));
  EXPECT_EQ(store.bytes_estimate(), expected_estimate(store));
  ASSERT_TRUE(store.flush().has_value());
  EXPECT_EQ(snapshot(load_ok(bin())), snapshot(store));
}

// Slot 4 is flushed with a document and slot 5 is only logged. `clear` must drop both, along with
// the log.
TEST_F(MetadataStoreTest, ClearEmptiesEverythingAndTheFlushReplacesSnapshots) {
  MetadataStore store = load_ok(bin());
  ASSERT_TRUE(store.set(4, J(R"({"a": 1})"), std::string("x")).has_value());
  ASSERT_TRUE(store.flush().has_value());
  ASSERT_TRUE(store.set(5, J(R"({"a": 1})"), std::nullopt).has_value());
  // After clearing, the count, the estimate and the index are all empty, and no log file remains.
  ASSERT_TRUE(store.clear().has_value());
  EXPECT_EQ(store.entry_count(), 0u);
  EXPECT_EQ(store.bytes_estimate(), 0u);
  EXPECT_FALSE(store.index().has_equality_property("a"));
  EXPECT_FALSE(path_exists(file("metadata.wal")));
  ASSERT_TRUE(store.set(0, J(R"({"b": 2})"), std::nullopt).has_value());
  // This flush replaces the snapshots, so slot 4 and its document do not come back on reload.
  ASSERT_TRUE(store.flush().has_value());
  MetadataStore back = load_ok(bin());
  EXPECT_EQ(back.slots(), (std::vector<uint32_t>{0}));
  EXPECT_FALSE(back.record_of(0)->document.has_value());
}

// Random changes to 40 slots, checked against the from-scratch index and the estimate. The values
// include int/float pairs that compare equal, both zeros, escaped strings, an array, an object and
// 2^63.
TEST_F(MetadataStoreTest, RandomChangesKeepIndexAndEstimateExact) {
  std::mt19937 rng(99);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const json values[] = {json(1), json(1.0), json(-0.0), json(0), json("s"), json("t\n\"q\""), json(true),
                         json(nullptr), J("[1, 2]"), J(R"({"n": 1})"), json(uint64_t{1} << 63), json(2.5)};
  MetadataStore store = load_ok(bin());
  // Flushes fall on multiples of 97, the last at step 582. The final reload therefore takes steps
  // 583 to 599 from the log.
  for (int step = 0; step < 600; ++step) {
    uint32_t slot = static_cast<uint32_t>(pick(40));
    // One action in ten removes a slot and one applies a batch of five changes. The rest set a
    // random subset of p, q and r, which can be empty and so acts as a removal.
    int action = pick(10);
    if (action == 0) {
      ASSERT_TRUE(store.remove(slot).has_value());
    } else if (action == 1) {
      std::vector<MetadataChange> batch;
      for (int i = 0; i < 5; ++i) {
        uint32_t s = static_cast<uint32_t>(pick(40));
        if (pick(3) == 0) batch.push_back({s, std::nullopt});
        else batch.push_back({s, VectorMetadata{json{{"p", values[pick(12)]}}, std::nullopt}});
      }
      ASSERT_TRUE(store.apply(std::move(batch)).has_value());
    } else {
      json props = json::object();
      for (const char* name : {"p", "q", "r"})
        if (pick(2)) props[name] = values[pick(12)];
      std::optional<std::string> doc;
      // The other document holds a tab, a control byte and a non-ASCII sequence.
      if (pick(3) == 0) doc = pick(2) ? "plain" : "tab\there \x01 \xc3\xa9";
      ASSERT_TRUE(store.set(slot, props, doc).has_value());
    }
    // Step 0 both flushes and checks.
    if (step % 97 == 0) {
      ASSERT_TRUE(store.flush().has_value());
    }
    if (step % 50 == 0) {
      ASSERT_TRUE(store.index() == rebuilt_index(store)) << step;
      ASSERT_EQ(store.bytes_estimate(), expected_estimate(store)) << step;
    }
  }
  ASSERT_TRUE(store.index() == rebuilt_index(store));
  ASSERT_EQ(store.bytes_estimate(), expected_estimate(store));
  // Log replay on top of the last flush reproduces the same store.
  MetadataStore back = load_ok(bin());
  // Replaying the log on the last snapshot gives the same records, index and estimate as the live
  // store.
  EXPECT_EQ(snapshot(back), snapshot(store));
  EXPECT_TRUE(back.index() == store.index());
  EXPECT_EQ(back.bytes_estimate(), store.bytes_estimate());
}

TEST_F(MetadataStoreTest, SerialisedChangesAreTakenAsTheWritePathLoggedThem) {
  MetadataStore store = load_ok(bin());
  ASSERT_TRUE(store.set(3, J(R"({"k": 1})"), std::string("old")).has_value());
  // Non-finite numbers are written as null by the serialiser, so that is
  // what the record reads back and what the index must hold for it.
  const json with_nan = {{"p", std::nan("")}, {"q", {{"r", INFINITY}}}, {"s", "x,\"document\":"}};
  // The document and the string `s` both contain `,"document":` inside quotes. The expected
  // properties show that the split between properties and document still falls at the real field.
  const std::optional<std::string> doc = std::string("a \"quoted\" ,\"document\":null} doc");
  const std::optional<std::string> none;
  const json empty = json::object();
  const json k2 = {{"k", 2}};
  // Each change is the text the write path would log, from which `properties_text_of` takes the
  // properties part.
  const std::string texts[] = {metadata_text(with_nan, doc), metadata_text(empty, none), metadata_text(k2, none)};
  // The changes point to the locals above, so those must live until `apply_serialised` returns.
  const SerialisedChange changes[] = {
      {1, &with_nan, &doc, properties_text_of(texts[0])},
      {3, &empty, &none, properties_text_of(texts[1])},  // an empty record removes
      {7, &k2, &none, properties_text_of(texts[2])},
  };
  ASSERT_TRUE(store.apply_serialised(changes).has_value());
  EXPECT_EQ(store.slots(), (std::vector<uint32_t>{1, 7}));
  // NaN and infinity come back as null, as the serialiser wrote them.
  EXPECT_EQ(store.record_of(1)->properties, J(R"({"p": null, "q": {"r": null}, "s": "x,\"document\":"})"));
  EXPECT_EQ(store.document_of(1), doc);
  // Slot 1's null is indexed under the null key "z:".
  EXPECT_EQ(store.index().equal("p", "z:"), SlotList{1});
  EXPECT_TRUE(store.index() == rebuilt_index(store));
  EXPECT_EQ(store.bytes_estimate(), expected_estimate(store));
  // The log holds the same records.
  EXPECT_EQ(snapshot(load_ok(bin())), snapshot(store));
}

TEST_F(MetadataStoreTest, SnapshotsListingSlotsOutOfOrderOrTwiceLoadWithTheLaterRecord) {
  // No writer produces such files, but the table the records load into is
  // ordered by slot: the later record of a slot must still win.
  std::string bin_bytes(kPropertiesMagic);
  // The file claims three records, with slot 5 listed twice and after slot 2.
  put_le<uint64_t>(bin_bytes, 3);
  for (auto [slot, text] : {std::pair<uint32_t, std::string>{5, R"({"a":1})"}, {2, R"({"b":2})"}, {5, R"({"a":3})"}}) {
    put_le<uint32_t>(bin_bytes, slot);
    put_le<uint32_t>(bin_bytes, static_cast<uint32_t>(text.size()));
    bin_bytes += text;
  }
  std::string inner;
  // Slot 2 has two documents; the later one, "z", must win.
  for (auto [slot, doc] : {std::pair<uint32_t, const char*>{2, "x"}, {9, "y"}, {2, "z"}}) append_docs_entry(inner, slot, doc);
  auto docs = encode_docs_file(docs_inner_header(3) + inner);
  ASSERT_TRUE(docs.has_value());
  ASSERT_TRUE(make_dirs(dir_.file("db")).has_value());
  ASSERT_TRUE(write_file(bin(), bin_bytes).has_value());
  ASSERT_TRUE(write_file(file("metadata.docs.zst"), *docs).has_value());
  MetadataStore store = load_ok(bin());
  // The records come out in slot order. Slot 9 has only a document, so its properties are empty.
  EXPECT_EQ(snapshot(store), "2={\"properties\":{\"b\":2},\"document\":\"z\"}\n"
                             "5={\"properties\":{\"a\":3},\"document\":null}\n"
                             "9={\"properties\":{},\"document\":\"y\"}\n");
  EXPECT_TRUE(store.index() == rebuilt_index(store));
  EXPECT_EQ(store.index().equal("a", "n:3"), SlotList{5});
  EXPECT_EQ(store.bytes_estimate(), expected_estimate(store));
}

// One parameter set for the arena churn: the seed, the slot range, the number of steps, the
// largest document, and how often a removal occurs.
struct ArenaChurn {
  const char* name;
  uint32_t seed;
  uint32_t slots;
  int steps;
  size_t max_doc;   // documents of up to this many bytes
  int remove_in;    // one change in remove_in removes
};

// Its own fixture, because parameterised tests need a `TestWithParam` base, with the same `db/`
// layout.
class MetadataArenaTest : public testing::TestWithParam<ArenaChurn> {
 protected:
  std::string bin() const { return dir_.file("db/metadata.bin"); }
  TempDir dir_;
};

// Interleaved sets, overwrites, removals and batches (whose slots fall
// below the highest one, so the table takes entries in the middle), with a
// renumbering half way: the store must read back exactly what a plain map
// holds, its document views must show the bytes last stored, and the arena
// and table must stay within their compaction bounds.
TEST_P(MetadataArenaTest, MatchesAPlainMapThroughCompactions) {
  // Any one step may set, remove or batch. The model holds exactly the records that should be
  // present.
  const ArenaChurn& c = GetParam();
  std::mt19937 rng(c.seed);
  auto pick = [&](size_t n) { return static_cast<uint32_t>(rng() % n); };
  std::map<uint32_t, VectorMetadata> model;
  MetadataStore store = load_ok(bin());

  // Properties appear with probability 3/4 and a document with 1/2, so about one record in eight
  // is empty and acts as a removal.
  auto random_record = [&](uint32_t step) {
    VectorMetadata rec;
    if (pick(4) != 0) rec.properties = {{"n", step % 17}, {"s", std::string(pick(40), 'a' + step % 26)}};
    if (pick(2) != 0) rec.document = std::string(pick(c.max_doc + 1), static_cast<char>('A' + step % 26));
    return rec;
  };
  // An empty record means no record, the same rule the store applies.
  auto record_in_model = [&](uint32_t slot, const VectorMetadata& rec) {
    if (rec.empty()) {
      model.erase(slot);
    } else {
      model[slot] = rec;
    }
  };
  // Checks every slot in range against the model, then the index, the estimate and the two
  // compaction bounds.
  auto compare = [&](const char* when) {
    std::vector<uint32_t> slots;
    uint64_t live_bytes = 0;
    for (const auto& [slot, rec] : model) {
      slots.push_back(slot);
      // Live bytes are the compact properties text plus the document, which is the baseline for
      // the arena bound.
      live_bytes += rec.properties.dump().size() + (rec.document ? rec.document->size() : 0);
    }
    ASSERT_EQ(store.slots(), slots) << when;
    ASSERT_EQ(store.entry_count(), model.size()) << when;
    for (uint32_t slot = 0; slot < c.slots; ++slot) {
      auto it = model.find(slot);
      auto got = store.record_of(slot);
      ASSERT_EQ(got.has_value(), it != model.end()) << when << " slot " << slot;
      if (!got) continue;
      ASSERT_EQ(got->properties, it->second.properties) << when << " slot " << slot;
      ASSERT_EQ(got->document, it->second.document) << when << " slot " << slot;
      auto view = store.document_of(slot);
      ASSERT_EQ(view.has_value(), it->second.document.has_value());
      if (view) ASSERT_EQ(*view, *it->second.document);
    }
    ASSERT_TRUE(store.index() == rebuilt_index(store)) << when;
    ASSERT_EQ(store.bytes_estimate(), expected_estimate(store)) << when;
    // What compaction promises: dead bytes and vacant entries never
    // outweigh the live ones by more than the minimum.
    ASSERT_LE(store.arena_bytes(), 2 * live_bytes + MetadataStore::kMinCompactBytes) << when;
    // For example, with 100 live records the table may hold at most 200 + kMinCompactEntries
    // entries. The arena bound above works the same way on `live_bytes`.
    ASSERT_LE(store.table_entries(), 2 * model.size() + MetadataStore::kMinCompactEntries) << when;
  };

  // With `remove_in` 2 the action is always 0 or 1, so the "removals" case never makes a single
  // set, only removals and batches.
  for (int step = 0; step < c.steps; ++step) {
    const uint32_t slot = pick(c.slots);
    const uint32_t action = pick(static_cast<size_t>(c.remove_in));
    if (action == 0) {
      ASSERT_TRUE(store.remove(slot).has_value());
      model.erase(slot);
    } else if (action == 1) {
      std::vector<MetadataChange> batch;
      // The model is updated entry by entry, so a slot repeated in a batch ends with its last
      // entry. The batch must give the same result.
      for (int i = 0; i < 20; ++i) {
        const uint32_t s = pick(c.slots);
        if (pick(4) == 0) {
          batch.push_back({s, std::nullopt});
          model.erase(s);
        } else {
          VectorMetadata rec = random_record(static_cast<uint32_t>(step + i));
          record_in_model(s, rec);
          batch.push_back({s, std::move(rec)});
        }
      }
      ASSERT_TRUE(store.apply(std::move(batch)).has_value());
    } else {
      VectorMetadata rec = random_record(static_cast<uint32_t>(step));
      record_in_model(slot, rec);
      ASSERT_TRUE(store.set(slot, rec.properties, rec.document).has_value());
    }
    // Halfway through, the model is renumbered by hand with the same map that is passed to the
    // store.
    if (step == c.steps / 2) {
      ASSERT_NO_FATAL_FAILURE(compare("before renumbering"));
      // Every third slot survives, in reverse order, plus slots without a
      // record and one past the end.
      std::vector<uint32_t> old_of_new;
      // Counts down from `c.slots`, one past the last slot, keeping multiples of 3. With 60 slots
      // that is 60, 57 and so on down to 0, which is 21 entries: new slot 0 has no record and new
      // slot 20 takes old slot 0.
      for (uint32_t s = c.slots + 1; s-- > 0;) {
        if (s % 3 == 0) old_of_new.push_back(s);
      }
      std::map<uint32_t, VectorMetadata> moved;
      for (size_t i = 0; i < old_of_new.size(); ++i) {
        if (auto it = model.find(old_of_new[i]); it != model.end()) moved[static_cast<uint32_t>(i)] = it->second;
      }
      model = std::move(moved);
      ASSERT_TRUE(store.renumber(old_of_new).has_value());
      ASSERT_NO_FATAL_FAILURE(compare("after renumbering"));
    }
    // Step 0 is checked as well, since it is a multiple of 997.
    if (step % 997 == 0) ASSERT_NO_FATAL_FAILURE(compare("during churn"));
  }
  ASSERT_NO_FATAL_FAILURE(compare("at the end"));
  // The log replayed onto the last flush, then a flushed reload.
  store = load_ok(bin());
  ASSERT_NO_FATAL_FAILURE(compare("reloaded from the log"));
  // After a flush the next load must come from the snapshots alone and still match.
  ASSERT_TRUE(store.flush().has_value());
  store = load_ok(bin());
  ASSERT_NO_FATAL_FAILURE(compare("reloaded from the snapshot"));
}

INSTANTIATE_TEST_SUITE_P(
    Churn, MetadataArenaTest,
    testing::Values(
        // Few slots and large documents: overwrites leave dead bytes fast.
        ArenaChurn{"overwrites", 11, 60, 4000, 3000, 10},
        // Many slots, mostly removed: vacant table entries pile up.
        ArenaChurn{"removals", 12, 6000, 9000, 40, 2},
        // Small records, a balance of everything.
        ArenaChurn{"mixed", 13, 800, 6000, 200, 4}),
    [](const testing::TestParamInfo<ArenaChurn>& info) { return std::string(info.param.name); });

// The text limit is one level above the properties limit, because the record object wraps the
// properties.
TEST(MetadataText, NestingBeyondStorablePropertiesIsRefused) {
  // As the write-ahead log holds it: the record object, the properties
  // object, then `arrays` nested arrays under one property.
  auto record_text = [](size_t arrays) {
    // Nesting depth is `arrays` + 2: the record object, the properties object, then the arrays.
    return R"({"properties":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + R"(},"document":null})";
  };
  // With `kMaxMetadataDepth - 1` arrays the properties sit exactly at their limit and are still
  // storable.
  auto deepest = parse_metadata_text(record_text(kMaxMetadataDepth - 1));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message;
  EXPECT_TRUE(check_storable(deepest->properties, deepest->document).has_value());
  // A damaged entry far deeper used to be parsed whole and then copied
  // recursively, overflowing the stack.
  for (size_t arrays : {size_t{kMaxMetadataDepth}, size_t{200000}}) {
    // At `kMaxMetadataDepth` arrays and at 200000 the message is the same, so parsing stops at the
    // limit whatever the depth.
    auto r = parse_metadata_text(record_text(arrays));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "JSON nesting exceeds 513 levels");
  }
}

// Every refusal must leave the record, the batch and the log untouched. Values the files would
// turn into something else must be stored already converted.
TEST_F(MetadataStoreTest, RefusesWhatCouldNotBeReadBack) {
  MetadataStore store = load_ok(bin());
  json deep = json::array({1});
  // Wraps the starting `[1]` `kMaxMetadataDepth - 1` more times.
  for (size_t i = 0; i + 1 < kMaxMetadataDepth; ++i) deep = json::array({deep});  // 512 levels
  json ok = json::object();
  ok["d"] = deep[0];  // 1 + 511 levels
  ASSERT_TRUE(store.set(1, ok, std::nullopt).has_value());
  json too_deep = json::object();
  too_deep["d"] = deep;
  struct Case {
    json properties;
    std::optional<std::string> document;
    std::string message;
  };
  // Too deep, invalid UTF-8 in a document, in a string or in a key, and properties that are not an
  // object. `check_storable` and `set` must give the same message.
  const Case cases[] = {
      {too_deep, std::nullopt, "metadata nesting exceeds 512 levels"},
      {J(R"({"a": 1})"), std::string("\xff"), "document is not valid UTF-8"},
      {json{{"a", std::string("\xc3")}}, std::nullopt, "metadata string is not valid UTF-8"},
      {json{{std::string("\xc3"), 1}}, std::nullopt, "metadata key is not valid UTF-8"},
      {J("[1]"), std::nullopt, "metadata properties must be a JSON object"},
  };
  // The log as it stands before any refused change.
  const std::string log_before = read_ok(file("metadata.wal"));
  for (const auto& c : cases) {
    // `error()` is read unchecked: each case is expected to be refused.
    EXPECT_EQ(check_storable(c.properties, c.document).error().message, c.message);
    auto st = store.set(2, c.properties, c.document);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_FALSE(store.record_of(2).has_value());
    // In a batch, one refused record stops every change of the batch.
    std::vector<MetadataChange> batch;
    // A good set first, then a removal of slot 1, then the refused record. Neither of the first
    // two may take effect.
    batch.push_back({3, VectorMetadata{J(R"({"fine": 1})"), std::nullopt}});
    batch.push_back({1, std::nullopt});
    batch.push_back({2, VectorMetadata{c.properties, c.document}});
    ASSERT_FALSE(store.apply(std::move(batch)).has_value());
    EXPECT_FALSE(store.record_of(3).has_value());
    EXPECT_TRUE(store.record_of(1).has_value());
  }
  // No refused set or batch reached the log.
  EXPECT_EQ(read_ok(file("metadata.wal")), log_before);
  // A multi-byte document is storable alongside properties at the depth limit.
  EXPECT_TRUE(check_storable(ok, std::string("é")).has_value());

  // Non-finite numbers are stored as null, as the files would give them back.
  ASSERT_TRUE(store.set(4, json{{"x", std::nan("")}, {"y", json::array({INFINITY, 1.5})}}, std::nullopt).has_value());
  // NaN and infinity are stored as null, including inside an array.
  EXPECT_EQ(store.record_of(4)->properties, J(R"({"x": null, "y": [null, 1.5]})"));
  EXPECT_EQ(snapshot(load_ok(bin())), snapshot(store));
}

// `records_for` returns references keyed by slot, while `clone_records` and `record_of` return
// copies that later changes do not touch.
TEST_F(MetadataStoreTest, ReadsCopiesAndReferences) {
  MetadataStore store = load_ok(bin());
  ASSERT_TRUE(store.set(1, J(R"({"a": 1})"), std::string("d1")).has_value());
  ASSERT_TRUE(store.set(3, J(R"({"b": 2})"), std::nullopt).has_value());
  // A slot with no record and a repeated slot: the result holds one entry per asked slot that has
  // a record.
  const uint32_t asked[] = {3, 2, 1, 1};
  auto refs = store.records_for(asked);
  // Slots 3 and 1 remain; slot 2 has no record and the second 1 adds nothing.
  EXPECT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs.at(3), *store.properties_of(3));
  EXPECT_EQ(store.document_of(1), "d1");
  EXPECT_FALSE(store.document_of(3).has_value());
  EXPECT_FALSE(store.document_of(2).has_value());
  // The copies are keyed by slot in the same way.
  auto copies = store.clone_records(asked);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies.at(1).document, "d1");
  auto one = store.record_of(1);
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(store.set(1, J(R"({"a": 5})"), std::nullopt).has_value());
  EXPECT_EQ(one->properties, J(R"({"a": 1})"));  // a copy, unaffected
  EXPECT_EQ(copies.at(1).properties, J(R"({"a": 1})"));
  EXPECT_FALSE(store.record_of(2).has_value());
}

// Values at a dotted path, counted over the given slots. In each listing below the values appear
// in the order the slots first show them, and nested values are listed by their compact JSON text.
TEST_F(MetadataStoreTest, ListMetadataValues) {
  MetadataStore store = load_ok(bin());
  ASSERT_TRUE(store.set(0, J(R"({"a": {"b": 1}})"), std::nullopt).has_value());
  ASSERT_TRUE(store.set(1, J(R"({"a": {"b": "x"}})"), std::nullopt).has_value());
  ASSERT_TRUE(store.set(2, J(R"({"a": 1})"), std::nullopt).has_value());
  ASSERT_TRUE(store.set(3, J(R"({"a": {"b": "1"}})"), std::nullopt).has_value());
  ASSERT_TRUE(store.set(4, J(R"({"a": {"b": [1, {"z": null}]}})"), std::nullopt).has_value());
  ASSERT_TRUE(store.set(5, J(R"({"a": {"b": 2.5}})"), std::nullopt).has_value());
  ASSERT_TRUE(store.set(6, J(R"({"a": {"b": "x"}})"), std::nullopt).has_value());
  using Values = std::vector<std::pair<std::string, uint64_t>>;
  // Slot 2's `a` is a number, so it has no `a.b` and adds nothing.
  const uint32_t first_three[] = {0, 1, 2};
  EXPECT_EQ(store.list_metadata_values("a.b", first_three), (Values{{"1", 1}, {"x", 1}}));
  // A number and a string with the same text share their key; slot 7 has no
  // record and slot 5 is not alive here.
  const uint32_t alive[] = {0, 1, 2, 3, 4, 6, 7};
  // Slots 0 and 3 both count under "1", and slots 1 and 6 under "x". Slot 5 is not asked, so 2.5
  // is absent.
  EXPECT_EQ(store.list_metadata_values("a.b", alive),
            (Values{{"1", 2}, {"x", 2}, {R"([1,{"z":null}])", 1}}));
  // At the shorter path, the objects themselves and slot 2's number are the values.
  EXPECT_EQ(store.list_metadata_values("a", first_three),
            (Values{{R"({"b":1})", 1}, {R"({"b":"x"})", 1}, {"1", 1}}));
  // A path no record has gives an empty list.
  EXPECT_EQ(store.list_metadata_values("nope", alive), Values{});
}

}  // namespace
}  // namespace lumora
