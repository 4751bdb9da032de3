/*
 * Maps configured language names to Language values by position: enumerator i + 1 is
 * supported_languages()[i], so parse_language and stemmer_algorithm give back the same name for
 * every supported language. A failed parse reports the full list of names, in the vector's order.
 */
#include "text/language.h"

#include "util/format.h"

namespace lumora {

const std::vector<std::string>& supported_languages() {
  // Same order as the enumerators after None.
  static const std::vector<std::string> kLanguages = {
      "english", "french",  "german",    "spanish", "portuguese", "italian",
      "dutch",   "swedish", "norwegian", "danish",  "russian"};
  return kLanguages;
}

Result<Language> parse_language(std::string_view text) {
  // These aliases are checked before the names, so they never reach the error message.
  if (text == "none" || text == "off" || text.empty()) return Language::None;
  const auto& names = supported_languages();
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    // On a match the partly built list is dropped; it is only complete, and used, when no name
    // matched.
    if (names[i] == text) return static_cast<Language>(i + 1);
    if (!list.empty()) list.append(", ");
    list.append(names[i]);
  }
  return fail(strfmt("unknown text language {}; supported: {}, or \"none\" to disable stemming",
                     quote_name(text), list));
}

Status validate_language(const std::string& language) {
  auto parsed = parse_language(language);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

std::string_view stemmer_algorithm(Language language) {
  // Subtracting one below skips None, which has no entry in the vector.
  if (language == Language::None) return {};
  return supported_languages()[static_cast<size_t>(language) - 1];
}

}  // namespace lumora
