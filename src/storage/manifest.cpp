/*
 * Reads and writes the database manifest as JSON. parse_manifest runs nlohmann's SAX parser over a
 * CountingIter, so PositionedSax can build the DOM while recording the byte offset just past each
 * value, keyed by JSON pointer. FieldReader turns those offsets into line and column for typed
 * error messages. Each field is accepted from an object by name or from an array by position, in
 * the fixed order of kNames. serialize_manifest writes the same fields, in the same order, as an
 * ordered object.
 */
#include "storage/manifest.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

using json = nlohmann::json;

// An input iterator that counts the bytes the JSON lexer has consumed, so the
// SAX handler can report line and column for duplicate keys and typed errors.
struct CountingIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // p is the current character. consumed points to a counter owned by parse_manifest, so every
  // copy of the iterator advances the same count, which the SAX handler reads through its own
  // pointer.
  const char* p;
  size_t* consumed;

  const char& operator*() const { return *p; }
  CountingIter& operator++() {
    ++p;
    ++*consumed;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  // Comparison looks only at positions, so the lexer stops when it reaches the last iterator.
  bool operator==(const CountingIter& o) const { return p == o.p; }
  bool operator!=(const CountingIter& o) const { return p != o.p; }
};

struct Pos {
  size_t line = 1;
  size_t column = 0;
};

Pos position_of(std::string_view text, size_t offset) {
  Pos pos;
  // An offset past the end is clamped to the text's length.
  offset = std::min(offset, text.size());
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start;
  return pos;
}

// A manifest nests three levels at most (an embedded quantizer of older
// files a few more). Each open container keeps its JSON pointer, so a file
// of nothing but brackets would cost memory quadratic in its length.
constexpr size_t kMaxManifestDepth = 64;

// Builds a DOM while recording, for every value, the offset just past it
// (keyed by its JSON pointer), and refuses duplicate keys and nesting deeper
// than kMaxManifestDepth.
class PositionedSax {
 public:
  // consumed must outlive the handler, because every callback reads it to stamp offsets.
  PositionedSax(const size_t* consumed) : consumed_(consumed) {}

  json root;
  // Keys are pointer paths such as "/index_state/alpha", with "" for the root.
  std::map<std::string, size_t> end_offset;
  std::string error;
  size_t error_offset = 0;
  // When false, the error came from the lexer, whose message already names the line and column.
  bool positioned_error = false;  // error_offset is where the error lies

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(v)); }
  // Only binary input formats produce binary values. One is stored as null so the handler still
  // meets the SAX interface.
  bool binary(json::binary_t&) { return put(json(nullptr)); }

  bool start_object(size_t) {
    if (!put(json::object())) return false;
    return true;
  }
  bool key(std::string& k) {
    // Duplicates are checked against the object built so far. The offset is the count consumed
    // just after the key, so the error points at the repeated key.
    json& obj = *stack_.back().node;
    if (obj.contains(k)) {
      error = strfmt("duplicate field `{}`", k);
      error_offset = *consumed_;
      positioned_error = true;
      return false;
    }
    // Held until put places the value that follows it.
    pending_key_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return put(json::array()); }
  bool end_array() { return close(); }

  // position comes from the lexer. positioned_error stays false, so parse_manifest reports the
  // message without adding its own position.
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann prefixes "[json.exception.parse_error.N] "; the rest already
    // names line and column.
    std::string what = ex.what();
    // Keeps only the text after the first "] ", and only when the message begins with "[".
    if (auto close_bracket = what.find("] "); what.starts_with("[") && close_bracket != std::string::npos) {
      what = what.substr(close_bracket + 2);
    }
    error = what;
    error_offset = position;
    return false;
  }

 private:
  struct Frame {
    json* node;
    std::string path;
  };

  // A value goes under pending_key_ in an object, at the next index in an array, or becomes the
  // root when no container is open. Its pointer path extends its parent's. Scalars get their end
  // offset now; containers get theirs when they close.
  bool put(json value) {
    bool container = value.is_structured();
    // stack_ holds one frame per open container, so the 65th nested container is refused before it
    // is placed.
    if (container && stack_.size() >= kMaxManifestDepth) {
      error = strfmt("JSON nesting exceeds {} levels", kMaxManifestDepth);
      error_offset = *consumed_;
      positioned_error = true;
      return false;
    }
    json* slot;
    std::string path;
    if (stack_.empty()) {
      root = std::move(value);
      slot = &root;
    } else {
      json& parent = *stack_.back().node;
      if (parent.is_object()) {
        path = stack_.back().path + "/" + pending_key_;
        slot = &(parent[pending_key_] = std::move(value));
      } else {
        // An array element's index is the parent's size before the push, as in "/stopwords/2".
        path = stack_.back().path + "/" + std::to_string(parent.size());
        parent.push_back(std::move(value));
        slot = &parent.back();
      }
    }
    if (container) {
      // The frame keeps a raw pointer into its parent. The parent gains no further element until
      // this container closes and its frame is popped.
      stack_.push_back(Frame{slot, path});
    } else {
      end_offset[path] = *consumed_;
    }
    return true;
  }

  bool close() {
    // Records the offset just past the closing bracket as the container's end.
    end_offset[stack_.back().path] = *consumed_;
    stack_.pop_back();
    return true;
  }

  const size_t* consumed_;
  std::vector<Frame> stack_;
  std::string pending_key_;
};

// Renders a value for error messages, such as "integer `-1`".
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return strfmt("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return strfmt("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return strfmt("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return strfmt("floating point `{}`", v.get<double>());
    case json::value_t::string: return strfmt("string {}", quote_name(v.get<std::string>()));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Typed access to the fields of one JSON object or array, with messages that
// name the field and where it stands in the text.
class FieldReader {
 public:
  FieldReader(std::string_view text, const PositionedSax& sax) : text_(text), sax_(sax) {}

  // A path with no recorded offset points at the end of the text.
  std::string at(const std::string& path) const {
    auto it = sax_.end_offset.find(path);
    Pos pos = position_of(text_, it == sax_.end_offset.end() ? text_.size() : it->second);
    return strfmt(" at line {} column {}", pos.line, pos.column);
  }

  // A missing field has no position of its own, so the message points at the end of its container.
  Error missing(const std::string& container_path, std::string_view field) const {
    return Error{strfmt("missing field `{}`", field) + at(container_path)};
  }
  Error invalid_type(const std::string& path, std::string_view field, const json& v,
                     std::string_view expected) const {
    return Error{strfmt("invalid type for field `{}`: {}, expected {}", field, describe(v), expected) +
                 at(path)};
  }
  Error invalid_value(const std::string& path, std::string_view field, const json& v,
                      std::string_view expected) const {
    return Error{strfmt("invalid value for field `{}`: {}, expected {}", field, describe(v), expected) +
                 at(path)};
  }

  // nlohmann stores non-negative integers as unsigned, so a signed integer here is negative and is
  // reported as an invalid value rather than a wrong type. For "d": -1 gives "invalid value ...
  // integer `-1`, expected u64", and 1.5 gives "invalid type".
  Result<uint64_t> u64(const json& v, const std::string& path, std::string_view field,
                       uint64_t max = std::numeric_limits<uint64_t>::max(),
                       std::string_view expected = "u64") const {
    if (v.is_number_unsigned()) {
      uint64_t x = v.get<uint64_t>();
      if (x > max) return std::unexpected(invalid_value(path, field, v, expected));
      return x;
    }
    if (v.is_number_integer()) return std::unexpected(invalid_value(path, field, v, expected));
    return std::unexpected(invalid_type(path, field, v, expected));
  }

  Result<bool> boolean(const json& v, const std::string& path, std::string_view field) const {
    if (!v.is_boolean()) return std::unexpected(invalid_type(path, field, v, "a boolean"));
    return v.get<bool>();
  }

  Result<std::string> string(const json& v, const std::string& path, std::string_view field) const {
    if (!v.is_string()) return std::unexpected(invalid_type(path, field, v, "a string"));
    return v.get<std::string>();
  }

  // null reads as NaN, matching serialize_manifest, which writes a non-finite alpha as null.
  Result<double> f64_or_null(const json& v, const std::string& path, std::string_view field) const {
    if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (!v.is_number()) return std::unexpected(invalid_type(path, field, v, "f64"));
    return v.get<double>();
  }

 private:
  std::string_view text_;
  const PositionedSax& sax_;
};

// Looks a field up in an object (by key) or an array (by position).
struct Fields {
  const json& node;
  std::string path;

  // An object lookup uses only key and an array lookup uses only index. Either returns null when
  // the field is absent.
  const json* find(std::string_view key, size_t index) const {
    if (node.is_object()) {
      auto it = node.find(std::string(key));
      return it == node.end() ? nullptr : &*it;
    }
    return index < node.size() ? &node[index] : nullptr;
  }
  std::string child_path(std::string_view key, size_t index) const {
    return node.is_object() ? path + "/" + std::string(key) : path + "/" + std::to_string(index);
  }
};

// Returns the error from the enclosing function, which must itself return a Result.
#define TRY_ASSIGN(lhs, expr)                          \
  do {                                                 \
    auto _r = (expr);                                  \
    if (!_r) return std::unexpected(std::move(_r.error())); \
    lhs = std::move(*_r);                              \
  } while (0)

// Accepts the struct as an object or as a positional array of the five fields in names order.
// Every field except ef_construction is required.
Result<IndexState> parse_index_state(const FieldReader& r, const json& v, const std::string& path) {
  if (!v.is_object() && !v.is_array()) return std::unexpected(r.invalid_type(path, "index_state", v, "struct IndexState"));
  Fields f{v, path};
  IndexState s;
  const char* names[] = {"max_degree", "ef_construction", "search_list_size", "alpha", "indexed_nodes"};
  for (size_t i = 0; i < 5; ++i) {
    const json* x = f.find(names[i], i);
    std::string p = f.child_path(names[i], i);
    if (x == nullptr) {
      // Only ef_construction may be absent, and it keeps IndexState's default.
      if (i == 1) continue;  // ef_construction defaults to 200
      return std::unexpected(r.missing(path, names[i]));
    }
    switch (i) {
      case 0: TRY_ASSIGN(s.max_degree, r.u64(*x, p, names[i])); break;
      case 1: TRY_ASSIGN(s.ef_construction, r.u64(*x, p, names[i])); break;
      case 2: TRY_ASSIGN(s.search_list_size, r.u64(*x, p, names[i])); break;
      case 3: TRY_ASSIGN(s.alpha, r.f64_or_null(*x, p, names[i])); break;
      case 4: TRY_ASSIGN(s.indexed_nodes, r.u64(*x, p, names[i])); break;
    }
  }
  return s;
}

// All three fields are optional. A null or absent stopwords field leaves the default untouched.
Result<AnalyzerConfig> parse_analyzer(const FieldReader& r, const json& v, const std::string& path) {
  if (!v.is_object() && !v.is_array()) return std::unexpected(r.invalid_type(path, "analyzer", v, "struct AnalyzerConfig"));
  Fields f{v, path};
  AnalyzerConfig a;
  if (const json* x = f.find("language", 0)) TRY_ASSIGN(a.language, r.string(*x, f.child_path("language", 0), "language"));
  if (const json* x = f.find("stopwords", 1); x && !x->is_null()) {
    std::string p = f.child_path("stopwords", 1);
    if (!x->is_array()) return std::unexpected(r.invalid_type(p, "stopwords", *x, "a sequence"));
    std::vector<std::string> words;
    for (size_t i = 0; i < x->size(); ++i) {
      std::string word;
      // Each stopword must be a string. The error path names the element's index, such as
      // "/analyzer/stopwords/3".
      TRY_ASSIGN(word, r.string((*x)[i], p + "/" + std::to_string(i), "stopwords"));
      words.push_back(std::move(word));
    }
    a.stopwords = std::move(words);
  }
  if (const json* x = f.find("split_on_punctuation", 2)) {
    TRY_ASSIGN(a.split_on_punctuation, r.boolean(*x, f.child_path("split_on_punctuation", 2), "split_on_punctuation"));
  }
  return a;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  size_t consumed = 0;
  PositionedSax sax(&consumed);
  CountingIter first{text.data(), &consumed};
  CountingIter last{text.data() + text.size(), &consumed};
  // The handler returns false on its first error, which ends the parse with error set.
  json::sax_parse(first, last, &sax);
  if (!sax.error.empty()) {
    if (sax.positioned_error) {
      Pos pos = position_of(text, sax.error_offset);
      return fail(strfmt("{} at line {} column {}", sax.error, pos.line, pos.column));
    }
    return fail(sax.error);
  }
  FieldReader r(text, sax);
  const json& root = sax.root;
  // The manifest must be an object or a positional array. A scalar root is refused here.
  if (!root.is_object() && !root.is_array()) {
    return std::unexpected(r.invalid_type("", "manifest", root, "struct Manifest"));
  }
  // An array form longer than 15 elements is refused. A shorter one fails on a missing required
  // field or leaves the trailing optional fields at their defaults.
  if (root.is_array() && root.size() > 15) {
    return fail(strfmt("invalid length {}, expected struct Manifest with 15 elements", root.size()) + r.at(""));
  }
  Fields f{root, ""};
  Manifest m;
  static const char* kNames[] = {"version",        "d",           "b",         "seed",
                                 "vector_count",   "storage_uri", "quantizer", "metric",
                                 "index_state",    "fast_mode",   "rerank_enabled",
                                 "rerank_precision", "normalize", "quantizer_type", "analyzer"};
  for (size_t i = 0; i < 15; ++i) {
    const char* name = kNames[i];
    const json* v = f.find(name, i);
    std::string p = f.child_path(name, i);
    if (v == nullptr) {
      // The first six fields, version through storage_uri, are required.
      if (i <= 5) return std::unexpected(r.missing("", name));
      continue;  // optional fields keep their defaults
    }
    switch (i) {
      case 0: {
        uint64_t version;
        // version must fit in a u32. For example, 4294967296 is an invalid value with "expected
        // u32".
        TRY_ASSIGN(version, r.u64(*v, p, name, std::numeric_limits<uint32_t>::max(), "u32"));
        m.version = static_cast<uint32_t>(version);
        break;
      }
      case 1: TRY_ASSIGN(m.d, r.u64(*v, p, name)); break;
      case 2: TRY_ASSIGN(m.b, r.u64(*v, p, name)); break;
      case 3: TRY_ASSIGN(m.seed, r.u64(*v, p, name)); break;
      case 4: TRY_ASSIGN(m.vector_count, r.u64(*v, p, name)); break;
      case 5: TRY_ASSIGN(m.storage_uri, r.string(*v, p, name)); break;
      case 6:
        // An embedded quantizer record from older writers is accepted but the
        // engine always loads quantizer.bin.
        if (!v->is_null() && !v->is_object()) return std::unexpected(r.invalid_type(p, name, *v, "struct QuantizerState"));
        m.has_embedded_quantizer = v->is_object();
        break;
      case 7: {
        std::string t;
        TRY_ASSIGN(t, r.string(*v, p, name));
        auto metric = metric_from_text(t);
        if (!metric) {
          return fail(strfmt("unknown variant `{}` for field `metric`, expected one of `ip`, `cosine`, `l2`", t) + r.at(p));
        }
        m.metric = *metric;
        break;
      }
      case 8:
        // A null index_state leaves the manifest's default in place.
        if (!v->is_null()) TRY_ASSIGN(m.index_state, parse_index_state(r, *v, p));
        break;
      case 9: TRY_ASSIGN(m.fast_mode, r.boolean(*v, p, name)); break;
      case 10: TRY_ASSIGN(m.rerank_enabled, r.boolean(*v, p, name)); break;
      case 11: {
        std::string t;
        TRY_ASSIGN(t, r.string(*v, p, name));
        auto precision = rerank_precision_from_text(t);
        if (!precision) {
          return fail(strfmt("unknown variant `{}` for field `rerank_precision`, expected one of "
                             "`disabled`, `int8`, `int4`, `residualint4`, `f16`, `f32`", t) + r.at(p));
        }
        m.rerank_precision = *precision;
        break;
      }
      case 12: TRY_ASSIGN(m.normalize, r.boolean(*v, p, name)); break;
      case 13: TRY_ASSIGN(m.quantizer_type, r.string(*v, p, name)); break;
      case 14:
        // A null analyzer leaves the manifest's default in place.
        if (!v->is_null()) TRY_ASSIGN(m.analyzer, parse_analyzer(r, *v, p));
        break;
    }
  }
  return m;
}

Result<Manifest> read_manifest(const std::string& path) {
  auto text = read_file(path);
  if (!text) return fail(strfmt("cannot read {}: {}", path, text.error().message));
  auto m = parse_manifest(*text);
  if (!m) return fail(strfmt("{}: {}", path, m.error().message));
  return m;
}

// Fields are written in kNames order, since ordered_json keeps insertion order.
std::string serialize_manifest(const Manifest& m) {
  nlohmann::ordered_json j;
  j["version"] = m.version;
  j["d"] = m.d;
  j["b"] = m.b;
  j["seed"] = m.seed;
  j["vector_count"] = m.vector_count;
  j["storage_uri"] = m.storage_uri;
  // quantizer is always written as null, so reading it back sets has_embedded_quantizer to false.
  j["quantizer"] = nullptr;
  j["metric"] = std::string(metric_text(m.metric));
  if (m.index_state) {
    nlohmann::ordered_json s;
    s["max_degree"] = m.index_state->max_degree;
    s["ef_construction"] = m.index_state->ef_construction;
    s["search_list_size"] = m.index_state->search_list_size;
    // JSON cannot hold NaN or infinity, so a non-finite alpha becomes null and reads back as NaN.
    if (std::isfinite(m.index_state->alpha)) {
      s["alpha"] = m.index_state->alpha;
    } else {
      s["alpha"] = nullptr;
    }
    s["indexed_nodes"] = m.index_state->indexed_nodes;
    j["index_state"] = std::move(s);
  } else {
    j["index_state"] = nullptr;
  }
  j["fast_mode"] = m.fast_mode;
  j["rerank_enabled"] = m.rerank_enabled;
  j["rerank_precision"] = std::string(rerank_precision_text(m.rerank_precision));
  j["normalize"] = m.normalize;
  j["quantizer_type"] = m.quantizer_type;
  if (m.analyzer) {
    nlohmann::ordered_json a;
    a["language"] = m.analyzer->language;
    if (m.analyzer->stopwords) {
      a["stopwords"] = *m.analyzer->stopwords;
    } else {
      a["stopwords"] = nullptr;
    }
    a["split_on_punctuation"] = m.analyzer->split_on_punctuation;
    j["analyzer"] = std::move(a);
  } else {
    j["analyzer"] = nullptr;
  }
  // Replace invalid UTF-8 rather than throwing: a storage URI is caller text.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lumora
