// Where quantizer.bin lives: the local directory first, the storage backend
// as the second copy. The quantizer layer only turns the record into bytes
// and back; this is the I/O around it.
#pragma once

#include <string>

#include "quantizer/prod_quantizer.h"
#include "storage/storage_backend.h"
#include "util/error.h"

namespace lumora {

// Writes dir/quantizer.bin (create or truncate), then hands the same bytes to
// a backend that is not the directory itself.
Status save_quantizer_state(const std::string& dir, const ProdQuantizer& q, StorageBackend& backend);

// Reads dir/quantizer.bin, or fetches it from the backend and writes it to
// the directory first; "Quantizer state not found" when neither has it.
Result<ProdQuantizer> load_quantizer_state(const std::string& dir, StorageBackend& backend);

}  // namespace lumora
