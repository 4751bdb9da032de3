#include "text/bm25_file.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "util/byte_io.h"
#include "util/format.h"
#include "util/utf8.h"

namespace lumora {

namespace {

constexpr size_t kTermHeader = 16;  // key + posting count
constexpr size_t kPair = 8;         // slot + u32 value

void put_config(std::string& out, const std::optional<AnalyzerConfig>& config) {
  put_le<uint8_t>(out, config ? 1 : 0);
  if (!config) return;
  put_bytes(out, config->language);
  put_le<uint8_t>(out, config->stopwords ? 1 : 0);
  if (config->stopwords) {
    put_le<uint64_t>(out, config->stopwords->size());
    for (const auto& word : *config->stopwords) put_bytes(out, word);
  }
  put_le<uint8_t>(out, config->split_on_punctuation ? 1 : 0);
}

std::unexpected<Error> truncated(std::string_view what) {
  return fail(strfmt("bm25 idx truncated in {}", what));
}

Result<std::string> get_text(ByteReader& r, std::string_view what) {
  std::string_view bytes;
  if (!r.get_bytes(bytes)) return truncated(what);
  if (!is_valid_utf8(bytes)) return fail(strfmt("bm25 idx {} is not valid UTF-8", what));
  return std::string(bytes);
}

Result<bool> get_flag(ByteReader& r, std::string_view what) {
  uint8_t v;
  if (!r.get(v)) return truncated(what);
  if (v > 1) return fail(strfmt("bm25 idx {} is {}, not 0 or 1", what, static_cast<unsigned>(v)));
  return v == 1;
}

Result<std::optional<AnalyzerConfig>> get_config(ByteReader& r) {
  auto present = get_flag(r, "analyzer tag");
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<AnalyzerConfig>();
  AnalyzerConfig config;
  auto language = get_text(r, "language");
  if (!language) return std::unexpected(language.error());
  config.language = std::move(*language);
  auto has_stopwords = get_flag(r, "stopwords tag");
  if (!has_stopwords) return std::unexpected(has_stopwords.error());
  if (*has_stopwords) {
    uint64_t count;
    if (!r.get(count)) return truncated("stopword count");
    // Each entry takes at least its 8-byte length.
    if (count > r.remaining() / 8) return truncated("stopwords");
    std::vector<std::string> words;
    words.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      auto word = get_text(r, "stopword");
      if (!word) return std::unexpected(word.error());
      words.push_back(std::move(*word));
    }
    config.stopwords = std::move(words);
  }
  auto split = get_flag(r, "split flag");
  if (!split) return std::unexpected(split.error());
  config.split_on_punctuation = *split;
  return std::optional<AnalyzerConfig>(std::move(config));
}

Status get_postings(ByteReader& r, PostingMap& postings) {
  uint64_t terms;
  if (!r.get(terms)) return truncated("term count");
  if (terms > r.remaining() / kTermHeader) return truncated("postings");
  postings.reserve(static_cast<size_t>(terms));
  for (uint64_t t = 0; t < terms; ++t) {
    uint64_t key, n;
    if (!r.get(key) || !r.get(n)) return truncated("postings");
    if (n == 0) return fail(strfmt("bm25 idx term {} has no postings", key));
    if (n > r.remaining() / kPair) return truncated("postings");
    auto [it, fresh] = postings.try_emplace(key);
    if (!fresh) return fail(strfmt("bm25 idx term {} appears twice", key));
    auto& list = it->second;
    list.resize(static_cast<size_t>(n));
    for (auto& p : list) {
      r.get(p.slot);
      r.get(p.tf);
      p.length = 0;  // attached once the lengths are read
    }
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].tf == 0) return fail(strfmt("bm25 idx term {} has a zero frequency", key));
      if (i > 0 && list[i].slot <= list[i - 1].slot) {
        return fail(strfmt("bm25 idx postings of term {} are not in ascending slot order", key));
      }
    }
  }
  return {};
}

Status get_lengths(ByteReader& r, LengthMap& lengths) {
  uint64_t count;
  if (!r.get(count)) return truncated("document count");
  if (count > r.remaining() / kPair) return truncated("document lengths");
  lengths.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t slot = 0, length = 0;
    r.get(slot);
    r.get(length);
    if (length == 0) return fail(strfmt("bm25 idx slot {} has length 0", slot));
    if (!lengths.emplace(slot, length).second) {
      return fail(strfmt("bm25 idx slot {} has two lengths", slot));
    }
  }
  return {};
}

// Every posted slot has a length, the length is the sum of the slot's
// frequencies, and the total is the sum of the lengths. Attaches each
// posting's length on the way.
Status check_and_attach_lengths(Bm25Contents& c) {
  // Slots are handed out from 0 on, so they are nearly always few beside
  // their largest value: then plain arrays indexed by slot replace two hash
  // lookups per posting, which made this check most of an open's time. A
  // length is never 0 (get_lengths refuses it), so 0 marks a slot without.
  uint64_t max_slot = 0;
  for (const auto& [slot, length] : c.lengths) max_slot = std::max<uint64_t>(max_slot, slot);
  const bool dense = max_slot < 4 * static_cast<uint64_t>(c.lengths.size()) + 4096;
  std::vector<uint32_t> length_of(dense ? max_slot + 1 : 0, 0);
  std::vector<uint64_t> sum_of(dense ? max_slot + 1 : 0, 0);
  for (const auto& [slot, length] : c.lengths) {
    if (dense) length_of[slot] = length;
  }
  std::unordered_map<uint32_t, uint64_t> sums;
  if (!dense) sums.reserve(c.lengths.size());
  for (auto& [key, list] : c.postings) {
    for (auto& p : list) {
      uint32_t length = 0;
      if (dense) {
        if (p.slot <= max_slot) length = length_of[p.slot];
      } else if (auto it = c.lengths.find(p.slot); it != c.lengths.end()) {
        length = it->second;
      }
      if (length == 0) return fail(strfmt("bm25 idx slot {} has postings but no length", p.slot));
      p.length = length;
      (dense ? sum_of[p.slot] : sums[p.slot]) += p.tf;
    }
  }
  uint64_t total = 0;
  for (const auto& [slot, length] : c.lengths) {
    uint64_t sum = 0;
    if (dense) {
      sum = sum_of[slot];
    } else if (auto it = sums.find(slot); it != sums.end()) {
      sum = it->second;
    }
    if (sum != length) {
      return fail(strfmt("bm25 idx slot {} has length {} but {} postings", slot, length, sum));
    }
    total += length;
  }
  if (total != c.total_length) {
    return fail(strfmt("bm25 idx total length {} differs from the sum of lengths {}", c.total_length,
                       total));
  }
  return {};
}

}  // namespace

std::string encode_bm25_file(const std::optional<AnalyzerConfig>& config, const PostingMap& postings,
                             const LengthMap& lengths, uint64_t total_length) {
  // Every flush writes the whole index, so the postings, nearly all of the
  // file, are stored through a cursor into a buffer sized exactly once
  // rather than appended value by value.
  std::string head;
  put_config(head, config);
  size_t pairs = 0;
  for (const auto& [key, list] : postings) pairs += list.size();
  const size_t size = kBm25HeaderSize + head.size() + 8 + postings.size() * kTermHeader + pairs * kPair + 8 +
                      lengths.size() * kPair + 8;
  std::string out(size, '\0');
  char* at = out.data();
  auto put = [&at](auto value) {
    std::memcpy(at, &value, sizeof value);
    at += sizeof value;
  };
  std::memcpy(at, kBm25Magic, sizeof kBm25Magic);
  at += sizeof kBm25Magic;
  put(static_cast<uint64_t>(size - kBm25HeaderSize));
  std::memcpy(at, head.data(), head.size());
  at += head.size();
  put(static_cast<uint64_t>(postings.size()));
  for (const auto& [key, list] : postings) {
    put(static_cast<uint64_t>(key));
    put(static_cast<uint64_t>(list.size()));
    for (const auto& p : list) {
      put(static_cast<uint32_t>(p.slot));
      put(static_cast<uint32_t>(p.tf));
    }
  }
  put(static_cast<uint64_t>(lengths.size()));
  for (const auto& [slot, length] : lengths) {
    put(static_cast<uint32_t>(slot));
    put(static_cast<uint32_t>(length));
  }
  put(total_length);
  LUMORA_CHECK(at == out.data() + out.size(), "bm25 idx size computed wrongly");
  return out;
}

Result<Bm25Contents> decode_bm25_file(std::string_view bytes) {
  if (bytes.size() < kBm25HeaderSize) {
    return fail(strfmt("bm25 idx too short: {} bytes", bytes.size()));
  }
  if (std::memcmp(bytes.data(), kBm25Magic, sizeof kBm25Magic) != 0) {
    return fail("invalid bm25 idx magic");
  }
  uint64_t payload_length;
  std::memcpy(&payload_length, bytes.data() + 4, sizeof payload_length);
  uint64_t present = bytes.size() - kBm25HeaderSize;
  if (payload_length != present) {
    return fail(strfmt("bm25 idx payload length mismatch: header says {}, file has {}", payload_length,
                       present));
  }
  ByteReader r(bytes.substr(kBm25HeaderSize));
  Bm25Contents c;
  auto config = get_config(r);
  if (!config) return std::unexpected(config.error());
  c.config = std::move(*config);
  if (auto st = get_postings(r, c.postings); !st) return std::unexpected(st.error());
  if (auto st = get_lengths(r, c.lengths); !st) return std::unexpected(st.error());
  if (!r.get(c.total_length)) return truncated("total length");
  if (r.remaining() != 0) {
    return fail(strfmt("bm25 idx has {} bytes after the total length", r.remaining()));
  }
  if (auto st = check_and_attach_lengths(c); !st) return std::unexpected(st.error());
  return c;
}

}  // namespace lumora
