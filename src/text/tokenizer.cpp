#include "text/tokenizer.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <new>

#include "util/utf8.h"

namespace lumora {

namespace {

constexpr uint8_t kAlnum = 1;  // Alphabetic, or general category Nd, Nl or No
constexpr uint8_t kSpace = 2;  // White_Space

uint8_t classify(UChar32 c) {
  if (c < 0) return 0;  // a damaged byte: a separator when splitting, else a token byte
  uint8_t bits = 0;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
    bits |= kAlnum;
  } else {
    int8_t type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
      bits |= kAlnum;
    }
  }
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) bits |= kSpace;
  return bits;
}

// The ASCII classes, looked up once from ICU: most text is ASCII, and a
// table lookup per byte is what keeps tokenising cheap.
const std::array<uint8_t, 128>& ascii_classes() {
  static const std::array<uint8_t, 128> table = [] {
    std::array<uint8_t, 128> t{};
    for (UChar32 c = 0; c < 128; ++c) t[static_cast<size_t>(c)] = classify(c);
    return t;
  }();
  return table;
}

// Reads the character at pos, moves pos past it and returns its classes.
inline uint8_t next_class(std::string_view text, size_t& pos, const std::array<uint8_t, 128>& ascii) {
  auto byte = static_cast<uint8_t>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return ascii[byte];
  }
  return classify(next_code_point(text, pos));
}

}  // namespace

namespace token_detail {

bool next_token(std::string_view text, size_t& pos, bool split_on_punctuation, size_t& start,
                size_t& end) {
  const auto& ascii = ascii_classes();
  auto in_token = [split_on_punctuation](uint8_t bits) {
    return split_on_punctuation ? (bits & kAlnum) != 0 : (bits & kSpace) == 0;
  };
  // Skip separators.
  while (pos < text.size()) {
    size_t here = pos;
    if (in_token(next_class(text, pos, ascii))) {
      start = here;
      // Extend the run.
      while (pos < text.size()) {
        size_t at = pos;
        if (!in_token(next_class(text, pos, ascii))) {
          end = at;
          return true;
        }
      }
      end = text.size();
      return true;
    }
  }
  return false;
}

}  // namespace token_detail

bool needs_lowercase(std::string_view token) {
  for (char ch : token) {
    auto c = static_cast<uint8_t>(ch);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

void lowercase_into(std::string_view token, std::string& out) {
  out.clear();
  bool ascii = true;
  for (char ch : token) ascii &= static_cast<uint8_t>(ch) < 0x80;
  if (ascii) {
    // Full lowercase mapping restricted to ASCII is exactly A-Z -> a-z.
    out.reserve(token.size());
    for (char ch : token) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    return;
  }
  // ICU takes 32-bit lengths: map a (pathologically) long token in pieces
  // cut at character starts. Only final-sigma context can see a cut.
  constexpr size_t kPiece = size_t{1} << 30;
  size_t at = 0;
  while (at < token.size()) {
    size_t len = token.size() - at;
    if (len > kPiece) {
      len = kPiece;
      while (len > 0 && (static_cast<uint8_t>(token[at + len]) & 0xC0) == 0x80) --len;
      if (len == 0) len = kPiece;  // no character start at all: damaged bytes
    }
    std::string_view piece = token.substr(at, len);
    UErrorCode status = U_ZERO_ERROR;
    std::string mapped;
    icu::StringByteSink<std::string> sink(&mapped, static_cast<int32_t>(piece.size()));
    // Root locale: the language-neutral mapping, the same for every analyzer
    // language (a Turkish dotless-i rule would make keys depend on locale).
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())),
                              sink, nullptr, status);
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    // ICU passes ill-formed bytes through; any other refusal keeps the piece
    // as it is rather than losing text.
    out.append(U_SUCCESS(status) ? std::string_view(mapped) : piece);
    at += len;
  }
}

}  // namespace lumora
