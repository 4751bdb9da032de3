#include "text/bm25_index.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

// Documents analysed together by add_documents: enough to keep both cores
// busy, few enough that their keys stay a small fraction of the index.
constexpr size_t kAnalyzeChunk = 4096;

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
  auto bytes = read_file(path);
  if (bytes) return load(std::move(path), std::string_view(*bytes), in_force, report);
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

void Bm25Index::ensure_term_lists() const {
  if (terms_built_) return;
  terms_.clear();
  terms_.reserve(lengths_.size());
  for (const auto& [key, list] : postings_) {
    for (const auto& p : list) terms_[p.slot].push_back(key);
  }
  for (auto& [slot, keys] : terms_) std::sort(keys.begin(), keys.end());
  terms_built_ = true;
}

void Bm25Index::insert_keys(uint32_t slot, std::vector<uint64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  const uint32_t length = saturate_u32(keys.size());
  std::vector<uint64_t> distinct;
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    Posting posting{slot, saturate_u32(j - i), length};
    auto& list = postings_[keys[i]];
    // Documents mostly arrive in slot order: append without a search.
    if (list.empty() || list.back().slot < slot) {
      list.push_back(posting);
    } else {
      auto at = std::lower_bound(list.begin(), list.end(), slot,
                                 [](const Posting& p, uint32_t s) { return p.slot < s; });
      LUMORA_CHECK(at->slot != slot, "bm25: slot posted twice for one term");
      list.insert(at, posting);
    }
    if (terms_built_) distinct.push_back(keys[i]);
    i = j;
  }
  lengths_.emplace(slot, length);
  if (terms_built_) terms_.emplace(slot, std::move(distinct));
  total_length_ += length;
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
  std::vector<std::vector<uint64_t>> keys;
  for (size_t begin = 0; begin < sorted.size(); begin += kAnalyzeChunk) {
    size_t end = std::min(sorted.size(), begin + kAnalyzeChunk);
    keys.assign(end - begin, {});
    tbb::parallel_for(begin, end, [&](size_t i) { analyzer_.analyze_into(sorted[i].text, keys[i - begin]); });
    for (size_t i = begin; i < end; ++i) {
      remove_document(sorted[i].slot);
      if (keys[i - begin].empty()) continue;
      insert_keys(sorted[i].slot, keys[i - begin]);
      dirty_ = true;
    }
  }
}

void Bm25Index::remove_document(uint32_t slot) {
  if (!lengths_.contains(slot)) return;
  ensure_term_lists();
  auto terms = terms_.find(slot);
  LUMORA_CHECK(terms != terms_.end(), "bm25: an indexed slot has no term list");
  for (uint64_t key : terms->second) {
    auto list = postings_.find(key);
    LUMORA_CHECK(list != postings_.end(), "bm25: a document's term has no posting list");
    auto& plist = list->second;
    auto at = std::lower_bound(plist.begin(), plist.end(), slot,
                               [](const Posting& p, uint32_t s) { return p.slot < s; });
    LUMORA_CHECK(at != plist.end() && at->slot == slot, "bm25: a document's posting is missing");
    plist.erase(at);
    if (plist.empty()) postings_.erase(list);
  }
  terms_.erase(terms);
  auto length = lengths_.find(slot);
  LUMORA_CHECK(length != lengths_.end(), "bm25: an indexed slot has no length");
  total_length_ -= std::min<uint64_t>(total_length_, length->second);
  lengths_.erase(length);
  dirty_ = true;
}

void Bm25Index::clear() {
  if (postings_.empty() && lengths_.empty() && total_length_ == 0) return;
  postings_ = {};
  lengths_ = {};
  terms_ = {};
  terms_built_ = false;
  total_length_ = 0;
  dirty_ = true;
}

void Bm25Index::renumber(std::span<const uint32_t> old_slot_of_new) {
  std::unordered_map<uint32_t, uint32_t> new_of_old;
  new_of_old.reserve(old_slot_of_new.size());
  for (size_t n = 0; n < old_slot_of_new.size(); ++n) {
    bool fresh = new_of_old.emplace(old_slot_of_new[n], static_cast<uint32_t>(n)).second;
    LUMORA_CHECK(fresh, "bm25 renumber: an old slot is mapped twice");
  }
  if (lengths_.empty() && postings_.empty()) return;

  for (auto it = postings_.begin(); it != postings_.end();) {
    auto& list = it->second;
    size_t kept = 0;
    for (const auto& p : list) {
      auto to = new_of_old.find(p.slot);
      if (to != new_of_old.end()) list[kept++] = Posting{to->second, p.tf, p.length};
    }
    list.resize(kept);
    // Compaction keeps the slots' order, so this is normally sorted already.
    auto by_slot = [](const Posting& a, const Posting& b) { return a.slot < b.slot; };
    if (!std::is_sorted(list.begin(), list.end(), by_slot)) std::sort(list.begin(), list.end(), by_slot);
    it = list.empty() ? postings_.erase(it) : std::next(it);
  }
  LengthMap lengths;
  std::unordered_map<uint32_t, std::vector<uint64_t>> terms;
  lengths.reserve(lengths_.size());
  if (terms_built_) terms.reserve(terms_.size());
  uint64_t total = 0;
  for (const auto& [slot, length] : lengths_) {
    auto to = new_of_old.find(slot);
    if (to == new_of_old.end()) continue;
    lengths.emplace(to->second, length);
    if (terms_built_) terms.emplace(to->second, std::move(terms_.at(slot)));
    total += length;
  }
  lengths_ = std::move(lengths);
  terms_ = std::move(terms);
  total_length_ = total;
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

const std::vector<Posting>* Bm25Index::postings_of(uint64_t key) const {
  auto it = postings_.find(key);
  return it == postings_.end() ? nullptr : &it->second;
}

std::optional<uint32_t> Bm25Index::length_of(uint32_t slot) const {
  auto it = lengths_.find(slot);
  if (it == lengths_.end()) return std::nullopt;
  return it->second;
}

const std::vector<uint64_t>* Bm25Index::terms_of(uint32_t slot) const {
  ensure_term_lists();
  auto it = terms_.find(slot);
  return it == terms_.end() ? nullptr : &it->second;
}

}  // namespace lumora
