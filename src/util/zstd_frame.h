// Decompression of one zstd frame read from a file.
//
// The size a frame header declares is the file's claim, not a fact: a
// damaged or hostile header can declare exabytes in a few bytes. So the
// frame is decompressed as a stream into a buffer grown as output actually
// arrives, never allocated up front from the declared size.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lumora {

// The contents of `frame`, which must be exactly one complete zstd frame
// (no bytes after it). Errors: "zstd frame is damaged: …", "N bytes after
// the zstd frame", "zstd decompression failed: …", "zstd frame is cut
// short", "zstd frame holds more data than can be allocated".
Result<std::string> decompress_zstd_frame(std::string_view frame);

}  // namespace lumora
