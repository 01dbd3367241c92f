// Raw bus frames for the transport tests, written byte by byte from the frame
// layout (prefix, VERSION, TYPE, CHANNEL, SOURCE, mask and members, DEST, LEN,
// DATA, CRC), independent of the packet library's builder.
#pragma once

#include <cstdint>
#include <vector>

#include <zlib.h>

namespace transport_test {

// Widths of the optional members by mask bit.
inline size_t member_width(int bit) {
  static const size_t widths[] = {2, 4, 2, 1, 6, 1, 4};
  return bit < 7 ? widths[bit] : 0;
}

// A valid frame: members are filled with `fill`, DATA with `data`.
inline std::vector<uint8_t> make_frame(uint8_t type, uint16_t source, uint16_t mask,
                                       const std::vector<uint8_t>& data, uint8_t fill = 0x11) {
  std::vector<uint8_t> f = {0xB0, 0x55, 0xB0, 0x55, 0x02, type, 0x00, 0x00,
                            uint8_t(source), uint8_t(source >> 8), uint8_t(mask), uint8_t(mask >> 8)};
  size_t members = 0;
  for (int bit = 0; bit < 16; ++bit)
    if (mask & (1u << bit)) members += member_width(bit);
  f.insert(f.end(), members, fill);
  f.insert(f.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  const size_t len = 12 + members + data.size();
  f.push_back(uint8_t(len));
  f.push_back(uint8_t(len >> 8));
  f.insert(f.end(), data.begin(), data.end());
  const uLong crc = crc32(0, f.data() + 4, uInt(f.size() - 4));
  f.push_back(uint8_t(crc >> 8));
  f.push_back(uint8_t(crc));
  return f;
}

// The two worked frames of the layout: a DISCOVERY_REQUEST and an EVENT
// carrying "hello", both from address 200 to every node.
inline std::vector<uint8_t> worked_frame_discovery() {
  return {0xB0, 0x55, 0xB0, 0x55, 0x02, 0x20, 0x00, 0x00, 0xC8, 0x00,
          0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0C, 0x00, 0xA9, 0x9A};
}
inline std::vector<uint8_t> worked_frame_event() {
  return {0xB0, 0x55, 0xB0, 0x55, 0x02, 0x30, 0x00, 0x00, 0xC8, 0x00, 0x03,
          0x00, 0x34, 0x12, 0x07, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
          0x17, 0x00, 0x68, 0x65, 0x6C, 0x6C, 0x6F, 0xD3, 0x7F};
}

// A DISCOVERY_REQUEST (mask 0) whose LEN counts `claimed` DATA bytes that
// the frame does not carry: that type has no DATA whatever LEN says.
inline std::vector<uint8_t> discovery_claiming(uint16_t claimed) {
  std::vector<uint8_t> f = worked_frame_discovery();
  const size_t len = 12 + claimed;
  f[16] = uint8_t(len);
  f[17] = uint8_t(len >> 8);
  const uLong crc = crc32(0, f.data() + 4, 14);
  f[18] = uint8_t(crc >> 8);
  f[19] = uint8_t(crc);
  return f;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace transport_test
