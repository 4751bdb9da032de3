// compaction_state.json: the journal that makes segment compaction
// crash-safe. It is written before anything changes ("prepared"), again once
// the old segments are gone ("committed"), and deleted at the end; a journal
// found at open is resolved by recover_segment_compaction.
//
// Written pretty-printed with two-space indentation, keys in this order:
//   {
//     "phase": "prepared" | "committed",
//     "old_segment_names": [ segment names ],
//     "new_segment_name": segment name
//   }
// The reader also accepts the three values as a JSON array in the same
// order, and skips keys it does not know.
//
// Every name in a journal is checked to be a segment file's name: recovery
// deletes the files a journal names, so a damaged or foreign journal must
// never be able to point it at any other file. A journal that fails this
// check is unreadable, like malformed JSON, a duplicate key, a missing field,
// a value of the wrong type or an unknown phase.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumora {

inline constexpr std::string_view kCompactionStateName = "compaction_state.json";

struct CompactionState {
  enum class Phase { Prepared, Committed };

  Phase phase = Phase::Prepared;
  std::vector<std::string> old_segment_names;
  std::string new_segment_name;

  bool operator==(const CompactionState&) const = default;
};

std::string encode_compaction_state(const CompactionState& state);

// The error names what is wrong (the JSON reader's message for malformed
// text).
Result<CompactionState> decode_compaction_state(std::string_view text);

}  // namespace lumora
