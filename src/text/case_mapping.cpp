#include "text/case_mapping.h"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <memory>

namespace lumora {

std::string unicode_lower(std::string_view text) {
  if (text.size() > INT32_MAX / 4) return std::string(text);  // beyond ICU's lengths
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing grows a text at most threefold (U+0130 is 2 bytes and
  // becomes 3); one retry covers any other surprise.
  std::string out(text.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(text);
}

}  // namespace lumora
