/*
 * Serialises a metadata value by recursing over its type and appending to one output string,
 * escaping string bytes through a 256-entry table and copying unescaped spans in single runs. The
 * direct writer returns false on what it does not handle, and compact_json then discards its
 * partial output and asks the library serializer for the whole text instead.
 */
#include "metadata/compact_json.h"

#include <array>
#include <charconv>
#include <cmath>

#include "util/utf8.h"

namespace lumora {

namespace {

// For each byte: 0 if it is copied as it is, else the character after the
// backslash ('u' for the \u00xx form).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

template <class Int>
void append_integer(std::string& out, Int v) {
  // 24 characters hold any 64-bit integer: at most 20 digits plus a sign.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  // The library's own formatter, so float text matches its dump byte for byte.
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

bool append_json_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) return false;
  out.push_back('"');
  // Start of the pending span of bytes that need no escape; it is flushed before each escape and
  // once at the end.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char e = kEscape[c];
    if (e == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      constexpr char kHex[] = "0123456789abcdef";
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

bool append_compact_json(std::string& out, const MetaValue& value) {
  switch (value.type()) {
    case MetaValue::value_t::null:
      out.append("null");
      return true;
    case MetaValue::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return true;
    case MetaValue::value_t::number_integer:
      append_integer(out, value.get<int64_t>());
      return true;
    case MetaValue::value_t::number_unsigned:
      append_integer(out, value.get<uint64_t>());
      return true;
    case MetaValue::value_t::number_float:
      append_float(out, value.get<double>());
      return true;
    case MetaValue::value_t::string:
      return append_json_string(out, value.get_ref<const std::string&>());
    case MetaValue::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        // A failure anywhere below leaves `out` partly written; compact_json throws that text
        // away.
        if (!append_compact_json(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case MetaValue::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_json_string(out, it.key())) return false;
        out.push_back(':');
        if (!append_compact_json(out, it.value())) return false;
      }
      out.push_back('}');
      return true;
    }
    default:
      return false;
  }
}

std::string compact_json(const MetaValue& value) {
  std::string out;
  if (append_compact_json(out, value)) return out;
  return compact_json_by_library(value);
}

std::string compact_json_by_library(const MetaValue& value) {
  // Indent -1 gives compact output, false keeps non-ASCII unescaped, and replace turns invalid
  // UTF-8 into U+FFFD.
  return value.dump(-1, ' ', false, MetaValue::error_handler_t::replace);
}

}  // namespace lumora
