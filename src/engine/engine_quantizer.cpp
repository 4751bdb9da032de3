// Creation and loading of the engine's quantizer.
#include <new>

#include "engine/engine.h"
#include "storage/file_names.h"
#include "quantizer/prod_quantizer.h"
#include "engine/quantizer_file.h"
#include "quantizer/quantizer_state.h"
#include "util/format.h"

namespace lumora {

// A new database: the quantizer is generated from the seed and saved before
// the manifest exists, so a database with a manifest always has one. This
// handle keeps the full-precision rotation; every later open reads the
// bfloat16 copy from quantizer.bin.
Status Engine::create_quantizer(const OpenOptions& options, const std::string& quantizer_type) {
  RotationKind rotation =
      (quantizer_type == "dense" || quantizer_type == "exact") ? RotationKind::Dense : RotationKind::Srht;
  std::shared_ptr<const ProdQuantizer> quantizer;
  try {
    quantizer = std::make_shared<const ProdQuantizer>(
        ProdQuantizer::build(options.d, options.b, options.seed, rotation, options.fast_mode));
  } catch (const std::bad_alloc&) {
    return fail(strfmt("not enough memory to build the quantizer for d={}", options.d));
  }
  if (auto st = save_quantizer_state(config_.dir, *quantizer, *backend_); !st) return st;
  quantizer_ = std::move(quantizer);
  return {};
}

// Reopen: the stored quantizer wins over the seed, which is not consulted.
Status Engine::load_quantizer() {
  auto loaded = load_quantizer_state(config_.dir, *backend_);
  if (!loaded) return std::unexpected(loaded.error());
  // The record is self-consistent; it must also describe this database's
  // vectors. (Its own fast_mode decides the code layout.)
  if (loaded->d != manifest_.d || loaded->b != manifest_.b) {
    return fail(strfmt("{}/{} does not match manifest.json: it has d={} b={}, the manifest d={} b={}", config_.dir,
                       files::kQuantizer, loaded->d, loaded->b, manifest_.d, manifest_.b));
  }
  quantizer_ = std::make_shared<const ProdQuantizer>(std::move(*loaded));
  return {};
}

}  // namespace lumora
