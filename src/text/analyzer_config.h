// Settings of the text analyzer, stored in manifest.json and given to open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace lumora {

struct AnalyzerConfig {
  std::string language = "english";
  // Absent: the built-in stopword list of the language. Present: replaces it.
  std::optional<std::vector<std::string>> stopwords;
  bool split_on_punctuation = true;

  bool operator==(const AnalyzerConfig&) const = default;
};

// The Snowball languages, in the order messages list them.
const std::vector<std::string>& supported_languages();

// Exact, case-sensitive check. "none", "off" and "" select no stemming.
Status validate_language(const std::string& language);

}  // namespace lumora
