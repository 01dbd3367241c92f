#include "libraries/interfaces/tcp/frame_delimiter.h"

#include <algorithm>

#include "proto/bus/bus_prefix.h"
#include "proto/bus/message_type.h"
#include "proto/opt_field_traits.h"

namespace proto::interface {
namespace {

constexpr size_t K_PREFIX_SIZE = sizeof(proto::bus::BUS_PREFIX);
// The prefix and VERSION come before TYPE.
constexpr size_t K_TYPE_OFFSET = 5;
// Prefix, VERSION, TYPE, CHANNEL and SOURCE come before the presence mask.
constexpr size_t K_MASK_OFFSET = 10;
// Bytes counted in LEN besides the optional members and DATA: VERSION, TYPE,
// CHANNEL, SOURCE, the mask and DEST.
constexpr size_t K_COUNTED_FIXED = 12;
// Frame bytes outside LEN: prefix, LEN itself and the CRC.
constexpr size_t K_UNCOUNTED = 8;
// Wire widths of the bus frame's optional members by mask bit (topic_id,
// msg_id, fragment_index, flags, origin, ttl, uncompressed_size); higher bits
// add nothing.
constexpr size_t K_MEMBER_WIDTHS[] = {
    OptFieldTraits<uint16_t>::K_WIRE_SIZE, OptFieldTraits<uint32_t>::K_WIRE_SIZE,
    OptFieldTraits<uint16_t>::K_WIRE_SIZE, OptFieldTraits<uint8_t>::K_WIRE_SIZE,
    OptFieldTraits<bus::Origin>::K_WIRE_SIZE, OptFieldTraits<uint8_t>::K_WIRE_SIZE,
    OptFieldTraits<uint32_t>::K_WIRE_SIZE};

uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

size_t member_bytes(uint16_t mask) {
  size_t total = 0;
  for (size_t bit = 0; bit < std::size(K_MEMBER_WIDTHS); ++bit)
    if (mask & (1u << bit)) total += K_MEMBER_WIDTHS[bit];
  return total;
}

}  // namespace

void FrameDelimiter::append(CustomSpan<uint8_t> bytes) {
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

bool FrameDelimiter::seek_prefix() {
  const uint8_t* begin = buffer_.data() + start_;
  const uint8_t* end = buffer_.data() + buffer_.size();
  const uint8_t* hit = std::search(begin, end, std::begin(proto::bus::BUS_PREFIX),
                                   std::end(proto::bus::BUS_PREFIX));
  if (hit == end) {
    // Keep a tail that may be the start of a prefix split across reads.
    size_t keep = std::min<size_t>(K_PREFIX_SIZE - 1, size_t(end - begin));
    while (keep > 0 && !std::equal(end - keep, end, std::begin(proto::bus::BUS_PREFIX))) --keep;
    start_ = buffer_.size() - keep;
    return false;
  }
  start_ = size_t(hit - buffer_.data());
  return true;
}

std::optional<CustomSpan<uint8_t>> FrameDelimiter::next_frame() {
  while (seek_prefix()) {
    const uint8_t* frame = buffer_.data() + start_;
    const size_t available = buffer_.size() - start_;
    if (available < K_MASK_OFFSET + 2) return std::nullopt;
    const size_t members = member_bytes(load_le16(frame + K_MASK_OFFSET));
    const size_t len_offset = K_MASK_OFFSET + 2 + members + 4;
    if (available < len_offset + 2) return std::nullopt;
    const size_t len = load_le16(frame + len_offset);
    // The payload LEN leaves, within the same bound the parser holds it to.
    if (len < K_COUNTED_FIXED + members || len - K_COUNTED_FIXED - members > proto::bus::K_BUS_DATA_MAX_SIZE) {
      ++start_;  // a prefix by chance: hunt on from the next byte
      continue;
    }
    // A DISCOVERY_REQUEST carries no payload whatever LEN leaves: its CRC
    // follows LEN.
    const bool has_data = frame[K_TYPE_OFFSET] != static_cast<uint8_t>(proto::bus::MessageType::DISCOVERY_REQUEST);
    const size_t total = has_data ? len + K_UNCOUNTED : len_offset + 2 + 2;
    if (available < total) return std::nullopt;
    start_ += total;
    return CustomSpan<uint8_t>(frame, total);
  }
  return std::nullopt;
}

}  // namespace proto::interface
