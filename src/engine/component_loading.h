// How open loads the components' files.
#pragma once

#include <functional>
#include <span>

#include "index/component.h"
#include "util/error.h"

namespace lumora {

// Runs every component's load_files side by side on the worker pool, and
// `beside` (open's own reading of files no component touches) as one more
// task; then every component's load in registration order on the calling
// thread. Returns once `beside` has finished too, whatever failed.
//
// The error is the one a one-by-one open would meet first: component k's
// load_files error, else its load error, before anything of component
// k + 1. An error of `beside` is its own to report, after these.
Status load_components(std::span<SlotComponent* const> components, ComponentContext& ctx,
                       const std::function<void()>& beside);

}  // namespace lumora
