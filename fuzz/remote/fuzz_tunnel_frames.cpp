// Feeds arbitrary bytes, as the tunnel server would send them, to the
// tunnel's frame reading. The first input byte chooses the largest DATA
// frame written back; the rest is the stream of frames, read as the client
// reads it: a header, a payload of at most K_MAX_PAYLOAD, to the first
// frame that is cut short or too long. The DATA payloads of each stream go
// to a terminal sub-frame parser of its own, which must hand on the
// sub-frames of a plain reading of the stream's payloads as one text, hold
// just its incomplete last one, and refuse the stream once a sub-frame
// announces more than K_MAX_SUB_FRAME.
// Every payload read, and every sub-frame handed on, is written back
// through a TunnelConnection, each stream ended with its CLOSE; the frames
// read at the other end of the socket must carry those very bytes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "RurarEzivudApp/remote/tunnel_connection.h"
#include "RurarEzivudApp/remote/tunnel_frame.h"

namespace {

namespace tunnel = rurarezivud::tunnel;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Frame {
  std::uint8_t type;
  std::uint32_t stream_id;
  std::string payload;
};

// The frames at the start of `in`, up to the first that is cut short or
// announces more than K_MAX_PAYLOAD.
std::vector<Frame> read_frames(std::string_view in) {
  std::vector<Frame> frames;
  while (in.size() >= tunnel::K_HEADER_BYTES) {
    const tunnel::FrameHeader header = tunnel::decode_header(reinterpret_cast<const unsigned char*>(in.data()));
    if (header.length > tunnel::K_MAX_PAYLOAD || in.size() - tunnel::K_HEADER_BYTES < header.length) break;
    const auto encoded = tunnel::encode_header(header.type, header.stream_id, header.length);
    if (std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()) !=
        in.substr(0, tunnel::K_HEADER_BYTES)) {
      fail("a header does not encode to its bytes");
    }
    frames.push_back({header.type, header.stream_id, std::string(in.substr(tunnel::K_HEADER_BYTES, header.length))});
    in.remove_prefix(tunnel::K_HEADER_BYTES + header.length);
  }
  return frames;
}

struct SubFrame {
  std::uint8_t type;
  std::string data;
  bool operator==(const SubFrame&) const = default;
};

// A stream's payloads, read as terminal sub-frames.
struct Terminal {
  rurarezivud::ConsoleFrameParser parser;
  std::vector<SubFrame> handed;
  std::string whole;  // every payload fed, for the plain reading
  bool refused = false;
};

// The sub-frames of `text` read one after another; `refused` when one
// announces more than K_MAX_SUB_FRAME, `rest` the bytes of an incomplete
// last one.
std::vector<SubFrame> plain_reading(std::string_view text, bool& refused, std::size_t& rest) {
  std::vector<SubFrame> subs;
  refused = false;
  while (text.size() >= tunnel::K_SUB_HEADER_BYTES) {
    const std::uint32_t length = tunnel::read_u32(reinterpret_cast<const unsigned char*>(text.data()) + 1);
    if (length > tunnel::K_MAX_SUB_FRAME) {
      refused = true;
      break;
    }
    if (text.size() - tunnel::K_SUB_HEADER_BYTES < length) break;
    subs.push_back({static_cast<std::uint8_t>(text[0]), std::string(text.substr(tunnel::K_SUB_HEADER_BYTES, length))});
    text.remove_prefix(tunnel::K_SUB_HEADER_BYTES + length);
  }
  rest = text.size();
  return subs;
}

// Everything that arrives on `socket` until its peer has closed.
std::string drain(int socket) {
  std::string received;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(socket, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t max_frame = data[0] == 0 ? tunnel::K_MAX_PAYLOAD : data[0];
  const std::vector<Frame> frames = read_frames({reinterpret_cast<const char*>(data + 1), size - 1});

  std::map<std::uint32_t, Terminal> terminals;
  // What each stream writes back: its payloads, then its sub-frames.
  std::map<std::uint32_t, std::string> expected;
  std::map<std::uint32_t, std::string> sub_frames;
  for (const Frame& frame : frames) {
    if (frame.type != tunnel::kData) continue;
    expected[frame.stream_id] += frame.payload;
    Terminal& terminal = terminals[frame.stream_id];
    if (terminal.refused) continue;
    terminal.whole += frame.payload;
    const std::size_t handed_before = terminal.handed.size();
    terminal.refused = !terminal.parser.feed(frame.payload.data(), frame.payload.size(),
                                             [&](std::uint8_t type, const char* bytes, std::size_t n) {
                                               if (terminal.refused) fail("a sub-frame after a refusal");
                                               terminal.handed.push_back({type, std::string(bytes, n)});
                                             });
    if (terminal.parser.buffered() > tunnel::K_SUB_HEADER_BYTES + tunnel::K_MAX_SUB_FRAME) {
      fail("more held than one sub-frame");
    }
    bool refused = false;
    std::size_t rest = 0;
    const std::vector<SubFrame> plain = plain_reading(terminal.whole, refused, rest);
    if (refused != terminal.refused) fail("a refusal unlike the plain reading");
    if (terminal.handed.size() > plain.size() ||
        !std::equal(terminal.handed.begin(), terminal.handed.end(), plain.begin())) {
      fail("sub-frames unlike the plain reading");
    }
    if (!refused) {
      if (terminal.handed.size() != plain.size()) fail("a complete sub-frame not handed on");
      if (terminal.parser.buffered() != rest) fail("held bytes unlike the incomplete sub-frame");
    }
    for (std::size_t i = handed_before; i < terminal.handed.size(); ++i) {
      const SubFrame& sub = terminal.handed[i];
      std::string framed(tunnel::K_SUB_HEADER_BYTES, '\0');
      tunnel::encode_sub_header(reinterpret_cast<unsigned char*>(framed.data()), sub.type,
                                static_cast<std::uint32_t>(sub.data.size()));
      sub_frames[frame.stream_id] += framed + sub.data;
    }
  }
  std::map<std::uint32_t, std::size_t> data_bytes;
  for (const auto& [id, bytes] : expected) data_bytes[id] = bytes.size();
  for (const auto& [id, subs] : sub_frames) expected[id] += subs;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // What is written back: each DATA payload in frames of at most max_frame
  // bytes, each sub-frame in a frame of its own, a CLOSE per stream. When
  // that fits the socket's buffer it is read after the writing, on this
  // thread alone, which keeps the fuzzer fast; else a reader takes it
  // meanwhile.
  std::size_t bound = 0;
  for (const Frame& frame : frames) {
    if (frame.type == tunnel::kData) bound += frame.payload.size() * (1 + tunnel::K_HEADER_BYTES) + 64;
  }
  for (const auto& [id, subs] : sub_frames) bound += 2 * subs.size();
  std::string written;
  std::thread reader;
  if (bound > 65536) reader = std::thread([&] { written = drain(fds[1]); });
  {
    rurarezivud::TunnelConnection connection(fds[0]);
    std::map<std::uint32_t, rurarezivud::TunnelConnection::StreamEnd> ends;
    for (const Frame& frame : frames) {
      if (frame.type != tunnel::kData) continue;
      auto& end = ends[frame.stream_id];
      if (!connection.send_stream_data(end, frame.stream_id, frame.payload.data(), frame.payload.size(), max_frame)) {
        fail("a stream's data not written");
      }
    }
    for (const auto& [id, terminal] : terminals) {
      for (const SubFrame& sub : terminal.handed) {
        std::string room(tunnel::K_SUB_HEADER_BYTES, '\0');
        room += sub.data;
        if (!connection.send_sub_frame(ends[id], id, sub.type, room.data() + tunnel::K_SUB_HEADER_BYTES,
                                       sub.data.size())) {
          fail("a sub-frame not written");
        }
      }
    }
    for (auto& [id, end] : ends) {
      if (!connection.end_stream(end, id, true)) fail("a stream could not be ended");
      if (connection.send_stream_frame(end, tunnel::kData, id, "x", 1)) fail("a frame written after the end");
    }
    connection.shut_down();
  }
  if (reader.joinable()) {
    reader.join();
  } else {
    written = drain(fds[1]);
  }
  ::close(fds[1]);

  std::map<std::uint32_t, std::string> received;
  std::map<std::uint32_t, bool> closed;
  std::string_view rest = written;
  for (const Frame& frame : read_frames(rest)) {
    rest.remove_prefix(tunnel::K_HEADER_BYTES + frame.payload.size());
    if (closed[frame.stream_id]) fail("a frame after its stream's CLOSE");
    if (frame.type == tunnel::kClose) {
      if (!frame.payload.empty()) fail("a CLOSE with a payload");
      closed[frame.stream_id] = true;
      continue;
    }
    if (frame.type != tunnel::kData) fail("a frame neither DATA nor CLOSE");
    if (frame.payload.empty()) fail("an empty DATA frame");
    const std::size_t before = received[frame.stream_id].size();
    if (before < data_bytes[frame.stream_id] &&
        (frame.payload.size() > max_frame || before + frame.payload.size() > data_bytes[frame.stream_id])) {
      fail("a DATA frame beyond its bound");
    }
    received[frame.stream_id] += frame.payload;
  }
  if (!rest.empty()) fail("bytes written beyond whole frames");
  for (const auto& [id, bytes] : expected) {
    if (!closed[id]) fail("a stream without its CLOSE");
    if (received[id] != bytes) fail("a stream's bytes differ from what was written");
  }
  if (closed.size() != expected.size()) fail("a CLOSE of a stream never written");
  return 0;
}
