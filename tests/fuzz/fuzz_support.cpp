/*
 * Gives the fuzz targets one temporary directory per process, created on first use and removed
 * with everything in it at exit, plus helpers that write or delete named files there and cut an
 * input at a separator.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "util/file_io.h"
#include "util/format.h"

namespace lumora::fuzz {

namespace {

struct Scratch {
  std::string dir;

  Scratch() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp needs the trailing XXXXXX, which it overwrites in place through dir.data().
    dir = strfmt("{}/lumora-fuzz-XXXXXX", base != nullptr && *base != '\0' ? base : "/tmp");
    if (::mkdtemp(dir.data()) == nullptr) property_failed("mkdtemp", __FILE__, __LINE__);
  }
  ~Scratch() {
    // Readers may leave files of their own (temporaries) beside the inputs.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Scratch& scratch() {
  // Built on the first call and destroyed at process exit, which runs the removal above.
  static Scratch s;
  return s;
}

}  // namespace

const std::string& scratch_dir() { return scratch().dir; }

std::string write_input_file(std::string_view name, std::string_view bytes) {
  std::string path = join_path(scratch().dir, name);
  if (!write_file(path, bytes)) property_failed("writing an input file", __FILE__, __LINE__);
  return path;
}

void remove_input_file(std::string_view name) {
  if (!remove_file(join_path(scratch().dir, name))) property_failed("removing an input file", __FILE__, __LINE__);
}

// A separator that occurs n times gives n+1 parts, and an input without it gives one part: "a#b#"
// split at "#" yields "a", "b" and "".
std::vector<std::string_view> split_input(std::string_view input, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = input.find(separator);
    parts.push_back(input.substr(0, at));
    if (at == std::string_view::npos) return parts;
    input.remove_prefix(at + separator.size());
  }
}

}  // namespace lumora::fuzz
