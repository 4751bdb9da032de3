#include "text/analyzer.h"

#include <optional>

#include "text/tokenizer.h"
#include "util/fnv1a.h"

namespace lumora {

Result<Analyzer> Analyzer::build(const AnalyzerConfig& config) {
  auto language = parse_language(config.language);
  if (!language) return std::unexpected(language.error());
  Analyzer a;
  a.config_ = config;
  a.language_ = *language;
  a.stopwords_ = build_stopword_set(*language, config.stopwords, config.split_on_punctuation);
  if (*language != Language::None) {
    auto stemmer = Stemmer::create(stemmer_algorithm(*language));
    if (!stemmer) return std::unexpected(stemmer.error());
    a.stemmer_ = std::move(*stemmer);
  }
  return a;
}

std::optional<std::string_view> Analyzer::term_of_token(std::string_view token, Stemmer::Lease* lease,
                                                        std::string& lowered) const {
  if (needs_lowercase(token)) {
    lowercase_into(token, lowered);
    token = lowered;
  }
  if (!stopwords_.empty() && stopwords_.contains(token)) return std::nullopt;
  return lease ? lease->stem(token) : token;
}

template <class Fn>
void Analyzer::for_each_term(std::string_view text, Fn&& fn) const {
  // One stemmer object for the whole text: borrowing is a mutex round trip.
  std::optional<Stemmer::Lease> lease;
  if (stemmer_) lease.emplace(stemmer_->lease());
  std::string lowered;
  for_each_token(text, config_.split_on_punctuation, [&](std::string_view token) {
    if (auto term = term_of_token(token, lease ? &*lease : nullptr, lowered)) fn(*term);
  });
}

namespace {

bool all_ascii_digits(std::string_view token) {
  for (char c : token) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void Analyzer::analyze_leased(std::string_view text, Stemmer::Lease& lease, std::string& lowered,
                              std::vector<uint64_t>& keys) const {
  keys.clear();
  // The lent object's cache answers for the tokens seen lately (see
  // TermCache).
  TermCache& cache = lease.cache();
  for_each_token(text, config_.split_on_punctuation, [&](std::string_view token) {
    if (all_ascii_digits(token)) {
      // Every Snowball algorithm rewrites letters only, so a number is its
      // own stem and needs neither stemming nor lowercasing. Numbers are
      // often all different (IDs, counts): they stay out of the cache
      // rather than evict words.
      if (stopwords_.empty() || !stopwords_.contains(token)) keys.push_back(fnv1a64(token));
      return;
    }
    if (!TermCache::cacheable(token)) {
      if (auto term = term_of_token(token, &lease, lowered)) keys.push_back(fnv1a64(*term));
      return;
    }
    TermCache::Cell& cell = cache.cell_of(token);
    if (!cell.holds(token)) {
      auto term = term_of_token(token, &lease, lowered);
      TermCache::remember(cell, token, term ? fnv1a64(*term) : 0, !term);
    }
    if (!cell.stopword) keys.push_back(cell.key);
  });
}

void Analyzer::analyze_into(std::string_view text, std::vector<uint64_t>& keys) const {
  if (!stemmer_) {
    // Without stemming a token costs little more than a cache lookup.
    keys.clear();
    for_each_term(text, [&](std::string_view term) { keys.push_back(fnv1a64(term)); });
    return;
  }
  Stemmer::Lease lease = stemmer_->lease();
  std::string lowered;
  analyze_leased(text, lease, lowered, keys);
}

void Analyzer::analyze_each(std::span<const std::string_view> texts, std::span<std::vector<uint64_t>> keys) const {
  if (!stemmer_) {
    for (size_t i = 0; i < texts.size(); ++i) analyze_into(texts[i], keys[i]);
    return;
  }
  // One lease for all: borrowing is a mutex round trip, which threads
  // analysing short texts side by side would otherwise contend for.
  Stemmer::Lease lease = stemmer_->lease();
  std::string lowered;
  for (size_t i = 0; i < texts.size(); ++i) analyze_leased(texts[i], lease, lowered, keys[i]);
}

std::vector<uint64_t> Analyzer::analyze(std::string_view text) const {
  std::vector<uint64_t> keys;
  analyze_into(text, keys);
  return keys;
}

std::vector<std::string> Analyzer::analyze_terms(std::string_view text) const {
  std::vector<std::string> terms;
  for_each_term(text, [&](std::string_view term) { terms.emplace_back(term); });
  return terms;
}

}  // namespace lumora
