// swap_journal.json: makes a set of file replacements atomic.
//
// A slot compaction renumbers slots, so the slot files, the ID pool and every
// store keyed by slot must switch to the new numbering together: a crash
// between two of the renames would pair old slot numbers with new files.
// The protocol:
//   1. write every new file under its temporary name, synced;
//   2. write the journal (atomically): the (temporary, final) pairs and the
//      files to delete afterwards;
//   3. rename each temporary over its final name, delete the listed files;
//   4. delete the journal.
// Open calls recover_swaps first: with a journal it finishes steps 3 and 4
// (the journal is only written once every new file is complete); without
// one it deletes leftover temporaries of an interrupted step 1.
//
// Format: {"swaps": [["a.tmp", "a"], ...], "deletions": ["x", ...]}. Every
// name is a plain file name inside the directory; a journal naming anything
// else is treated as damaged and discarded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumora {

inline constexpr const char* kSwapJournalName = "swap_journal.json";

struct SwapJournal {
  std::vector<std::pair<std::string, std::string>> swaps;  // (temporary, final)
  std::vector<std::string> deletions;
};

// The journal in text, or none when it is not a complete journal naming
// plain file names only (a damaged or foreign one).
std::optional<SwapJournal> decode_swap_journal(std::string_view text);

// Step 2, for files already written under their temporary names. A failure
// leaves the old files untouched.
Status write_swap_journal(const std::string& dir, const SwapJournal& journal);

// Steps 3 and 4. A failure leaves a journal that the next open finishes.
Status finish_swaps(const std::string& dir, const SwapJournal& journal);

// At open. `temporaries` are the names a step 1 may have left behind.
Status recover_swaps(const std::string& dir, const std::vector<std::string>& temporaries);

}  // namespace lumora
