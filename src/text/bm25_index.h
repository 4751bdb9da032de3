// The BM25 full-text index over documents, keyed by slot.
//
// In memory: posting lists per term key (sorted by slot, so insertion and
// removal use binary search), each document's length in terms, the total
// length, and per document the list of its distinct term keys. That last
// list is not persisted; it is rebuilt from the postings at load and lets a
// removal visit only the removed document's own posting lists instead of the
// whole vocabulary, which would make updates quadratic.
//
// Invariants (checked where cheap, relied on everywhere):
//  - a slot has a length entry iff it has a term list iff it has >= 1
//    posting; its length is the sum of its frequencies; its term list holds
//    exactly the keys whose posting list contains it, ascending;
//  - every posting carries its slot's length;
//  - no posting list is empty; total_length is the sum of the lengths.
//
// Concurrency: mutations need exclusive access (the database write lock);
// search_text and the accessors only read and may run on several threads at
// once, the analyzer included.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/analyzer.h"
#include "text/bm25_file.h"
#include "util/analyzer_config.h"
#include "util/error.h"

namespace lumora {

struct TextHit {
  uint32_t slot;
  float score;

  bool operator==(const TextHit&) const = default;
};

struct Bm25Document {
  uint32_t slot;
  std::string_view text;
};

// What open found in bm25.idx; never an error.
struct Bm25OpenReport {
  bool file_found = false;
  // Set when the file could not be used: why (a read error or the decoder's
  // message, prefixed with the path).
  std::optional<std::string> discarded;
  // The file decoded but was built with another analyzer configuration.
  bool config_changed = false;
};

// The configuration an index is taken to have been built with when its file
// holds none or could not be used: language "none", a present but empty
// stopword list, punctuation splitting on.
AnalyzerConfig unrecorded_analyzer_config();

// True when an index built with `stored` (absent: unrecorded) must be
// emptied and rebuilt for `in_force`: the language strings, the split flag
// or the stopwords differ (both absent, or both present with the same
// strings in the same order, count as equal).
bool analyzer_config_changed(const std::optional<AnalyzerConfig>& stored,
                             const AnalyzerConfig& in_force);

class Bm25Index {
 public:
  static constexpr float kK1 = 1.2f;
  static constexpr float kB = 0.75f;

  // An empty index for the configuration; fails only for an unknown language.
  static Result<Bm25Index> create(std::string path, const AnalyzerConfig& config);

  // Loads bm25.idx at path for the configuration in force. A missing,
  // unreadable or damaged file, or one built with another configuration,
  // gives an empty index; the caller then re-adds every stored document
  // (document_count() == 0 says so). Fails only for an unknown language.
  static Result<Bm25Index> open(std::string path, const AnalyzerConfig& in_force,
                                Bm25OpenReport* report = nullptr);

  // open() on file bytes already in hand; std::nullopt for a missing file.
  static Result<Bm25Index> load(std::string path, std::optional<std::string_view> file_bytes,
                                const AnalyzerConfig& in_force, Bm25OpenReport* report = nullptr);

  Bm25Index(Bm25Index&&) noexcept = default;
  Bm25Index& operator=(Bm25Index&&) noexcept = default;

  // Indexes (or re-indexes) the slot's document. A text that yields no term
  // leaves the slot out of the index.
  void add_document(uint32_t slot, std::string_view text);
  // add_document for many documents at once, the rebuild at open. Texts are
  // analysed in parallel; the result is the same as adding them one by one
  // in the given order (a slot given twice keeps its last text).
  void add_documents(std::span<const Bm25Document> documents);
  // Drops the slot's postings and length; nothing happens for a slot that
  // is not indexed.
  void remove_document(uint32_t slot);
  void clear();

  // After slot compaction: new slot i was old slot old_slot_of_new[i]. Slots
  // that do not appear are dropped. The result equals clearing the index and
  // re-adding every kept document under its new slot.
  void renumber(std::span<const uint32_t> old_slot_of_new);

  // Up to k best slots for the query, by Okapi BM25 score descending, ties
  // by smaller slot. With `allowed` (ascending), only those slots count.
  // Scores use 32-bit float arithmetic throughout.
  std::vector<TextHit> search_text(std::string_view query, size_t k,
                                   std::optional<std::span<const uint32_t>> allowed = {}) const;

  // Writes bm25.idx (temporary file, fsync, rename) when dirty; on failure
  // the index stays dirty so that the next flush tries again.
  Status flush();
  // The file's bytes as flush would write them.
  std::string encode() const;

  uint64_t document_count() const { return lengths_.size(); }
  uint64_t total_length() const { return total_length_; }
  uint64_t term_count() const { return postings_.size(); }
  bool dirty() const { return dirty_; }
  const std::string& path() const { return path_; }
  const AnalyzerConfig& config() const { return analyzer_.config(); }
  const Analyzer& analyzer() const { return analyzer_; }

  // Read access for checks and statistics.
  const std::vector<Posting>* postings_of(uint64_t key) const;
  std::optional<uint32_t> length_of(uint32_t slot) const;
  const PostingMap& postings() const { return postings_; }
  const LengthMap& lengths() const { return lengths_; }
  // The slot's distinct term keys, ascending; null when not indexed. The
  // first call may build every slot's list: not for concurrent readers.
  const std::vector<uint64_t>* terms_of(uint32_t slot) const;

 private:
  Bm25Index(std::string path, Analyzer analyzer)
      : path_(std::move(path)), analyzer_(std::move(analyzer)) {}

  // Inserts an analysed document for a slot that is not indexed.
  void insert_keys(uint32_t slot, std::vector<uint64_t>& keys);
  // Builds terms_ from the postings when it is not kept yet.
  void ensure_term_lists() const;

  std::string path_;
  Analyzer analyzer_;
  PostingMap postings_;
  LengthMap lengths_;
  // Slot -> its distinct keys, ascending: what a removal must take out of
  // the postings. Built from the postings on the first removal (or
  // terms_of) and kept from then on; until then (a bulk load, an open) it
  // is absent, as it would cost about as much memory as the postings
  // themselves and most of the open's time. Mutable for that lazy build
  // only, which happens under the write lock or in single-threaded use.
  mutable std::unordered_map<uint32_t, std::vector<uint64_t>> terms_;
  mutable bool terms_built_ = false;
  uint64_t total_length_ = 0;
  bool dirty_ = false;
};

}  // namespace lumora
