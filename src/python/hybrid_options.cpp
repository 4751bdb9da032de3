/*
 * Turns the `hybrid` argument of search and query, and the separate fusion arguments of explain,
 * into HybridOptions and FusionOptions. read_hybrid makes two passes over a dict: the first
 * rejects any unknown key, the second converts each known value into a RawHybrid. to_hybrid and
 * to_hybrid_rows then check which text keys are present and run check_fusion over the fusion
 * values. to_explain_fusion converts its three arguments directly and uses stricter range checks
 * that also refuse infinities.
 */
#include "python/hybrid_options.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <span>
#include <string_view>

#include "python/convert.h"
#include "util/format.h"

namespace lumora::python {

namespace {

// kQueryKeys differs from kSearchKeys only by "texts", the per-row form; the order here is the
// order listed in the "valid keys" part of the unknown-key message.
constexpr std::string_view kSearchKeys[] = {"text", "weight", "rrf_k", "oversample"};
constexpr std::string_view kQueryKeys[] = {"text", "texts", "weight", "rrf_k", "oversample"};

// Keys come out unquoted and comma-separated, e.g. {"text", "weight"} gives "text, weight".
std::string joined(std::span<const std::string_view> keys) {
  std::string out;
  for (std::string_view k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// Any real number (int, float, or an object converting to float), narrowed
// to the nearest 32-bit float; beyond its range it becomes an infinity.
float to_f32(py::handle obj, const char* arg) {
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    // Only a TypeError becomes the message that names the argument; any other error, such as an
    // OverflowError for an int too large for a double, propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_type_error(arg, strfmt("must be a real number, not '{}'", type_name(obj)));
  }
  // The clamp keeps out-of-range doubles away from the narrowing cast, e.g. 1e39 becomes +inf; NaN
  // fails both comparisons and stays NaN for check_fusion to refuse.
  if (v > FLT_MAX) return INFINITY;
  if (v < -FLT_MAX) return -INFINITY;
  return static_cast<float>(v);
}

std::optional<float> to_opt_f32(py::handle obj, const char* arg) {
  if (obj.is_none()) return std::nullopt;
  return to_f32(obj, arg);
}

// The dict's entries after its keys have been checked. Values are converted
// while the dict is iterated, so a conversion that changes the dict ends the
// iteration with Python's own "dictionary changed size during iteration".
struct RawHybrid {
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> texts;
  FusionOptions fusion;
};

RawHybrid read_hybrid(py::handle dict, std::span<const std::string_view> valid) {
  // Unknown keys are reported before anything else; this pass runs no
  // Python code, so it cannot change the dict.
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Only the first unknown key in dict order is reported; a non-str key has no name to match and
  // is shown through its repr.
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    std::string shown;
    if (PyUnicode_Check(key)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(key, &size);
      if (data == nullptr) throw py::error_already_set();
      std::string_view name(data, static_cast<size_t>(size));
      if (std::find(valid.begin(), valid.end(), name) != valid.end()) continue;
      shown = quote_name(name);
    } else {
      shown = py::repr(key).cast<std::string>();
    }
    raise_value_error(strfmt("hybrid: unknown key {}; valid keys: {}", shown, joined(valid)));
  }

  RawHybrid raw;
  // Both references are owned through reinterpret_steal, and each item tuple is released at the
  // end of its loop step.
  py::object items = py::reinterpret_steal<py::object>(PyObject_CallMethod(dict.ptr(), "items", nullptr));
  if (!items) throw py::error_already_set();
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(items.ptr()));
  if (!it) throw py::error_already_set();
  // PyIter_Next returns null both when the items are exhausted and when iteration raised, so the
  // loop alone cannot tell the two apart.
  while (PyObject* next = PyIter_Next(it.ptr())) {
    py::tuple item = py::reinterpret_steal<py::tuple>(next);
    py::handle v = item[1];
    const std::string name = to_str(item[0], "hybrid");
    if (name == "text") {
      raw.text = to_str(v, "hybrid.text");
    } else if (name == "texts") {
      raw.texts = to_str_list(v, "hybrid.texts");
    } else if (name == "weight") {
      raw.fusion.weight = to_f32(v, "hybrid.weight");
    } else if (name == "rrf_k") {
      raw.fusion.rrf_k = to_f32(v, "hybrid.rrf_k");
    } else if (name == "oversample") {
      raw.fusion.oversample = to_u64(v, "hybrid.oversample");
    }
  }
  // Separates a normal end from an error raised while iterating, such as the size-change error
  // described above.
  if (PyErr_Occurred()) throw py::error_already_set();
  return raw;
}

void check_fusion(const FusionOptions& f) {
  // Written as a negated range test so NaN fails both comparisons and is refused; 0.0 and 1.0
  // pass, 1.5 raises.
  if (f.weight && !(*f.weight >= 0.0f && *f.weight <= 1.0f)) {
    raise_value_error(strfmt("hybrid.weight must be in [0.0, 1.0], got {}", *f.weight));
  }
  // +infinity is a valid (if degenerate) smoothing constant; NaN is not.
  if (f.rrf_k && !(*f.rrf_k >= 1.0f)) raise_value_error(strfmt("hybrid.rrf_k must be >= 1.0, got {}", *f.rrf_k));
  if (f.oversample && *f.oversample == 0) raise_value_error("hybrid.oversample must be >= 1");
}

}  // namespace

// Unknown keys are checked inside read_hybrid before the missing-text check, so {"txt": "a"}
// reports the unknown key rather than the missing "text".
std::optional<HybridOptions> to_hybrid(py::handle obj) {
  check_opt_dict(obj, "hybrid");
  if (obj.is_none()) return std::nullopt;
  RawHybrid raw = read_hybrid(obj, kSearchKeys);
  if (!raw.text) raise_value_error("hybrid: missing required key 'text'");
  check_fusion(raw.fusion);
  return HybridOptions{std::move(*raw.text), raw.fusion};
}

std::optional<std::vector<HybridOptions>> to_hybrid_rows(py::handle obj, size_t rows) {
  check_opt_dict(obj, "hybrid");
  if (obj.is_none()) return std::nullopt;
  RawHybrid raw = read_hybrid(obj, kQueryKeys);
  // Exactly one of the two text keys is allowed; the row-count check and check_fusion come after,
  // so a shape error is reported before a bad weight.
  if (raw.text && raw.texts) raise_value_error("hybrid: pass either 'texts' (per-query) or 'text' (broadcast), not both");
  if (!raw.text && !raw.texts) raise_value_error("hybrid: missing 'text' (single) or 'texts' (per-query)");
  if (raw.texts && raw.texts->size() != rows) {
    raise_value_error(
        strfmt("hybrid.texts has {} entries but query_embeddings has {} rows", raw.texts->size(), rows));
  }
  check_fusion(raw.fusion);
  // Each row receives its own copy: with "text" every row gets the same string, with "texts" row r
  // gets entry r; for zero rows the result is empty and "texts" must then be an empty list.
  std::vector<HybridOptions> out(rows);
  for (size_t r = 0; r < rows; ++r) {
    out[r].text = raw.texts ? (*raw.texts)[r] : *raw.text;
    out[r].fusion = raw.fusion;
  }
  return out;
}

// All three arguments are converted before any range check, so a wrong type in oversample raises
// before an out-of-range weight; unlike check_fusion, isfinite here also refuses an infinite
// rrf_k.
FusionOptions to_explain_fusion(py::handle weight, py::handle rrf_k, py::handle oversample) {
  FusionOptions f;
  f.weight = to_opt_f32(weight, "weight");
  f.rrf_k = to_opt_f32(rrf_k, "rrf_k");
  f.oversample = to_opt_u64(oversample, "oversample");
  if (f.weight && !(std::isfinite(*f.weight) && *f.weight >= 0.0f && *f.weight <= 1.0f)) {
    raise_value_error(strfmt("weight must be between 0.0 and 1.0, got {}", *f.weight));
  }
  if (f.rrf_k && !(std::isfinite(*f.rrf_k) && *f.rrf_k >= 1.0f)) {
    raise_value_error(strfmt("rrf_k must be >= 1.0, got {}", *f.rrf_k));
  }
  if (f.oversample && *f.oversample == 0) raise_value_error("oversample must be >= 1");
  return f;
}

}  // namespace lumora::python
