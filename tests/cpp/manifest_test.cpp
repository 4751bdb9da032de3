/*
 * Tests manifest JSON parsing and serialization. The first test does a full round trip and checks
 * key order. Others check the defaults of optional keys and accept the positional array form,
 * unknown keys and an embedded quantizer. The last test requires exact error text, with field
 * names and positions, for damaged input, and a depth limit on nesting.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "storage/manifest.h"

namespace lumora {
namespace {

// This holds only the keys that parse_manifest requires. Dropping seed from it yields the "missing
// field" case below.
constexpr const char* kMinimal = R"({
  "version": 2,
  "d": 8,
  "b": 4,
  "seed": 42,
  "vector_count": 0,
  "storage_uri": "/tmp/x"
})";

TEST(Manifest, RoundTripKeepsEveryFieldAndKeyOrder) {
  Manifest m;
  m.d = 768;
  m.b = 3;
  // The largest uint64 value checks that seed survives serialization without being rounded through
  // a double.
  m.seed = 18446744073709551615ull;
  m.vector_count = 12;
  m.storage_uri = "file:///tmp/db";
  m.metric = Metric::L2;
  m.index_state = IndexState{32, 100, 64, 1.2, 10};
  m.fast_mode = true;
  m.rerank_enabled = false;
  m.rerank_precision = RerankPrecision::ResidualInt4;
  m.normalize = true;
  m.quantizer_type = "srht";
  m.analyzer = AnalyzerConfig{"german", std::vector<std::string>{"der", "die"}, false};
  std::string text = serialize_manifest(m);

  const char* keys[] = {"\"version\"", "\"d\"", "\"b\"", "\"seed\"", "\"vector_count\"", "\"storage_uri\"",
                        "\"quantizer\"", "\"metric\"", "\"index_state\"", "\"fast_mode\"",
                        "\"rerank_enabled\"", "\"rerank_precision\"", "\"normalize\"",
                        "\"quantizer_type\"", "\"analyzer\""};
  size_t last = 0;
  // Each key must start a line indented by two spaces and appear after the previous key, so both
  // presence and order are checked.
  for (const char* k : keys) {
    size_t at = text.find(std::string("\n  ") + k);
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }

  auto back = parse_manifest(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->d, 768u);
  EXPECT_EQ(back->b, 3u);
  EXPECT_EQ(back->seed, m.seed);
  EXPECT_EQ(back->vector_count, 12u);
  EXPECT_EQ(back->storage_uri, m.storage_uri);
  EXPECT_EQ(back->metric, Metric::L2);
  EXPECT_EQ(back->index_state, m.index_state);
  EXPECT_TRUE(back->fast_mode);
  EXPECT_FALSE(back->rerank_enabled);
  EXPECT_EQ(back->rerank_precision, RerankPrecision::ResidualInt4);
  EXPECT_TRUE(back->normalize);
  EXPECT_EQ(back->quantizer_type, "srht");
  EXPECT_EQ(back->analyzer, m.analyzer);
}

TEST(Manifest, MissingOptionalKeysTakeTheirDefaults) {
  auto m = parse_manifest(kMinimal);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->metric, Metric::Ip);
  EXPECT_FALSE(m->index_state.has_value());
  EXPECT_FALSE(m->fast_mode);
  EXPECT_TRUE(m->rerank_enabled);
  EXPECT_EQ(m->rerank_precision, RerankPrecision::Disabled);
  EXPECT_FALSE(m->normalize);
  EXPECT_EQ(m->quantizer_type, "");
  EXPECT_FALSE(m->analyzer.has_value());
}

TEST(Manifest, AcceptsArrayFormUnknownKeysAndEmbeddedQuantizer) {
  // The array maps positionally onto the key order above: version 2, d 16, b 2, seed 7,
  // vector_count 3, storage_uri "db", quantizer null, and metric "cosine". Missing trailing fields
  // keep their defaults, as rerank_enabled shows.
  auto arr = parse_manifest(R"([2, 16, 2, 7, 3, "db", null, "cosine"])");
  ASSERT_TRUE(arr.has_value()) << arr.error().message;
  EXPECT_EQ(arr->d, 16u);
  EXPECT_EQ(arr->metric, Metric::Cosine);
  EXPECT_TRUE(arr->rerank_enabled);

  auto extra = parse_manifest(
      R"({"zzz": [1,2], "version": 2, "d": 8, "b": 4, "seed": 1, "vector_count": 0,
          "storage_uri": "x", "quantizer": {"d": 8, "n": 8}, "index_state": {"max_degree": 8,
          "search_list_size": 16, "alpha": null, "indexed_nodes": 3}})");
  ASSERT_TRUE(extra.has_value()) << extra.error().message;
  EXPECT_TRUE(extra->has_embedded_quantizer);
  ASSERT_TRUE(extra->index_state.has_value());
  // The index_state object omits ef_construction, so it takes the value 200.
  EXPECT_EQ(extra->index_state->ef_construction, 200u);
  // A null alpha parses as NaN rather than failing.
  EXPECT_TRUE(std::isnan(extra->index_state->alpha));
  // A non-finite alpha is written as null and the quantizer never embedded.
  std::string text = serialize_manifest(*extra);
  EXPECT_NE(text.find("\"alpha\": null"), std::string::npos);
  // has_embedded_quantizer is true, yet serialization writes a null quantizer.
  EXPECT_NE(text.find("\"quantizer\": null"), std::string::npos);
}

TEST(Manifest, DamageIsReportedWithFieldAndPosition) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({
  "version": 2,
  "d": 8,
  "b": 4,
  "vector_count": 0,
  "storage_uri": "/tmp/x"
})",
       "missing field `seed` at line 7 column 1"},
      {R"({"version": 2, "d": 8, "d": 9})", "duplicate field `d` at line 1 column 26"},
      {R"({"version": 2, "d": "8", "b": 4, "seed": 1, "vector_count": 0, "storage_uri": "x"})",
       "invalid type for field `d`: string \"8\", expected u64 at line 1 column 23"},
      {R"({"version": 2, "d": -1, "b": 4, "seed": 1, "vector_count": 0, "storage_uri": "x"})",
       "invalid value for field `d`: integer `-1`, expected u64 at line 1 column 23"},
      {R"({"version": 2, "d": 8, "b": 4, "seed": 1, "vector_count": 0, "storage_uri": "x",
"metric": "dot"})",
       "unknown variant `dot` for field `metric`, expected one of `ip`, `cosine`, `l2` at line 2 column 15"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    // The messages are compared whole, so the field name, the offending value, the expected type
    // and the line and column are all fixed.
    EXPECT_EQ(m.error().message, c.message);
  }
  // Deep nesting is refused at the first level too many, before the
  // bookkeeping of every open container grows with the square of the depth.
  for (const std::string& deep : {std::string(3000, '[') + std::string(3000, ']'),
                                  R"({"quantizer": )" + std::string(5000, '[')}) {
    auto m = parse_manifest(deep);
    ASSERT_FALSE(m.has_value());
    // A limit of 64 levels refuses input with 3000 closed brackets, and input with 5000 unclosed
    // brackets under a key.
    EXPECT_TRUE(m.error().message.starts_with("JSON nesting exceeds 64 levels at line 1 column ")) << m.error().message;
  }

  auto malformed = parse_manifest("{\"version\": 2,");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_NE(malformed.error().message.find("line 1"), std::string::npos) << malformed.error().message;
  // A truncated document reports its line, and the message must not carry the JSON library's raw
  // exception tag.
  EXPECT_EQ(malformed.error().message.find("[json.exception"), std::string::npos);
}

}  // namespace
}  // namespace lumora
