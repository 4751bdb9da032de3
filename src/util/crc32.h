// CRC-32 of a framed record: the standard IEEE 802.3 checksum (zlib's crc32)
// over the record's length bytes followed by its payload, as the log and
// segment formats store it after each record.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string_view>

namespace lumora {

inline uint32_t frame_crc32(std::string_view length_bytes, std::string_view payload) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(length_bytes.data()), length_bytes.size());
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
  return static_cast<uint32_t>(crc);
}

}  // namespace lumora
