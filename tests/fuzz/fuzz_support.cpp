#include "fuzz_support.h"

#include <unistd.h>

#include <cstdlib>

#include "util/file_io.h"
#include "util/format.h"

namespace lumora::fuzz {

namespace {

// A directory of this process under $TMPDIR (or /tmp), removed with the
// input file at exit.
struct Scratch {
  std::string dir;
  std::string file;

  Scratch() {
    const char* base = std::getenv("TMPDIR");
    dir = strfmt("{}/lumora-fuzz-XXXXXX", base != nullptr && *base != '\0' ? base : "/tmp");
    if (::mkdtemp(dir.data()) == nullptr) property_failed("mkdtemp", __FILE__, __LINE__);
  }
  ~Scratch() {
    if (!file.empty()) (void)remove_file(file);
    ::rmdir(dir.c_str());
  }
};

}  // namespace

std::string write_input_file(std::string_view name, std::string_view bytes) {
  static Scratch scratch;
  scratch.file = join_path(scratch.dir, name);
  if (!write_file(scratch.file, bytes)) property_failed("writing the input file", __FILE__, __LINE__);
  return scratch.file;
}

}  // namespace lumora::fuzz
