// Vectors and matrices from Python objects: 1-D/2-D NumPy arrays of float32 or
// float64 of any stride, and (for single vectors) lists of numbers. Values are
// read in index order and rounded to the nearest float32, which is what the
// engine stores and computes with. No reference to the array survives a call.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace lumora::python {

namespace py = pybind11;

// A vector read as 64-bit floats (float32 arrays widen exactly); writes
// narrow it to float32, queries are normalised in double. TypeError "vector
// must be a numpy ndarray (float32 or float64) or a Python list of numbers"
// or "vector list elements must be numeric (int or float)".
std::vector<double> to_vector_f64(py::handle obj);

// ValueError "{label} contains non-finite values (NaN or Inf)". What counts
// is the vector as the engine sees it in float32: a float64 that overflows
// float32 would be Inf, and a vector whose norm overflows float32 would be
// stored or scored as garbage (a zero vector, or Inf and NaN scores), so
// both are refused as non-finite too.
void check_finite(const std::vector<float>& v, const std::string& label);
void check_finite(const std::vector<double>& v, const std::string& label);

// Only the values the caller gave as finite: a vector holding NaN or Inf
// passes unchecked, while finite values that overflow float32, or whose norm
// does, raise as check_finite does. For the writes that make no finiteness
// test of their own (upsert, update). `given` is the vector as read, `v` its
// float32 form.
void check_not_overflowing(const std::vector<double>& given, const std::vector<float>& v,
                           const std::string& label);

// A 2-D float32 (preferred) or float64 array, read row by row on demand so a
// large batch is converted one chunk at a time.
class MatrixView {
 public:
  // Returns false when obj is not a 2-D float32/float64 ndarray.
  bool bind(py::handle obj);

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  // Every row passes check_finite.
  bool all_finite() const;
  // Copies rows [begin, end) as float32 into out (row-major, cols per row).
  void copy_rows(size_t begin, size_t end, float* out) const;
  // Row r widened to 64-bit floats (float64 input is read exactly).
  std::vector<double> row_f64(size_t r) const;

 private:
  py::array array_;
  bool is_f32_ = false;
  size_t rows_ = 0, cols_ = 0;
  ptrdiff_t row_stride_ = 0, col_stride_ = 0;
  const char* data_ = nullptr;
};

}  // namespace lumora::python
