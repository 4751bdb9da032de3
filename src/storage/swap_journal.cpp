/*
 * Reads, writes and replays swap_journal.json in a directory. encode and write_swap_journal record
 * the planned renames and deletions. finish_swaps carries them out and then removes the journal.
 * recover_swaps, at open, either finishes a decodable journal or discards a damaged one and
 * removes leftover temporaries. Decoding rejects any name that is not a plain file name, so replay
 * only touches files directly inside dir.
 */
#include "storage/swap_journal.h"

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

bool plain_name(const std::string& name) {
  // Rejects empty, ".", "..", any '/' and an embedded NUL; e.g. "a.tmp" passes, while "../a" and
  // "sub/a" fail.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string encode(const SwapJournal& journal) {
  // ordered_json keeps "swaps" before "deletions"; each pair is written as a two-element array,
  // the shape decode_swap_journal requires.
  nlohmann::ordered_json j;
  j["swaps"] = nlohmann::ordered_json::array();
  for (const auto& [tmp, final_name] : journal.swaps) j["swaps"].push_back({tmp, final_name});
  j["deletions"] = journal.deletions;
  return j.dump(2);
}

}  // namespace

std::optional<SwapJournal> decode_swap_journal(std::string_view text) {
  // With exceptions disabled, bad JSON yields a discarded value instead of throwing. A single
  // malformed entry anywhere rejects the whole journal.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  SwapJournal journal;
  auto swaps = j.find("swaps");
  auto deletions = j.find("deletions");
  if (swaps == j.end() || !swaps->is_array() || deletions == j.end() || !deletions->is_array()) {
    return std::nullopt;
  }
  for (const auto& pair : *swaps) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    std::string tmp = pair[0].get<std::string>(), final_name = pair[1].get<std::string>();
    if (!plain_name(tmp) || !plain_name(final_name)) return std::nullopt;
    journal.swaps.emplace_back(std::move(tmp), std::move(final_name));
  }
  for (const auto& name : *deletions) {
    if (!name.is_string() || !plain_name(name.get<std::string>())) return std::nullopt;
    journal.deletions.push_back(name.get<std::string>());
  }
  return journal;
}

namespace {

Status remove_named(const std::string& path) {
  if (auto st = remove_file(path); !st) return fail(strfmt("cannot remove {}: {}", path, st.error().message));
  return {};
}

}  // namespace

// Renames whatever temporaries remain (a crash may have done some already),
// deletes the listed files, then the journal.
Status finish_swaps(const std::string& dir, const SwapJournal& journal) {
  for (const auto& [tmp, final_name] : journal.swaps) {
    std::string from = join_path(dir, tmp);
    // A temporary that no longer exists was already renamed by an earlier, interrupted run, so it
    // is skipped and its final file left as it is; this lets the replay run more than once.
    if (!path_exists(from)) continue;
    if (std::rename(from.c_str(), join_path(dir, final_name).c_str()) != 0) {
      return fail(strfmt("swap {} -> {} failed: {}", tmp, final_name, os_error_text(errno)));
    }
  }
  for (const auto& name : journal.deletions) {
    // A deletion failure returns before the journal is removed, so the next open replays the
    // journal again.
    if (auto st = remove_named(join_path(dir, name)); !st) return st;
  }
  return remove_named(join_path(dir, kSwapJournalName));
}

Status write_swap_journal(const std::string& dir, const SwapJournal& journal) {
  return write_file_atomic(join_path(dir, kSwapJournalName), encode(journal));
}

Status recover_swaps(const std::string& dir, const std::vector<std::string>& temporaries) {
  std::string path = join_path(dir, kSwapJournalName);
  if (path_exists(path)) {
    auto text = read_file(path);
    if (!text) return fail(strfmt("cannot read {}: {}", path, text.error().message));
    // A valid journal is finished and returns at once; the temporaries loop below runs only when
    // there is no journal or a damaged one was discarded.
    if (auto journal = decode_swap_journal(*text)) return finish_swaps(dir, *journal);
    // A journal cut short by a crash was never committed: its renames never
    // started, so the old files are intact.
    if (auto st = remove_named(path); !st) return st;
  }
  // Without a usable journal, any named temporary is a step-1 leftover whose swap never began, so
  // it is removed.
  for (const auto& name : temporaries) {
    if (auto st = remove_named(join_path(dir, name)); !st) return st;
  }
  return {};
}

}  // namespace lumora
