#include "text/bm25_index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

#include "util/file_io.h"
#include "util/mapped_file.h"
#include "util/format.h"

namespace lumora {

namespace {

// Documents analysed together by add_documents: enough to keep both cores
// busy, few enough that their keys stay a small fraction of the index.
constexpr size_t kAnalyzeChunk = 4096;

// How many documents ahead of the one being inserted add_documents asks for
// its keys' table cells, and then their headers.
constexpr size_t kCellsAhead = 8;
constexpr size_t kHeadersAhead = 4;

uint32_t saturate_u32(size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(n);
}

}  // namespace

AnalyzerConfig unrecorded_analyzer_config() {
  AnalyzerConfig c;
  c.language = "none";
  c.stopwords = std::vector<std::string>{};
  c.split_on_punctuation = true;
  return c;
}

bool analyzer_config_changed(const std::optional<AnalyzerConfig>& stored,
                             const AnalyzerConfig& in_force) {
  // AnalyzerConfig equality compares exactly the three settings, the
  // stopwords as absent-versus-present first and then element by element.
  return stored.value_or(unrecorded_analyzer_config()) != in_force;
}

Result<Bm25Index> Bm25Index::create(std::string path, const AnalyzerConfig& config) {
  auto analyzer = Analyzer::build(config);
  if (!analyzer) return std::unexpected(analyzer.error());
  return Bm25Index(std::move(path), std::move(*analyzer));
}

Result<Bm25Index> Bm25Index::load(std::string path, std::optional<std::string_view> file_bytes,
                                  const AnalyzerConfig& in_force, Bm25OpenReport* report) {
  Bm25OpenReport local;
  if (report == nullptr) report = &local;
  *report = {};
  auto index = create(std::move(path), in_force);
  if (!index || !file_bytes) return index;
  report->file_found = true;
  auto decoded = decode_bm25_file(*file_bytes);
  if (!decoded) {
    report->discarded = strfmt("{}: {}", index->path_, decoded.error().message);
  } else if (analyzer_config_changed(decoded->config, in_force)) {
    report->config_changed = true;
  } else {
    index->postings_ = std::move(decoded->postings);
    index->lengths_ = std::move(decoded->lengths);
    index->document_count_ = decoded->document_count;
    index->total_length_ = decoded->total_length;
    return index;
  }
  // The file on disk no longer describes this index: rewrite it at the
  // next flush even when no document is added.
  index->dirty_ = true;
  return index;
}

Result<Bm25Index> Bm25Index::open(std::string path, const AnalyzerConfig& in_force,
                                  Bm25OpenReport* report) {
  if (!path_exists(path)) return load(std::move(path), std::nullopt, in_force, report);
  // Mapped rather than read: the decoder passes over the bytes once, and a
  // copy would cost as much again in page faults as the decoding.
  auto bytes = MappedFile::open_read_only(path);
  if (bytes) {
    auto span = bytes->bytes();
    return load(std::move(path), std::string_view(reinterpret_cast<const char*>(span.data()), span.size()), in_force,
                report);
  }
  // Unreadable (a directory in its place, an I/O error): an empty index.
  std::string reason = strfmt("{}: {}", path, bytes.error().message);
  auto index = load(std::move(path), std::nullopt, in_force, report);
  if (index) {
    index->dirty_ = true;
    if (report != nullptr) {
      report->file_found = true;
      report->discarded = std::move(reason);
    }
  }
  return index;
}

std::span<const uint64_t> Bm25Index::TermLists::of(uint32_t slot) const {
  if (auto it = overlay.find(slot); it != overlay.end()) return it->second;
  if (slot + uint64_t{1} >= start.size()) return {};
  return std::span<const uint64_t>(keys).subspan(start[slot], start[slot + 1] - start[slot]);
}

void Bm25Index::ensure_term_lists() const {
  if (terms_) return;
  TermLists lists;
  // Count per slot, turn counts into offsets, place the keys, then sort
  // each slot's few keys: linear in the postings.
  lists.start.assign(lengths_.size() + 1, 0);
  for (const auto& [key, list] : postings_) {
    for (const Posting& p : list) ++lists.start[p.slot + 1];
  }
  for (size_t s = 1; s < lists.start.size(); ++s) lists.start[s] += lists.start[s - 1];
  lists.keys.resize(lists.start.back());
  std::vector<uint64_t> fill(lists.start.begin(), lists.start.end() - 1);
  for (const auto& [key, list] : postings_) {
    for (const Posting& p : list) lists.keys[fill[p.slot]++] = key;
  }
  for (size_t s = 0; s + 1 < lists.start.size(); ++s) {
    std::sort(lists.keys.begin() + static_cast<ptrdiff_t>(lists.start[s]),
              lists.keys.begin() + static_cast<ptrdiff_t>(lists.start[s + 1]));
  }
  terms_ = std::move(lists);
}

void Bm25Index::fold_term_lists() {
  TermLists& lists = *terms_;
  if (lists.overlay.size() < std::max<size_t>(4096, document_count_ / 4)) return;
  TermLists folded;
  folded.start.reserve(lengths_.size() + 1);
  folded.keys.reserve(lists.keys.size());
  folded.start.push_back(0);
  for (uint32_t slot = 0; slot < lengths_.size(); ++slot) {
    if (lengths_[slot] != 0) {
      auto keys = lists.of(slot);
      folded.keys.insert(folded.keys.end(), keys.begin(), keys.end());
    }
    folded.start.push_back(folded.keys.size());
  }
  lists = std::move(folded);
}

void Bm25Index::insert_keys(uint32_t slot, std::vector<uint64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  const uint32_t length = saturate_u32(keys.size());
  size_t distinct = 0;
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    postings_.insert(postings_.term_of(keys[i]), Posting{slot, saturate_u32(j - i)});
    keys[distinct++] = keys[i];
    i = j;
  }
  if (slot >= lengths_.size()) lengths_.resize(static_cast<size_t>(slot) + 1);
  lengths_[slot] = length;
  ++document_count_;
  total_length_ += length;
  if (terms_) {
    keys.resize(distinct);
    terms_->overlay.insert_or_assign(slot, std::move(keys));
    fold_term_lists();
  }
}

void Bm25Index::add_document(uint32_t slot, std::string_view text) {
  remove_document(slot);
  std::vector<uint64_t> keys = analyzer_.analyze(text);
  if (keys.empty()) return;
  insert_keys(slot, keys);
  dirty_ = true;
}

void Bm25Index::add_documents(std::span<const Bm25Document> documents) {
  // Slot order makes every posting insertion an append; a stable sort keeps
  // a slot's later text after its earlier one, so the last one wins.
  std::vector<Bm25Document> sorted(documents.begin(), documents.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Bm25Document& a, const Bm25Document& b) { return a.slot < b.slot; });
  // One key vector per document of a chunk, reused from chunk to chunk.
  std::vector<std::vector<uint64_t>> keys(std::min(sorted.size(), kAnalyzeChunk));
  std::vector<std::string_view> texts(keys.size());
  for (size_t begin = 0; begin < sorted.size(); begin += kAnalyzeChunk) {
    size_t end = std::min(sorted.size(), begin + kAnalyzeChunk);
    for (size_t i = begin; i < end; ++i) texts[i - begin] = sorted[i].text;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, end - begin), [&](const tbb::blocked_range<size_t>& r) {
      analyzer_.analyze_each(std::span(texts).subspan(r.begin(), r.size()),
                             std::span(keys).subspan(r.begin(), r.size()));
    });
    for (size_t i = begin; i < end; ++i) {
      if (i + kCellsAhead < end) {
        for (uint64_t key : keys[i + kCellsAhead - begin]) postings_.prefetch_cell(key);
      }
      if (i + kHeadersAhead < end) {
        for (uint64_t key : keys[i + kHeadersAhead - begin]) postings_.prefetch_header(key);
      }
      remove_document(sorted[i].slot);
      if (keys[i - begin].empty()) continue;
      insert_keys(sorted[i].slot, keys[i - begin]);
      dirty_ = true;
    }
  }
}

void Bm25Index::remove_document(uint32_t slot) {
  if (slot >= lengths_.size() || lengths_[slot] == 0) return;
  ensure_term_lists();
  auto keys = terms_->of(slot);
  LUMORA_CHECK(!keys.empty(), "bm25: an indexed slot has no term list");
  for (uint64_t key : keys) {
    LUMORA_CHECK(postings_.erase(key, slot), "bm25: a document's posting is missing");
  }
  terms_->overlay.erase(slot);  // the base entry is ignored once the length is 0
  total_length_ -= std::min<uint64_t>(total_length_, lengths_[slot]);
  lengths_[slot] = 0;
  --document_count_;
  dirty_ = true;
}

void Bm25Index::clear() {
  if (postings_.empty() && document_count_ == 0 && total_length_ == 0) return;
  postings_.clear();
  lengths_ = {};
  terms_.reset();
  document_count_ = 0;
  total_length_ = 0;
  dirty_ = true;
}

void Bm25Index::renumber(std::span<const uint32_t> old_slot_of_new) {
  // Only indexed slots matter; a slot beyond the lengths has no postings.
  constexpr uint32_t kDropped = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> new_of_old(lengths_.size(), kDropped);
  for (size_t n = 0; n < old_slot_of_new.size(); ++n) {
    uint32_t old = old_slot_of_new[n];
    if (old >= new_of_old.size()) continue;
    LUMORA_CHECK(new_of_old[old] == kDropped, "bm25 renumber: an old slot is mapped twice");
    new_of_old[old] = static_cast<uint32_t>(n);
  }
  if (document_count_ == 0 && postings_.empty()) return;

  postings_.rewrite_lists([&](std::span<Posting> list) {
    size_t kept = 0;
    for (const Posting& p : list) {
      uint32_t to = new_of_old[p.slot];
      if (to != kDropped) list[kept++] = Posting{to, p.tf};
    }
    // Compaction keeps the slots' order, so this is normally sorted already.
    auto by_slot = [](const Posting& a, const Posting& b) { return a.slot < b.slot; };
    if (!std::is_sorted(list.begin(), list.begin() + kept, by_slot)) {
      std::sort(list.begin(), list.begin() + kept, by_slot);
    }
    return kept;
  });
  std::vector<uint32_t> lengths(old_slot_of_new.size(), 0);
  uint64_t documents = 0, total = 0;
  for (size_t n = 0; n < old_slot_of_new.size(); ++n) {
    uint32_t old = old_slot_of_new[n];
    if (old >= lengths_.size() || lengths_[old] == 0) continue;
    lengths[n] = lengths_[old];
    ++documents;
    total += lengths_[old];
  }
  lengths_ = std::move(lengths);
  document_count_ = documents;
  total_length_ = total;
  // Rebuilt from the renumbered postings when a removal next needs them.
  terms_.reset();
  dirty_ = true;
}

std::string Bm25Index::encode() const {
  return encode_bm25_file(config(), postings_, lengths_, total_length_);
}

Status Bm25Index::flush() {
  if (!dirty_) return {};
  if (auto slash = path_.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto st = make_dirs(path_.substr(0, slash)); !st) {
      return fail(strfmt("{}: {}", path_, st.error().message));
    }
  }
  if (auto st = write_file_atomic(path_, encode()); !st) {
    return fail(strfmt("{}: {}", path_, st.error().message));
  }
  dirty_ = false;
  return {};
}

std::optional<uint32_t> Bm25Index::length_of(uint32_t slot) const {
  if (slot >= lengths_.size() || lengths_[slot] == 0) return std::nullopt;
  return lengths_[slot];
}

std::optional<std::vector<uint64_t>> Bm25Index::terms_of(uint32_t slot) const {
  if (!length_of(slot)) return std::nullopt;
  ensure_term_lists();
  auto keys = terms_->of(slot);
  return std::vector<uint64_t>(keys.begin(), keys.end());
}

}  // namespace lumora
