// Compact JSON text of a metadata value, written directly.
//
// Every record's properties are turned into text on the write path, and the
// JSON library's serializer goes through a virtual output adapter one
// character at a time. This writer appends to a string in runs and gives
// the library's text byte for byte: object keys in their (byte) order, no
// spaces, integers in decimal, finite floats in the library's shortest
// round-trip form (its own to_chars, so "1.0", "-0.0", "1e+16"), NaN and
// infinities as null, strings with only '"', '\\' and control characters
// escaped (\b \f \n \r \t, others as \u00xx) and all other UTF-8 kept.
#pragma once

#include <string>
#include <string_view>

#include "metadata/vector_metadata.h"

namespace lumora {

// Appends value's compact text to out. Returns false, with out left in an
// unspecified state, for what the writer does not take: a string that is
// not valid UTF-8 (the library replaces its bad bytes) or a binary value.
bool append_compact_json(std::string& out, const MetaValue& value);

// Appends s as a JSON string; false if s is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view s);

// value's compact text: the direct writer, or the library's serializer
// (invalid UTF-8 replaced by U+FFFD) for what the writer does not take.
std::string compact_json(const MetaValue& value);

// The same text, always by the library's serializer: the reference the
// direct writer must match.
std::string compact_json_by_library(const MetaValue& value);

}  // namespace lumora
