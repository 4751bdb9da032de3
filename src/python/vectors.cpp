/*
 * Turns Python vectors and 2-D arrays into the double and float32 buffers the engine takes, and
 * checks whether their values are, or become, non-finite in float32. A single vector goes through
 * convert_vector, which accepts a 1-D float32/float64 ndarray of any stride or a list of numbers
 * and widens it to double. MatrixView binds a 2-D array once, keeping a reference to it with its
 * shape and strides, and then reads rows on demand: as float32 chunks for writes, or widened to
 * double one row at a time. The finiteness checks judge the float32 form of a vector through
 * finite_in_f32.
 */
#include "python/vectors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "python/convert.h"
#include "quantizer/vector_ops.h"

namespace lumora::python {

namespace {

constexpr const char* kVectorType =
    "vector must be a numpy ndarray (float32 or float64) or a Python list of numbers";
constexpr const char* kListElement = "vector list elements must be numeric (int or float)";

// Sets the TypeError with exactly this message, then throws error_already_set so that pybind11
// hands the already-set Python error back to the caller unchanged.
[[noreturn]] void raise_plain_type_error(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  throw py::error_already_set();
}

// Strides are byte offsets and may be negative or unaligned, so each element is copied out with
// memcpy rather than read through a typed pointer. For example, a reversed float32 view has stride
// -4, and element 2 is read at data - 8.
template <class T, class Out>
void read_strided(const char* data, size_t n, ptrdiff_t stride, Out* out) {
  for (size_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, data + static_cast<ptrdiff_t>(i) * stride, sizeof(T));
    out[i] = static_cast<Out>(v);
  }
}

std::vector<double> convert_vector(py::handle obj) {
  if (py::isinstance<py::array>(obj)) {
    auto arr = py::reinterpret_borrow<py::array>(obj);
    bool f32 = arr.dtype().is(py::dtype::of<float>());
    bool f64 = arr.dtype().is(py::dtype::of<double>());
    // Refuses 0-d and 2-D arrays, and any dtype other than float32 or float64, including integer
    // arrays, even though a list of ints is accepted.
    if (arr.ndim() != 1 || (!f32 && !f64)) raise_plain_type_error(kVectorType);
    // An empty 1-D array gives an empty vector. The dimension check happens later, against the
    // engine's d.
    size_t n = static_cast<size_t>(arr.shape(0));
    std::vector<double> out(n);
    const char* data = static_cast<const char*>(arr.data());
    if (f32) {
      read_strided<float>(data, n, arr.strides(0), out.data());
    } else {
      read_strided<double>(data, n, arr.strides(0), out.data());
    }
    return out;
  }
  // PyList_Check also accepts list subclasses. Tuples and other sequences fall through to the
  // TypeError at the end.
  if (PyList_Check(obj.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(obj.ptr());
    std::vector<double> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(obj.ptr(), i);
      // PyFloat_AsDouble accepts floats, ints and objects that convert to float. Because -1.0 is a
      // legitimate value, only -1.0 together with a pending error means failure. That error,
      // including an OverflowError from a huge int, is cleared and replaced by the list-element
      // TypeError.
      double v = PyFloat_AsDouble(item);
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_plain_type_error(kListElement);
      }
      out[static_cast<size_t>(i)] = v;
    }
    return out;
  }
  // Reached for every object that is neither an ndarray nor a list.
  raise_plain_type_error(kVectorType);
}

[[noreturn]] void raise_non_finite(const std::string& label) {
  raise_value_error(label + " contains non-finite values (NaN or Inf)");
}

}  // namespace

std::vector<double> to_vector_f64(py::handle obj) { return convert_vector(obj); }

void check_finite(const std::vector<float>& v, const std::string& label) {
  if (!finite_in_f32(v)) raise_non_finite(label);
}

void check_finite(const std::vector<double>& v, const std::string& label) {
  // Queries stay in double inside the engine but are scored through float32
  // tables, so they must fit float32 as stored vectors do.
  check_finite(std::vector<float>(v.begin(), v.end()), label);
}

// If any given value is NaN or Inf, the whole check is skipped. For example, [1e39, 1.0] is
// refused because 1e39 becomes Inf in float32, while [NaN, 1e39] passes unchecked.
void check_not_overflowing(const std::vector<double>& given, const std::vector<float>& v,
                           const std::string& label) {
  if (std::ranges::all_of(given, [](double x) { return std::isfinite(x); })) check_finite(v, label);
}

// The row index is not bounds-checked, so callers must keep r below rows().
std::vector<double> MatrixView::row_f64(size_t r) const {
  std::vector<double> out(cols_);
  const char* row = data_ + static_cast<ptrdiff_t>(r) * row_stride_;
  if (is_f32_) {
    read_strided<float>(row, cols_, col_stride_, out.data());
  } else {
    read_strided<double>(row, cols_, col_stride_, out.data());
  }
  return out;
}

// A failed bind returns before any member is assigned, so the view keeps whatever it held before.
bool MatrixView::bind(py::handle obj) {
  if (!py::isinstance<py::array>(obj)) return false;
  auto arr = py::reinterpret_borrow<py::array>(obj);
  if (arr.ndim() != 2) return false;
  if (arr.dtype().is(py::dtype::of<float>())) {
    is_f32_ = true;
  } else if (arr.dtype().is(py::dtype::of<double>())) {
    is_f32_ = false;
  } else {
    return false;
  }
  // Holding the array keeps its buffer alive for as long as data_ points into it.
  array_ = arr;
  rows_ = static_cast<size_t>(arr.shape(0));
  cols_ = static_cast<size_t>(arr.shape(1));
  row_stride_ = arr.strides(0);
  col_stride_ = arr.strides(1);
  data_ = static_cast<const char*>(arr.data());
  return true;
}

// A matrix with zero rows counts as all finite.
bool MatrixView::all_finite() const {
  std::vector<float> row(cols_);
  for (size_t r = 0; r < rows_; ++r) {
    const char* data = data_ + static_cast<ptrdiff_t>(r) * row_stride_;
    // A contiguous, aligned float32 row is checked where it lies; any other
    // row as the float32 values it becomes (a finite float64 can overflow
    // them).
    if (is_f32_ && col_stride_ == sizeof(float) && reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
      // The fast path reads the values in place with no copy. Any other row is first narrowed into
      // the row buffer by copy_rows.
      if (!finite_in_f32(std::span<const float>(reinterpret_cast<const float*>(data), cols_))) return false;
      continue;
    }
    copy_rows(r, r + 1, row.data());
    if (!finite_in_f32(row)) return false;
  }
  return true;
}

// out must hold (end - begin) * cols floats. A float32 row whose columns are contiguous is copied
// with one memcpy whatever its alignment, while strided float32 rows and float64 rows are
// converted element by element, float64 values being narrowed by static_cast.
void MatrixView::copy_rows(size_t begin, size_t end, float* out) const {
  for (size_t r = begin; r < end; ++r) {
    const char* row = data_ + static_cast<ptrdiff_t>(r) * row_stride_;
    float* dst = out + (r - begin) * cols_;
    if (is_f32_ && col_stride_ == sizeof(float)) {
      std::memcpy(dst, row, cols_ * sizeof(float));
    } else if (is_f32_) {
      read_strided<float>(row, cols_, col_stride_, dst);
    } else {
      read_strided<double>(row, cols_, col_stride_, dst);
    }
  }
}

}  // namespace lumora::python
