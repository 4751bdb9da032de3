// Little-endian fixed-width integers and length-prefixed fields, for the
// binary file formats. ByteReader never reads past its view: every take
// checks the remaining length first and reports a short read by returning
// false, which callers turn into their own "unexpected end of file" error.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumora {

static_assert(std::endian::native == std::endian::little,
              "the on-disk formats are little-endian and are copied as is");

template <class T>
  requires std::is_arithmetic_v<T>
inline void put_le(std::string& out, T value) {
  char buf[sizeof(T)];
  std::memcpy(buf, &value, sizeof(T));
  out.append(buf, sizeof(T));
}

// A u64 length followed by the bytes.
inline void put_bytes(std::string& out, std::string_view bytes) {
  put_le<uint64_t>(out, bytes.size());
  out.append(bytes);
}

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }

  template <class T>
    requires std::is_arithmetic_v<T>
  bool get(T& out) {
    if (remaining() < sizeof(T)) return false;
    std::memcpy(&out, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  bool take(uint64_t n, std::string_view& out) {
    if (n > remaining()) return false;
    out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }

  // A u64 length, then that many bytes, all inside the view.
  bool get_bytes(std::string_view& out) {
    uint64_t n;
    size_t mark = pos_;
    if (!get(n) || !take(n, out)) {
      pos_ = mark;
      return false;
    }
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace lumora
