// The text index's place in the component lifecycle. Today it settles the
// analyzer configuration at open: the one given to open, else the stored
// one, else the default, written back into the manifest when it differs.
#pragma once

#include "index/component.h"
#include "util/analyzer_config.h"

namespace lumora {

class TextComponent final : public SlotComponent {
 public:
  std::string_view name() const override { return "bm25"; }

  Status load(ComponentContext& ctx) override;

  const AnalyzerConfig& analyzer() const { return analyzer_; }

 private:
  AnalyzerConfig analyzer_;
};

}  // namespace lumora
