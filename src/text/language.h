// The languages the text analyzer can stem, and the check of a configured one.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace lumora {

// The Snowball languages, in the order messages list them.
const std::vector<std::string>& supported_languages();

// Exact, case-sensitive check. "none", "off" and "" select no stemming.
Status validate_language(const std::string& language);

}  // namespace lumora
