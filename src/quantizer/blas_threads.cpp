/*
 * Limits OpenBLAS to one thread, setting it only on the first call in the process.
 */
#include "quantizer/blas_threads.h"

#include <cblas.h>

#include <mutex>

namespace lumora {

void use_single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace lumora
