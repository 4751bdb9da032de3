// Where a storage URI points on the local file system.
#pragma once

#include <string>

#include "util/error.h"

namespace lumora {

// A plain path is returned as is; a file:// URI (host absent, empty or
// "localhost") becomes its percent-decoded path. Cloud URIs and malformed
// file URIs are refused with their messages. Touches no file.
Result<std::string> resolve_storage_uri(const std::string& uri);

}  // namespace lumora
