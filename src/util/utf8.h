// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates,
// nothing above U+10FFFF. Bytes read back from disk pass through here before
// they are handed out as text.
#pragma once

#include <string_view>

namespace lumora {

bool is_valid_utf8(std::string_view bytes);

}  // namespace lumora
