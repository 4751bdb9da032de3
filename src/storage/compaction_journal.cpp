/*
 * Converts a compaction's journal record to and from JSON text. Encoding writes an object with the
 * phase, the old segment names and the new segment name, in that key order, indented by two
 * spaces. Decoding accepts either that object or a three-element array holding the same values in
 * the same order. Both forms pass through read_fields, which reports only the first bad field:
 * wrong type, unknown phase, or a name that fails is_segment_name.
 */
#include "storage/compaction_journal.h"

#include <nlohmann/json.hpp>
#include <set>

#include "storage/segment_file.h"
#include "util/format.h"

namespace lumora {

namespace {

using json = nlohmann::json;

const std::string kPhase = "phase";
const std::string kOldNames = "old_segment_names";
const std::string kNewName = "new_segment_name";

// Any phase other than Prepared is written as "committed".
std::string_view phase_text(CompactionState::Phase phase) {
  return phase == CompactionState::Phase::Prepared ? "prepared" : "committed";
}

Result<CompactionState::Phase> read_phase(const json& v) {
  if (!v.is_string()) return fail(strfmt("invalid type for field `{}`, expected a string", kPhase));
  const auto& text = v.get_ref<const std::string&>();
  if (text == "prepared") return CompactionState::Phase::Prepared;
  if (text == "committed") return CompactionState::Phase::Committed;
  return fail(strfmt("unknown phase {}, expected \"prepared\" or \"committed\"", quote_name(text)));
}

Result<std::string> read_name(const json& v, std::string_view field) {
  if (!v.is_string()) return fail(strfmt("invalid type for field `{}`, expected a string", field));
  const auto& name = v.get_ref<const std::string&>();
  if (!is_segment_name(name)) {
    return fail(strfmt("field `{}` holds {}, which is not a segment file name", field, quote_name(name)));
  }
  return name;
}

// An empty array gives an empty list. The first bad element stops the read, and its error names
// the old-names field rather than a position.
Result<std::vector<std::string>> read_names(const json& v) {
  if (!v.is_array()) return fail(strfmt("invalid type for field `{}`, expected an array", kOldNames));
  std::vector<std::string> names;
  names.reserve(v.size());
  for (const auto& item : v) {
    auto name = read_name(item, kOldNames);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

// Fields are checked in the order phase, old names, new name, so only the earliest failure is
// returned.
Result<CompactionState> read_fields(const json& phase, const json& old_names, const json& new_name) {
  CompactionState state;
  auto p = read_phase(phase);
  if (!p) return std::unexpected(p.error());
  state.phase = *p;
  auto olds = read_names(old_names);
  if (!olds) return std::unexpected(olds.error());
  state.old_segment_names = std::move(*olds);
  auto nw = read_name(new_name, kNewName);
  if (!nw) return std::unexpected(nw.error());
  state.new_segment_name = std::move(*nw);
  return state;
}

}  // namespace

std::string encode_compaction_state(const CompactionState& state) {
  nlohmann::ordered_json j;
  j[kPhase] = phase_text(state.phase);
  j[kOldNames] = nlohmann::ordered_json::array();
  for (const auto& name : state.old_segment_names) j[kOldNames].push_back(name);
  j[kNewName] = state.new_segment_name;
  // A listed name that is not UTF-8 is written with replacement characters;
  // recovery then finds no such file and leaves the original alone.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<CompactionState> decode_compaction_state(std::string_view text) {
  // The DOM keeps only the last of repeated keys; refuse them instead, so a
  // damaged journal cannot silently pick one of two phases or name lists.
  std::set<std::string> top_keys;
  std::string duplicate;
  // Depth 1 holds the keys of the top-level object. Only the first repeated key is kept. Returning
  // true keeps every parsed value.
  json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!top_keys.insert(key).second) duplicate = key;
    }
    return true;
  };
  json j;
  try {
    j = json::parse(text.begin(), text.end(), note_keys);
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.N] " tag; the rest names
    // the line and column.
    if (auto tag_end = what.find("] "); what.starts_with("[") && tag_end != std::string::npos) {
      what = what.substr(tag_end + 2);
    }
    return fail(what);
  }
  // The array form carries no keys, so duplicate and missing-field checks do not apply. Its length
  // must be exactly 3, neither more nor fewer.
  if (j.is_array()) {
    if (j.size() != 3) return fail(strfmt("expected 3 values in the array form, found {}", j.size()));
    return read_fields(j[0], j[1], j[2]);
  }
  if (!j.is_object()) return fail("expected a JSON object or array");
  // A duplicate is reported before any missing field, and only once the text is known to be an
  // object.
  if (!duplicate.empty()) return fail(strfmt("duplicate field `{}`", duplicate));
  // Unknown extra keys are tolerated; only these three must be present.
  for (const std::string* field : {&kPhase, &kOldNames, &kNewName}) {
    if (!j.contains(*field)) return fail(strfmt("missing field `{}`", *field));
  }
  return read_fields(j.at(kPhase), j.at(kOldNames), j.at(kNewName));
}

}  // namespace lumora
