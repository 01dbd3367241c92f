#include "libraries/compression/zlibCompression/zlib_compression.h"

#include <limits>

#include <zlib.h>

namespace proto::compression {

namespace {

// A deflate stream at the default level, reset for each payload. Setting a
// stream up (what compress2 does on every call) costs milliseconds, far more
// than compressing a bus payload; the output is the same.
class DeflateStream {
 public:
  DeflateStream() { ready_ = deflateInit(&stream_, Z_DEFAULT_COMPRESSION) == Z_OK; }
  ~DeflateStream() {
    if (ready_) deflateEnd(&stream_);
  }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // The stream, ready for a new input; null when zlib could not set it up.
  z_stream* fresh() {
    if (!ready_ || deflateReset(&stream_) != Z_OK) return nullptr;
    return &stream_;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

std::optional<std::vector<uint8_t>> compress_payload(const std::vector<uint8_t>& input) {
  if (input.empty() || input.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
  thread_local DeflateStream deflater;
  z_stream* stream = deflater.fresh();
  if (stream == nullptr) return std::nullopt;
  std::vector<uint8_t> out(compressBound(uLong(input.size())));
  stream->next_in = const_cast<Bytef*>(input.data());
  stream->avail_in = uInt(input.size());
  stream->next_out = out.data();
  stream->avail_out = uInt(out.size());
  // compressBound leaves room for the whole stream, so one call ends it.
  if (deflate(stream, Z_FINISH) != Z_STREAM_END) return std::nullopt;
  out.resize(stream->total_out);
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
