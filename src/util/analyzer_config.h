// Settings of the text analyzer: a plain record, stored in manifest.json and
// given to open. It lives below both the manifest and the text layer so that
// each can speak of it without depending on the other.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumora {

struct AnalyzerConfig {
  std::string language = "english";
  // Absent: the built-in stopword list of the language. Present: replaces it.
  std::optional<std::vector<std::string>> stopwords;
  bool split_on_punctuation = true;

  bool operator==(const AnalyzerConfig&) const = default;
};

}  // namespace lumora
