// Splitting text into tokens and lowercasing them.
//
// Character classes come from ICU's Unicode data, never from tables written
// here: with punctuation splitting a token is a maximal run of characters
// that are Alphabetic or numeric (general categories Nd, Nl, No); without it,
// a maximal run of characters that are not White_Space. Text is scanned as
// UTF-8 by scalar value. Bytes that do not form a valid sequence (text never
// reaches here unchecked, but a tokenizer must not trust that) count as one
// character that is neither alphanumeric nor white space.
#pragma once

#include <string>
#include <string_view>

namespace lumora {

// Calls fn(token) for each non-empty token of text, in order. Tokens are
// views into text.
template <class Fn>
void for_each_token(std::string_view text, bool split_on_punctuation, Fn&& fn);

// True when the token holds an ASCII capital or any non-ASCII byte, i.e.
// when full Unicode lowercasing could change it.
bool needs_lowercase(std::string_view token);

// Full Unicode lowercase mapping (root locale, with context-dependent rules
// such as final sigma), written to out. Pure ASCII goes through a byte loop,
// which gives the same result.
void lowercase_into(std::string_view token, std::string& out);

namespace token_detail {

// Finds the next token at or after pos: sets [start, end) to its bytes and
// moves pos past the character that ended it. Returns false when no token
// remains.
bool next_token(std::string_view text, size_t& pos, bool split_on_punctuation, size_t& start,
                size_t& end);

}  // namespace token_detail

template <class Fn>
void for_each_token(std::string_view text, bool split_on_punctuation, Fn&& fn) {
  size_t pos = 0, start = 0, end = 0;
  while (token_detail::next_token(text, pos, split_on_punctuation, start, end)) {
    fn(text.substr(start, end - start));
  }
}

}  // namespace lumora
