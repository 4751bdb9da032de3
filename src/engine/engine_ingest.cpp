// Writes and deletions.
//
// Every change is logged before it reaches the store: a write call that
// returned survives a crash through log replay, and a call that fails before
// its log append leaves the store untouched. A call that fails after its
// append without having changed the store cuts its entries back off the log,
// so that replay cannot bring back a write reported as failed. Everything
// here runs under the database write lock.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "engine/engine.h"
#include "quantizer/prod_quantizer.h"
#include "quantizer/vector_ops.h"
#include "storage/raw_vector.h"
#include "util/fnv1a.h"
#include "util/format.h"

namespace lumora {

namespace {

constexpr float kNormEpsilon = 1e-10f;
constexpr size_t kEngineBatchChunk = 5000;
// Rows per worker-pool task for a chunk's per-row work (norms, slot
// records, log entries); a smaller chunk stays on the calling thread.
constexpr size_t kRowGrain = 256;
// Writes from which the components take a chunk side by side.
constexpr size_t kParallelComponentWrites = 256;

template <class Fn>
void for_each_row(size_t count, Fn&& fn) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, kRowGrain), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) fn(i);
  });
}

// The stored norm, taken in double so that a vector whose norm fits float32
// is never scaled by an overflowed sum of squares. The Python layer refuses
// vectors whose norm does not fit.
float norm_of(std::span<const float> v) { return static_cast<float>(norm_f64(v)); }

// The unit vector a code describes: v / |v|, or v itself when |v| is ~0.
void unit_into(std::span<const float> v, float norm, float* out) {
  if (norm > kNormEpsilon) {
    for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  } else {
    std::copy(v.begin(), v.end(), out);
  }
}

std::string exists_message(const std::string& id) { return strfmt("ID '{}' already exists", id); }
std::string missing_message(const std::string& id) { return strfmt("ID '{}' does not exist", id); }

}  // namespace

WalEntry Engine::make_entry(const std::string& id, EncodedVector&& code, float norm,
                            const MetaValue& properties, const std::optional<std::string>& document) const {
  WalEntry entry;
  entry.id = id;
  entry.indices = std::move(code.idx);
  entry.qjl = std::move(code.qjl);
  if (wal_shape_.qjl_bytes == 0) entry.qjl.clear();
  entry.residual_norm = static_cast<float>(code.gamma);
  entry.norm = norm;
  entry.metadata = metadata_text(properties, document);
  entry.deleted = false;
  return entry;
}

Status Engine::check_entry_size(const WalEntry& entry) const {
  uint64_t size = wal_payload_size(entry, wal_shape_);
  if (size > kWalMaxPayload) {
    return fail(strfmt("write for ID '{}' is too large to log: {} bytes (limit {})", entry.id, size,
                       kWalMaxPayload));
  }
  return {};
}

Result<uint32_t> Engine::place_slot(const std::string& id) {
  const uint64_t hash = fnv1a64(id);
  if (auto slot = id_pool_.lookup(id, hash)) return *slot;
  return place_new_slot(id, hash);
}

Result<uint32_t> Engine::place_new_slot(std::string_view id, uint64_t hash) {
  const uint64_t old_codes = live_codes_.len();
  auto code_slot = live_codes_.push();
  if (!code_slot) return std::unexpected(code_slot.error());
  if (has_vraw_) {
    auto raw_slot = live_vraw_.push();
    if (!raw_slot) {
      live_codes_.set_len(old_codes);
      return std::unexpected(raw_slot.error());
    }
    LUMORA_CHECK(*raw_slot == *code_slot, "raw-vector file out of step with live_codes.bin");
  }
  auto slot = id_pool_.insert_absent(id, hash);
  if (!slot) {
    live_codes_.set_len(old_codes);
    if (has_vraw_) live_vraw_.set_len(old_codes);
    return std::unexpected(slot.error());
  }
  LUMORA_CHECK(*slot == *code_slot, "ID pool out of step with live_codes.bin");
  return *slot;
}

Status Engine::reserve_slots(uint64_t count) {
  if (auto st = live_codes_.reserve(count); !st) return st;
  if (has_vraw_) return live_vraw_.reserve(count);
  return {};
}

void Engine::write_code(uint32_t slot, const EncodedVector& code, float norm) {
  auto record = live_codes_.slot_mut(slot);
  quantizer_->write_code_slot(code, norm, record.data());
}

void Engine::write_raw(uint32_t slot, std::span<const float> stored, const EncodedVector& code) {
  if (!has_vraw_) return;
  encode_raw_record(stored, code, live_vraw_.slot_mut(slot).data());
}

void Engine::encode_raw_record(std::span<const float> stored, const EncodedVector& code, uint8_t* out) const {
  const RerankPrecision precision = config_.rerank_precision;
  if (precision != RerankPrecision::ResidualInt4) {
    encode_raw(precision, stored, nullptr, out);
    return;
  }
  // The residual against the scaled MSE reconstruction of the code.
  std::vector<float> x_hat(config_.d);
  quantizer_->mse_quantizer.dequantize_f32(code.idx.data(), x_hat.data());
  float m = std::max(norm_of(stored), 1e-9f);
  std::vector<float> residual(config_.d);
  for (size_t i = 0; i < config_.d; ++i) residual[i] = stored[i] - m * x_hat[i];
  encode_raw(precision, stored, residual.data(), out);
}

Status Engine::apply_writes(std::span<const SlotWrite> writes) {
  if (writes.size() < kParallelComponentWrites) {
    return each_component([&](SlotComponent& c) { return c.apply_writes(writes); });
  }
  // Each component takes a chunk into its own state only (see component.h),
  // so the metadata store and the text index take it side by side. The
  // first failure in component order is the answer, as one after the other.
  std::array<Status, std::tuple_size_v<decltype(components_)>> done;
  tbb::parallel_for(size_t{0}, components_.size(),
                    [&](size_t k) { done[k] = components_[k]->apply_writes(writes); });
  for (Status& st : done) {
    if (!st) return st;
  }
  return {};
}

Status Engine::check_slot_writes(uint64_t new_slots) const {
  // One fstat per file and call. A slot beyond capacity is made by growing
  // the file first, which backs it; the slots up to capacity are written
  // straight into the mapping and must still be in the file.
  auto touched = [&](const SlotFile& file) {
    return std::min(file.capacity(), file.len() + std::min(new_slots, file.capacity()));
  };
  if (auto st = check_slots_backed(config_.dir, live_codes_, touched(live_codes_)); !st) return st;
  if (has_vraw_) return check_slots_backed(config_.dir, live_vraw_, touched(live_vraw_));
  return {};
}

uint32_t Engine::delete_slot(const std::string& id) {
  auto slot = id_pool_.remove(id);
  LUMORA_CHECK(slot.has_value(), "deleting an ID that is not alive");
  live_codes_.slot_mut(*slot)[quantizer_->layout().deleted_offset()] = 1;
  // The raw vector stays until slot compaction; nothing reaches it once the
  // slot is dead.
  return *slot;
}

Status Engine::after_write() {
  live_count_ = id_pool_.alive_count();
  if (auto st = maybe_persist_state(false); !st) return st;
  if (pending_.size() >= config_.wal_flush_threshold) return flush();
  return {};
}

Status Engine::write(WriteMode mode, const WriteRequest& request) {
  const bool alive = id_pool_.lookup(request.id).has_value();
  if (mode == WriteMode::Insert && alive) return fail(exists_message(request.id));
  if (mode == WriteMode::Update && !alive) return fail(missing_message(request.id));
  if (!alive) {
    if (auto st = id_pool_.check_new_id(request.id); !st) return st;
  }
  LUMORA_CHECK(request.vector.size() == config_.d, "write with a vector of the wrong length");
  if (auto st = check_storable(request.properties, request.document); !st) return st;

  std::span<const float> v(request.vector);
  const float norm = norm_of(v);
  if (config_.normalize && norm <= kNormEpsilon) {
    return fail("Cannot normalize a zero vector: L2 norm is zero");
  }
  std::vector<float> unit(v.size());
  unit_into(v, norm, unit.data());
  const float stored_norm = config_.normalize ? 1.0f : norm;

  EncodedVector code = quantizer_->encode(unit);
  WalEntry entry = make_entry(request.id, EncodedVector(code), stored_norm, request.properties,
                              request.document);
  if (auto st = check_entry_size(entry); !st) return st;
  if (auto st = check_slot_writes(alive ? 0 : 1); !st) return st;
  const WalMark before = wal_.mark();
  if (auto st = wal_.append(std::span<const WalEntry>(&entry, 1)); !st) return st;

  auto slot = place_slot(request.id);
  if (!slot) {
    // Nothing has changed (a slot file could not grow): the entry goes, or
    // replay would bring back a write reported as failed.
    (void)wal_.cut_back(before);
    return std::unexpected(slot.error());
  }
  pending_.push_back(std::move(entry));
  write_code(*slot, code, stored_norm);
  write_raw(*slot, config_.normalize ? std::span<const float>(unit) : v, code);
  const SlotWrite placed{*slot, &request.properties, &request.document, {}};
  if (auto st = apply_writes(std::span<const SlotWrite>(&placed, 1)); !st) return st;
  return after_write();
}

Result<uint64_t> Engine::check_batch(WriteMode mode, const BatchRows& rows, size_t begin, size_t end,
                                     std::vector<PlannedRow>& plan) const {
  // The whole chunk is checked before anything changes, so a chunk that
  // fails leaves no half-written items behind. Each ID is looked up once;
  // placing the chunk then follows the plan.
  std::unordered_map<std::string_view, uint32_t> first_new_row;
  uint64_t new_ids = 0, new_bytes = 0;
  plan.assign(end - begin, PlannedRow{});
  for (size_t i = begin; i < end; ++i) {
    const std::string& id = rows.ids[i];
    PlannedRow& row = plan[i - begin];
    row.hash = fnv1a64(id);
    row.alive = id_pool_.lookup(id, row.hash);
    if (!row.alive) {
      if (auto it = first_new_row.find(id); it != first_new_row.end()) row.same_as = it->second;
    }
    const bool alive = row.alive || row.same_as != PlannedRow::kNoRow;
    if (mode == WriteMode::Insert && alive) return fail(exists_message(id));
    if (mode == WriteMode::Update && !alive) return fail(missing_message(id));
    if (!alive) {
      if (auto st = id_pool_.check_new_id(id, new_ids, new_bytes); !st) return std::unexpected(st.error());
      first_new_row.emplace(id, static_cast<uint32_t>(i - begin));
      ++new_ids;
      new_bytes += id.size();
    }
    if (auto st = check_storable(rows.properties[i], rows.documents[i]); !st) return std::unexpected(st.error());
  }
  return new_ids;
}

Status Engine::write_batch(WriteMode mode, const BatchRows& rows) {
  const size_t d = config_.d;
  LUMORA_CHECK(rows.vectors.size() == rows.size() * d, "batch with vectors of the wrong length");
  LUMORA_CHECK(rows.properties.size() == rows.size() && rows.documents.size() == rows.size(),
               "batch with misaligned metadata");
  const size_t code_stride = live_codes_.stride();
  const size_t raw_stride = has_vraw_ ? live_vraw_.stride() : 0;
  std::vector<PlannedRow> plan;
  for (size_t begin = 0; begin < rows.size(); begin += kEngineBatchChunk) {
    const size_t end = std::min(rows.size(), begin + kEngineBatchChunk);
    const size_t count = end - begin;
    auto new_ids = check_batch(mode, rows, begin, end, plan);
    if (!new_ids) return std::unexpected(new_ids.error());

    // Norms and unit vectors; a zero vector is stored as is (with norm 1.0
    // when normalising) rather than refused, unlike a single write.
    std::vector<float> units(count * d);
    std::vector<float> stored_norms(count);
    for_each_row(count, [&](size_t i) {
      std::span<const float> v(rows.vectors.data() + (begin + i) * d, d);
      float norm = norm_of(v);
      unit_into(v, norm, units.data() + i * d);
      stored_norms[i] = config_.normalize ? 1.0f : norm;
    });
    std::vector<EncodedVector> codes = quantizer_->quantize_batch(units.data(), count);

    // Every row's slot records and log entry, on the worker pool: none of it
    // touches the store, and the entry takes over the row's code.
    std::vector<uint8_t> code_records(count * code_stride);
    std::vector<uint8_t> raw_records(count * raw_stride);
    std::vector<WalEntry> entries(count);
    for_each_row(count, [&](size_t i) {
      quantizer_->write_code_slot(codes[i], stored_norms[i], code_records.data() + i * code_stride);
      if (has_vraw_) {
        std::span<const float> stored = config_.normalize
                                            ? std::span<const float>(units.data() + i * d, d)
                                            : std::span<const float>(rows.vectors.data() + (begin + i) * d, d);
        encode_raw_record(stored, codes[i], raw_records.data() + i * raw_stride);
      }
      entries[i] = make_entry(rows.ids[begin + i], std::move(codes[i]), stored_norms[i],
                              rows.properties[begin + i], rows.documents[begin + i]);
    });
    for (const WalEntry& entry : entries) {
      if (auto st = check_entry_size(entry); !st) return st;
    }
    if (auto st = check_slot_writes(count); !st) return st;
    // Room for every new ID first, so that placing cannot fail half way
    // through a logged chunk for want of a slot.
    if (auto st = reserve_slots(*new_ids); !st) return st;
    // Logged before the store changes: a failed append leaves nothing behind.
    const WalMark before = wal_.mark();
    if (auto st = wal_.append(entries); !st) return st;

    std::vector<SlotWrite> placed(count);
    for (size_t i = 0; i < count; ++i) {
      const PlannedRow& row = plan[i];
      Result<uint32_t> slot = row.alive                            ? Result<uint32_t>(*row.alive)
                              : row.same_as != PlannedRow::kNoRow ? Result<uint32_t>(placed[row.same_as].slot)
                                                                  : place_new_slot(rows.ids[begin + i], row.hash);
      if (!slot) {
        // The items placed so far keep their codes but lose their log
        // entries, like a chunk that failed before its append; none of the
        // chunk comes back at replay.
        (void)wal_.cut_back(before);
        return std::unexpected(slot.error());
      }
      std::memcpy(live_codes_.slot_mut(*slot).data(), code_records.data() + i * code_stride, code_stride);
      if (has_vraw_) {
        std::memcpy(live_vraw_.slot_mut(*slot).data(), raw_records.data() + i * raw_stride, raw_stride);
      }
      placed[i] = SlotWrite{*slot, &rows.properties[begin + i], &rows.documents[begin + i],
                            properties_text_of(entries[i].metadata)};
    }
    // The whole chunk at once: one append to the metadata log. Its failure
    // comes after the chunk took effect in memory and in wal.log, so the
    // chunk's entries stay pending either way, as a single write's do.
    Status meta = apply_writes(placed);
    pending_.reserve(pending_.size() + entries.size());
    for (auto& e : entries) pending_.push_back(std::move(e));
    if (!meta) return meta;
  }
  return after_write();
}

Result<bool> Engine::remove(const std::string& id) {
  if (!id_pool_.lookup(id)) return false;
  if (auto st = check_slot_writes(0); !st) return std::unexpected(st.error());
  WalEntry entry = WalEntry::deletion(id);
  if (auto st = wal_.append(std::span<const WalEntry>(&entry, 1)); !st) return std::unexpected(st.error());
  pending_.push_back(std::move(entry));
  needs_slot_compaction_ = true;
  const uint32_t slot = delete_slot(id);
  for (SlotComponent* c : components_) c->on_delete(std::span<const uint32_t>(&slot, 1));
  if (auto st = after_write(); !st) return std::unexpected(st.error());
  return true;
}

Result<uint64_t> Engine::remove_batch(const std::vector<std::string>& ids, const Filter* filter) {
  // One log append for every alive ID, each once: the listed IDs in list
  // order, then the live vectors the filter matches in slot order (those
  // already taken are not counted twice). A vector without metadata is
  // never matched by the filter pass.
  std::vector<WalEntry> entries;
  std::unordered_set<std::string> taken;
  for (const auto& id : ids) {
    if (id_pool_.lookup(id) && taken.insert(id).second) entries.push_back(WalEntry::deletion(id));
  }
  if (filter != nullptr && !filter->empty()) {
    std::vector<uint32_t> live = id_pool_.live_slots();
    for (uint32_t slot : filtered_slots(filter, live, MissingRecord::Skip)) {
      auto id = id_pool_.id_of(slot);
      if (id && taken.insert(*id).second) entries.push_back(WalEntry::deletion(std::move(*id)));
    }
  }
  if (entries.empty()) return uint64_t{0};
  if (auto st = check_slot_writes(0); !st) return std::unexpected(st.error());
  if (auto st = wal_.append(entries); !st) return std::unexpected(st.error());
  std::vector<uint32_t> slots;
  slots.reserve(entries.size());
  for (auto& entry : entries) {
    slots.push_back(delete_slot(entry.id));
    pending_.push_back(std::move(entry));
  }
  for (SlotComponent* c : components_) c->on_delete(slots);
  needs_slot_compaction_ = true;
  if (auto st = after_write(); !st) return std::unexpected(st.error());
  return static_cast<uint64_t>(entries.size());
}

Status Engine::update_metadata(const std::string& id, const std::optional<MetaValue>& properties,
                               const std::optional<std::string>& document) {
  auto slot = id_pool_.lookup(id);
  if (!slot) return fail(missing_message(id));
  if (!properties && !document) return {};
  // Durable through the metadata store's own log; the code is untouched.
  std::optional<VectorMetadata> old = metadata_.store().record_of(*slot);
  MetaValue new_properties = properties ? *properties : old ? old->properties : MetaValue::object();
  std::optional<std::string> new_document = document ? document : old ? old->document : std::nullopt;
  if (auto st = check_storable(new_properties, new_document); !st) return st;
  const SlotWrite update{*slot, &new_properties, &new_document, {}};
  return each_component([&](SlotComponent& c) { return c.apply_record_updates(std::span<const SlotWrite>(&update, 1)); });
}

std::vector<uint32_t> Engine::filtered_slots(const Filter* filter, std::span<const uint32_t> candidates,
                                             MissingRecord missing) const {
  if (filter == nullptr || filter->empty()) return {candidates.begin(), candidates.end()};
  return select_slots(*filter, metadata_.store(), candidates, missing);
}

}  // namespace lumora
