#include "text/analyzer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "text/language.h"
#include "text/stopwords.h"
#include "util/fnv1a.h"

namespace lumora {
namespace {

using Terms = std::vector<std::string>;

AnalyzerConfig config(std::string language, bool split = true,
                      std::optional<std::vector<std::string>> stopwords = std::nullopt) {
  AnalyzerConfig c;
  c.language = std::move(language);
  c.split_on_punctuation = split;
  c.stopwords = std::move(stopwords);
  return c;
}

Analyzer build_ok(const AnalyzerConfig& c) {
  auto a = Analyzer::build(c);
  EXPECT_TRUE(a.has_value()) << a.error().message;
  return std::move(*a);
}

struct ExampleCase {
  const char* name;
  AnalyzerConfig config;
  std::string text;
  Terms terms;
};

class AnalyzerExamples : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(AnalyzerExamples, Terms) {
  const auto& c = GetParam();
  Analyzer a = build_ok(c.config);
  EXPECT_EQ(a.analyze_terms(c.text), c.terms);
  // Keys are the FNV-1a hashes of exactly those terms, in order.
  std::vector<uint64_t> keys;
  for (const auto& t : c.terms) keys.push_back(fnv1a64(t));
  EXPECT_EQ(a.analyze(c.text), keys);
}

INSTANTIATE_TEST_SUITE_P(
    Documented, AnalyzerExamples,
    ::testing::Values(
        ExampleCase{"StopwordDroppedAndStemmed", config("english"), "The Running Shoes", {"run", "shoe"}},
        // Punctuation stays inside tokens, each stemmed as a whole.
        ExampleCase{"SplitOffKeepsPunctuation", config("english", false), "foo-bar error_code",
                    {"foo-bar", "error_cod"}},
        ExampleCase{"SplitOnBreaksPunctuation", config("none"), "foo-bar error_code don't",
                    {"foo", "bar", "error", "code", "don", "t"}},
        ExampleCase{"EmptyOverrideDropsNothing", config("english", true, Terms{}), "The the",
                    {"the", "the"}},
        // The override entry is split and lowercased like a document.
        ExampleCase{"OverrideEntrySplit", config("none", true, Terms{"Hello World"}),
                    "hello, WORLD! worlds", {"worlds"}},
        // Stopwords are tested before stemming: "running" is not "run".
        ExampleCase{"StopwordTestedBeforeStem", config("english", true, Terms{"run"}),
                    "run running", {"run"}},
        ExampleCase{"NoneNeitherStemsNorStops", config("none"), "The Running Shoes",
                    {"the", "running", "shoes"}},
        ExampleCase{"OffIsNone", config("off"), "The Running", {"the", "running"}},
        ExampleCase{"EmptyLanguageIsNone", config(""), "The Running", {"the", "running"}},
        ExampleCase{"OverrideWithoutStemmer", config("none", true, Terms{"the"}), "The cats", {"cats"}},
        ExampleCase{"OnlySeparatorsSplitOn", config("english"), " -- ,,; \t\n!? ", {}},
        ExampleCase{"OnlySeparatorsSplitOff", config("english", false), " \t\n\u00a0\u3000 ", {}},
        // "couldn't" adds "couldn" and "t" to the built-in set when splitting.
        ExampleCase{"ContractionStopwords", config("english"), "couldn't t couldn", {}},
        // Without splitting the list's "couldn't" stays whole.
        ExampleCase{"ContractionWholeSplitOff", config("english", false), "couldn't couldn",
                    {"couldn"}},
        ExampleCase{"FrenchBuiltIn", config("french"), "Le chat est sur la table", {"chat", "tabl"}},
        ExampleCase{"SpanishAccentedStopword", config("spanish"), "también tambien gatos", {"gat"}},
        ExampleCase{"ItalianHasNoList", config("italian"), "il gatto", {"il", "gatt"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TokenCase {
  const char* name;
  std::string text;
  Terms split_on;
  Terms split_off;
};

class Tokenising : public ::testing::TestWithParam<TokenCase> {};

// Language "none": what comes out is the lowercased tokens.
TEST_P(Tokenising, BothModes) {
  const auto& c = GetParam();
  EXPECT_EQ(build_ok(config("none", true)).analyze_terms(c.text), c.split_on);
  EXPECT_EQ(build_ok(config("none", false)).analyze_terms(c.text), c.split_off);
}

INSTANTIATE_TEST_SUITE_P(
    Unicode, Tokenising,
    ::testing::Values(
        TokenCase{"Accents", "Naïve CAFÉ", {"naïve", "café"}, {"naïve", "café"}},
        // U+0301 is a combining mark, not Alphabetic: it separates.
        TokenCase{"CombiningMark", "e\u0301cole", {"e", "cole"}, {"e\u0301cole"}},
        // Ideographs and katakana (with U+30FC, a modifier letter) have no case.
        TokenCase{"UncasedScripts", "東京タワー 서울", {"東京タワー", "서울"}, {"東京タワー", "서울"}},
        TokenCase{"Emoji", "fire🔥water", {"fire", "water"}, {"fire🔥water"}},
        TokenCase{"Nul", std::string("a\0b", 3), {"a", "b"}, {std::string("a\0b", 3)}},
        // Nd (Arabic-Indic three), Nl (Roman twelve), No (superscript two, one half).
        TokenCase{"NumericCategories", "٣ Ⅻ x² ½", {"٣", "ⅻ", "x²", "½"}, {"٣", "ⅻ", "x²", "½"}},
        // U+00A0, U+3000, U+2028 are White_Space; U+200B is not.
        TokenCase{"WhiteSpace", "a\u00a0b\u3000c\u2028d e\u200bf", {"a", "b", "c", "d", "e", "f"},
                  {"a", "b", "c", "d", "e\u200bf"}},
        // Full mappings: final sigma, dotted capital I, capital sharp s.
        TokenCase{"FullLowercase", "ΣΊΣΥΦΟΣ İstanbul ẞ", {"σίσυφος", "i\u0307stanbul", "ß"},
                  {"σίσυφος", "i\u0307stanbul", "ß"}},
        // Damaged bytes never reach here from Python, but must not hurt.
        TokenCase{"InvalidBytes", "ab\xff\xc3(cd\xe2\x82", {"ab", "cd"}, {"ab\xff\xc3(cd\xe2\x82"}},
        TokenCase{"Empty", "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseLanguage, AcceptsExactNamesOnly) {
  const auto& names = supported_languages();
  ASSERT_EQ(names.size(), 11u);
  for (size_t i = 0; i < names.size(); ++i) {
    auto lang = parse_language(names[i]);
    ASSERT_TRUE(lang.has_value()) << names[i];
    EXPECT_EQ(stemmer_algorithm(*lang), names[i]);
  }
  for (const char* none : {"none", "off", ""}) EXPECT_EQ(parse_language(none), Language::None);
  for (const char* bad : {"English", "ENGLISH", "english ", "porter", "NONE"}) {
    EXPECT_FALSE(parse_language(bad).has_value()) << bad;
  }
}

TEST(ParseLanguage, MessageListsNamesAndQuotesInput) {
  auto lang = parse_language("English");
  ASSERT_FALSE(lang.has_value());
  EXPECT_EQ(lang.error().message,
            "unknown text language \"English\"; supported: english, french, german, spanish, "
            "portuguese, italian, dutch, swedish, norwegian, danish, russian, or \"none\" to disable "
            "stemming");
  EXPECT_EQ(parse_language("a\"b\n").error().message.substr(0, 30), "unknown text language \"a\\\"b\\n\"");
  auto built = Analyzer::build(config("English"));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, lang.error().message);
}

TEST(Stopwords, BuiltInListSizes) {
  const std::pair<Language, size_t> sizes[] = {
      {Language::English, 142}, {Language::French, 71},  {Language::German, 94},
      {Language::Portuguese, 76}, {Language::Spanish, 78}, {Language::Italian, 0},
      {Language::Dutch, 0},     {Language::Swedish, 0},   {Language::Norwegian, 0},
      {Language::Danish, 0},    {Language::Russian, 0},   {Language::None, 0}};
  for (auto [lang, size] : sizes) EXPECT_EQ(builtin_stopwords(lang).size(), size);
}

// One libstemmer object must never serve two threads at once; the analyzer
// lends one per call. Many threads analysing different texts at the same
// time must each get exactly the single-threaded answer.
TEST(Analyzer, ConcurrentAnalysisMatchesSerial) {
  Analyzer a = build_ok(config("english"));
  const std::vector<std::string> texts = {
      "connections connected connecting generously", "the happiness of running foxes",
      "internationalization organizational relational", "cats ponies caresses sized"};
  std::vector<std::vector<uint64_t>> expected;
  for (const auto& t : texts) expected.push_back(a.analyze(t));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        size_t which = static_cast<size_t>(t + i) % texts.size();
        if (a.analyze(texts[which]) != expected[which]) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// analyze() answers repeated tokens from a cache of recent ones; analyze_terms
// never uses it. Texts with more distinct tokens than the cache has cells
// (so tokens keep evicting each other, sharing cells), in every case form,
// with stopwords and tokens too long to cache, analysed from several
// threads at once, must give exactly the keys of the uncached terms.
class CachedKeys : public ::testing::TestWithParam<const char*> {};

TEST_P(CachedKeys, EqualUncachedKeysUnderConcurrentUse) {
  Analyzer a = build_ok(config(GetParam()));
  const std::vector<std::string> stems = {"connect", "happi", "run", "organ", "relat", "gener", "nation",
                                          "straße", "Über", "ÉTÉ", "поездк", "ΣΟΦΟΣ"};
  const std::vector<std::string> suffixes = {"", "s", "ing", "ed", "ation", "ness", "ly", "ungen", "es", "ами"};
  std::vector<std::string> texts;
  for (int t = 0; t < 300; ++t) {
    std::string text;
    for (int w = 0; w < 40; ++w) {
      const size_t r = static_cast<size_t>(t * 7919 + w * 104729);
      std::string word = stems[r % stems.size()] + suffixes[(r / 13) % suffixes.size()];
      if (r % 5 == 0) word += std::to_string(r % 9000);  // many distinct tokens
      if (r % 7 == 0) word = r % 2 ? "The" : "and";       // stopwords, cased too
      if (r % 11 == 0) word = std::string(20 + r % 8, 'x') + "ing";  // around the cacheable limit
      if (r % 3 == 0) {
        for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      text += word;
      text += w % 4 ? " " : ", ";
    }
    texts.push_back(std::move(text));
  }
  std::vector<std::vector<uint64_t>> expected;
  for (const auto& text : texts) {
    std::vector<uint64_t> keys;
    for (const auto& term : a.analyze_terms(text)) keys.push_back(fnv1a64(term));
    expected.push_back(std::move(keys));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          size_t which = (i * 31 + static_cast<size_t>(t) * 97 + static_cast<size_t>(round)) % texts.size();
          if (a.analyze(texts[which]) != expected[which]) ++mismatches[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
  // The batch form, one lease for many texts, after the cache has filled.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<std::vector<uint64_t>> batch(texts.size());
  a.analyze_each(views, batch);
  EXPECT_EQ(batch, expected);
}

INSTANTIATE_TEST_SUITE_P(Languages, CachedKeys, ::testing::Values("english", "german", "russian", "french", "none"));

}  // namespace
}  // namespace lumora
