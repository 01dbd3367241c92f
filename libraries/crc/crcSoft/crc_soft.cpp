#include "libraries/crc/crcSoft/crc_soft.h"

#include <cstddef>

CrcSoft::CrcSoft() : ICrc("crc32 arm module") {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table_[i] = c;
  }
}

uint32_t CrcSoft::calc(CustomSpan<unsigned char> data) { return append(0, data); }

uint32_t CrcSoft::append(uint32_t previous, CustomSpan<unsigned char> data) {
  const uint32_t* table = table_.data();
  const unsigned char* p = data.data();
  const size_t n = data.size();
  uint32_t c = ~previous;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
  return ~c;
}
