// Message templates with "{}" placeholders filled in order.
//
// Every engine and validation message is written as a template; this keeps
// the texts greppable and identical to what users see. Numbers print in
// decimal; floating-point values print in their shortest round-trip form.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumora {

namespace detail {

inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s); }
inline void append_arg(std::string& out, char c) { out.push_back(c); }
inline void append_arg(std::string& out, bool b) { out.append(b ? "true" : "false"); }

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append_arg(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <std::floating_point T>
void append_arg(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void format_into(std::string& out, std::string_view tmpl) { out.append(tmpl); }

template <class First, class... Rest>
void format_into(std::string& out, std::string_view tmpl, const First& first,
                 const Rest&... rest) {
  auto pos = tmpl.find("{}");
  if (pos == std::string_view::npos) {
    out.append(tmpl);
    return;
  }
  out.append(tmpl.substr(0, pos));
  append_arg(out, first);
  format_into(out, tmpl.substr(pos + 2), rest...);
}

}  // namespace detail

template <class... Args>
std::string strfmt(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  detail::format_into(out, tmpl, args...);
  return out;
}

// The text in double quotes with quotes, backslashes and control characters
// escaped, as messages show caller-supplied names.
std::string quote_name(std::string_view text);

// "{description} (os error {n})" for an errno value.
std::string os_error_text(int errnum);

}  // namespace lumora
