// Frames as one connection to the tunnel server writes them, read back from
// the other end of a socket pair.
#include "RurarEzivudApp/remote/tunnel_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RurarEzivudApp/remote/socket_io.h"

namespace {

using rurarezivud::TunnelConnection;
namespace tunnel = rurarezivud::tunnel;

struct ReadFrame {
  std::uint8_t type;
  std::uint32_t stream_id;
  std::string payload;
};

// Every frame that arrives on `fd` until the writer's end closes.
std::vector<ReadFrame> read_all_frames(int fd) {
  rurarezivud::BufferedReader reader(fd);
  std::vector<ReadFrame> frames;
  unsigned char header[tunnel::K_HEADER_BYTES];
  while (reader.read_exact(reinterpret_cast<char*>(header), sizeof(header))) {
    const tunnel::FrameHeader h = tunnel::decode_header(header);
    std::string payload(h.length, '\0');
    if (h.length > 0 && !reader.read_exact(payload.data(), payload.size())) break;
    frames.push_back({h.type, h.stream_id, std::move(payload)});
  }
  return frames;
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 13 + i / 251);
  return out;
}

TEST(TunnelConnection, StreamBytesLeaveInFramesOfTheGivenSizeAndNothingFollowsTheEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::vector<ReadFrame> frames;
  std::thread reader([&] { frames = read_all_frames(fds[1]); });

  // More frames than go to the socket in one call, so that a payload
  // crosses several writes; then an end with its last bytes.
  const std::string body = pattern(40 * 1000 + 1);
  const std::string tail = pattern(2500);
  {
    auto connection = std::make_unique<TunnelConnection>(fds[0]);
    TunnelConnection::StreamEnd end;
    ASSERT_TRUE(connection->send_stream_data(end, 7, body.data(), body.size(), 1000));
    EXPECT_TRUE(connection->end_stream(end, 7, true, tail.data(), tail.size(), 1000));
    EXPECT_FALSE(connection->send_stream_data(end, 7, body.data(), 10, 1000));
    EXPECT_FALSE(connection->end_stream(end, 7, true));
  }
  reader.join();
  ::close(fds[1]);

  ASSERT_EQ(frames.size(), 41u + 3u + 1u);
  std::string data;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].type, tunnel::kData) << i;
    EXPECT_EQ(frames[i].stream_id, 7u) << i;
    EXPECT_LE(frames[i].payload.size(), 1000u) << i;
    EXPECT_FALSE(frames[i].payload.empty()) << i;
    data += frames[i].payload;
  }
  EXPECT_TRUE(data == body + tail);
  EXPECT_EQ(frames.back().type, tunnel::kClose);
  EXPECT_EQ(frames.back().stream_id, 7u);
  EXPECT_TRUE(frames.back().payload.empty());
}

}  // namespace
