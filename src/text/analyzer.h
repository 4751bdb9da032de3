// The text analyzer: turns a document or a query into term keys.
//
// Per token, in this order: lowercase (only tokens that can change), drop it
// when the stopword set holds it, stem it with the language's Snowball
// algorithm, hash the result with 64-bit FNV-1a. Documents and queries go
// through the same analyzer so that a query's "running shoes" meets a
// document's "run shoe". Terms are never stored as strings: two terms with
// the same key count as one.
//
// An Analyzer is immutable once built; analyze() may run on any number of
// threads at once. analyze() remembers recent tokens in the cache of the
// stemmer object it borrows, which no other thread sees while it is lent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/language.h"
#include "text/stemmer.h"
#include "text/stopwords.h"
#include "util/analyzer_config.h"
#include "util/error.h"

namespace lumora {

class Analyzer {
 public:
  // Fails only for a language name parse_language refuses.
  static Result<Analyzer> build(const AnalyzerConfig& config);

  Analyzer(Analyzer&&) noexcept = default;
  Analyzer& operator=(Analyzer&&) noexcept = default;

  // Term keys in token order, repeats included, stopwords left out.
  std::vector<uint64_t> analyze(std::string_view text) const;
  void analyze_into(std::string_view text, std::vector<uint64_t>& keys) const;
  // analyze_into(texts[i], keys[i]) for each i; keys has texts.size()
  // vectors.
  void analyze_each(std::span<const std::string_view> texts, std::span<std::vector<uint64_t>> keys) const;

  // The final terms before hashing; for tests and diagnostics.
  std::vector<std::string> analyze_terms(std::string_view text) const;

  const AnalyzerConfig& config() const { return config_; }
  Language language() const { return language_; }
  const StopwordSet& stopwords() const { return stopwords_; }

 private:
  Analyzer() = default;

  // The term a token stands for; none for a stopword. The view may point
  // into `lowered` or the lease's buffer.
  std::optional<std::string_view> term_of_token(std::string_view token, Stemmer::Lease* lease,
                                                std::string& lowered) const;
  void analyze_leased(std::string_view text, Stemmer::Lease& lease, std::string& lowered,
                      std::vector<uint64_t>& keys) const;
  template <class Fn>
  void for_each_term(std::string_view text, Fn&& fn) const;

  AnalyzerConfig config_;
  Language language_ = Language::None;
  StopwordSet stopwords_;
  std::unique_ptr<Stemmer> stemmer_;  // null: no stemming
};

}  // namespace lumora
