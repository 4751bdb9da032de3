/*
 * Moves the quantizer's serialised bytes between the database directory and a storage backend. A
 * save writes the local file before copying it to a non-local backend. A load prefers the local
 * file, falls back to the backend, and caches what it fetches in the directory.
 */
#include "engine/quantizer_file.h"
#include "storage/file_names.h"

#include <span>

#include "quantizer/quantizer_state.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

Status save_quantizer_state(const std::string& dir, const ProdQuantizer& q, StorageBackend& backend) {
  std::string bytes = serialize_quantizer_state(q);
  std::string path = strfmt("{}/{}", dir, files::kQuantizer);
  // A failed local write ends the save before the backend is touched, so the backend is not given
  // bytes the directory lacks.
  if (auto st = write_file(path, bytes); !st) {
    return fail(strfmt("failed to write {}: {}", path, st.error().message));
  }
  // A local backend is rooted at this directory: it already has the file.
  if (!backend.is_local()) return backend.put(files::kQuantizer, bytes);
  return {};
}

Result<ProdQuantizer> load_quantizer_state(const std::string& dir, StorageBackend& backend) {
  std::string path = strfmt("{}/{}", dir, files::kQuantizer);
  std::string bytes;
  if (path_exists(path)) {
    auto read = read_file(path);
    if (!read) return fail(strfmt("failed to read {}: {}", path, read.error().message));
    bytes = std::move(*read);
  } else if (backend.exists(files::kQuantizer)) {
    auto fetched = backend.get(files::kQuantizer);
    if (!fetched) return std::unexpected(fetched.error());
    // The fetched copy is written locally before parsing, so later loads read the directory even
    // if this parse fails.
    if (auto st = write_file(path, *fetched); !st) {
      return fail(strfmt("failed to write {}: {}", path, st.error().message));
    }
    bytes = std::move(*fetched);
  } else {
    return fail("Quantizer state not found");
  }
  return parse_quantizer_state(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace lumora
