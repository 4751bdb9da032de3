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

namespace lumora::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

// Writes the input to a file of its own for readers that only take a path;
// one file per process, rewritten for every input.
std::string write_input_file(std::string_view name, std::string_view bytes);

}  // namespace lumora::fuzz

#define FUZZ_REQUIRE(cond)                                                  \
  do {                                                                      \
    if (!(cond)) ::lumora::fuzz::property_failed(#cond, __FILE__, __LINE__); \
  } while (0)
