// Feeds arbitrary bytes to the bus frame's stream parser. The first input
// byte chooses the chunk size, datagram restarts, the channel range and the
// debug output. Every delivered frame must be sane and, when canonical,
// rebuild to the very bytes it was parsed from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <variant>
#include <vector>

#include "proto/bus/bus_frame.h"
#include "proto/interface/memory_interface.h"
#include "proto/rx_container.h"
#include "proto/tx_container.h"

namespace {

uint8_t g_rx_buffer[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_tx_buffer[proto::K_FRAME_BUFFER_SIZE];

using Rx = proto::RxContainer<proto::bus::BusFrameFields<g_rx_buffer>, CrcSoft>;
using Tx = proto::TxContainer<proto::bus::BusFrameFields<g_tx_buffer>, CrcSoft>;
using Opt = proto::bus::BusOptField<g_rx_buffer>;

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Rebuilds the frame the parser holds and compares it byte for byte.
void check_rebuild(Rx& rx, const std::vector<uint8_t>& opt, const std::vector<uint8_t>& payload, uint16_t len) {
  const size_t frame_size = len + size_t{8};
  std::vector<uint8_t> received(g_rx_buffer, g_rx_buffer + frame_size);
  std::swap(received[frame_size - 2], received[frame_size - 1]);  // the CRC is held in host order

  proto::bus::BusOptStaging staging;
  std::get<0>(staging) = Opt::get_field_from<0>(opt.data(), opt.size());
  std::get<1>(staging) = Opt::get_field_from<1>(opt.data(), opt.size());
  std::get<2>(staging) = Opt::get_field_from<2>(opt.data(), opt.size());
  std::get<3>(staging) = Opt::get_field_from<3>(opt.data(), opt.size());
  std::get<4>(staging) = Opt::get_field_from<4>(opt.data(), opt.size());
  std::get<5>(staging) = Opt::get_field_from<5>(opt.data(), opt.size());
  std::get<6>(staging) = Opt::get_field_from<6>(opt.data(), opt.size());

  static Tx tx;
  proto::interface::MemoryInterface wire;
  tx.set_interface(wire);
  tx.set_source_match_value(rx.get<proto::SOURCE_FIELD>().get_copy());
  tx.set_channel_stamp_value(rx.get<proto::CHANNEL_FIELD>().get_copy());
  const uint8_t type = rx.get<proto::TYPE_FIELD>().get_copy();
  const uint8_t version = rx.get<proto::VERSION_FIELD>().get_copy();
  const uint32_t dest = rx.get<proto::DEST_FIELD>().get_copy();
  const size_t built = tx.send_packet(proto::make_field_info<proto::TYPE_FIELD>(&type, 1),
                                      proto::make_field_info<proto::VERSION_FIELD>(&version, 1),
                                      proto::make_field_info<proto::DEST_FIELD>(&dest, 4),
                                      proto::make_field_info<proto::OPT_FIELD>(&staging, sizeof(staging)),
                                      proto::make_field_info<proto::DATA_FIELD>(payload.data(), payload.size()));
  check(built == frame_size);
  check(wire.frames().size() == 1 && wire.frames()[0] == received);
}

void on_frame(Rx& rx) {
  const auto copies = rx.get_named_copies();
  const auto& opt = proto::meta::get_named<proto::OPT_FIELD>(copies).value;
  const auto& data = proto::meta::get_named<proto::DATA_FIELD>(copies).value;
  const uint16_t len = proto::meta::get_named<proto::LEN_FIELD>(copies).value;
  const uint8_t type = proto::meta::get_named<proto::TYPE_FIELD>(copies).value;
  check(proto::meta::get_named<proto::ID_FIELD>(copies).value.empty());
  check(opt.size() >= 2 && opt.size() <= 22);
  check(!std::holds_alternative<std::monostate>(data));
  const bool empty_kind = std::holds_alternative<proto::EmptyDataType>(data);
  check(empty_kind == (type == 0x20));
  const size_t payload = empty_kind ? 0 : std::get<std::vector<uint8_t>>(data).size();
  check(payload <= proto::bus::K_BUS_DATA_MAX_SIZE);
  check(empty_kind || len == 10 + opt.size() + payload);
  const bool canonical = (Opt::read_mask_of(opt.data()) & 0xFF80) == 0 && len == 10 + opt.size() + payload;
  if (canonical) {
    static const std::vector<uint8_t> none;
    check_rebuild(rx, opt, empty_kind ? none : std::get<std::vector<uint8_t>>(data), len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static NullBuffer null_buffer;
  std::cout.rdbuf(&null_buffer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const CustomSpan<uint8_t> input(data + 1, size - 1);
  const size_t chunk = (mode & 0x0F) == 0x0F ? input.size() : (mode & 0x0F) + 1u;
  const bool datagram = mode & 0x10;

  Rx rx;
  rx.set_debug(mode & 0x20);
  rx.set_source_match_value(uint32_t{0xFFFFFFFF});
  rx.set_channel_accept_range(uint16_t{0}, static_cast<uint16_t>(mode & 0x40 ? 0xFFFF : 0));
  auto token = rx.add_receive_callback(on_frame);
  size_t consumed = 0;
  for (size_t at = 0; at < input.size(); at += chunk) {
    const auto piece = input.subspan(at, std::min(chunk, input.size() - at));
    if (datagram) {
      rx.fill_datagram(piece, consumed);
    } else {
      rx.fill(piece, consumed);
    }
  }
  return 0;
}
