/*
 * Defaulted lifetime members and a test hook forcing an internal failure.
 */
#include "engine/engine.h"

namespace lumora {

Engine::Engine() = default;
Engine::~Engine() = default;

void Engine::fail_internally_for_test() {
  internal_failure("test hook: deliberate internal failure");
}

}  // namespace lumora
