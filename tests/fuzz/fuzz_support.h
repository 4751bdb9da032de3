// Shared by the libFuzzer targets. Each target feeds one reader the raw
// input and then checks properties every accepted input must have (it
// encodes back to something the reader accepts again, its values satisfy
// the invariants the engine relies on). A broken property aborts, so
// libFuzzer records the input like any crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

// A directory of this process (under $TMPDIR or /tmp) for readers that only
// take a path; it and the files written into it are removed at exit.
const std::string& scratch_dir();

// Writes bytes to scratch_dir()/name, replacing an earlier input, and
// returns the path.
std::string write_input_file(std::string_view name, std::string_view bytes);

// Removes scratch_dir()/name if present.
void remove_input_file(std::string_view name);

// The input cut at every occurrence of separator, for targets that read
// several files at once.
std::vector<std::string_view> split_input(std::string_view input, std::string_view separator);

}  // namespace lumora::fuzz

#define FUZZ_REQUIRE(cond)                                                  \
  do {                                                                      \
    if (!(cond)) ::lumora::fuzz::property_failed(#cond, __FILE__, __LINE__); \
  } while (0)
