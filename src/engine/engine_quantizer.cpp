// Creation and loading of the engine's quantizer.
#include "engine/engine.h"

namespace lumora {

// The quantizer component is not part of the engine yet; these two steps of
// the open sequence are where it is built (new database) and loaded (reopen).
Status Engine::create_quantizer(const OpenOptions&, const std::string&) { return {}; }

Status Engine::load_quantizer() { return {}; }

}  // namespace lumora
