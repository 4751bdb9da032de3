#include "text/language.h"

#include "util/format.h"

namespace lumora {

const std::vector<std::string>& supported_languages() {
  static const std::vector<std::string> kLanguages = {
      "english", "french",    "german", "spanish", "portuguese", "italian",
      "dutch",   "swedish",   "norwegian", "danish", "russian"};
  return kLanguages;
}

Status validate_language(const std::string& language) {
  if (language == "none" || language == "off" || language.empty()) return {};
  std::string list;
  for (const auto& l : supported_languages()) {
    if (l == language) return {};
    if (!list.empty()) list.append(", ");
    list.append(l);
  }
  return fail(strfmt("unknown text language {}; supported: {}, or \"none\" to disable stemming",
                     quote_name(language), list));
}

}  // namespace lumora
