// Cuts one TCP connection's byte stream into whole bus frames, so that the
// frames of several connections can share one stream parser without their
// bytes mixing. Only the frame's outline is read: the prefix, TYPE (a
// DISCOVERY_REQUEST has no payload, whatever LEN says), the presence mask
// (for the size of the optional members) and LEN, which must leave a
// payload within the payload bound; every other check is the parser's. Used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/bus/bus_frame.h"
#include "proto/span/custom_span.h"

namespace proto::interface {

class FrameDelimiter {
 public:
  // Largest frame on the wire: LEN + 8 with all optional members and 4096
  // DATA bytes.
  static constexpr size_t K_MAX_FRAME_SIZE = proto::bus::K_BUS_MAX_FRAME_SIZE;

  // Appends received bytes.
  void append(CustomSpan<uint8_t> bytes);

  // The next whole frame, or none while more bytes are needed. Bytes that
  // cannot start a frame (no prefix there, or a LEN no frame can have) are
  // skipped. The view is valid until the next call of either function.
  std::optional<CustomSpan<uint8_t>> next_frame();

  // Bytes kept for a frame not yet complete (never more than one frame's).
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  // Moves start_ to the first prefix (or prefix part at the end); false when
  // no byte of the buffer can begin one.
  bool seek_prefix();

  std::vector<uint8_t> buffer_;
  size_t start_ = 0;  // first byte not yet consumed
};

}  // namespace proto::interface
