// The languages the text analyzer can stem, and the parsing of a configured
// language name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumora {

// One Snowball algorithm per supported name, or None for no stemming and no
// built-in stopwords.
enum class Language {
  None,
  English,
  French,
  German,
  Spanish,
  Portuguese,
  Italian,
  Dutch,
  Swedish,
  Norwegian,
  Danish,
  Russian,
};

// The stemmable names, in the order messages list them. The name is also the
// libstemmer algorithm name.
const std::vector<std::string>& supported_languages();

// Exact and case-sensitive: a supported name, or "none", "off" or "" for
// Language::None. Anything else fails with the message that lists the names.
Result<Language> parse_language(std::string_view text);

// parse_language without the value, for callers that only check.
Status validate_language(const std::string& language);

// The libstemmer algorithm of a language; empty for Language::None.
std::string_view stemmer_algorithm(Language language);

}  // namespace lumora
