#include "metadata/metadata_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "metadata/compact_json.h"
#include "metadata/filter.h"
#include "metadata/metadata_files.h"
#include "util/byte_io.h"
#include "util/diagnostics.h"
#include "util/file_io.h"
#include "util/format.h"
#include "util/mapped_file.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace lumora {

namespace {

constexpr uint64_t kMaxFieldBytes = std::numeric_limits<uint32_t>::max();
// {"properties": and ,"document": and } around the two values.
constexpr uint64_t kRecordTextOverhead = 27;
constexpr uint64_t kEstimateExtra = 4;

// Checks depth and UTF-8; with Fix, also turns non-finite floats into null,
// as the conversion of caller values does, so that what is held in memory is
// exactly what the files give back.
template <bool Fix, class V>
Status check_value(V& value, size_t level) {
  switch (value.type()) {
    case MetaValue::value_t::object:
    case MetaValue::value_t::array: {
      if (level + 1 > kMaxMetadataDepth) {
        return fail(strfmt("metadata nesting exceeds {} levels", kMaxMetadataDepth));
      }
      const bool object = value.is_object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (object && !is_valid_utf8(it.key())) return fail("metadata key is not valid UTF-8");
        if (auto st = check_value<Fix>(*it, level + 1); !st) return st;
      }
      return {};
    }
    case MetaValue::value_t::string:
      if (!is_valid_utf8(value.template get_ref<const std::string&>())) {
        return fail("metadata string is not valid UTF-8");
      }
      return {};
    case MetaValue::value_t::number_float:
      if constexpr (Fix) {
        if (!std::isfinite(value.template get<double>())) value = nullptr;
      }
      return {};
    case MetaValue::value_t::binary:
    case MetaValue::value_t::discarded:
      return fail("metadata holds a value that is not JSON");
    default:
      return {};
  }
}

Status check_document(const std::optional<std::string>& document) {
  if (!document) return {};
  if (document->size() > kMaxFieldBytes) return fail("document is 4 GiB or larger");
  if (!is_valid_utf8(*document)) return fail("document is not valid UTF-8");
  return {};
}

// Length of the JSON string literal of text, as the compact serialiser
// writes it (quotes included, non-ASCII bytes unescaped).
uint64_t json_string_bytes(std::string_view text) {
  // Bytes each byte adds beyond itself: a two-character escape for the
  // quote, the backslash and the five control characters with a short form,
  // \u00XX for the other control characters. A table keeps the loop free of
  // branches, since open runs it over every document.
  static constexpr auto kExtra = [] {
    std::array<uint8_t, 256> extra{};
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) extra[c] = 1;
    return extra;
  }();
  // Most texts need no escape at all: a count the compiler vectorises
  // settles that before the per-byte table.
  uint64_t special = 0;
  for (unsigned char c : text) special += static_cast<uint64_t>((c < 0x20) | (c == '"') | (c == '\\'));
  uint64_t n = 2 + text.size();
  if (special == 0) return n;
  for (unsigned char c : text) n += kExtra[c];
  return n;
}

uint64_t record_estimate(uint64_t properties_json_bytes, const std::string_view* document) {
  return kRecordTextOverhead + properties_json_bytes + (document != nullptr ? json_string_bytes(*document) : 4) +
         kEstimateExtra;
}

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Snapshot files are mapped rather than read: open only scans them once and
// copies what it keeps, so a mapping spares a copy and most page faults.
// They are replaced by rename, never rewritten in place, so the bytes
// cannot change under the mapping.
Result<MappedFile> map_whole(const std::string& path) {
  auto mapped = MappedFile::open_read_only(path);
  if (!mapped) return fail(strfmt("cannot read {}: {}", path, mapped.error().message));
  return mapped;
}

std::string_view view_of(const MappedFile& file) {
  return {reinterpret_cast<const char*>(file.bytes().data()), file.bytes().size()};
}

Result<std::string> read_whole(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(strfmt("cannot read {}: {}", path, bytes.error().message));
  return bytes;
}

// The sibling of bin_path named `name`.
std::string sibling(const std::string& bin_path, std::string_view name) {
  auto slash = bin_path.find_last_of('/');
  if (slash == std::string::npos) return std::string(name);
  return bin_path.substr(0, slash + 1) + std::string(name);
}

}  // namespace

Status check_storable(const MetaValue& properties, const std::optional<std::string>& document) {
  if (!properties.is_object()) return fail("metadata properties must be a JSON object");
  if (auto st = check_value<false>(properties, 0); !st) return st;
  return check_document(document);
}

MetadataStore::MetadataStore(const std::string& bin_path)
    : bin_path_(bin_path),
      docs_path_(sibling(bin_path, "metadata.docs.zst")),
      log_path_(sibling(bin_path, "metadata.wal")),
      idx_path_(sibling(bin_path, "metadata.idx")),
      bin_tmp_(sibling(bin_path, "metadata.tmp")),
      docs_tmp_(sibling(bin_path, "metadata.docs.tmp")),
      idx_tmp_(sibling(bin_path, "metadata.idx.tmp")) {}

namespace {

// Records in file order, made strictly ascending by slot: a slot listed
// twice (no writer does that) keeps its later bytes.
template <class Items, class SlotOf>
void ascending_last_wins(Items& items, SlotOf slot_of) {
  auto before = [&](const auto& x, const auto& y) { return slot_of(x) < slot_of(y); };
  const bool ordered = std::adjacent_find(items.begin(), items.end(), [&](const auto& x, const auto& y) {
                         return !before(x, y);
                       }) == items.end();
  if (ordered) return;
  std::stable_sort(items.begin(), items.end(), before);
  // Keep the last of each run of one slot.
  size_t out = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && slot_of(items[i + 1]) == slot_of(items[i])) continue;
    items[out++] = std::move(items[i]);
  }
  items.resize(out);
}

}  // namespace

Result<MetadataStore> MetadataStore::load(const std::string& bin_path) {
  MetadataStore store(bin_path);
  if (auto slash = bin_path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    std::string dir = bin_path.substr(0, slash);
    if (auto st = make_dirs(dir); !st) return fail(strfmt("cannot create {}: {}", dir, st.error().message));
  }
  // Top-level scalars and numbers of the records in metadata.bin, as counted
  // while checking it: the saved index must hold as many entries.
  uint64_t scalars = 0, numbers = 0;
  bool counted = false;

  // The properties texts by slot, as views into bin_bytes (or into
  // v1_texts for the older form).
  MappedFile bin_file;
  std::string_view bin_bytes;
  std::vector<std::string> v1_texts;
  std::vector<PropertiesText> props;
  std::vector<std::pair<uint32_t, std::string>> v1_docs;
  if (path_exists(bin_path)) {
    auto mapped = map_whole(bin_path);
    if (!mapped) return std::unexpected(mapped.error());
    bin_file = std::move(*mapped);
    bin_bytes = view_of(bin_file);
    if (bin_bytes.substr(0, 4) == kPropertiesMagicV1) {
      // The older form holds whole records: parsed, then kept as the newer
      // form's text.
      auto records = decode_properties_file(bin_bytes, bin_path);
      if (!records) return std::unexpected(records.error());
      v1_texts.reserve(records->size());
      for (auto& rec : *records) {
        v1_texts.push_back(compact_json(rec.record.properties));
        props.push_back(PropertiesText{.slot = rec.slot, .json = v1_texts.back()});
        if (rec.record.document) v1_docs.emplace_back(rec.slot, std::move(*rec.record.document));
      }
    } else {
      auto records = scan_properties_file(bin_bytes, bin_path);
      if (!records) return std::unexpected(records.error());
      // A slot listed twice (no writer does that) makes these sums too
      // large, and the index is then rebuilt rather than trusted.
      for (const auto& rec : *records) {
        scalars += rec.scalars;
        numbers += rec.numbers;
      }
      props = std::move(*records);
      counted = true;
    }
  }
  ascending_last_wins(props, [](const PropertiesText& p) { return p.slot; });

  // Every snapshot writes both files, the documents first (with no
  // document, an empty container). One without the other means a file was
  // lost, and with it everything it held.
  const bool have_bin = path_exists(bin_path), have_docs = path_exists(store.docs_path_);
  if (have_bin && !have_docs) {
    print_diagnostic(strfmt("WARNING: {} is missing although {} is present: the documents saved at the last "
                            "flush are lost.\n",
                            store.docs_path_, bin_path));
  } else if (have_docs && !have_bin) {
    print_diagnostic(strfmt("WARNING: {} is missing although {} is present: the metadata properties saved at "
                            "the last flush are lost.\n",
                            bin_path, store.docs_path_));
  }

  // Documents as views into v1_docs (an older metadata.bin's own) or into
  // the documents file's block, which wins for a slot in both.
  std::vector<std::pair<uint32_t, std::string_view>> docs;
  for (const auto& [slot, text] : v1_docs) docs.emplace_back(slot, text);
  DocsScan docs_file;
  if (have_docs) {
    auto mapped = map_whole(store.docs_path_);
    if (!mapped) return std::unexpected(mapped.error());
    auto scanned = scan_docs_file(view_of(*mapped), store.docs_path_);
    if (!scanned) return std::unexpected(scanned.error());
    docs_file = std::move(*scanned);
    if (docs.empty()) {
      docs = std::move(docs_file.docs);
    } else {
      docs.insert(docs.end(), docs_file.docs.begin(), docs_file.docs.end());
    }
  }
  ascending_last_wins(docs, [](const auto& d) { return d.first; });

  store.merge_snapshots(props, docs);
  props = {};
  docs = {};
  docs_file = {};
  bin_file.reset();

  bool replayed = false;
  store.log_found_ = path_exists(store.log_path_);
  if (store.log_found_) {
    auto bytes = read_whole(store.log_path_);
    if (!bytes) return std::unexpected(bytes.error());
    LogReplay replay = decode_metadata_log(*bytes);
    // A magic's worth of bytes holds no record; beyond that, a file without
    // the magic is changes lost.
    if (!replay.has_magic && bytes->size() > kMetadataLogMagic.size()) {
      print_diagnostic(strfmt("WARNING: {} does not start with \"{}\"; its {} bytes are ignored, and the "
                              "metadata changes they held since the last flush are lost.\n",
                              store.log_path_, kMetadataLogMagic, bytes->size()));
    }
    for (auto& rec : replay.records) {
      store.log_slots_.insert(rec.slot);
      if (rec.record) {
        const auto& doc = rec.record->document;
        store.place(rec.slot, rec.json, doc ? std::optional<std::string_view>(*doc) : std::nullopt);
      } else {
        store.vacate(rec.slot);
      }
    }
    replayed = !replay.records.empty();
    // Without the magic nothing in the file is usable; the next append
    // starts it afresh. With it, appends go right after the last good record.
    store.log_bytes_ = replay.has_magic ? replay.good_bytes : 0;
    store.log_not_empty_ = replayed;
    if (replay.damage) {
      std::string line = strfmt("WARNING: {}: the record at byte {} {}; replay stops at the last good record\n",
                                store.log_path_, replay.good_bytes, *replay.damage);
      print_diagnostic(line);
    }
  }

  // A record with no properties and no document is no record (files from
  // other writers may hold one); keeping it would not survive a flush.
  for (Rec& rec : store.table_) {
    if (!rec.vacant() && store.empty_record(rec)) store.vacate(rec.slot);
  }
  // The estimate reads every document: in parallel chunks.
  store.bytes_estimate_ = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, store.table_.size(), kMergeGrain), uint64_t{0},
      [&](const tbb::blocked_range<size_t>& r, uint64_t sum) {
        for (size_t i = r.begin(); i < r.end(); ++i) {
          if (!store.table_[i].vacant()) sum += store.estimate(store.table_[i]);
        }
        return sum;
      },
      std::plus<>());
  store.maybe_compact();

  // The saved index is trusted only when no change was logged after it was
  // written, it decodes completely and it holds as many entries as the
  // records call for; anything else is rebuilt.
  // Unusable contents are rebuilt without a word, but a directory in the
  // index file's place could never be replaced by a flush.
  if (auto st = check_not_directory(store.idx_path_); !st) return std::unexpected(st.error());
  bool have_index = false;
  if (!replayed && path_exists(store.idx_path_)) {
    if (auto mapped = MappedFile::open_read_only(store.idx_path_)) {
      if (auto index = MetadataIndex::decode(view_of(*mapped))) {
        if (counted && index->equality_entries() == scalars && index->range_entries() == numbers) {
          store.index_ = std::move(*index);
          have_index = true;
        }
      }
    }
  }
  if (!have_index) store.rebuild_index();
  return store;
}

void MetadataStore::merge_snapshots(std::span<const PropertiesText> props,
                                    std::span<const std::pair<uint32_t, std::string_view>> docs) {
  // Properties and documents merged by slot into one arena, each record's
  // document right after its text. Copying the bytes (and faulting in the
  // new arena) is most of the work left at open, so it runs in parallel
  // chunks of slots: each chunk first counts its records and bytes, then,
  // at offsets given by the counts before it, fills its table entries and
  // copies its bytes. Both inputs are strictly ascending by slot.
  std::vector<uint64_t> bounds{0};
  const size_t chunks = std::max<size_t>(1, (props.size() + docs.size()) / kMergeGrain);
  for (size_t c = 1; c < chunks; ++c) {
    const uint64_t b = props.empty() ? docs[c * docs.size() / chunks].first : props[c * props.size() / chunks].slot;
    if (b > bounds.back()) bounds.push_back(b);
  }
  bounds.push_back(uint64_t{UINT32_MAX} + 1);
  const size_t n = bounds.size() - 1;

  // Walks chunk c's records in slot order, calling visit(slot, json, doc).
  auto walk = [&](size_t c, auto visit) {
    auto p = std::lower_bound(props.begin(), props.end(), bounds[c],
                              [](const PropertiesText& t, uint64_t s) { return t.slot < s; });
    auto d = std::lower_bound(docs.begin(), docs.end(), bounds[c],
                              [](const auto& t, uint64_t s) { return t.first < s; });
    const auto p_end = std::lower_bound(p, props.end(), bounds[c + 1],
                                        [](const PropertiesText& t, uint64_t s) { return t.slot < s; });
    const auto d_end = std::lower_bound(d, docs.end(), bounds[c + 1],
                                        [](const auto& t, uint64_t s) { return t.first < s; });
    while (p != p_end || d != d_end) {
      const uint32_t slot = p == p_end ? d->first : d == d_end || p->slot <= d->first ? p->slot : d->first;
      std::string_view json = "{}";
      if (p != p_end && p->slot == slot) json = (p++)->json;
      std::optional<std::string_view> doc;
      if (d != d_end && d->first == slot) doc = (d++)->second;
      visit(slot, json, doc);
    }
  };
  std::vector<uint64_t> first_rec(n + 1, 0), first_byte(n + 1, 0);
  tbb::parallel_for(size_t{0}, n, [&](size_t c) {
    walk(c, [&](uint32_t, std::string_view json, std::optional<std::string_view> doc) {
      ++first_rec[c + 1];
      first_byte[c + 1] += json.size() + (doc ? doc->size() : 0);
    });
  });
  for (size_t c = 0; c < n; ++c) {
    first_rec[c + 1] += first_rec[c];
    first_byte[c + 1] += first_byte[c];
  }
  table_.assign(first_rec[n], Rec{});
  arena_.resize_and_overwrite(first_byte[n], [&](char* out, size_t size) {
    tbb::parallel_for(size_t{0}, n, [&](size_t c) {
      uint64_t r = first_rec[c], at = first_byte[c];
      walk(c, [&](uint32_t slot, std::string_view json, std::optional<std::string_view> doc) {
        Rec& rec = table_[r++];
        rec.slot = slot;
        rec.offset = at;
        rec.json_bytes = static_cast<uint32_t>(json.size());
        rec.has_document = doc.has_value();
        rec.doc_bytes = doc ? static_cast<uint32_t>(doc->size()) : 0;
        std::memcpy(out + at, json.data(), json.size());
        at += json.size();
        if (doc) {
          std::memcpy(out + at, doc->data(), doc->size());
          at += doc->size();
        }
      });
    });
    return size;
  });
  live_records_ = table_.size();
  live_bytes_ = arena_.size();
}

void MetadataStore::rebuild_index() {
  index_.clear();
  // Ascending slots make every list an append.
  for (const Rec& rec : table_) {
    if (!rec.vacant()) index_.add(rec.slot, parse_properties(rec));
  }
  index_.commit();
}

uint64_t MetadataStore::estimate(const Rec& rec) const {
  const std::string_view doc = document_bytes(rec);
  return record_estimate(rec.json_bytes, rec.has_document ? &doc : nullptr);
}

size_t MetadataStore::position(uint32_t slot) const {
  const size_t n = table_.size();
  if (n == 0 || table_.back().slot < slot) return n;
  // Slots are distinct and ascending, so slot's place lies at an index no
  // above slot and no more than `gaps` (slots missing from the table below
  // its highest) beneath it. Slots are mostly dense, so the search usually
  // has one candidate: a lookup costs about one cache miss.
  const uint64_t gaps = uint64_t{table_.back().slot} + 1 - n;
  const auto first = table_.begin() + static_cast<ptrdiff_t>(slot > gaps ? slot - gaps : 0);
  const auto last = table_.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(slot, n - 1) + 1);
  auto it = std::lower_bound(first, last, slot, [](const Rec& rec, uint32_t s) { return rec.slot < s; });
  return static_cast<size_t>(it - table_.begin());
}

const MetadataStore::Rec* MetadataStore::find(uint32_t slot) const {
  const size_t at = position(slot);
  if (at == table_.size() || table_[at].slot != slot || table_[at].vacant()) return nullptr;
  return &table_[at];
}

void MetadataStore::insert_vacant(std::span<const uint32_t> slots) {
  if (slots.empty()) return;
  std::vector<Rec> merged;
  merged.reserve(table_.size() + slots.size());
  size_t t = 0;
  for (uint32_t slot : slots) {
    while (t < table_.size() && table_[t].slot < slot) merged.push_back(table_[t++]);
    if (t < table_.size() && table_[t].slot == slot) continue;  // already has an entry
    Rec rec;
    rec.slot = slot;
    merged.push_back(rec);
  }
  merged.insert(merged.end(), table_.begin() + static_cast<ptrdiff_t>(t), table_.end());
  table_ = std::move(merged);
}

void MetadataStore::place(uint32_t slot, std::string_view json, std::optional<std::string_view> document) {
  Rec* rec = nullptr;
  if (table_.empty() || table_.back().slot < slot) {
    rec = &table_.emplace_back();
    rec->slot = slot;
  } else {
    auto it = table_.begin() + static_cast<ptrdiff_t>(position(slot));
    if (it == table_.end() || it->slot != slot) {
      it = table_.insert(it, Rec{});
      it->slot = slot;
    }
    rec = &*it;
  }
  if (!rec->vacant()) {
    live_bytes_ -= uint64_t{rec->json_bytes} + rec->doc_bytes;
    --live_records_;
  }
  rec->offset = arena_.size();
  rec->json_bytes = static_cast<uint32_t>(json.size());
  rec->has_document = document.has_value();
  rec->doc_bytes = document ? static_cast<uint32_t>(document->size()) : 0;
  arena_.append(json);
  if (document) arena_.append(*document);
  live_bytes_ += json.size() + rec->doc_bytes;
  ++live_records_;
}

bool MetadataStore::vacate(uint32_t slot) {
  Rec* rec = find(slot);
  if (rec == nullptr) return false;
  live_bytes_ -= uint64_t{rec->json_bytes} + rec->doc_bytes;
  --live_records_;
  *rec = Rec{.slot = slot};
  return true;
}

void MetadataStore::maybe_compact() {
  // Dead bytes beyond the live ones, or more vacant entries than live ones:
  // the rebuild copies no more than what was written or removed since the
  // last one.
  const uint64_t dead_bytes = arena_.size() - live_bytes_;
  const uint64_t vacant = table_.size() - live_records_;
  if ((dead_bytes > live_bytes_ && dead_bytes >= kMinCompactBytes) ||
      (vacant > live_records_ && vacant >= kMinCompactEntries)) {
    compact();
  }
}

void MetadataStore::compact() {
  std::string arena;
  arena.reserve(live_bytes_);
  std::vector<Rec> table;
  table.reserve(live_records_);
  for (const Rec& rec : table_) {
    if (rec.vacant()) continue;
    Rec moved = rec;
    moved.offset = arena.size();
    arena.append(arena_.data() + rec.offset, uint64_t{rec.json_bytes} + rec.doc_bytes);
    table.push_back(moved);
  }
  arena_ = std::move(arena);
  table_ = std::move(table);
}

MetaValue MetadataStore::parse_properties(const Rec& rec) const {
  // The text was checked when it was loaded or made by the serialiser.
  auto value = parse_json_limited(json_of(rec), kMaxMetadataDepth);
  LUMORA_CHECK(value.has_value() && value->is_object(), "a stored metadata record no longer parses");
  return std::move(*value);
}

VectorMetadata MetadataStore::parse_entry(const Rec& rec) const {
  VectorMetadata meta;
  meta.properties = parse_properties(rec);
  if (rec.has_document) meta.document = std::string(document_bytes(rec));
  return meta;
}

void MetadataStore::put(uint32_t slot, const MetaValue& properties, std::string_view json,
                        const std::optional<std::string>& document) {
  if (const Rec* old = find(slot)) {
    index_.remove(slot, parse_properties(*old));
    bytes_estimate_ -= estimate(*old);
  }
  place(slot, json, document ? std::optional<std::string_view>(*document) : std::nullopt);
  bytes_estimate_ += estimate(*find(slot));
  index_.add(slot, properties);
}

bool MetadataStore::erase(uint32_t slot) {
  const Rec* rec = find(slot);
  if (rec == nullptr) return false;
  index_.remove(slot, parse_properties(*rec));
  bytes_estimate_ -= estimate(*rec);
  vacate(slot);
  return true;
}

Status MetadataStore::set(uint32_t slot, MetaValue properties, std::optional<std::string> document) {
  std::vector<MetadataChange> one;
  one.push_back({slot, VectorMetadata{std::move(properties), std::move(document)}});
  return apply(std::move(one));
}

Status MetadataStore::remove(uint32_t slot) {
  std::vector<MetadataChange> one;
  one.push_back({slot, std::nullopt});
  return apply(std::move(one));
}

Status MetadataStore::apply(std::vector<MetadataChange> changes) { return apply_changes(changes, true); }

Status MetadataStore::apply_replayed(std::vector<MetadataChange> changes) {
  // metadata.wal records every change in the order it was made, ingest and
  // update_metadata alike; where it names a slot, it has the later word.
  std::erase_if(changes, [&](const MetadataChange& c) { return log_slots_.contains(c.slot); });
  return apply_changes(changes, false);
}

Status MetadataStore::apply_changes(std::vector<MetadataChange>& changes, bool write_log) {
  // Everything is checked and serialised before the first change is made.
  std::vector<std::string> texts(changes.size());
  std::vector<SerialisedChange> checked(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    auto& record = changes[i].record;
    checked[i].slot = changes[i].slot;
    if (!record) continue;
    if (!record->properties.is_object()) return fail("metadata properties must be a JSON object");
    // Empty properties without a document are not written to any file, so
    // holding them as a record would not survive a flush.
    if (record->empty()) continue;
    if (auto st = check_value<true>(record->properties, 0); !st) return st;
    if (auto st = check_document(record->document); !st) return st;
    texts[i] = compact_json(record->properties);
    checked[i].properties = &record->properties;
    checked[i].document = &record->document;
    checked[i].properties_json = texts[i];
  }
  return commit_changes(checked, write_log);
}

Status MetadataStore::apply_serialised(std::span<const SerialisedChange> changes) {
  return commit_changes(changes, true);
}

Status MetadataStore::commit_changes(std::span<const SerialisedChange> changes, bool write_log) {
  // An empty record (no properties, no document) is a removal: it would not
  // survive a flush.
  auto stores = [](const SerialisedChange& c) {
    return c.properties != nullptr && (c.properties_json != "{}" || c.document->has_value());
  };
  for (const auto& change : changes) {
    if (stores(change) && change.properties_json.size() > kMaxFieldBytes) {
      return fail("metadata properties serialise to 4 GiB or more");
    }
  }
  // Slots new to the table below its highest one get their entries in one
  // pass, so a batch of them costs one move of the table, not one each.
  std::vector<uint32_t> fresh;
  const uint32_t highest = table_.empty() ? 0 : table_.back().slot;
  for (const auto& change : changes) {
    if (stores(change) && !table_.empty() && change.slot < highest && find(change.slot) == nullptr) {
      fresh.push_back(change.slot);
    }
  }
  sort_unique(fresh);
  insert_vacant(fresh);

  std::string log;
  for (const auto& change : changes) {
    if (stores(change)) {
      append_set_record(log, change.slot, change.properties_json, *change.document);
      put(change.slot, *change.properties, change.properties_json, *change.document);
    } else if (erase(change.slot)) {
      append_remove_record(log, change.slot);
    } else {
      continue;
    }
    dirty_ = true;
  }
  index_.commit();
  maybe_compact();
  if (log.empty()) return {};
  // Changes held only in memory must reach the next snapshot.
  if (!write_log) {
    log_covers_changes_ = false;
    return {};
  }
  return append_log(log);
}

Status MetadataStore::append_log(std::string_view records) {
  // Not synced here: one sync at the flush that leaves the snapshot to the
  // log (sync_log) costs far less than one per write, and until that flush
  // wal.log holds the same changes.
  const bool begun = log_bytes_ == 0;
  auto appended = append_log_records(log_path_, log_bytes_, kMetadataLogMagic, records, false);
  if (!appended) {
    log_covers_changes_ = false;
    return std::unexpected(appended.error());
  }
  // A file found shorter than what was written to it lost records that are
  // now only in memory.
  if (appended->restarted) log_covers_changes_ = false;
  log_bytes_ = appended->good_bytes;
  log_not_empty_ = true;
  log_unsynced_ = true;
  log_begun_unsynced_ = log_begun_unsynced_ || begun || appended->restarted;
  return {};
}

Status MetadataStore::sync_log() {
  if (!log_unsynced_) return {};
  if (auto st = file_status(sync_file(log_path_)); !st) return st;
  // A log created since the last sync is durable only with its name.
  if (log_begun_unsynced_) {
    if (auto st = file_status(sync_directory_of(log_path_)); !st) return st;
  }
  log_unsynced_ = false;
  log_begun_unsynced_ = false;
  return {};
}

std::optional<VectorMetadata> MetadataStore::record_of(uint32_t slot) const {
  const Rec* rec = find(slot);
  if (rec == nullptr) return std::nullopt;
  return parse_entry(*rec);
}

std::optional<MetaValue> MetadataStore::properties_of(uint32_t slot) const {
  const Rec* rec = find(slot);
  if (rec == nullptr) return std::nullopt;
  return parse_properties(*rec);
}

std::optional<std::string_view> MetadataStore::document_of(uint32_t slot) const {
  const Rec* rec = find(slot);
  if (rec == nullptr || !rec->has_document) return std::nullopt;
  return document_bytes(*rec);
}

std::unordered_map<uint32_t, MetaValue> MetadataStore::records_for(std::span<const uint32_t> slots) const {
  std::unordered_map<uint32_t, MetaValue> out;
  for (uint32_t slot : slots) {
    if (const Rec* rec = find(slot)) out.emplace(slot, parse_properties(*rec));
  }
  return out;
}

std::unordered_map<uint32_t, VectorMetadata> MetadataStore::clone_records(std::span<const uint32_t> slots) const {
  std::unordered_map<uint32_t, VectorMetadata> out;
  for (uint32_t slot : slots) {
    if (const Rec* rec = find(slot)) out.emplace(slot, parse_entry(*rec));
  }
  return out;
}

std::vector<uint32_t> MetadataStore::slots() const {
  std::vector<uint32_t> out;
  out.reserve(live_records_);
  for (const Rec& rec : table_) {
    if (!rec.vacant()) out.push_back(rec.slot);
  }
  return out;
}

std::vector<std::pair<std::string, uint64_t>> MetadataStore::list_metadata_values(
    std::string_view field, std::span<const uint32_t> alive_slots) const {
  const FieldPath path(field);
  std::vector<std::pair<std::string, uint64_t>> out;
  std::unordered_map<std::string, size_t> position;
  for (uint32_t slot : alive_slots) {
    const std::optional<MetaValue> props = properties_of(slot);
    if (!props) continue;
    const MetaValue* value = path.resolve(*props);
    if (value == nullptr) continue;
    std::string key = value->is_string() ? value->get<std::string>() : compact_json(*value);
    auto [it, fresh] = position.try_emplace(std::move(key), out.size());
    if (fresh) out.emplace_back(it->first, 0);
    ++out[it->second].second;
  }
  return out;
}

MetadataStore::SnapshotBytes MetadataStore::snapshot_bytes() const {
  SnapshotBytes out;
  out.bin.reserve(kPropertiesMagic.size() + 8 + live_bytes_ + 8 * live_records_);
  out.bin.assign(kPropertiesMagic);
  put_le<uint64_t>(out.bin, 0);
  uint64_t written = 0;
  std::string inner;
  uint64_t docs = 0;
  for (const Rec& rec : table_) {
    if (rec.vacant()) continue;
    // The stored texts are what the files hold: a snapshot copies bytes.
    if (json_of(rec) != "{}") {
      put_le<uint32_t>(out.bin, rec.slot);
      put_le<uint32_t>(out.bin, rec.json_bytes);
      out.bin += json_of(rec);
      ++written;
    }
    if (rec.has_document) {
      append_docs_entry(inner, rec.slot, document_bytes(rec));
      ++docs;
    }
  }
  std::memcpy(out.bin.data() + kPropertiesMagic.size(), &written, sizeof written);
  // Written even when it holds no document: a snapshot is always both
  // files, so that load can tell a lost file from an empty one.
  auto file = encode_docs_file(docs_inner_header(docs) + inner);
  if (!file) {
    out.error = strfmt("cannot write {}: {}", docs_tmp_, file.error().message);
  } else {
    out.docs = std::move(*file);
  }
  out.idx = index_.encode();
  return out;
}

Status MetadataStore::write_snapshots() {
  SnapshotBytes snap = snapshot_bytes();
  if (!snap.error.empty()) return fail(snap.error);
  // The index file goes first: until the new one is in place there is none,
  // and a missing index is rebuilt at open rather than trusted stale.
  if (auto st = remove_file(idx_path_); !st) return fail(strfmt("cannot remove {}: {}", idx_path_, st.error().message));
  // Documents before properties: a crash in between never leaves
  // metadata.bin without its documents file.
  if (auto st = file_status(replace_file(docs_path_, docs_tmp_, snap.docs)); !st) return st;
  if (auto st = file_status(replace_file(bin_path_, bin_tmp_, snap.bin)); !st) return st;
  return file_status(replace_file(idx_path_, idx_tmp_, snap.idx));
}

Result<SwapJournal> MetadataStore::write_snapshot_temporaries() {
  SnapshotBytes snap = snapshot_bytes();
  if (!snap.error.empty()) return fail(snap.error);
  SwapJournal journal;
  if (auto st = file_status(write_synced(docs_tmp_, snap.docs)); !st) return std::unexpected(st.error());
  journal.swaps.emplace_back(base_name(docs_tmp_), base_name(docs_path_));
  if (auto st = file_status(write_synced(bin_tmp_, snap.bin)); !st) return std::unexpected(st.error());
  journal.swaps.emplace_back(base_name(bin_tmp_), base_name(bin_path_));
  if (auto st = file_status(write_synced(idx_tmp_, snap.idx)); !st) return std::unexpected(st.error());
  journal.swaps.emplace_back(base_name(idx_tmp_), base_name(idx_path_));
  // The log's records name slots of the old numbering.
  journal.deletions.push_back(base_name(log_path_));
  return journal;
}

std::vector<std::string> MetadataStore::temporary_names() {
  return {"metadata.tmp", "metadata.docs.tmp", "metadata.idx.tmp"};
}

void MetadataStore::snapshot_swapped() {
  log_slots_.clear();
  log_bytes_ = 0;
  log_not_empty_ = false;
  log_unsynced_ = false;  // the swap deleted the log
  log_begun_unsynced_ = false;
  log_covers_changes_ = true;
  dirty_ = false;
}

Status MetadataStore::flush() {
  if (auto st = write_snapshot(SnapshotMode::kAlways); !st) return st;
  return release_log();
}

bool MetadataStore::snapshot_can_wait() const {
  // metadata.wal must hold every change since the snapshot on disk, and be
  // small beside it: each snapshot then follows at least as many bytes of
  // changes as the one before held, so the bytes all snapshots write add up
  // to about twice the final one, and a replay at open reads at most half a
  // snapshot's worth of log.
  return log_covers_changes_ && log_bytes_ * kLogToSnapshotDivisor < bytes_estimate_;
}

Status MetadataStore::write_snapshot(SnapshotMode mode) {
  if (mode == SnapshotMode::kWhenLogIsLarge) {
    // The log stands in for the snapshot: the caller cuts wal.log next, so
    // from then on the log is the only copy of these changes.
    if (!dirty_ || snapshot_can_wait()) return sync_log();
  } else if (!dirty_ && !log_not_empty_) {
    // A log found at open (the snapshot a flush left to it, or changes
    // made after the last flush) is folded in too, so that a closed
    // database is one full snapshot and nothing to replay.
    return {};
  }
  if (auto st = write_snapshots(); !st) return st;
  dirty_ = false;
  snapshot_covers_log_ = true;
  // The synced snapshot holds everything the log does.
  log_unsynced_ = false;
  log_begun_unsynced_ = false;
  return {};
}

Status MetadataStore::release_log() {
  if (!snapshot_covers_log_) return {};
  if (log_not_empty_) {
    (void)remove_file(log_path_);
    log_not_empty_ = false;
  }
  log_bytes_ = 0;
  log_slots_.clear();
  snapshot_covers_log_ = false;
  log_covers_changes_ = true;
  return {};
}

void MetadataStore::renumber_records(std::span<const uint32_t> old_slot_of_new) {
  // The bytes stay where they are in the arena; only the table changes.
  std::vector<Rec> moved;
  moved.reserve(std::min<uint64_t>(live_records_, old_slot_of_new.size()));
  uint64_t records = 0, bytes = 0;
  for (size_t i = 0; i < old_slot_of_new.size(); ++i) {
    const Rec* rec = find(old_slot_of_new[i]);
    if (rec == nullptr) continue;
    Rec renamed = *rec;
    renamed.slot = static_cast<uint32_t>(i);
    moved.push_back(renamed);
    ++records;
    bytes += uint64_t{rec->json_bytes} + rec->doc_bytes;
  }
  table_ = std::move(moved);
  live_records_ = records;
  live_bytes_ = bytes;
  bytes_estimate_ = 0;
  for (const Rec& rec : table_) bytes_estimate_ += estimate(rec);
  maybe_compact();
  rebuild_index();
  dirty_ = true;
}

Status MetadataStore::renumber(std::span<const uint32_t> old_slot_of_new) {
  renumber_records(old_slot_of_new);
  return drop_log();
}

Status MetadataStore::clear() {
  table_.clear();
  arena_.clear();
  arena_.shrink_to_fit();
  live_records_ = 0;
  live_bytes_ = 0;
  index_.clear();
  bytes_estimate_ = 0;
  dirty_ = true;
  return drop_log();
}

Status MetadataStore::drop_log() {
  // Until the next snapshot, the records are only in memory.
  log_covers_changes_ = false;
  log_slots_.clear();
  log_bytes_ = 0;
  log_not_empty_ = false;
  log_unsynced_ = false;
  log_begun_unsynced_ = false;
  auto removed = remove_file(log_path_);
  if (removed) return {};
  // Its records no longer describe these records and must never be
  // replayed; a log emptied of its magic is ignored at open.
  if (UniqueFd fd(open_for_writing(log_path_, O_WRONLY | O_TRUNC, 0644)); fd) return {};
  log_not_empty_ = true;  // flush tries again
  return fail(strfmt("cannot remove {}: {}", log_path_, removed.error().message));
}

}  // namespace lumora
