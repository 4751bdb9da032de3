#include "engine/engine.h"

namespace lumora {

Engine::~Engine() = default;

Status Engine::close() {
  if (closed_) return {};
  closed_ = true;
  return {};
}

void Engine::fail_internally_for_test() {
  internal_failure("test hook: deliberate internal failure");
}

}  // namespace lumora
