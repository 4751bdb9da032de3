#include "storage/storage_uri.h"

#include <uriparser/Uri.h>

#include <string_view>

#include "util/format.h"

namespace lumora {

namespace {

std::string range_text(const UriTextRangeA& r) {
  // uriparser marks an absent component with null pointers, which becomes an empty string here.
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, r.afterLast);
}

std::string unescape(std::string text) {
  if (text.empty()) return text;
  // Decoding only shortens the text, so it runs in place and the string is cut to the returned
  // end. URI_FALSE keeps '+' as it is, and URI_BR_DONT_TOUCH leaves line breaks unchanged.
  const char* end = uriUnescapeInPlaceExA(text.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  text.resize(static_cast<size_t>(end - text.data()));
  return text;
}

Result<std::string> resolve_file_uri(const std::string& uri) {
  UriUriA parsed;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&parsed, uri.c_str(), &error_pos) != URI_SUCCESS) {
    size_t at = error_pos ? static_cast<size_t>(error_pos - uri.c_str()) : 0;
    return fail(strfmt("invalid URI {}: syntax error at byte {}", quote_name(uri), at));
  }
  std::string host = unescape(range_text(parsed.hostText));
  bool host_ok = parsed.hostText.first == nullptr || host.empty() || host == "localhost";
  bool has_port = parsed.portText.first != nullptr && parsed.portText.first != parsed.portText.afterLast;
  bool has_user = parsed.userInfo.first != nullptr;
  std::string path;
  for (const UriPathSegmentA* seg = parsed.pathHead; seg != nullptr; seg = seg->next) {
    path.push_back('/');
    path.append(unescape(range_text(seg->text)));
  }
  // Freed before validation, which only uses the strings and flags already copied out of parsed.
  uriFreeUriMembersA(&parsed);
  // A decoded NUL ("%00") would cut the path short at the first system call.
  if (!host_ok || has_port || has_user || path.empty() || path.front() != '/' ||
      path.find('\0') != std::string::npos) {
    return fail("Invalid file URI path");
  }
  return path;
}

}  // namespace

bool is_file_uri(std::string_view uri) { return uri.size() >= 7 && uri.starts_with("file://"); }

std::string percent_decode(std::string_view text) { return unescape(std::string(text)); }

Result<std::string> resolve_storage_uri(const std::string& uri) {
  // A text shorter than five characters cannot start with any prefix tested below, so it is
  // returned as a path.
  if (uri.size() < 5) return uri;
  std::string_view text(uri);
  if (text.starts_with("gs://") || text.starts_with("az://")) {
    return fail(
        "gs:// and az:// cloud storage are not yet supported. Use s3:// (requires the `cloud` "
        "feature) or a local path.");
  }
  if (text.starts_with("s3://")) {
    return fail(
        "s3:// storage requires building lumora with the `cloud` feature, which this build does "
        "not include. Rebuild with the `cloud` feature enabled, or use a local path.");
  }
  if (is_file_uri(text)) return resolve_file_uri(uri);
  return uri;
}

}  // namespace lumora
