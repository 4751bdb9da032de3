/*
 * Decompresses a single zstd frame by streaming it into a string that grows only as output
 * arrives. Damage, truncation, stray trailing bytes and allocation failure each become an error
 * message.
 */
#include "util/zstd_frame.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "util/format.h"

namespace lumora {

Result<std::string> decompress_zstd_frame(std::string_view frame) {
  size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_size)) return fail(strfmt("zstd frame is damaged: {}", ZSTD_getErrorName(frame_size)));
  if (frame_size != frame.size()) return fail(strfmt("{} bytes after the zstd frame", frame.size() - frame_size));
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!stream) return fail("zstd: out of memory");
  std::string out;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t ret = 1;
  try {
    while (ret != 0) {
      // Capacity doubles, starting at 64 KiB. Resizing to capacity exposes the free space as the
      // output buffer, and the resize after the call shrinks the string back to what was written.
      if (out.size() == out.capacity()) out.reserve(std::max<size_t>(out.capacity() * 2, 1 << 16));
      size_t at = out.size();
      out.resize(out.capacity());
      ZSTD_outBuffer dst{out.data() + at, out.size() - at, 0};
      ret = ZSTD_decompressStream(stream.get(), &dst, &in);
      out.resize(at + dst.pos);
      if (ZSTD_isError(ret)) return fail(strfmt("zstd decompression failed: {}", ZSTD_getErrorName(ret)));
      // All input is consumed and the output still has room, yet a nonzero return means the
      // decoder wants bytes that do not exist.
      if (ret != 0 && in.pos == in.size && dst.pos < dst.size) return fail("zstd frame is cut short");
    }
  } catch (const std::bad_alloc&) {
    return fail("zstd frame holds more data than can be allocated");
  }
  return out;
}

}  // namespace lumora
