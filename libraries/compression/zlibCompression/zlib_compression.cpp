#include "libraries/compression/zlibCompression/zlib_compression.h"

#include <limits>

#include <zlib.h>

namespace proto::compression {

std::optional<std::vector<uint8_t>> compress_payload(const std::vector<uint8_t>& input) {
  if (input.empty() || input.size() > std::numeric_limits<uLong>::max()) return std::nullopt;
  uLongf out_size = compressBound(uLong(input.size()));
  std::vector<uint8_t> out(out_size);
  if (compress2(out.data(), &out_size, input.data(), uLong(input.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return std::nullopt;
  out.resize(out_size);
  return out;
}

std::optional<std::vector<uint8_t>> decompress_payload(const uint8_t* data, size_t size,
                                                       uint32_t expected_size) {
  if (data == nullptr || size == 0 || expected_size == 0 || size > std::numeric_limits<uLong>::max())
    return std::nullopt;
  std::vector<uint8_t> out(expected_size);
  uLongf out_size = expected_size;
  if (uncompress(out.data(), &out_size, data, uLong(size)) != Z_OK || out_size != expected_size)
    return std::nullopt;
  return out;
}

}  // namespace proto::compression
