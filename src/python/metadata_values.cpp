/*
 * Converts Python metadata dicts, document lists and filter dicts into MetaValue, and MetaValue
 * back into Python objects. convert_value picks a kind for each object by ordered rules and
 * recurses through convert_dict and convert_sequence, with a RecursionGuard around each container.
 * to_metadata, to_metadata_list and to_document_list add the top-level type and length checks, and
 * to_filter hands the converted dict to Filter::parse. from_metadata_value and from_metadata go
 * the other way, mapping each MetaValue kind to the matching Python type.
 */
#include "python/metadata_values.h"

#include <cmath>

#include "python/convert.h"
#include "util/format.h"

namespace lumora::python {

namespace {

// True when the type defines __float__ or __index__, the slots that PyFloat_AsDouble can convert
// through.
bool has_float_conversion(PyObject* o) {
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  return nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr);
}

// Declared ahead because convert_dict and convert_sequence recurse through it.
MetaValue convert_value(PyObject* o, const char* arg);

MetaValue convert_dict(PyObject* dict, const char* arg) {
  MetaValue out = MetaValue::object();
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Only keys can raise a type error here; a value of an unsupported type becomes null rather
    // than raising.
    if (!PyUnicode_Check(key)) {
      raise_type_error(arg, strfmt("metadata keys must be str, not '{}'", Py_TYPE(key)->tp_name));
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) throw py::error_already_set();
    // Keys are stored as UTF-8 bytes; a str that cannot be encoded, such as one holding a lone
    // surrogate, raises from PyUnicode_AsUTF8AndSize.
    out[std::string(data, static_cast<size_t>(size))] = convert_value(value, arg);
  }
  return out;
}

MetaValue convert_sequence(PyObject* seq, const char* arg) {
  MetaValue out = MetaValue::array();
  // The object came from PySequence_Fast on a list or tuple, which is what makes these macros
  // valid; the item pointers are borrowed.
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert_value(items[i], arg));
  return out;
}

// Counts one level of Python's recursion limit for as long as it lives, so
// that a container holding itself, or nested deeper than the limit, raises
// RecursionError instead of overflowing the C stack.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while converting a metadata value") != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The first rule that applies wins: None, bool, an integer that fits int64,
// anything else with a float conversion (NaN/Inf become null), str, list,
// tuple, dict; any other object becomes null.
MetaValue convert_value(PyObject* o, const char* arg) {
  if (o == Py_None) return nullptr;
  // bool is a subclass of int, so it is tested before the integer rule; True becomes true, not 1.
  if (PyBool_Check(o)) return o == Py_True;
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    PyObject* index = PyNumber_Index(o);
    if (index != nullptr) {
      int overflow = 0;
      // A value outside int64, e.g. 2**63, sets overflow and falls through to the float rule,
      // becoming 9.223372036854776e18.
      long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
      Py_DECREF(index);
      if (!(v == -1 && PyErr_Occurred()) && overflow == 0) return static_cast<int64_t>(v);
    }
    // Clears any error left by PyNumber_Index or the conversion, so the float rule starts with no
    // pending exception.
    PyErr_Clear();
  }
  if (has_float_conversion(o)) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
      // An integer too large even for a double has no finite float value.
      PyErr_Clear();
      return nullptr;
    }
    if (!std::isfinite(v)) return nullptr;
    return v;
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
  }
  // Only list and tuple become arrays; a set or any other iterable reaches the final rule and
  // becomes null.
  if (PyList_Check(o) || PyTuple_Check(o)) {
    RecursionGuard guard;
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(o, "sequence"));
    if (!seq) throw py::error_already_set();
    return convert_sequence(seq.ptr(), arg);
  }
  if (PyDict_Check(o)) {
    RecursionGuard guard;
    return convert_dict(o, arg);
  }
  // An object matched by no rule is dropped to null rather than raising.
  return nullptr;
}

}  // namespace

MetaValue to_metadata(py::handle obj, const char* arg) {
  // None gives an empty object; any other non-dict raises TypeError naming the argument.
  if (obj.is_none()) return MetaValue::object();
  if (!PyDict_Check(obj.ptr())) {
    raise_type_error(arg, strfmt("'{}' object is not an instance of 'dict'", type_name(obj)));
  }
  return convert_dict(obj.ptr(), arg);
}

std::vector<MetaValue> to_metadata_list(py::handle obj, size_t n) {
  // Entries start as empty objects; a non-list argument, a tuple included, leaves them all empty,
  // and a None entry in the list keeps its slot empty.
  std::vector<MetaValue> out(n, MetaValue::object());
  if (!PyList_Check(obj.ptr())) return out;
  size_t len = static_cast<size_t>(PyList_GET_SIZE(obj.ptr()));
  // A list of the wrong length raises, e.g. 2 metadatas for 3 ids gives "metadatas length 2 does
  // not match ids/vectors length 3".
  if (len != n) raise_value_error(strfmt("metadatas length {} does not match ids/vectors length {}", len, n));
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(obj.ptr(), static_cast<Py_ssize_t>(i));
    if (item == Py_None) continue;
    out[i] = to_metadata(item, "metadatas");
  }
  return out;
}

std::vector<std::optional<std::string>> to_document_list(py::handle obj, size_t n) {
  // Same pattern as the metadata list, with a missing or None document left as nullopt.
  std::vector<std::optional<std::string>> out(n);
  if (!PyList_Check(obj.ptr())) return out;
  size_t len = static_cast<size_t>(PyList_GET_SIZE(obj.ptr()));
  if (len != n) raise_value_error(strfmt("documents length {} does not match ids/vectors length {}", len, n));
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(obj.ptr(), static_cast<Py_ssize_t>(i));
    if (item == Py_None) continue;
    out[i] = to_str(item, "documents");
  }
  return out;
}

std::optional<Filter> to_filter(py::handle obj, const char* arg) {
  check_opt_dict(obj, arg);
  if (obj.is_none()) return std::nullopt;
  MetaValue json = to_metadata(obj, arg);
  // An empty dict means no filter at all; a non-empty one that Filter::parse refuses raises
  // ValueError with the parser's message.
  if (json.empty()) return std::nullopt;
  auto filter = Filter::parse(json);
  if (!filter) raise_value_error(filter.error().message);
  return std::move(*filter);
}

py::object from_metadata_value(const MetaValue& v) {
  switch (v.type()) {
    case MetaValue::value_t::null: return py::none();
    case MetaValue::value_t::boolean: return py::bool_(v.get<bool>());
    // Signed and unsigned integers both become Python int, so no value loses range on the way
    // back.
    case MetaValue::value_t::number_integer: return py::int_(v.get<int64_t>());
    case MetaValue::value_t::number_unsigned: return py::int_(v.get<uint64_t>());
    case MetaValue::value_t::number_float: return py::float_(v.get<double>());
    case MetaValue::value_t::string: return py::str(v.get_ref<const std::string&>());
    case MetaValue::value_t::array: {
      py::list out(v.size());
      for (size_t i = 0; i < v.size(); ++i) out[i] = from_metadata_value(v[i]);
      return out;
    }
    case MetaValue::value_t::object: return from_metadata(v);
    // Any other kind maps to None.
    default: return py::none();
  }
}

py::dict from_metadata(const MetaValue& properties) {
  py::dict out;
  // A non-object value, such as an array, gives an empty dict rather than an error.
  if (!properties.is_object()) return out;
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    out[py::str(it.key())] = from_metadata_value(it.value());
  }
  return out;
}

}  // namespace lumora::python
