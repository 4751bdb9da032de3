// swap_journal.json. Recovery renames and deletes the files a journal
// names, so an accepted journal may name plain files of the directory only.
#include "fuzz_support.h"
#include "storage/swap_journal.h"

using namespace lumora;

namespace {

bool plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto journal = decode_swap_journal(fuzz::as_text(data, size));
  if (!journal) return 0;
  for (const auto& [tmp, final_name] : journal->swaps) FUZZ_REQUIRE(plain(tmp) && plain(final_name));
  for (const std::string& name : journal->deletions) FUZZ_REQUIRE(plain(name));
  return 0;
}
