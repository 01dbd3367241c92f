// Compression of message payloads as plain zlib streams (RFC 1950), exactly as
// zlib's compress2 writes them and uncompress reads them. The uncompressed size
// travels beside the stream and is handed back to decompress_payload. Both
// functions are thread-safe (each thread keeps one deflate stream for
// compress_payload); failures give an empty optional.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace proto::compression {

// The zlib stream of `input` at zlib's default level; none for empty input or
// a zlib error. The result may be longer than small or incompressible input.
std::optional<std::vector<uint8_t>> compress_payload(const std::vector<uint8_t>& input);

// The `expected_size` bytes that the zlib stream in `size` bytes at `data`
// expands to; none for a null or empty stream, an `expected_size` of 0, a
// damaged stream, or one that expands to any other size. The output is
// allocated at `expected_size` first, so the caller bounds that value.
std::optional<std::vector<uint8_t>> decompress_payload(const uint8_t* data, size_t size,
                                                       uint32_t expected_size);

}  // namespace proto::compression
