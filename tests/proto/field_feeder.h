// A test driver that plays the stream parser's role for one field: places
// it, copies arriving bytes into its frame buffer (reversed for a REVERSED
// field), counts them, and runs its completion hook with the field itself as
// the hook's context once the bytes it asked for are in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/field_flags.h"
#include "proto/match_status.h"
#include "proto/span/custom_span.h"

namespace proto_test {

// One receive step of `field` over `bytes`; `consumed` receives the count
// taken. Mirrors what the stream parser does with a field.
template <typename Field>
proto::MatchStatus feed_step(Field& field, CustomSpan<uint8_t> bytes, size_t& consumed) {
  consumed = 0;
  const size_t need = field.get_size();
  if (need == 0) return proto::COMPLETE;
  const size_t left = need - field.received;
  const size_t n = bytes.size() < left ? bytes.size() : left;
  for (size_t j = 0; j < n; ++j) {
    const size_t pos = proto::has_flag(Field::FLAGS, proto::REVERSED) ? need - 1 - field.received - j
                                                                       : field.received + j;
    field.begin()[pos] = bytes.data()[j];
  }
  field.received += n;
  consumed = n;
  if (field.size != SIZE_MAX && field.received < field.size) return proto::NEED_MORE;
  if (field.match != nullptr) {
    const size_t before = field.received;
    const proto::MatchStatus status = field.match(&field);
    consumed -= before - field.received;
    return status;
  }
  field.received = 0;
  return proto::COMPLETE;
}

// Result of feeding a whole byte run to one field, one step per call.
struct FeedResult {
  proto::MatchStatus status = proto::NEED_MORE;
  size_t bytes_taken = 0;  // bytes taken up to and including the completing step
};

// Feeds `bytes` to `field` `chunk` bytes per step until it completes, fails
// or the bytes run out.
template <typename Field>
FeedResult feed_field(Field& field, const std::vector<uint8_t>& bytes, size_t chunk = SIZE_MAX) {
  FeedResult result;
  CustomSpan<uint8_t> rest(bytes.data(), bytes.size());
  while (!rest.empty() || field.get_size() == 0) {
    const size_t step = rest.size() < chunk ? rest.size() : chunk;
    size_t consumed = 0;
    result.status = feed_step(field, rest.subspan(0, step), consumed);
    result.bytes_taken += consumed;
    rest = rest.subspan(consumed);
    if (result.status != proto::NEED_MORE || consumed == 0) break;
  }
  return result;
}

}  // namespace proto_test
