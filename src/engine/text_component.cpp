#include "engine/text_component.h"

#include <algorithm>
#include <optional>

#include "storage/file_names.h"
#include "storage/manifest.h"
#include "text/language.h"
#include "util/diagnostics.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

// A document that reaches the index: present and not empty. An empty one is
// stored as a document but has nothing to search.
std::optional<std::string_view> indexable(std::optional<std::string_view> document) {
  if (!document || document->empty()) return std::nullopt;
  return document;
}

// An indexed slot whose document the store does not hold, leaving out the
// slots metadata.wal changed since the file was written (re-read anyway).
// Checks the slot sets only: a document replaced by another one that the
// file still describes goes unnoticed without analysing every document.
std::optional<uint32_t> slot_without_document(const Bm25Index& index, const MetadataStore& store) {
  auto lengths = index.lengths();
  for (uint32_t slot = 0; slot < lengths.size(); ++slot) {
    if (lengths[slot] == 0 || store.log_slots().contains(slot)) continue;
    if (!indexable(store.document_of(slot))) return slot;
  }
  return std::nullopt;
}

}  // namespace

Status TextComponent::load_files(ComponentContext& ctx) {
  // The manifest is only read here: other components load their files at
  // the same time, so writing it back waits for load.
  AnalyzerConfig effective = ctx.requested_analyzer ? *ctx.requested_analyzer
                             : ctx.manifest.analyzer ? *ctx.manifest.analyzer
                                                     : AnalyzerConfig{};
  if (auto st = validate_language(effective.language); !st) return st;
  analyzer_ = effective;
  open_report_ = Bm25OpenReport{};
  auto index = Bm25Index::open(join_path(ctx.dir, files::kBm25), analyzer_, &open_report_);
  if (!index) return std::unexpected(index.error());
  index_ = std::move(*index);
  return {};
}

Status TextComponent::load(ComponentContext& ctx) {
  if (ctx.manifest.analyzer != analyzer_) {
    // A database created before the analyzer existed gets the default
    // written on its first open.
    ctx.manifest.analyzer = analyzer_;
    if (auto st = ctx.write_manifest(); !st) return st;
  }
  // Reported here rather than while the files load, so that warnings come
  // in the components' order whatever the threads did.
  const Bm25OpenReport report = open_report_;
  if (report.discarded) {
    print_diagnostic(strfmt("WARNING: {}; the text index is rebuilt from the stored documents.\n", *report.discarded));
  } else if (report.config_changed) {
    print_diagnostic(strfmt("{} was built with other analyzer settings; the text index is rebuilt from the stored "
                            "documents.\n",
                            index_->path()));
  }
  const MetadataStore& store = metadata_.store();
  if (index_->document_count() > 0) {
    if (auto stale = slot_without_document(*index_, store)) {
      // A file left from another state of the directory (an older flush put
      // back, or its documents' files replaced): its postings would surface
      // slots that hold other documents or none.
      print_diagnostic(strfmt("WARNING: {} indexes slot {}, which holds no document; the text index is rebuilt "
                              "from the stored documents.\n",
                              index_->path(), *stale));
      index_->clear();
    }
  }
  if (index_->document_count() == 0) {
    std::vector<uint32_t> slots = store.slots();
    std::vector<Bm25Document> documents;
    documents.reserve(slots.size());
    for (uint32_t slot : slots) {
      if (auto text = indexable(store.document_of(slot))) documents.push_back({slot, *text});
    }
    index_->add_documents(documents);
    return {};
  }
  // The file is as of the last flush; metadata.wal holds the record changes
  // since (update_metadata is logged nowhere else).
  index_from_store({store.log_slots().begin(), store.log_slots().end()});
  return {};
}

void TextComponent::index_from_store(std::vector<uint32_t> slots) {
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  const MetadataStore& store = metadata_.store();
  std::vector<Bm25Document> documents;
  for (uint32_t slot : slots) {
    if (auto text = indexable(store.document_of(slot))) {
      documents.push_back({slot, *text});
    } else {
      index_->remove_document(slot);
    }
  }
  index_->add_documents(documents);
}

Status TextComponent::clear() {
  index_->clear();
  return {};
}

Status TextComponent::apply_writes(std::span<const SlotWrite> writes) {
  // An ID written twice in one batch comes twice with the same slot: only
  // its last write counts, whether it brings a document or drops it.
  std::vector<size_t> order(writes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return writes[a].slot < writes[b].slot; });
  std::vector<Bm25Document> documents;
  documents.reserve(writes.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const SlotWrite& w = writes[order[k]];
    if (k + 1 < order.size() && writes[order[k + 1]].slot == w.slot) continue;
    const bool has_document = w.document != nullptr && w.document->has_value();
    if (auto text = indexable(has_document ? std::optional<std::string_view>(**w.document) : std::nullopt)) {
      documents.push_back({w.slot, *text});
    } else {
      index_->remove_document(w.slot);
    }
  }
  index_->add_documents(documents);
  return {};
}

Status TextComponent::apply_replayed(std::span<const SlotWrite> writes) {
  // The metadata store has taken these writes already, giving metadata.wal
  // the later word where it has one: its records are the documents.
  std::vector<uint32_t> slots(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) slots[i] = writes[i].slot;
  index_from_store(std::move(slots));
  return {};
}

void TextComponent::on_delete(std::span<const uint32_t> slots) {
  for (uint32_t slot : slots) index_->remove_document(slot);
}

Status TextComponent::write_back() {
  // bm25.idx follows the metadata snapshot: while that waits for its log to
  // grow, so does this file, and an open re-reads the slots metadata.wal
  // names on top of it. Rewriting the whole index at every flush would
  // make a bulk load cost the square of its size.
  if (metadata_.store().dirty()) return {};
  return index_->flush();
}

Status TextComponent::prepare_renumber(std::span<const uint32_t> old_slot_of_new, SwapJournal& journal) {
  // The file names old slots: it goes with the switch. Nothing changes in
  // memory until the switch has happened, so an abort has nothing to undo.
  renumbering_.assign(old_slot_of_new.begin(), old_slot_of_new.end());
  journal.deletions.push_back(files::kBm25);
  return {};
}

void TextComponent::renumbered() {
  // Equal to clearing the index and re-adding every surviving document
  // under its new slot, without analysing them again. Dirty afterwards: the
  // write-back that follows every compaction writes the new file.
  index_->renumber(renumbering_);
  renumbering_.clear();
}

void TextComponent::switched_files(std::vector<std::string>& paths) const { paths.push_back(index_->path()); }

void TextComponent::add_stats(EngineStats& stats) const {
  stats.bm25_documents = index_->document_count();
  stats.bm25_terms = index_->term_count();
  stats.bm25_total_length = index_->total_length();
}

}  // namespace lumora
