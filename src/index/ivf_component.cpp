#include "index/ivf_component.h"

#include <cstdio>

#include "index/exhaustive_scan.h"
#include "index/ivf_build.h"
#include "index/ivf_file.h"
#include "quantizer/prod_quantizer.h"
#include "storage/id_pool.h"
#include "storage/storage_backend.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

void warn(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Status IvfComponent::load(ComponentContext& ctx) {
  dir_ = &ctx.dir;
  backend_ = &ctx.backend;
  return {};
}

Status IvfComponent::load_after_replay(ComponentContext&) {
  loaded_ = true;
  std::vector<uint32_t> written = std::move(written_before_load_);
  written_before_load_ = {};
  if (numbering_changed_) {
    // Replay rebuilt or compacted the pool: the file's slots name other
    // vectors now, whatever its table length says.
    (void)remove_ivf_index(*dir_, *backend_);
    return {};
  }
  index_ = load_ivf_index(*dir_, *backend_, quantizer_->n, pool_.slot_count());
  if (!index_) return {};
  for (uint32_t slot : written) dirty_ = index_->unassign(slot) || dirty_;
  // The log that held these rewrites has been cut by replay's flush: the
  // file is their only record from here on.
  if (auto st = persist_if_dirty(); !st) {
    // Not worth failing the open over: without the file the database only
    // loses the index, which a rebuild restores.
    index_.reset();
    dirty_ = false;
    (void)remove_ivf_index(*dir_, *backend_);
  }
  return {};
}

Status IvfComponent::apply_writes(std::span<const SlotWrite> writes) {
  if (!loaded_) {
    for (const SlotWrite& w : writes) written_before_load_.push_back(w.slot);
    return {};
  }
  if (!index_) return {};
  for (const SlotWrite& w : writes) dirty_ = index_->unassign(w.slot) || dirty_;
  return {};
}

Status IvfComponent::write_back() { return persist_if_dirty(); }

Status IvfComponent::persist_if_dirty() {
  if (!dirty_ || !index_) return {};
  if (auto st = persist_ivf_index(*index_, *dir_, *backend_); !st) return st;
  dirty_ = false;
  return {};
}

Status IvfComponent::clear() {
  // The pool is rebuilt from the log alone, numbering slots afresh.
  index_.reset();
  dirty_ = false;
  numbering_changed_ = true;
  return {};
}

Status IvfComponent::prepare_renumber(std::span<const uint32_t>, SwapJournal&) {
  // Deleted before the switch, not after it: a crash between the switch and
  // a later deletion would leave a file whose table length may happen to
  // equal the new slot count, and the staleness rule would then install it
  // over slots that now hold other vectors. If the switch does not happen,
  // the index in memory stays valid for this handle; only the file is gone.
  if (index_ || path_exists(join_path(*dir_, kIvfFileName))) remove_file_with_warnings();
  return {};
}

void IvfComponent::renumbered() {
  index_.reset();
  dirty_ = false;
  numbering_changed_ = true;
}

std::vector<std::string> IvfComponent::temporary_names() const {
  // Not a renumbering temporary, but the same clean-up at open applies to
  // what a build killed between its write and its rename leaves behind.
  return {std::string(kIvfFileName) + ".tmp"};
}

void IvfComponent::release() {
  index_.reset();
  dirty_ = false;
  std::vector<uint32_t>().swap(written_before_load_);
}

void IvfComponent::remove_file_with_warnings() {
  if (auto st = remove_file(join_path(*dir_, kIvfFileName)); !st) {
    warn(strfmt("WARNING: failed to remove stale ivf.bin during compaction ({}); reopen will detect the "
                "staleness and drop it.\n",
                st.error().message));
  }
  // A local backend is rooted at the directory: its copy is the file above.
  if (backend_->is_local()) return;
  if (auto st = backend_->remove(std::string(kIvfFileName)); !st) {
    const std::string& text = st.error().message;
    if (text.find("NotFound") == std::string::npos && text.find("not found") == std::string::npos) {
      warn(strfmt("WARNING: failed to remove stale ivf.bin from backend during compaction ({}); reopen will "
                  "detect the staleness and drop it.\n",
                  text));
    }
  }
}

Status IvfComponent::build(std::span<const uint8_t> codes, uint64_t n_clusters) {
  const std::vector<uint32_t> live = pool_.live_slots();
  auto built = build_ivf_index(*quantizer_, codes, live, n_clusters);
  if (!built) return std::unexpected(built.error());
  if (!*built) return {};
  if (auto st = persist_ivf_index(**built, *dir_, *backend_); !st) return st;
  index_ = std::move(**built);
  dirty_ = false;
  return {};
}

Result<CandidateGroups> IvfComponent::candidates(const ScanQuery& query, const CandidateRequest& request) const {
  LUMORA_CHECK(index_.has_value() && request.search.nprobe.has_value(),
               "IVF routing without an installed index or without nprobe");
  const std::vector<uint32_t> slots = index_->route(query.rotated(), *request.search.nprobe, pool_);
  CandidateGroups groups;
  groups.push_back(request.scan.scan_listed(query, slots, request.search.filter, request.count));
  return groups;
}

}  // namespace lumora
