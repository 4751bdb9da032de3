// The metadata store's load: metadata.bin, metadata.docs.zst, metadata.wal
// and metadata.idx read together, with the rules that combine them (the log
// replayed over the snapshots, the saved index trusted or rebuilt). The
// input holds the four files in that order, separated by "#LMFZ#"; an empty
// or missing part is a missing file.
//
// Whatever loads must survive a write and a flush unchanged: the records
// read back from the files the flush wrote are the records loaded.
#include <array>
#include <map>

#include "fuzz_support.h"
#include "metadata/metadata_store.h"
#include "util/file_io.h"

using namespace lumora;

namespace {

constexpr std::array<const char*, 4> kFiles = {"metadata.bin", "metadata.docs.zst", "metadata.wal", "metadata.idx"};
// Far above any slot in the seed files, so the write below adds a record.
constexpr uint32_t kProbeSlot = 0xFFFFFFF0u;

std::map<uint32_t, std::pair<std::string, std::optional<std::string>>> contents(const MetadataStore& store) {
  std::map<uint32_t, std::pair<std::string, std::optional<std::string>>> out;
  for (uint32_t slot : store.slots()) {
    auto record = store.record_of(slot);
    FUZZ_REQUIRE(record.has_value() && !record->empty());
    FUZZ_REQUIRE(check_storable(record->properties, record->document).has_value());
    out[slot] = {record->properties.dump(), record->document};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split_input(fuzz::as_text(data, size), "#LMFZ#");
  for (size_t i = 0; i < kFiles.size(); ++i) {
    if (i < parts.size() && !parts[i].empty()) {
      fuzz::write_input_file(kFiles[i], parts[i]);
    } else {
      fuzz::remove_input_file(kFiles[i]);
    }
  }
  auto store = MetadataStore::load(join_path(fuzz::scratch_dir(), "metadata.bin"));
  if (!store) return 0;
  auto loaded = contents(*store);

  FUZZ_REQUIRE(store->set(kProbeSlot, MetaValue{{"probe", 1}}, std::nullopt).has_value());
  FUZZ_REQUIRE(store->flush().has_value());
  auto again = MetadataStore::load(store->bin_path());
  FUZZ_REQUIRE(again.has_value());
  auto reread = contents(*again);
  FUZZ_REQUIRE(reread.erase(kProbeSlot) == 1);
  loaded.erase(kProbeSlot);
  FUZZ_REQUIRE(reread == loaded);
  FUZZ_REQUIRE(again->index() == store->index());
  return 0;
}
