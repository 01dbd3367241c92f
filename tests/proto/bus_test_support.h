// Shared pieces of the bus frame tests: frame buffers, the bus containers
// over them, raw frames written byte by byte from the layout (with zlib's
// CRC-32, independent of the library's builder and checksum), and a
// readable summary of a received frame's named copies.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/bus/bus_frame.h"
#include "proto/bus/message_type.h"
#include "proto/field_info.h"
#include "proto/rx_container.h"
#include "proto/tx_container.h"

namespace proto_test {

inline uint8_t g_rx_buffer[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_tx_buffer[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_rx_buffer_2[proto::K_FRAME_BUFFER_SIZE];
inline uint8_t g_tx_buffer_2[proto::K_FRAME_BUFFER_SIZE];

using BusRx = proto::RxContainer<proto::bus::BusFrameFields<g_rx_buffer>, proto::bus::BusCrc>;
using BusTx = proto::TxContainer<proto::bus::BusFrameFields<g_tx_buffer>, proto::bus::BusCrc>;
using NamedCopies = BusRx::NamedCopies;
using proto::bus::BusOptStaging;
using proto::bus::MessageType;

// The two worked frames: a DISCOVERY_REQUEST and an EVENT carrying "hello"
// with topic id 0x1234 and message id 7, both from 200 to every node.
inline std::vector<uint8_t> worked_frame_discovery() {
  return {0xB0, 0x55, 0xB0, 0x55, 0x02, 0x20, 0x00, 0x00, 0xC8, 0x00,
          0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0C, 0x00, 0xA9, 0x9A};
}
inline std::vector<uint8_t> worked_frame_event() {
  return {0xB0, 0x55, 0xB0, 0x55, 0x02, 0x30, 0x00, 0x00, 0xC8, 0x00, 0x03, 0x00, 0x34, 0x12, 0x07, 0x00,
          0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x17, 0x00, 0x68, 0x65, 0x6C, 0x6C, 0x6F, 0xD3, 0x7F};
}

// A frame described field by field; `len` and `crc` default to the values
// that make it valid.
struct RawFrame {
  uint8_t version = 2;
  uint8_t type = 0x30;
  uint16_t channel = 0;
  uint16_t source = 200;
  std::vector<uint8_t> opt = {0x00, 0x00};  // mask and members as on the wire
  uint32_t dest = 0xFFFFFFFF;
  std::vector<uint8_t> data;
  std::optional<uint16_t> len;
  std::optional<uint16_t> crc;
};

inline void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline std::vector<uint8_t> raw_frame(const RawFrame& f) {
  std::vector<uint8_t> out = {0xB0, 0x55, 0xB0, 0x55, f.version, f.type};
  put_le(out, f.channel, 2);
  put_le(out, f.source, 2);
  out.insert(out.end(), f.opt.begin(), f.opt.end());
  put_le(out, f.dest, 4);
  put_le(out, f.len.value_or(static_cast<uint16_t>(10 + f.opt.size() + f.data.size())), 2);
  out.insert(out.end(), f.data.begin(), f.data.end());
  const auto crc = static_cast<uint16_t>(::crc32(0L, out.data() + 4, static_cast<uInt>(out.size() - 4)));
  const uint16_t value = f.crc.value_or(crc);
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
  return out;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// The values of one received frame, taken from its named copies.
struct Received {
  size_t prefix_size = 0;
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t channel = 0;
  uint16_t source = 0;
  std::vector<uint8_t> opt;
  uint32_t dest = 0;
  uint16_t len = 0;
  proto::PayloadCopy data;
  uint16_t crc = 0;

  bool has_bytes() const { return std::holds_alternative<std::vector<uint8_t>>(data); }
  const std::vector<uint8_t>& bytes() const { return std::get<std::vector<uint8_t>>(data); }
};

template <typename Copies>
Received summarize(const Copies& copies) {
  using proto::meta::get_named;
  Received r;
  r.prefix_size = get_named<proto::ID_FIELD>(copies).value.size();
  r.version = get_named<proto::VERSION_FIELD>(copies).value;
  r.type = get_named<proto::TYPE_FIELD>(copies).value;
  r.channel = get_named<proto::CHANNEL_FIELD>(copies).value;
  r.source = get_named<proto::SOURCE_FIELD>(copies).value;
  r.opt = get_named<proto::OPT_FIELD>(copies).value;
  r.dest = get_named<proto::DEST_FIELD>(copies).value;
  r.len = get_named<proto::LEN_FIELD>(copies).value;
  r.data = get_named<proto::DATA_FIELD>(copies).value;
  r.crc = get_named<proto::CRC_FIELD>(copies).value;
  return r;
}

// Sends one bus frame the way the bus node does: TYPE, VERSION, DEST, the
// optional members and DATA; `sender` is a frame builder or an endpoint.
template <typename Sender, typename... Infos>
size_t send_infos(Sender& sender, Infos... infos) {
  if constexpr (requires { sender.send_packet(infos...); }) {
    return sender.send_packet(infos...);
  } else {
    return sender.send(infos...);
  }
}

template <typename Sender>
size_t send_bus_frame(Sender& sender, MessageType type, uint32_t dest, const BusOptStaging& staging,
                      const std::vector<uint8_t>& data, uint8_t version = 2) {
  return std::apply([&](auto... info) { return send_infos(sender, info...); },
                    proto::bus::bus_frame_infos(type, version, dest, staging, data.data(), data.size()));
}

// Collects the frames a parser delivers.
class FrameSink {
 public:
  explicit FrameSink(BusRx& rx)
      : token_(rx.add_receive_callback([this](BusRx& parser) { frames_.push_back(summarize(parser.get_named_copies())); })) {}
  std::vector<Received>& frames() { return frames_; }

 private:
  std::vector<Received> frames_;
  BusRx::ReceiveToken token_;
};

// Feeds `bytes` to parser `rx` in chunks of `chunk` bytes.
template <typename Rx>
void feed(Rx& rx, const std::vector<uint8_t>& bytes, size_t chunk = SIZE_MAX) {
  size_t consumed = 0;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const size_t n = std::min(chunk, bytes.size() - at);
    rx.fill(CustomSpan<uint8_t>(bytes.data() + at, n), consumed);
  }
}

}  // namespace proto_test
