// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF. Bytes read back from disk pass through here before they are
// handed out as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumora {

bool is_valid_utf8(std::string_view bytes);

// Decodes the scalar value starting at bytes[pos] (pos < size) and moves pos
// past it. A byte that does not start a valid sequence yields -1 and moves
// pos by that one byte, so a scan over damaged text always makes progress.
int32_t next_code_point(std::string_view bytes, size_t& pos);

}  // namespace lumora
