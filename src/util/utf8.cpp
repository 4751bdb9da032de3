/*
 * Decodes strict UTF-8 one scalar value at a time. is_valid_utf8 walks a string with
 * next_code_point, which rejects a bad sequence by consuming only its first byte.
 */
#include "util/utf8.h"

namespace lumora {

int32_t next_code_point(std::string_view bytes, size_t& pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  const size_t i = pos;
  uint8_t c = p[i];
  if (c < 0x80) {
    pos = i + 1;
    return c;
  }
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  int32_t value;
  // C0 and C1 are excluded because they could only start overlong two-byte forms; F5 and above
  // would lead past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    pos = i + 1;
    return -1;
  }
  // The length check comes before any continuation byte is read, so a sequence cut off by the end
  // of the string is refused without reading past it.
  if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) {
    pos = i + 1;
    return -1;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) {
      pos = i + 1;
      return -1;
    }
    // Example: C3 A9 starts with value 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
    value = (value << 6) | (p[i + k] & 0x3F);
  }
  pos = i + len;
  return value;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      ++i;
    } else if (next_code_point(bytes, i) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace lumora
