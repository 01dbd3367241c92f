// Archives written in memory for the fuzz targets: a ustar tar of entries of
// any type, and gzip of stored (uncompressed) deflate blocks, so that an
// input can become a tar.gz without a tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzz_support {

class TarWriter {
 public:
  // typeflag: '0' regular file, '1' hard link, '2' symbolic link, '3'
  // character device, '5' directory, '6' FIFO. `name` and `link` are cut
  // to 99 bytes; `data` is stored for a regular file only.
  void add(char type, std::string_view name, std::string_view data = {}, std::string_view link = {}) {
    if (type != '0') data = {};
    char header[512] = {};
    name.copy(header, 99);
    octal(header + 100, 8, type == '5' ? 0755 : 0644);
    octal(header + 108, 8, 0);
    octal(header + 116, 8, 0);
    octal(header + 124, 12, data.size());
    octal(header + 136, 12, 0);
    header[156] = type;
    link.copy(header + 157, 99);
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    octal(header + 329, 8, 0);
    octal(header + 337, 8, 0);
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';
    out_.append(header, sizeof(header));
    out_.append(data);
    out_.append((512 - data.size() % 512) % 512, '\0');
  }

  // The archive with its two closing blocks.
  std::string finish() const { return out_ + std::string(1024, '\0'); }

 private:
  static void octal(char* field, std::size_t width, std::size_t value) {
    std::snprintf(field, width, "%0*zo", static_cast<int>(width - 1), value);
  }

  std::string out_;
};

inline std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// `data` as a gzip member of stored deflate blocks.
inline std::string gzip_stored(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const auto le = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  std::size_t at = 0;
  do {
    const std::size_t n = data.size() - at < 65535 ? data.size() - at : 65535;
    out += static_cast<char>(at + n == data.size() ? 1 : 0);
    le(static_cast<std::uint32_t>(n), 2);
    le(static_cast<std::uint32_t>(n ^ 0xFFFF), 2);
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  le(crc32(data), 4);
  le(static_cast<std::uint32_t>(data.size()), 4);
  return out;
}

}  // namespace fuzz_support
