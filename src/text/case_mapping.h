// Case mapping of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace lumora {

// Full Unicode lower-casing (special casings included, no locale), as
// Python's str.lower() does it. Invalid UTF-8 comes back unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace lumora
