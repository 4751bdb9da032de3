// lumora._testing: hooks for the test suite only, kept off the Database
// class so that its public surface is the API. Each takes the handle as its
// first argument and goes through the same lock guard as a method.
//  - fail_internally: an internal failure under the write lock, which must
//    poison the lock.
//  - search_text, text_index: the public way to the text index is hybrid
//    search, which shows BM25 ranks but not the whole ranking; these let
//    tests compare the text leg with its own reference and the index with
//    one rebuilt from the documents.
//  - metadata_texts: a record's metadata text as the write path writes it
//    and as the JSON library's serializer writes it, which must be equal.
// Not part of the API: the module is private and may change.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <map>

#include "metadata/vector_metadata.h"
#include "python/convert.h"
#include "python/database.h"
#include "python/metadata_values.h"
#include "python/methods.h"
#include "text/bm25_index.h"

namespace lumora::python {

namespace {

// The index in ID space, so that two indexes over the same documents compare
// equal whatever slots they sit in.
struct TextIndexView {
  std::map<uint64_t, std::map<std::string, uint32_t>> postings;  // term key -> ID -> frequency
  std::map<std::string, uint32_t> lengths;
  uint64_t total_length = 0;
  // Indexed slots whose ID is not alive; a consistent index has none.
  std::vector<uint32_t> orphans;
};

Result<TextIndexView> view_of(const Engine& engine) {
  const Bm25Index* index = engine.text_index();
  if (index == nullptr) return fail("database is closed");
  TextIndexView view;
  auto id_of = [&](uint32_t slot) { return engine.id_pool().id_of(slot); };
  for (const auto& [key, list] : index->postings()) {
    auto& out = view.postings[key];
    for (const Posting& p : list) {
      if (auto id = id_of(p.slot)) out[*id] = p.tf;
    }
  }
  auto lengths = index->lengths();
  for (uint32_t slot = 0; slot < lengths.size(); ++slot) {
    if (lengths[slot] == 0) continue;
    if (auto id = id_of(slot)) {
      view.lengths[*id] = lengths[slot];
    } else {
      view.orphans.push_back(slot);
    }
  }
  view.total_length = index->total_length();
  return view;
}

}  // namespace

void register_testing_module(py::module_& parent) {
  py::module_ m = parent.def_submodule("_testing", "Hooks for the test suite (private).");

  m.def(
      "fail_internally",
      [](const Database& db) {
        run_locked(db, LockMode::Write, true, WhenClosed::Refuse, [](Engine& engine) -> Status {
          engine.fail_internally_for_test();
        });
      },
      "fail_internally(db)\n\nRaise the internal failure under the write lock, poisoning it.", py::arg("db"));

  m.def(
      "search_text",
      [](const Database& db, py::handle query_obj, py::handle k_obj, py::handle filter_obj) {
        std::string query = to_str(query_obj, "query");
        uint64_t k = to_u64(k_obj, "k");
        check_opt_dict(filter_obj, "filter");
        std::optional<Filter> filter = to_filter(filter_obj, "filter");
        auto hits = run_locked(db, LockMode::Read, true, WhenClosed::Refuse,
                               [&](Engine& engine) { return engine.search_text(query, k, filter ? &*filter : nullptr); });
        py::list out;
        for (const auto& hit : hits) out.append(py::make_tuple(hit.id, hit.score));
        return out;
      },
      "search_text(db, query, k=10, filter=None)\n\nThe engine's BM25 search, a list of (id, score), best first.",
      py::arg("db"), py::arg("query"),
      py::arg("k") = 10, py::arg("filter") = py::none());

  m.def(
      "text_index",
      [](const Database& db) {
        auto view = run_locked(db, LockMode::Read, false, WhenClosed::Refuse,
                               [](Engine& engine) { return view_of(engine); });
        py::dict out;
        out["postings"] = view.postings;
        out["lengths"] = view.lengths;
        out["total_length"] = view.total_length;
        out["orphan_slots"] = view.orphans;
        return out;
      },
      "text_index(db)\n\nThe text index by ID: postings {term key: {id: tf}}, lengths {id: terms}, total_length,\n"
      "and orphan_slots (indexed slots without an alive ID).",
      py::arg("db"));

  m.def(
      "metadata_texts",
      [](py::handle properties_obj, py::handle document_obj) {
        MetaValue properties = to_metadata(properties_obj, "properties");
        std::optional<std::string> document;
        if (!document_obj.is_none()) document = to_str(document_obj, "document");
        return py::make_tuple(py::bytes(metadata_text(properties, document)),
                              py::bytes(metadata_text_by_library(properties, document)));
      },
      "metadata_texts(properties, document)\n\nThe record's metadata text (bytes) from the write path's writer and\n"
      "from the JSON library's serializer.",
      py::arg("properties"), py::arg("document") = py::none());
}

}  // namespace lumora::python
