// The BM25 full-text index over documents, keyed by slot.
//
// In memory: the posting lists per term key (Bm25Postings: one arena, sorted
// by slot, so insertion and removal use binary search), each document's
// length in terms in an array indexed by slot, the document count and the
// total length, and, once a removal needs it, per document the list of its
// distinct term keys. That last list is not persisted; it is built from the
// postings on the first removal and lets a removal visit only the removed
// document's own posting lists instead of the whole vocabulary, which would
// make updates quadratic.
//
// Invariants (checked where cheap, relied on everywhere):
//  - a slot has a length (lengths_[slot] >= 1) iff it has >= 1 posting; its
//    length is the sum of its frequencies; once the term lists exist, an
//    indexed slot's list holds exactly the keys whose posting list contains
//    it, ascending;
//  - no posting list is empty; document_count_ is the number of slots with
//    a length and total_length_ the sum of the lengths.
//
// Search reads a posting's document length from lengths_ (one read per
// matching slot, not per posting): a copy in every posting would make the
// postings half as large again for no measurable gain in search time.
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
#include "text/bm25_postings.h"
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

  uint64_t document_count() const { return document_count_; }
  uint64_t total_length() const { return total_length_; }
  uint64_t term_count() const { return postings_.term_count(); }
  bool dirty() const { return dirty_; }
  const std::string& path() const { return path_; }
  const AnalyzerConfig& config() const { return analyzer_.config(); }
  const Analyzer& analyzer() const { return analyzer_; }

  // Read access for checks and statistics.
  std::span<const Posting> postings_of(uint64_t key) const { return postings_.find(key); }
  std::optional<uint32_t> length_of(uint32_t slot) const;
  // Every term with its postings (for (auto [key, list] : postings())).
  const Bm25Postings& postings() const { return postings_; }
  // Slot -> length, 0 for a slot that is not indexed; may be shorter than
  // the slots in use.
  std::span<const uint32_t> lengths() const { return lengths_; }
  // The slot's distinct term keys, ascending; nullopt when not indexed.
  // The first call may build every slot's list: not for concurrent readers.
  std::optional<std::vector<uint64_t>> terms_of(uint32_t slot) const;

 private:
  Bm25Index(std::string path, Analyzer analyzer)
      : path_(std::move(path)), analyzer_(std::move(analyzer)) {}

  // Per slot, its distinct term keys, ascending: what a removal must take
  // out of the postings. Built in one pass over the postings when first
  // needed (a bulk load or an open never needs it: it costs about as much
  // memory as the postings and most of an open's time), then kept: the
  // base is one key array with an offset per slot; documents added since
  // live in the overlay, folded into the base once it grows large.
  struct TermLists {
    std::vector<uint64_t> start;  // slot -> first key in keys; size slots + 1
    std::vector<uint64_t> keys;
    std::unordered_map<uint32_t, std::vector<uint64_t>> overlay;

    // Keys of an indexed slot (null when the slot has none recorded).
    std::span<const uint64_t> of(uint32_t slot) const;
  };

  // Inserts an analysed document for a slot that is not indexed.
  void insert_keys(uint32_t slot, std::vector<uint64_t>& keys);
  // Builds terms_ from the postings when it is not kept yet.
  void ensure_term_lists() const;
  // Moves the overlay into the base when it has grown past a fraction of it.
  void fold_term_lists();

  std::string path_;
  Analyzer analyzer_;
  Bm25Postings postings_;
  std::vector<uint32_t> lengths_;
  uint64_t document_count_ = 0;
  // Mutable for the lazy build only, which happens under the write lock or
  // in single-threaded use.
  mutable std::optional<TermLists> terms_;
  uint64_t total_length_ = 0;
  bool dirty_ = false;
};

}  // namespace lumora
