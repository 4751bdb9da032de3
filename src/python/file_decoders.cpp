// lumora._files: the engine's own decoders for the files of a database
// directory, over bytes the caller has read. The command-line tool checks a
// directory with them without opening it as a database, so nothing is
// replayed, flushed or written, and every file is judged by exactly the code
// that reads it at open.
//
// Every function takes the file's bytes and returns plain Python values; a
// file the decoder refuses raises ValueError with the decoder's message. The
// damage that open itself only warns about (a torn log tail) is returned as
// text rather than raised, because the good part before it is still useful.
// Not part of the API: the module is private and may change.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "index/graph_file.h"
#include "index/ivf_file.h"
#include "index/ivf_index.h"
#include "index/node_data.h"
#include "metadata/metadata_files.h"
#include "metadata/metadata_index.h"
#include "python/convert.h"
#include "quantizer/quantizer_state.h"
#include "storage/compaction_journal.h"
#include "storage/id_pool.h"
#include "storage/id_pool_log.h"
#include "storage/manifest.h"
#include "storage/raw_vector.h"
#include "storage/segment_file.h"
#include "storage/wal.h"
#include "text/bm25_index.h"
#include "text/language.h"
#include "util/diagnostics.h"
#include "util/enums.h"
#include "util/format.h"

namespace lumora::python {

namespace {

// Problems listed per file stop after this many; one is enough to fail a
// check and a damaged file could otherwise produce one per record.
constexpr size_t kMaxProblems = 20;

std::string_view view_of(const py::bytes& data) {
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) throw py::error_already_set();
  return {buffer, static_cast<size_t>(length)};
}

std::span<const uint8_t> span_of(std::string_view bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

template <class T>
T value_or_raise(Result<T> result) {
  if (!result) raise_value_error(result.error().message);
  return std::move(*result);
}

RerankPrecision precision_of(const std::string& text) {
  auto precision = rerank_precision_from_text(text);
  if (!precision) raise_value_error(strfmt("unknown rerank precision {}", text));
  return *precision;
}

py::object analyzer_dict(const std::optional<AnalyzerConfig>& config) {
  if (!config) return py::none();
  py::dict out;
  out["language"] = config->language;
  out["stopwords"] = config->stopwords ? py::cast(*config->stopwords) : py::object(py::none());
  out["split_on_punctuation"] = config->split_on_punctuation;
  return out;
}

// manifest.json as the engine reads it, written back in its own form: every
// field present, enumerations as their texts. The caller parses the JSON.
std::string manifest_text(const py::bytes& data) {
  return serialize_manifest(value_or_raise(parse_manifest(view_of(data))));
}

// The vector a code record (and, with raw vectors, its raw record) stands
// for, at its inserted scale: what the engine reranks and builds graphs with.
std::vector<double> slot_vector(const ProdQuantizer& q, const py::bytes& code, const py::bytes& raw,
                                const std::string& precision_text) {
  std::string_view code_bytes = view_of(code);
  std::string_view raw_bytes = view_of(raw);
  RerankPrecision precision = precision_of(precision_text);
  if (code_bytes.size() != q.code_stride()) {
    raise_value_error(strfmt("code record of {} bytes; the quantizer's records have {}", code_bytes.size(),
                             q.code_stride()));
  }
  if (raw_bytes.size() != raw_stride(precision, q.d)) {
    raise_value_error(strfmt("raw record of {} bytes; {} records of dimension {} have {}", raw_bytes.size(),
                             precision_text, q.d, raw_stride(precision, q.d)));
  }
  return stored_vector(q, precision, span_of(code_bytes).data(), span_of(raw_bytes), q.d);
}

// live_ids.bin, with live_ids.wal's bytes (when given) replayed onto it as
// open replays them: a log naming another snapshot is ignored, damage ends
// the replay at the last good record.
py::dict id_pool_dict(const py::bytes& data, const std::optional<py::bytes>& log_data) {
  std::string_view bytes = view_of(data);
  IdPool pool = value_or_raise(IdPool::decode(bytes));
  py::dict out;
  out["file_slot_count"] = pool.slot_count();
  out["file_alive_count"] = pool.alive_count();
  out["log"] = py::none();
  if (log_data) {
    const IdPoolSnapshotTag tag{bytes.size(), pool.slot_count(), pool.alive_count()};
    IdPoolLogReplay r = replay_id_pool_log(view_of(*log_data), tag, pool);
    py::dict log;
    log["stale"] = r.stale;
    log["records"] = r.records;
    log["changes"] = r.changes;
    log["good_bytes"] = r.good_bytes;
    log["damage"] = r.damage.empty() ? py::object(py::none()) : py::object(py::str(r.damage));
    out["log"] = log;
  }
  out["slot_count"] = pool.slot_count();
  out["alive_count"] = pool.alive_count();
  out["dense"] = pool.is_dense();
  out["entries"] = pool.live_entries();
  return out;
}

py::dict wal_dict(const py::bytes& data, const ProdQuantizer& q) {
  std::string_view bytes = view_of(data);
  size_t position = 0;
  WalReadFn read = [&](void* out, size_t n) -> Result<size_t> {
    size_t take = std::min(n, bytes.size() - position);
    if (take > 0) std::memcpy(out, bytes.data() + position, take);
    position += take;
    return take;
  };
  WalCodeShape shape{q.n, static_cast<unsigned>(q.mse_quantizer.b), q.layout().qjl_bytes};
  DiagnosticCapture capture;
  WalReplay replay = value_or_raise(replay_wal_from(read, "wal.log", shape));
  py::list entries;
  for (const WalEntry& e : replay.entries) entries.append(py::make_tuple(e.id, e.deleted));
  py::dict out;
  out["entries"] = entries;
  out["damage"] = capture.lines();
  out["needs_reset"] = replay.needs_reset;
  return out;
}

py::dict segment_dict(const py::bytes& data) {
  std::string_view bytes = view_of(data);
  DecodedSegment segment = value_or_raise(decode_segment(bytes));
  py::list entries;
  for (const SegmentEntry& e : segment.entries) entries.append(py::make_tuple(std::string(e.id), e.deleted));
  py::dict out;
  out["checksummed"] = segment.checksummed;
  out["entries"] = entries;
  return out;
}

py::dict compaction_state_dict(const py::bytes& data) {
  CompactionState state = value_or_raise(decode_compaction_state(view_of(data)));
  py::dict out;
  out["phase"] = state.phase == CompactionState::Phase::Prepared ? "prepared" : "committed";
  out["old_segment_names"] = state.old_segment_names;
  out["new_segment_name"] = state.new_segment_name;
  return out;
}

std::vector<uint32_t> properties_slots(const py::bytes& data, const std::string& path) {
  auto records = value_or_raise(scan_properties_file(view_of(data), path));
  std::vector<uint32_t> slots;
  slots.reserve(records.size());
  for (const PropertiesText& r : records) slots.push_back(r.slot);
  return slots;
}

std::vector<std::pair<uint32_t, std::string>> documents_of(const py::bytes& data, const std::string& path) {
  return value_or_raise(decode_docs_file(view_of(data), path));
}

py::dict metadata_log_dict(const py::bytes& data) {
  LogReplay replay = decode_metadata_log(view_of(data));
  py::list records;
  for (const LogRecord& r : replay.records) records.append(py::make_tuple(r.slot, r.record.has_value()));
  py::dict out;
  out["has_magic"] = replay.has_magic;
  out["good_bytes"] = replay.good_bytes;
  out["records"] = records;
  out["damage"] = replay.damage ? py::object(py::str(*replay.damage)) : py::object(py::none());
  return out;
}

// What is wrong with metadata.idx beside the metadata.bin it must describe;
// none when it describes exactly those records.
std::optional<std::string> metadata_index_problem(const py::bytes& index_data, const py::bytes& properties_data,
                                                  const std::string& properties_path) {
  std::optional<MetadataIndex> stored = MetadataIndex::decode(view_of(index_data));
  if (!stored) return "not a complete, well-formed index file";
  auto records = value_or_raise(decode_properties_file(view_of(properties_data), properties_path));
  MetadataIndex rebuilt;
  for (const LoadedRecord& r : records) rebuilt.add(r.slot, r.record.properties);
  if (!(*stored == rebuilt)) {
    return strfmt("describes other records than metadata.bin ({} equality and {} range entries stored, {} and {} "
                  "expected)",
                  stored->equality_entries(), stored->range_entries(), rebuilt.equality_entries(),
                  rebuilt.range_entries());
  }
  return std::nullopt;
}

py::dict graph_dict(const py::bytes& data) {
  std::string_view bytes = view_of(data);
  GraphFile graph = GraphFile::view(span_of(bytes));
  // A header the reader cannot use is a graph without nodes, which the
  // caller tells apart by comparing with the header's own count.
  std::vector<std::string> problems;
  std::vector<uint32_t> neighbours;
  for (uint32_t node = 0; node < graph.node_count() && problems.size() < kMaxProblems; ++node) {
    for (uint32_t level = 0; level <= graph.node_level(node) && problems.size() < kMaxProblems; ++level) {
      if (Status s = graph.read_neighbours(node, level, neighbours); !s) {
        problems.push_back(strfmt("node {} level {}: {}", node, level, s.error().message));
        break;
      }
      // Lists are strictly ascending, without self-links, inside the graph.
      for (size_t i = 0; i < neighbours.size(); ++i) {
        const uint32_t v = neighbours[i];
        if (v >= graph.node_count() || v == node || (i > 0 && v <= neighbours[i - 1])) {
          problems.push_back(strfmt("node {} level {}: neighbour {} breaks the list (another node of the {}, "
                                    "ascending)",
                                    node, level, v, graph.node_count()));
          break;
        }
      }
    }
  }
  py::dict out;
  out["node_count"] = graph.node_count();
  out["entry_node"] = graph.entry_node();
  out["max_level"] = graph.max_level();
  out["problems"] = problems;
  return out;
}

py::dict ivf_dict(const py::bytes& data) {
  std::string_view bytes = view_of(data);
  IvfIndex index = value_or_raise(decode_ivf_index(span_of(bytes)));
  std::vector<uint32_t> clustered;
  for (uint64_t c = 0; c < index.n_clusters(); ++c) {
    auto list = index.list(c);
    clustered.insert(clustered.end(), list.begin(), list.end());
  }
  std::sort(clustered.begin(), clustered.end());
  py::dict out;
  out["table_size"] = index.table_size();
  out["dim"] = index.dim();
  out["n_clusters"] = index.n_clusters();
  out["clustered_slots"] = clustered;
  return out;
}

py::dict bm25_dict(const py::bytes& data) {
  Bm25Contents contents = value_or_raise(decode_bm25_file(view_of(data)));
  std::vector<uint32_t> slots;
  for (uint32_t slot = 0; slot < contents.lengths.size(); ++slot) {
    if (contents.lengths[slot] != 0) slots.push_back(slot);
  }
  py::dict out;
  out["analyzer"] = analyzer_dict(contents.config);
  out["slots"] = slots;
  out["terms"] = contents.postings.term_count();
  out["total_length"] = contents.total_length;
  return out;
}

// How bm25.idx differs from an index built afresh from `documents` with the
// analyzer the manifest records (the default one when it records none).
// Slots in `unsettled` (those metadata.wal changed, which open re-reads on
// top of the file) are left out on both sides; when one of them is indexed
// or has a document, the postings cannot be compared whole and only the
// per-slot lengths are.
std::vector<std::string> bm25_problems(const py::bytes& data,
                                       std::vector<std::pair<uint32_t, std::string>> documents,
                                       const py::bytes& manifest_data, const std::unordered_set<uint32_t>& unsettled) {
  Bm25Contents stored = value_or_raise(decode_bm25_file(view_of(data)));
  bool partial = std::erase_if(documents, [&](const auto& doc) { return unsettled.contains(doc.first); }) > 0;
  for (uint32_t slot : unsettled) {
    if (slot < stored.lengths.size() && stored.lengths[slot] != 0) {
      stored.lengths[slot] = 0;
      partial = true;
    }
  }
  Manifest manifest = value_or_raise(parse_manifest(view_of(manifest_data)));
  AnalyzerConfig config = manifest.analyzer.value_or(AnalyzerConfig{});
  std::vector<std::string> problems;
  if (analyzer_config_changed(stored.config, config)) {
    problems.push_back("built with another analyzer than manifest.json records; open discards and rebuilds it");
    return problems;
  }
  Bm25Index rebuilt = value_or_raise(Bm25Index::create("", config));
  std::vector<Bm25Document> docs;
  docs.reserve(documents.size());
  for (const auto& [slot, text] : documents) docs.push_back({slot, text});
  rebuilt.add_documents(docs);

  auto stored_length = [&](uint32_t slot) { return slot < stored.lengths.size() ? stored.lengths[slot] : 0u; };
  for (uint32_t slot = 0; slot < stored.lengths.size(); ++slot) {
    const uint32_t length = stored.lengths[slot];
    if (length == 0) continue;
    if (problems.size() >= kMaxProblems) return problems;
    auto want = rebuilt.length_of(slot);
    if (!want) {
      problems.push_back(strfmt("slot {} is indexed but has no document that yields terms", slot));
    } else if (*want != length) {
      problems.push_back(strfmt("slot {} is indexed with {} terms; its document has {}", slot, length, *want));
    }
  }
  auto rebuilt_lengths = rebuilt.lengths();
  for (uint32_t slot = 0; slot < rebuilt_lengths.size(); ++slot) {
    if (rebuilt_lengths[slot] == 0) continue;
    if (problems.size() >= kMaxProblems) return problems;
    if (stored_length(slot) == 0) problems.push_back(strfmt("the document of slot {} is not indexed", slot));
  }
  if (partial) return problems;
  if (problems.empty() && stored.postings != rebuilt.postings()) {
    problems.push_back("posting lists differ from those of the documents");
  }
  if (problems.empty() && stored.total_length != rebuilt.total_length()) {
    problems.push_back(strfmt("total length {}; the documents give {}", stored.total_length, rebuilt.total_length()));
  }
  return problems;
}

}  // namespace

void register_file_decoders(py::module_& parent) {
  py::module_ m = parent.def_submodule("_files", "Decoders of the files of a database directory (private).");

  m.def("manifest", &manifest_text,
        "manifest(data)\n\nmanifest.json as the engine reads it, as JSON text with every field.", py::arg("data"));

  py::class_<ProdQuantizer>(m, "Quantizer", "quantizer.bin, decoded.")
      .def(py::init([](const py::bytes& data) {
             return value_or_raise(parse_quantizer_state("quantizer.bin", span_of(view_of(data))));
           }),
           py::arg("data"))
      .def_readonly("d", &ProdQuantizer::d)
      .def_readonly("n", &ProdQuantizer::n)
      .def_readonly("b", &ProdQuantizer::b)
      .def_readonly("fast_mode", &ProdQuantizer::fast_mode)
      .def_property_readonly("code_stride", &ProdQuantizer::code_stride)
      .def("vector", &slot_vector,
           "vector(code, raw, precision)\n\nThe vector of one live_codes.bin record (and its live_vectors.bin "
           "record at `precision`, empty bytes and \"disabled\" without raw vectors).",
           py::arg("code"), py::arg("raw"), py::arg("precision"));

  m.def(
      "check_language",
      [](const std::string& language) {
        if (Status s = validate_language(language); !s) raise_value_error(s.error().message);
      },
      "check_language(language)\n\nRaises ValueError with the message open gives for an unknown analyzer language.",
      py::arg("language"));
  m.def(
      "raw_stride", [](const std::string& precision, uint64_t d) { return raw_stride(precision_of(precision), d); },
      "raw_stride(precision, d)\n\nBytes per live_vectors.bin record.", py::arg("precision"), py::arg("d"));
  m.def("id_pool", &id_pool_dict,
        "id_pool(data, log=None)\n\nlive_ids.bin, with the bytes of live_ids.wal replayed onto it when given: "
        "slot_count, alive_count, dense, entries [(id, slot)] of alive slots, file_slot_count and "
        "file_alive_count of live_ids.bin alone, and log (None without one): "
        "stale, records, changes, good_bytes, damage.",
        py::arg("data"), py::arg("log") = py::none());
  m.def("wal", &wal_dict,
        "wal(data, quantizer)\n\nwal.log: entries [(id, deleted)] up to the first damage, the damage lines, and "
        "whether the next append would first have to cut the file back.",
        py::arg("data"), py::arg("quantizer"));
  m.def("segment", &segment_dict, "segment(data)\n\nA seg-*.bin file: checksummed, entries [(id, deleted)].",
        py::arg("data"));
  m.def("compaction_state", &compaction_state_dict, "compaction_state(data)\n\ncompaction_state.json.",
        py::arg("data"));
  m.def("metadata_properties", &properties_slots,
        "metadata_properties(data, path)\n\nThe slots metadata.bin holds properties for, in file order.",
        py::arg("data"), py::arg("path"));
  m.def("metadata_documents", &documents_of,
        "metadata_documents(data, path)\n\nmetadata.docs.zst: [(slot, document)] in file order.", py::arg("data"),
        py::arg("path"));
  m.def("metadata_log", &metadata_log_dict,
        "metadata_log(data)\n\nmetadata.wal: records [(slot, is_set)], good_bytes, damage.", py::arg("data"));
  m.def("metadata_index_problem", &metadata_index_problem,
        "metadata_index_problem(index_data, properties_data, properties_path)\n\nWhat is wrong with metadata.idx "
        "beside metadata.bin, or None.",
        py::arg("index_data"), py::arg("properties_data"), py::arg("properties_path"));
  m.def("graph", &graph_dict,
        "graph(data)\n\ngraph.bin: node_count, entry_node, max_level and the problems of its records.",
        py::arg("data"));
  m.def("ivf", &ivf_dict, "ivf(data)\n\nivf.bin: table_size, dim, n_clusters, clustered_slots (ascending).",
        py::arg("data"));
  m.def("bm25", &bm25_dict, "bm25(data)\n\nbm25.idx: analyzer, slots (ascending), terms, total_length.",
        py::arg("data"));
  m.def("bm25_problems", &bm25_problems,
        "bm25_problems(data, documents, manifest_data, unsettled)\n\nHow bm25.idx differs from the index of "
        "`documents` [(slot, text)] under the manifest's analyzer, leaving out the slots of `unsettled`.",
        py::arg("data"), py::arg("documents"), py::arg("manifest_data"), py::arg("unsettled"));
}

}  // namespace lumora::python
