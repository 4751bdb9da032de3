/*
 * Reads every component's files concurrently into a status vector indexed by position, then loads
 * the components one by one, keeping the first error in index order, while the caller's extra task
 * runs alongside.
 */
#include "engine/component_loading.h"

#include <tbb/task_group.h>

#include <vector>

namespace lumora {

Status load_components(std::span<SlotComponent* const> components, ComponentContext& ctx,
                       const std::function<void()>& beside) {
  tbb::task_group beside_group;
  beside_group.run([&] { beside(); });
  std::vector<Status> files(components.size());
  Status loaded;
  {
    tbb::task_group files_group;
    for (size_t k = 0; k < components.size(); ++k) {
      files_group.run([&, k] { files[k] = components[k]->load_files(ctx); });
    }
    files_group.wait();
  }
  for (size_t k = 0; k < components.size() && loaded; ++k) {
    if (!files[k]) {
      loaded = files[k];
    } else {
      loaded = components[k]->load(ctx);
    }
  }
  // Joined even after an error, since that task holds `beside` by reference.
  beside_group.wait();
  return loaded;
}

}  // namespace lumora
