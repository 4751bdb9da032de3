#include "text/bm25_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace lumora {
namespace {

AnalyzerConfig config(std::string language) {
  AnalyzerConfig c;
  c.language = std::move(language);
  return c;
}

Bm25Index make_index(const std::string& language = "none") {
  auto index = Bm25Index::create("unused/bm25.idx", config(language));
  EXPECT_TRUE(index.has_value());
  return std::move(*index);
}

std::vector<uint32_t> slots_of(const std::vector<TextHit>& hits) {
  std::vector<uint32_t> out;
  for (const auto& h : hits) out.push_back(h.slot);
  return out;
}

// Everything observable about an index's contents, so that two indexes can
// be compared whatever order their maps happen to be in.
void expect_same_contents(const Bm25Index& a, const Bm25Index& b) {
  EXPECT_EQ(a.postings(), b.postings());
  EXPECT_EQ(a.document_count(), b.document_count());
  EXPECT_EQ(a.total_length(), b.total_length());
  EXPECT_EQ(a.term_count(), b.term_count());
  for (const auto& [key, list] : a.postings()) {
    for (const auto& p : list) {
      EXPECT_EQ(a.length_of(p.slot), b.length_of(p.slot)) << p.slot;
      ASSERT_NE(a.terms_of(p.slot), std::nullopt);
      ASSERT_NE(b.terms_of(p.slot), std::nullopt);
      EXPECT_EQ(*a.terms_of(p.slot), *b.terms_of(p.slot));
    }
  }
}

// The per-document term lists say exactly which posting lists hold a slot.
void expect_term_lists_consistent(const Bm25Index& index) {
  std::map<uint32_t, std::vector<uint64_t>> from_postings;
  uint64_t total = 0;
  for (const auto& [key, list] : index.postings()) {
    EXPECT_FALSE(list.empty());
    for (const auto& p : list) from_postings[p.slot].push_back(key);
  }
  EXPECT_EQ(from_postings.size(), index.document_count());
  for (auto& [slot, keys] : from_postings) {
    std::sort(keys.begin(), keys.end());
    ASSERT_NE(index.terms_of(slot), std::nullopt) << slot;
    EXPECT_EQ(*index.terms_of(slot), keys) << slot;
    total += index.length_of(slot).value_or(0);
  }
  EXPECT_EQ(total, index.total_length());
}

// Three documents whose scores are worked out by hand below (language
// "none", so terms are the tokens): N = 3, total length 7, avgdl = 7/3.
Bm25Index three_documents() {
  Bm25Index index = make_index();
  index.add_document(0, "a b");
  index.add_document(1, "a a a c");
  index.add_document(2, "c");
  return index;
}

TEST(Bm25Search, SingleDocumentIdf) {
  Bm25Index index = make_index();
  index.add_document(4, "apple");
  auto hits = index.search_text("apple", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].slot, 4u);
  // N = 1, df = 1: idf = ln(0.5 / 1.5 + 1); dl = avgdl = 1 leaves idf alone.
  EXPECT_NEAR(hits[0].score, 0.2876821, 1e-6);
}

TEST(Bm25Search, HandComputedScoresAndOrder) {
  Bm25Index index = three_documents();
  // "a": df = 2, idf = ln(1.5 / 2.5 + 1) = ln 1.6.
  //   slot 0: tf 1, dl 2: 2.2 idf / (1.2 (0.25 + 0.75 * 2 / (7/3)) + 1) = 0.4991763
  //   slot 1: tf 3, dl 4: 6.6 idf / (1.2 (0.25 + 0.75 * 4 / (7/3)) + 3) = 0.6405359
  auto a = index.search_text("a", 10);
  ASSERT_EQ(slots_of(a), (std::vector<uint32_t>{1, 0}));
  EXPECT_NEAR(a[0].score, 0.6405359, 1e-5);
  EXPECT_NEAR(a[1].score, 0.4991763, 1e-5);
  // "c a": c has df = 2 too; slot 2 (dl 1) gets 2.2 idf / 1.6857143 = 0.6133946,
  // slot 1 adds 2.2 idf / 2.8428571 = 0.3637214 to its "a" score.
  auto ca = index.search_text("c a", 10);
  ASSERT_EQ(slots_of(ca), (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_NEAR(ca[0].score, 1.0042573, 1e-5);
  EXPECT_NEAR(ca[1].score, 0.6133946, 1e-5);
  EXPECT_NEAR(ca[2].score, 0.4991763, 1e-5);
}

TEST(Bm25Search, QueryEdgeCases) {
  Bm25Index index = three_documents();
  auto base = index.search_text("c a", 10);
  // Repeats count once; case and punctuation go through the analyzer.
  EXPECT_EQ(index.search_text("a c a A, c!", 10), base);
  EXPECT_EQ(index.search_text("C A zzz", 10), base);  // unknown terms are ignored
  EXPECT_TRUE(index.search_text("zzz yyy", 10).empty());
  EXPECT_TRUE(index.search_text("", 10).empty());
  EXPECT_TRUE(index.search_text(" ,;- ", 10).empty());
  EXPECT_TRUE(index.search_text("a", 0).empty());
  EXPECT_EQ(index.search_text("c a", 2), (std::vector<TextHit>{base[0], base[1]}));
  EXPECT_TRUE(make_index().search_text("a", 10).empty());
}

TEST(Bm25Search, AllowedSlots) {
  Bm25Index index = three_documents();
  auto all = index.search_text("c a", 10);
  const uint32_t zero_two[] = {0, 2};
  const uint32_t others[] = {3, 7, 100};
  const uint32_t one[] = {1};
  EXPECT_EQ(index.search_text("c a", 10, zero_two), (std::vector<TextHit>{all[1], all[2]}));
  EXPECT_TRUE(index.search_text("c a", 10, others).empty());
  EXPECT_TRUE(index.search_text("c a", 10, std::span<const uint32_t>{}).empty());
  // Filtering changes which slots count, not how the others score.
  EXPECT_EQ(index.search_text("c a", 10, one), (std::vector<TextHit>{all[0]}));
}

TEST(Bm25Search, TiesGoToSmallerSlot) {
  Bm25Index index = make_index();
  for (uint32_t slot : {40u, 7u, 19u, 3u, 25u}) index.add_document(slot, "same words here");
  index.add_document(1, "other words");
  auto hits = index.search_text("same", 3);
  EXPECT_EQ(slots_of(hits), (std::vector<uint32_t>{3, 7, 19}));
  EXPECT_EQ(hits[0].score, hits[2].score);
}

TEST(Bm25Index, StopwordOnlyDocumentIsNotIndexed) {
  Bm25Index index = make_index("english");
  index.add_document(0, "The of and, it is!");
  EXPECT_EQ(index.document_count(), 0u);
  EXPECT_FALSE(index.dirty());
  index.add_document(1, "apples");
  index.add_document(0, "the");  // replacing a document by nothing drops it
  EXPECT_EQ(index.document_count(), 1u);
  EXPECT_NEAR(index.search_text("apple", 5).at(0).score, 0.2876821, 1e-6);
  index.add_document(1, "");
  EXPECT_EQ(index.document_count(), 0u);
  EXPECT_EQ(index.term_count(), 0u);
  EXPECT_EQ(index.total_length(), 0u);
}

TEST(Bm25Index, ReaddReplacesPostings) {
  Bm25Index index = three_documents();
  index.add_document(1, "d d");
  EXPECT_EQ(index.document_count(), 3u);
  EXPECT_EQ(index.total_length(), 5u);
  EXPECT_EQ(slots_of(index.search_text("a", 10)), (std::vector<uint32_t>{0}));
  EXPECT_EQ(slots_of(index.search_text("c", 10)), (std::vector<uint32_t>{2}));
  expect_term_lists_consistent(index);
}

std::string random_document(std::mt19937& rng) {
  static const char* kWords[] = {"running", "runs", "shoes", "shoe", "the", "quick", "brown",
                                 "foxes", "jumped", "over", "lazy", "dogs", "connection",
                                 "connected", "database", "vector", "index", "search", "and", "of"};
  std::geometric_distribution<int> len(0.08);
  std::geometric_distribution<size_t> word(0.2);
  std::string text;
  for (int i = len(rng); i > 0; --i) {
    if (!text.empty()) text += (rng() % 5 == 0) ? ", " : " ";
    text += kWords[std::min<size_t>(word(rng), std::size(kWords) - 1)];
  }
  return text;
}

Bm25Index index_of_language(const std::map<uint32_t, std::string>& docs, const std::string& language) {
  Bm25Index index = make_index(language);
  for (const auto& [slot, text] : docs) index.add_document(slot, text);
  return index;
}

Bm25Index index_of(const std::map<uint32_t, std::string>& docs) { return index_of_language(docs, "english"); }

// Removal touches only the document's own posting lists; after any mix of
// adds, replacements and removals the index must equal one built from the
// surviving documents alone, and search the same.
TEST(Bm25Index, UpdatesMatchRebuildWithoutRemovedDocuments) {
  std::mt19937 rng(7);
  std::map<uint32_t, std::string> docs;
  Bm25Index index = make_index("english");
  for (int step = 0; step < 3000; ++step) {
    uint32_t slot = rng() % 400;
    if (rng() % 4 == 0) {
      index.remove_document(slot);
      docs.erase(slot);
    } else {
      std::string text = random_document(rng);
      index.add_document(slot, text);
      docs[slot] = text;
    }
  }
  Bm25Index rebuilt = index_of(docs);
  expect_same_contents(index, rebuilt);
  expect_term_lists_consistent(index);
  for (const char* q : {"running shoes", "quick brown fox", "connection database", "lazy"}) {
    EXPECT_EQ(index.search_text(q, 20), rebuilt.search_text(q, 20)) << q;
  }
  for (const auto& [slot, text] : docs) index.remove_document(slot);
  EXPECT_EQ(index.document_count(), 0u);
  EXPECT_EQ(index.term_count(), 0u);
  EXPECT_EQ(index.total_length(), 0u);
}

// Postings as the analyzer makes them from the documents: key -> slot -> tf.
std::map<uint64_t, std::map<uint32_t, uint32_t>> model_postings(const Bm25Index& index,
                                                                const std::map<uint32_t, std::string>& docs) {
  std::map<uint64_t, std::map<uint32_t, uint32_t>> model;
  for (const auto& [slot, text] : docs) {
    for (uint64_t key : index.analyzer().analyze(text)) ++model[key][slot];
  }
  return model;
}

void expect_postings_match(const Bm25Index& index, const std::map<uint32_t, std::string>& docs) {
  auto model = model_postings(index, docs);
  ASSERT_EQ(index.term_count(), model.size());
  for (const auto& [key, slots] : model) {
    auto list = index.postings_of(key);
    ASSERT_EQ(list.size(), slots.size()) << key;
    size_t i = 0;
    for (const auto& [slot, tf] : slots) {
      EXPECT_EQ(list[i].slot, slot);
      EXPECT_EQ(list[i].tf, tf);
      ++i;
    }
  }
}

// Many terms of one posting (as in "item 123456") beside a few long lists,
// under a long mix of new documents, replacements, removals, a slot removed
// and re-added, a reload from the encoded file and renumbering: the flat
// layout (lists moving, the arena compacting, per-slot term lists kept in an
// overlay and folded back) must stay equal to the plain model, and search
// equal to an index built afresh, score for score.
TEST(Bm25Index, LongChurnMatchesPlainModel) {
  std::mt19937 rng(23);
  auto text_of = [&rng] {
    std::string text = "item " + std::to_string(rng() % 200000);
    for (int w = static_cast<int>(rng() % 4); w > 0; --w) text += " common" + std::to_string(rng() % 6);
    if (rng() % 3 == 0) text += " rare" + std::to_string(rng() % 3000);
    return text;
  };
  std::map<uint32_t, std::string> docs;
  Bm25Index index = make_index();
  auto check = [&] {
    expect_postings_match(index, docs);
    expect_term_lists_consistent(index);
    Bm25Index fresh = index_of_language(docs, "none");
    EXPECT_EQ(index.document_count(), fresh.document_count());
    EXPECT_EQ(index.total_length(), fresh.total_length());
    for (const char* q : {"item common1", "common0 common5", "rare7 common2 item", "item"}) {
      EXPECT_EQ(index.search_text(q, 25), fresh.search_text(q, 25)) << q;
    }
  };
  for (int round = 0; round < 4; ++round) {
    for (int step = 0; step < 12000; ++step) {
      uint32_t slot = rng() % 9000;
      switch (rng() % 8) {
        case 0:
        case 1:
          index.remove_document(slot);
          docs.erase(slot);
          break;
        case 2: {  // removed and at once re-added under the same slot
          index.remove_document(slot);
          std::string text = text_of();
          index.add_document(slot, text);
          docs[slot] = text;
          break;
        }
        default: {
          std::string text = text_of();
          index.add_document(slot, text);
          docs[slot] = text;
        }
      }
    }
    check();
    if (round == 1) {
      // Loaded lists are exactly sized: the next additions move them.
      std::string file = index.encode();
      auto loaded = Bm25Index::load("unused/bm25.idx", file, index.config());
      ASSERT_TRUE(loaded.has_value());
      index = std::move(*loaded);
      check();
    }
    if (round == 2) {
      // Compaction packs the documents from 0 and drops the rest.
      std::vector<uint32_t> old_of_new;
      std::map<uint32_t, std::string> packed;
      for (const auto& [slot, text] : docs) {
        if (rng() % 10 == 0) continue;
        packed[static_cast<uint32_t>(old_of_new.size())] = text;
        old_of_new.push_back(slot);
      }
      index.renumber(old_of_new);
      docs = std::move(packed);
      check();
    }
  }
}

TEST(Bm25Index, AddDocumentsEqualsOneByOne) {
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  std::vector<Bm25Document> batch;
  Bm25Index one_by_one = make_index("english");
  one_by_one.add_document(5, "stale text that the batch replaces");
  for (int i = 0; i < 10000; ++i) texts.push_back(random_document(rng));
  texts.push_back("");
  for (size_t i = 0; i < texts.size(); ++i) {
    // Slots out of order, some given twice: the last text must win.
    uint32_t slot = static_cast<uint32_t>((i * 7919) % 9000);
    batch.push_back({slot, texts[i]});
    one_by_one.add_document(slot, texts[i]);
  }
  Bm25Index batched = make_index("english");
  batched.add_document(5, "stale text that the batch replaces");
  batched.add_documents(batch);
  expect_same_contents(batched, one_by_one);
  expect_term_lists_consistent(batched);
}

TEST(Bm25Index, RenumberEqualsReaddUnderNewSlots) {
  std::mt19937 rng(3);
  std::map<uint32_t, std::string> docs;
  for (int i = 0; i < 500; ++i) docs[rng() % 5000] = random_document(rng);
  Bm25Index index = index_of(docs);
  // Compaction drops some slots and packs the rest from 0; a mapping that
  // reorders slots must work as well.
  for (bool reverse : {false, true}) {
    Bm25Index renumbered = index_of(docs);
    std::vector<uint32_t> old_of_new;
    std::map<uint32_t, std::string> expected_docs;
    for (const auto& [slot, text] : docs) {
      if (slot % 3 == 0) continue;
      old_of_new.push_back(slot);
    }
    if (reverse) std::reverse(old_of_new.begin(), old_of_new.end());
    for (uint32_t n = 0; n < old_of_new.size(); ++n) expected_docs[n] = docs[old_of_new[n]];
    renumbered.renumber(old_of_new);
    EXPECT_TRUE(renumbered.dirty());
    expect_same_contents(renumbered, index_of(expected_docs));
    expect_term_lists_consistent(renumbered);
  }
  Bm25Index emptied = index_of(docs);
  emptied.renumber({});
  EXPECT_EQ(emptied.document_count(), 0u);
  EXPECT_EQ(emptied.term_count(), 0u);
}

TEST(Bm25Index, ClearEmptiesAndMarksDirtyOnlyWhenNeeded) {
  Bm25Index index = make_index();
  index.clear();
  EXPECT_FALSE(index.dirty());
  index.add_document(3, "x y");
  index.clear();
  EXPECT_TRUE(index.dirty());
  EXPECT_EQ(index.document_count(), 0u);
  EXPECT_EQ(index.term_count(), 0u);
  EXPECT_EQ(index.terms_of(3), std::nullopt);
  index.add_document(3, "x");  // no stale state left behind
  EXPECT_EQ(index.total_length(), 1u);
}

}  // namespace
}  // namespace lumora
