// Reads that are not searches: records by ID, ID listings, counts, stats.
#include "engine/engine.h"
#include "storage/file_names.h"
#include "quantizer/prod_quantizer.h"
#include "storage/raw_vector.h"

namespace lumora {

// Returns nullopt only when the pool's lookup finds no slot; a found ID without a metadata record
// still yields a Record carrying just its id.
std::optional<Record> Engine::get(const std::string& id) const {
  auto slot = id_pool_.lookup(id);
  if (!slot) return std::nullopt;
  Record record;
  record.id = id;
  if (auto meta = metadata_.store().record_of(*slot)) {
    record.metadata = std::move(meta->properties);
    record.document = std::move(meta->document);
  }
  return record;
}

std::vector<std::optional<Record>> Engine::get_many(const std::vector<std::string>& ids) const {
  std::vector<std::optional<Record>> out;
  out.reserve(ids.size());
  // Each ID is looked up on its own, so the result matches ids in order and length, with nullopt
  // for unknown IDs and repeats for duplicates.
  for (const auto& id : ids) out.push_back(get(id));
  return out;
}

std::vector<std::string> Engine::list_ids(const Filter* filter, uint64_t offset,
                                          std::optional<uint64_t> limit) const {
  std::vector<uint32_t> slots = filtered_slots(filter, id_pool_.live_slots(), MissingRecord::MatchAsEmpty);
  std::vector<std::string> out;
  uint64_t skipped = 0;
  for (uint32_t slot : slots) {
    // The limit is checked before the offset skip, and only slots whose ID resolves count toward
    // either: offset 2 with limit 3 skips two IDs, then collects three. A limit of 0 gives an
    // empty list.
    if (limit && out.size() >= *limit) break;
    auto id = id_pool_.id_of(slot);
    if (!id) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    out.push_back(std::move(*id));
  }
  return out;
}

uint64_t Engine::count(const Filter* filter) const {
  // With no filter, or an empty one, the answer comes from live_count_ without a scan.
  if (filter == nullptr || filter->empty()) return live_count_;
  return filtered_slots(filter, id_pool_.live_slots(), MissingRecord::MatchAsEmpty).size();
}

std::vector<std::pair<std::string, uint64_t>> Engine::list_metadata_values(const std::string& field) const {
  return metadata_.store().list_metadata_values(field, id_pool_.live_slots());
}

EngineStats Engine::stats() const {
  EngineStats s;
  s.vector_count = id_pool_.alive_count();
  s.buffered_vectors = pending_.size();
  s.dimension = config_.d;
  s.bits = config_.b;
  s.metric = std::string(metric_text(config_.metric));
  uint64_t disk = 0;
  // The disk total is these files plus the names the components append; absent files and failed
  // size queries add nothing.
  std::vector<std::string> names = {files::kManifest, files::kWal, files::kQuantizer, files::kLiveCodes};
  if (config_.rerank) names.push_back(files::kLiveVectors);
  for (const SlotComponent* c : components_) c->disk_files(names);
  for (const auto& name : names) {
    if (!backend_->exists(name)) continue;
    if (auto size = backend_->size(name)) disk += *size;
  }
  for (const auto& record : segments_.records()) {
    if (auto size = backend_->size(record.name)) disk += *size;
  }
  s.total_disk_bytes = disk;
  s.segment_count = segments_.segment_count();
  s.live_slot_count = live_codes_.len();
  // This counts every slot in the codes file, so it includes dead slots awaiting compaction.
  s.live_codes_bytes = quantizer_->code_stride() * live_codes_.len();
  s.live_vectors_bytes_estimate = has_vraw_ ? live_vraw_.stride() * live_vraw_.len() : 0;
  for (const SlotComponent* c : components_) c->add_stats(s);
  // The metadata figure is whatever the components' add_stats left in s.
  s.ram_estimate_bytes = s.live_vectors_bytes_estimate + s.live_codes_bytes + s.metadata_bytes_estimate;
  return s;
}

}  // namespace lumora
