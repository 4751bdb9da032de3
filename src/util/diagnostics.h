// Diagnostics for damage found while reading files at open: one line each on
// the standard error stream, flushed at once so that the line survives a
// crash that follows and shows up in order with the process's own output.
// The engine prints nothing else.
#pragma once

#include <string_view>

namespace lumora {

// Writes `line`, which ends in a newline, to standard error.
void print_diagnostic(std::string_view line);

}  // namespace lumora
