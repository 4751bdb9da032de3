#include "util/diagnostics.h"

#include <cstdio>

namespace lumora {

void print_diagnostic(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace lumora
