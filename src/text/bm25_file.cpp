/*
 * Encodes and decodes the bm25.idx byte format. encode_bm25_file lays out the header, analyzer
 * configuration, postings, document lengths and total length in one pre-sized buffer, and
 * decode_bm25_file reads them back in the same order. Decoding checks the header, then runs
 * get_config, get_postings and get_lengths over one ByteReader, each section starting where the
 * previous one stopped. It then reads the total, refuses trailing bytes, and finally cross-checks
 * lengths against postings in check_lengths. Every count is compared with the bytes still unread
 * before anything is reserved or copied, so a damaged number fails as truncation instead of
 * allocating.
 */
#include "text/bm25_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "util/byte_io.h"
#include "util/format.h"
#include "util/utf8.h"

namespace lumora {

namespace {

constexpr size_t kTermHeader = 16;  // key + posting count
constexpr size_t kPair = 8;         // slot + u32 value

// Writes the payload's first section in exactly the order get_config reads it: a tag, and only
// when present the language, the stopwords tag with its count and words, and the split flag.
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
  // Only 0 and 1 are accepted; a byte of 2 is reported as damage instead of being read as true.
  if (v > 1) return fail(strfmt("bm25 idx {} is {}, not 0 or 1", what, static_cast<unsigned>(v)));
  return v == 1;
}

Result<std::optional<AnalyzerConfig>> get_config(ByteReader& r) {
  auto present = get_flag(r, "analyzer tag");
  if (!present) return std::unexpected(present.error());
  // Tag 0 ends the section at once: an absent configuration has no further bytes.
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
    // Bounded by the check above: with 80 bytes left, at most 10 words can be reserved.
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

// Reads the lists straight into the arena. The term count is checked
// against the bytes left before anything is reserved, and the arena is
// reserved for the most postings those bytes can hold, so a damaged count
// can ask for no more than the file's own size.
Status get_postings(ByteReader& r, Bm25Postings& postings) {
  uint64_t terms;
  if (!r.get(terms)) return truncated("term count");
  // Each term needs at least its 16-byte header, so with 100 bytes left at most 6 terms pass; 7 is
  // refused before any reservation.
  if (terms > r.remaining() / kTermHeader) return truncated("postings");
  postings.reserve(static_cast<size_t>(terms),
                   static_cast<size_t>((r.remaining() - terms * kTermHeader) / kPair));
  for (uint64_t t = 0; t < terms; ++t) {
    uint64_t key, n;
    if (!r.get(key) || !r.get(n)) return truncated("postings");
    if (n == 0) return fail(strfmt("bm25 idx term {} has no postings", key));
    // Checked before take, so take is never asked for more than the n * 8 bytes still unread.
    if (n > r.remaining() / kPair) return truncated("postings");
    std::string_view pairs;
    r.take(n * kPair, pairs);
    Posting* list = postings.append_list(key, static_cast<size_t>(n));
    // The file's pair is the posting's layout: one copy, then the checks.
    std::memcpy(list, pairs.data(), pairs.size());
    for (size_t i = 0; i < n; ++i) {
      if (list[i].tf == 0) return fail(strfmt("bm25 idx term {} has a zero frequency", key));
      // The strict comparison also refuses a slot repeated within one list.
      if (i > 0 && list[i].slot <= list[i - 1].slot) {
        return fail(strfmt("bm25 idx postings of term {} are not in ascending slot order", key));
      }
    }
  }
  // A repeated term shows only once every list is in, so index_lists runs after the loop and
  // yields the key seen twice.
  if (auto repeated = postings.index_lists()) return fail(strfmt("bm25 idx term {} appears twice", *repeated));
  return {};
}

Status get_lengths(ByteReader& r, Bm25Contents& c) {
  uint64_t count;
  if (!r.get(count)) return truncated("document count");
  if (count > r.remaining() / kPair) return truncated("document lengths");
  std::string_view pairs;
  r.take(count * kPair, pairs);
  auto pair_at = [&pairs](size_t i) {
    std::array<uint32_t, 2> p;
    std::memcpy(p.data(), pairs.data() + i * kPair, kPair);
    return p;
  };
  // The array is sized by the largest slot: bound it first.
  uint64_t max_slot = 0;
  for (size_t i = 0; i < count; ++i) max_slot = std::max<uint64_t>(max_slot, pair_at(i)[0]);
  // With 10 documents the limit is 2^20 + 640 = 1049216, so any slot from there on is refused
  // before the array is sized.
  if (count > 0 && max_slot >= kBm25SlotSpanBase + kBm25SlotsPerDocument * count) {
    return fail(strfmt("bm25 idx slot {} lies far beyond its {} documents", max_slot, count));
  }
  // Zero-filled, so a 0 later marks a slot not yet given a length; with no documents the array
  // stays empty.
  c.lengths.assign(count == 0 ? 0 : static_cast<size_t>(max_slot) + 1, 0);
  for (size_t i = 0; i < count; ++i) {
    auto [slot, length] = pair_at(i);
    if (length == 0) return fail(strfmt("bm25 idx slot {} has length 0", slot));
    // Lengths of 0 were refused just above, so a nonzero entry means this slot already appeared
    // earlier in the file.
    if (c.lengths[slot] != 0) return fail(strfmt("bm25 idx slot {} has two lengths", slot));
    c.lengths[slot] = length;
  }
  c.document_count = count;
  return {};
}

// Every posted slot has a length, the length is the sum of the slot's
// frequencies, and the total is the sum of the lengths.
Status check_lengths(const Bm25Contents& c) {
  // Each posting takes its frequency off what its slot's length leaves;
  // every slot must end at exactly 0, without ever going below.
  std::vector<uint32_t> left = c.lengths;
  // Example: a slot of length 5 with frequencies 2 and 3 leaves 5, 3, then 0; a further frequency
  // of 1 would exceed the 0 left and fail.
  for (const auto& [key, list] : c.postings) {
    for (const Posting& p : list) {
      if (p.slot >= left.size() || p.tf > left[p.slot]) [[unlikely]] {
        // A slot past the array, or with a stored length of 0, never had a length; otherwise its
        // frequencies ran past it.
        if (p.slot >= left.size() || c.lengths[p.slot] == 0) {
          return fail(strfmt("bm25 idx slot {} has postings but no length", p.slot));
        }
        return fail(strfmt("bm25 idx slot {} has length {} but more postings", p.slot, c.lengths[p.slot]));
      }
      left[p.slot] -= p.tf;
    }
  }
  uint64_t total = 0;
  for (size_t slot = 0; slot < left.size(); ++slot) {
    if (left[slot] != 0) {
      // The third number is the frequency sum the postings used up: the length minus what is left.
      return fail(strfmt("bm25 idx slot {} has length {} but {} postings", slot, c.lengths[slot],
                         c.lengths[slot] - left[slot]));
    }
    total += c.lengths[slot];
  }
  if (total != c.total_length) {
    return fail(strfmt("bm25 idx total length {} differs from the sum of lengths {}", c.total_length,
                       total));
  }
  return {};
}

}  // namespace

std::string encode_bm25_file(const std::optional<AnalyzerConfig>& config, const Bm25Postings& postings,
                             std::span<const uint32_t> lengths, uint64_t total_length) {
  // Every snapshot writes the whole index, so the postings, nearly all of
  // the file, are copied list by list (a posting is the file's pair) into a
  // buffer sized once and never zero-filled first.
  static_assert(sizeof(Posting) == kPair && std::endian::native == std::endian::little);
  // The configuration is encoded into its own string first because its size is needed for the
  // total before the single buffer is filled.
  std::string head;
  put_config(head, config);
  size_t pairs = 0;
  for (const auto& [key, list] : postings) pairs += list.size();
  // Slots with length 0 are not written, so only nonzero entries count as documents.
  const size_t documents = lengths.size() - static_cast<size_t>(std::count(lengths.begin(), lengths.end(), 0u));
  // Header, configuration, term count, per-term headers, all pairs, document count, document pairs
  // and total: 2 terms with 3 pairs and 2 documents add 8 + 32 + 24 + 8 + 16 + 8 to the header and
  // configuration.
  const size_t size = kBm25HeaderSize + head.size() + 8 + postings.term_count() * kTermHeader + pairs * kPair +
                      8 + documents * kPair + 8;
  std::string out;
  out.resize_and_overwrite(size, [&](char* data, size_t) {
    char* at = data;
    auto put = [&at](auto value) {
      std::memcpy(at, &value, sizeof value);
      at += sizeof value;
    };
    std::memcpy(at, kBm25Magic, sizeof kBm25Magic);
    at += sizeof kBm25Magic;
    // The stored length excludes the 12-byte header, matching what decode_bm25_file compares
    // against.
    put(static_cast<uint64_t>(size - kBm25HeaderSize));
    std::memcpy(at, head.data(), head.size());
    at += head.size();
    put(static_cast<uint64_t>(postings.term_count()));
    for (const auto& [key, list] : postings) {
      put(static_cast<uint64_t>(key));
      put(static_cast<uint64_t>(list.size()));
      std::memcpy(at, list.data(), list.size_bytes());
      at += list.size_bytes();
    }
    put(static_cast<uint64_t>(documents));
    for (size_t slot = 0; slot < lengths.size(); ++slot) {
      // Skipping zero entries writes lengths in ascending slot order and keeps the number written
      // equal to documents.
      if (lengths[slot] == 0) continue;
      put(static_cast<uint32_t>(slot));
      put(lengths[slot]);
    }
    put(total_length);
    // The buffer was not zero-filled, so the lambda must write exactly size bytes; this ties the
    // writes to the size computed above.
    LUMORA_CHECK(at == data + size, "bm25 idx size computed wrongly");
    return size;
  });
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
  // The u64 after the 4-byte magic is copied as native bytes, which the static_assert in
  // encode_bm25_file ties to little-endian.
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
  if (auto st = get_lengths(r, c); !st) return std::unexpected(st.error());
  if (!r.get(c.total_length)) return truncated("total length");
  // Every byte must belong to a section; leftovers count as damage.
  if (r.remaining() != 0) {
    return fail(strfmt("bm25 idx has {} bytes after the total length", r.remaining()));
  }
  // The cross-check runs last because it needs postings, lengths and total together.
  if (auto st = check_lengths(c); !st) return std::unexpected(st.error());
  return c;
}

}  // namespace lumora
