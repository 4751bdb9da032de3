// ivf.bin: the decoder, then what an open database does with an index it
// accepted (route queries over a pool of slots, take rewritten slots out of
// their clusters, write the file back), so that a file whose fields
// disagree with each other is refused by the decoder and never reaches an
// out-of-bounds read in routing.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "index/ivf_file.h"
#include "storage/id_pool.h"

using namespace lumora;

namespace {

Result<IvfIndex> decode(std::string_view bytes) {
  return decode_ivf_index({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = decode(fuzz::as_text(data, size));
  if (!index) {
    FUZZ_REQUIRE(!index.error().message.empty());
    return 0;
  }
  const IvfRecord& r = index->record();
  FUZZ_REQUIRE(r.lists.size() == r.n_clusters && r.centroids.size() == r.n_clusters * r.dim);
  const std::string bytes = encode_ivf_index(r);
  FUZZ_REQUIRE(bytes == std::string(fuzz::as_text(data, size)));

  // Open refuses an index whose centroids do not have the quantizer's
  // rotated dimension, which is at most 16384; only such an index is ever
  // routed through.
  if (r.dim > 16384) return 0;

  // A pool over the table and two slots written after the build, every
  // third slot deleted.
  const uint64_t table = index->table_size();
  IdPool pool;
  for (uint64_t s = 0; s < table + 2; ++s) (void)pool.insert("s" + std::to_string(s));
  for (uint64_t s = 0; s < table + 2; s += 3) pool.remove("s" + std::to_string(s));

  std::vector<float> query(r.dim);
  for (size_t j = 0; j < query.size(); ++j) query[j] = static_cast<float>(j % 5) - 2.0f;
  for (uint64_t nprobe : {uint64_t{0}, uint64_t{1}, uint64_t{3}, r.n_clusters}) {
    const std::vector<uint32_t> routed = index->route(query, nprobe, pool);
    FUZZ_REQUIRE(std::is_sorted(routed.begin(), routed.end()));
    FUZZ_REQUIRE(std::adjacent_find(routed.begin(), routed.end()) == routed.end());
    FUZZ_REQUIRE(routed.empty() || routed.back() < pool.slot_count());
    // Slots written after the build are scanned whatever the probe.
    for (uint64_t s = table; s < table + 2; ++s) {
      if (pool.is_alive(static_cast<uint32_t>(s))) {
        FUZZ_REQUIRE(std::binary_search(routed.begin(), routed.end(), static_cast<uint32_t>(s)));
      }
    }
  }

  // Rewritten slots leave their clusters; the result is still a valid file.
  for (uint64_t s = 0; s < table; s += 2) (void)index->unassign(static_cast<uint32_t>(s));
  auto again = decode(encode_ivf_index(index->record()));
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(again->unclustered() == index->unclustered());
  return 0;
}
