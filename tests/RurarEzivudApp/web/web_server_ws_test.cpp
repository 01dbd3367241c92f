// The web server's WebSocket routes: tried before the HTTP routes, the
// opening handshake through the server, and Python's `websockets` as the
// peer.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "RurarEzivudApp/http/ws_connection.h"
#include "RurarEzivudApp/web/web_server.h"
#include "tests/support/http_test_client.h"
#include "tests/support/ws_test_client.h"

namespace {

using rurarezivud::HttpRequest;
using rurarezivud::HttpResponse;
using rurarezivud::WebServer;
using rurarezivud::WsConnection;
using test_support::ws_frame;
using namespace std::string_literals;

// A web server whose WebSocket routes perform the handshake and, once
// upgraded, echo every message back with its opcode.
class WsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<WebServer>("127.0.0.1", 0);
    server_->route("GET", "/echo", [](const HttpRequest&) { return HttpResponse::json("\"http route\""); });
    const auto echo = [this](int socket, const HttpRequest& r) {
      ++ws_calls_;
      if (!rurarezivud::ws_handshake(socket, r)) {
        ::close(socket);
        return;
      }
      WsConnection ws(socket, r.body);
      while (std::optional<WsConnection::Message> m = ws.read_message()) {
        if (!ws.write_message(m->opcode, m->payload.data(), m->payload.size())) break;
      }
    };
    server_->route_ws("GET", "/echo", echo);
    server_->route_ws("POST", "/echo", echo);
    ASSERT_TRUE(server_->start().ok());
  }

  std::unique_ptr<WebServer> server_;
  std::atomic<int> ws_calls_{0};
};

TEST_F(WsServerTest, WebSocketRoutesAreTriedBeforeHttpRoutes) {
  // The HTTP route of the same pattern was registered first.
  test_support::WsTestClient client(server_->port());
  ASSERT_TRUE(client.upgrade("/echo")) << client.reply_head;
  EXPECT_EQ(ws_calls_.load(), 1);
  ASSERT_TRUE(client.send_frame(WsConnection::K_TEXT, "through the socket route"));
  const auto frame = client.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "through the socket route");
}

// The bytes up to and including the first blank line, or all until the
// server closes.
std::string read_head(test_support::RawConnection& connection) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(connection.fd(), &c, 1, 0) == 1) head += c;
  return head;
}

TEST_F(WsServerTest, HandshakeTable) {
  const std::string accepted =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const struct Case {
    const char* what;
    std::string request;
    std::string reply;  // everything the server sends before it closes
  } cases[] = {
      {"the RFC 6455 sample key", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key + "\r\n",
       accepted},
      {"tokens among others, in any case",
       "GET /echo HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n" + key + "\r\n", accepted},
      {"missing key", "GET /echo HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", ""},
      {"empty key", "GET /echo HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key:\r\n\r\n", ""},
      {"missing connection header", "GET /echo HTTP/1.1\r\nUpgrade: websocket\r\n" + key + "\r\n", ""},
      {"connection close", "GET /echo HTTP/1.1\r\nUpgrade: websocket\r\nConnection: close\r\n" + key + "\r\n", ""},
      {"missing upgrade header", "GET /echo HTTP/1.1\r\nConnection: Upgrade\r\n" + key + "\r\n", ""},
      {"upgrade to something else", "GET /echo HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + key + "\r\n", ""},
      {"not a GET", "POST /echo HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key + "\r\n", ""},
      {"foreign Origin",
       "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key +
           "\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 40\r\nConnection: close\r\n\r\n"
       "{\"error\":\"cross-origin request refused\"}"},
      {"same-origin page", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:7080\r\nOrigin: http://127.0.0.1:7080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key + "\r\n",
       accepted},
  };
  for (const Case& c : cases) {
    test_support::RawConnection connection(server_->port());
    ASSERT_TRUE(connection.send_all(c.request));
    if (c.reply == accepted) {
      // Upgraded: the server waits for frames; a close ends it.
      EXPECT_EQ(read_head(connection), c.reply) << c.what;
      connection.send_all(ws_frame(WsConnection::K_CLOSE, ""));
      EXPECT_EQ(connection.read_all(), "\x88\x00"s) << c.what;
    } else {
      EXPECT_EQ(connection.read_all(), c.reply) << c.what;
    }
  }
  EXPECT_EQ(ws_calls_.load(), 10) << "the foreign origin never reaches the route";
}

TEST_F(WsServerTest, PythonWebsocketsAsThePeer) {
  const std::string out =
      test_support::run_capture(std::string(PYTHON3) + " " + WS_ECHO_PEER + " " + std::to_string(server_->port()) + " 2>&1");
  EXPECT_EQ(out,
            "text 'hello text'\n"
            "binary bytes 256 True\n"
            "fragmented 'fragmented text'\n"
            "fragmented binary 140000 True\n"
            "pong ok\n"
            "one mebibyte 1048576\n"
            "closed 1005\n"
            "oversized connection ended\n"
            "foreign origin 403\n");
}


}  // namespace
