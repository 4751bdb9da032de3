// Where a storage URI points on the local file system.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lumora {

// A plain path is returned as is; a file:// URI (host absent, empty or
// "localhost") becomes its percent-decoded path. Cloud URIs and malformed
// file URIs (a path that decodes to a NUL byte among them) are refused with
// their messages. Touches no file.
Result<std::string> resolve_storage_uri(const std::string& uri);

// True when resolve_storage_uri reads uri as a file:// URI.
bool is_file_uri(std::string_view uri);

// The percent-escapes of text decoded exactly as in a file:// URI's path.
std::string percent_decode(std::string_view text);

}  // namespace lumora
