// Stopword lists and the set an analyzer tests tokens against.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "text/language.h"

namespace lumora {

// Hash set of lowercase tokens that looks up string_views without copying.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StopwordSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// The built-in list of a language, in its stored order; empty for languages
// without one.
const std::vector<std::string_view>& builtin_stopwords(Language language);

// The override when present (even empty), else the built-in list. Each entry
// is split into tokens by the document rule and lowercased; entries are not
// stemmed, so "couldn't" with punctuation splitting adds "couldn" and "t".
StopwordSet build_stopword_set(Language language,
                               const std::optional<std::vector<std::string>>& override_list,
                               bool split_on_punctuation);

}  // namespace lumora
