#include "engine/text_component.h"

#include "storage/manifest.h"
#include "text/language.h"

namespace lumora {

Status TextComponent::load(ComponentContext& ctx) {
  AnalyzerConfig effective = ctx.requested_analyzer ? *ctx.requested_analyzer
                             : ctx.manifest.analyzer ? *ctx.manifest.analyzer
                                                     : AnalyzerConfig{};
  if (auto st = validate_language(effective.language); !st) return st;
  analyzer_ = effective;
  if (ctx.manifest.analyzer != effective) {
    // A database created before the analyzer existed gets the default
    // written on its first open.
    ctx.manifest.analyzer = effective;
    return ctx.write_manifest();
  }
  return {};
}

}  // namespace lumora
