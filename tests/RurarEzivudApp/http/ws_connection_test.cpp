// The WebSocket connection: header tokens, and frames read and written on a
// socket pair.
#include "RurarEzivudApp/http/ws_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/ws_test_client.h"

namespace {

using rurarezivud::WsConnection;
using test_support::K_PATIENCE;
using test_support::read_until_closed;
using test_support::ws_frame;
using namespace std::string_literals;

TEST(HeaderToken, CommaSeparatedPiecesTrimmedAndCaseBlind) {
  using rurarezivud::detail::header_contains_token;
  const struct {
    const char* value;
    bool found;
  } cases[] = {
      {"Upgrade", true},  {"keep-alive, Upgrade", true}, {" \tUPGRADE\t ", true}, {"keep-alive,,upgrade,", true},
      {"close", false},   {"upgrade2", false},           {"up grade", false},     {"", false},
      {",,, ", false},    {"keep-alive; upgrade", false},
  };
  for (const auto& c : cases) EXPECT_EQ(header_contains_token(c.value, "upgrade"), c.found) << '"' << c.value << '"';
}

// One side of a socket pair as a WsConnection; the test writes the other.
class FramePair {
 public:
  FramePair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    server_ = std::make_unique<WsConnection>(fds[0]);
    peer_ = fds[1];
  }
  ~FramePair() {
    ::shutdown(peer_, SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
    ::close(peer_);
  }
  // Sends `bytes` from another thread, so that large inputs cannot block the
  // test, then stops sending when `then_close`.
  void send(std::string bytes, bool then_close) {
    writer_ = std::thread([this, bytes = std::move(bytes), then_close] {
      std::size_t at = 0;
      while (at < bytes.size()) {
        const ssize_t n = ::send(peer_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 1) return;
        at += static_cast<std::size_t>(n);
      }
      if (then_close) ::shutdown(peer_, SHUT_WR);
    });
  }
  // The server's next message, waited for up to K_PATIENCE; `waited_out` is
  // set when the server was still reading then (it is unblocked).
  std::optional<WsConnection::Message> read_message(bool& waited_out) {
    auto result = std::async(std::launch::async, [this] { return server_->read_message(); });
    waited_out = result.wait_for(K_PATIENCE) != std::future_status::ready;
    if (waited_out) ::shutdown(peer_, SHUT_RDWR);
    return result.get();
  }
  // What the server wrote back, once it has closed its side.
  std::string replies() {
    server_.reset();
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(peer_, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::unique_ptr<WsConnection> server_;
  int peer_ = -1;
  std::thread writer_;
};

using Message = std::pair<int, std::string>;

// The server's frames in `wire` (unmasked, lengths up to 16 bits), as
// (opcode, payload); a frame cut short ends the list.
std::vector<Message> split_frames(const std::string& wire) {
  std::vector<Message> frames;
  std::size_t at = 0;
  while (at + 2 <= wire.size()) {
    std::size_t length = static_cast<std::uint8_t>(wire[at + 1]) & 0x7F;
    std::size_t head = 2;
    if (length == 126) {
      if (at + 4 > wire.size()) break;
      length = (std::size_t{static_cast<std::uint8_t>(wire[at + 2])} << 8) | static_cast<std::uint8_t>(wire[at + 3]);
      head = 4;
    }
    if (at + head + length > wire.size()) break;
    frames.emplace_back(static_cast<std::uint8_t>(wire[at]), wire.substr(at + head, length));
    at += head + length;
  }
  return frames;
}

std::string big_length_header(std::uint64_t length) {
  std::string out = "\x82\xff"s;  // binary, masked, 64-bit length
  for (int i = 7; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  return out + "\x01\x02\x03\x04"s;  // masking key; no payload follows
}

TEST(WsFrames, ReadTable) {
  const std::string mib(1048576, 'k');
  const struct Case {
    const char* what;
    std::string input;
    std::vector<Message> messages;  // returned before the end
    bool ends_while_peer_open;      // the end comes without the peer closing
    std::string replies;            // what the server writes back
  } cases[] = {
      {"masked text, 7-bit length", ws_frame(1, "hello"), {{1, "hello"}}, false, ""},
      {"unmasked binary", ws_frame(2, "\x00\x01\xff"s, true, false), {{2, "\x00\x01\xff"s}}, false, ""},
      {"empty message", ws_frame(2, ""), {{2, ""}}, false, ""},
      {"125 bytes, 7-bit length", ws_frame(2, std::string(125, 'a')), {{2, std::string(125, 'a')}}, false, ""},
      {"16-bit lengths", ws_frame(2, std::string(126, 'b')) + ws_frame(1, std::string(65535, 'c')),
       {{2, std::string(126, 'b')}, {1, std::string(65535, 'c')}}, false, ""},
      {"64-bit lengths", ws_frame(2, std::string(65536, 'd')) + ws_frame(2, std::string(70001, 'e'), true, false),
       {{2, std::string(65536, 'd')}, {2, std::string(70001, 'e')}}, false, ""},
      {"exactly 1 MiB in one frame", ws_frame(2, mib), {{2, mib}}, false, ""},
      {"exactly 1 MiB in two fragments", ws_frame(2, mib.substr(0, 600000), false) + ws_frame(0, mib.substr(600000)),
       {{2, mib}}, false, ""},
      {"three fragments with a ping before the third",
       ws_frame(1, "frag", false) + ws_frame(0, "men", false) + ws_frame(9, "ping!") + ws_frame(0, "ted"),
       {{1, "fragmented"}}, false, "\x8a\x05ping!"},
      {"a pong is skipped", ws_frame(10, "unasked") + ws_frame(2, "after"), {{2, "after"}}, false, ""},
      {"an empty ping is answered", ws_frame(9, "") + ws_frame(1, "x"), {{1, "x"}}, false, "\x8a\x00"s},
      {"reserved bits are ignored", "\xc1\x03" "abc"s, {{1, "abc"}}, false, ""},
      {"an unknown opcode is data", ws_frame(3, "three"), {{3, "three"}}, false, ""},
      {"a message that starts with a continuation keeps opcode 0", ws_frame(0, "cont"), {{0, "cont"}}, false, ""},
      {"close with code 1000", ws_frame(1, "last") + ws_frame(8, "\x03\xe8"s), {{1, "last"}}, true, "\x88\x00"s},
      {"close without a code", ws_frame(8, ""), {}, true, "\x88\x00"s},
      {"close between fragments", ws_frame(1, "half", false) + ws_frame(8, ""), {}, true, "\x88\x00"s},
      {"frame announcing 1 MiB + 1", big_length_header(1048577), {}, true, ""},
      {"64-bit length with the top bit set", big_length_header(0x8000000000000001ULL), {}, true, ""},
      {"64-bit length of 2^64 - 1", big_length_header(~0ULL), {}, true, ""},
      {"message of two 600,000-byte frames",
       ws_frame(2, std::string(600000, 'f'), false) + ws_frame(0, std::string(600000, 'g')).substr(0, 14), {}, true, ""},
      {"peer gone mid-header", "\x82"s, {}, false, ""},
      {"peer gone mid-payload", ws_frame(2, "truncated").substr(0, 9), {}, false, ""},
  };
  for (const Case& c : cases) {
    FramePair pair;
    pair.send(c.input, !c.ends_while_peer_open);
    bool waited_out = false;
    for (const Message& expected : c.messages) {
      const std::optional<WsConnection::Message> got = pair.read_message(waited_out);
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->opcode, expected.first) << c.what;
      EXPECT_EQ(got->payload.size(), expected.second.size()) << c.what;
      EXPECT_TRUE(got->payload == expected.second) << c.what;
    }
    EXPECT_FALSE(pair.read_message(waited_out)) << c.what;
    EXPECT_FALSE(waited_out) << c.what << ": the end must come without more bytes from the peer";
    EXPECT_EQ(pair.replies(), c.replies) << c.what;
  }
}

TEST(WsFrames, WriteTable) {
  const struct Case {
    std::size_t length;
    std::string header;
  } cases[] = {
      {0, "\x82\x00"s},
      {125, "\x82\x7d"s},
      {126, "\x82\x7e\x00\x7e"s},
      {65535, "\x82\x7e\xff\xff"s},
      {65536, "\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s},
      {1048576, "\x82\x7f\x00\x00\x00\x00\x00\x10\x00\x00"s},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string sent;
    std::thread reader([&] { sent = read_until_closed(fds[1]); });
    {
      WsConnection ws(fds[0]);
      const std::string payload(c.length, 'p');
      EXPECT_TRUE(ws.write_message(WsConnection::K_BINARY, payload.data(), payload.size()));
    }
    reader.join();
    ::close(fds[1]);
    EXPECT_EQ(sent.substr(0, c.header.size()), c.header) << c.length;
    EXPECT_EQ(sent.size(), c.header.size() + c.length) << c.length;
  }
  // A text frame carries its opcode; a failed send reports false.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  WsConnection ws(fds[0]);
  EXPECT_FALSE(ws.write_message(WsConnection::K_TEXT, "gone", 4));
}

TEST(WsFrames, ABatchLeavesAsMessagesOfAtMostTheGivenSize) {
  const struct Case {
    std::size_t length;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {0, {0}}, {8192, {8192}}, {8193, {8192, 1}}, {65536, std::vector<std::size_t>(8, 8192)}, {20000, {8192, 8192, 3616}},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string payload(c.length, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
    auto sender = std::async(std::launch::async, [&] {
      WsConnection ws(fds[0]);
      return ws.write_messages(WsConnection::K_BINARY, payload.data(), payload.size(), 8192);
    });
    // Frames as a client reads them, until the server side closes.
    const std::string wire = read_until_closed(fds[1]);
    EXPECT_TRUE(sender.get());
    ::close(fds[1]);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& [first_byte, payload] : split_frames(wire)) {
      EXPECT_EQ(first_byte, 0x82) << c.length;
      sizes.push_back(payload.size());
      joined += payload;
    }
    EXPECT_EQ(sizes, c.sizes) << c.length;
    EXPECT_TRUE(joined == payload) << c.length;
  }
}

TEST(WsFrames, FramesFromTwoWritersNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  constexpr int K_FRAMES = 300;
  auto ws = std::make_unique<WsConnection>(fds[0]);
  // The test side reads through the client's frame reader.
  std::vector<std::string> payloads;
  std::thread reader([&] {
    for (auto& frame : split_frames(read_until_closed(fds[1]))) payloads.push_back(std::move(frame.second));
  });
  std::thread a([&] {
    for (int i = 0; i < K_FRAMES; ++i) ws->write_message(WsConnection::K_BINARY, std::string(3000, 'a').data(), 3000);
  });
  std::thread b([&] {
    for (int i = 0; i < K_FRAMES; ++i) ws->write_message(WsConnection::K_BINARY, std::string(17, 'b').data(), 17);
  });
  a.join();
  b.join();
  ws.reset();
  reader.join();
  ::close(fds[1]);
  ASSERT_EQ(payloads.size(), 2u * K_FRAMES);
  for (const std::string& p : payloads) {
    EXPECT_TRUE(p == std::string(3000, 'a') || p == std::string(17, 'b')) << p.size();
  }
}

// The browser's close arrives while another thread streams data, as the
// terminal's and the VNC relay's pumps do: the close reply is the last frame
// on the wire, and every write after it fails.
TEST(WsFrames, NoFrameFollowsTheCloseReply) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto ws = std::make_unique<WsConnection>(fds[0]);
  std::string wire;
  std::thread browser([&] {
    const std::string close = ws_frame(WsConnection::K_CLOSE, "\x03\xe8"s);
    ASSERT_EQ(::send(fds[1], close.data(), close.size(), MSG_NOSIGNAL), static_cast<ssize_t>(close.size()));
    wire = read_until_closed(fds[1]);
  });
  std::atomic<int> frames_sent{0};
  std::thread pump([&] {
    while (ws->write_message(WsConnection::K_BINARY, "screen", 6)) ++frames_sent;
  });
  EXPECT_FALSE(ws->read_message());
  EXPECT_FALSE(ws->write_message(WsConnection::K_BINARY, "late", 4));
  // As the handlers end a session: the socket shut down, the pump joined.
  ::shutdown(ws->socket(), SHUT_RDWR);
  pump.join();
  ws.reset();
  browser.join();
  ::close(fds[1]);
  const std::vector<Message> frames = split_frames(wire);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), Message(0x88, "")) << frames.size() << " frames";
  const auto closes = std::count_if(frames.begin(), frames.end(), [](const Message& f) { return f.first == 0x88; });
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(frames.size(), static_cast<std::size_t>(frames_sent.load()) + 1);
}

}  // namespace

