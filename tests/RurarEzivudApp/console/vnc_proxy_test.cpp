// The VNC relay through the web server: against Xvnc (TigerVNC) with a
// Python RFB client over `websockets`, and against a plain TCP server for
// what exactly passes.
#include "RurarEzivudApp/console/vnc_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "RurarEzivudApp/web/web_server.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/stalled_tcp_server.h"
#include "tests/support/test_process.h"
#include "tests/support/ws_test_client.h"
#include "tests/support/xvnc_server.h"

namespace {

using rurarezivud::HttpRequest;
using rurarezivud::WebServer;
using test_support::ErrorStream;
using test_support::eventually;
using test_support::TestProcess;
using test_support::XvncServer;
using namespace std::chrono_literals;

class VncProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<WebServer>("127.0.0.1", 0);
    server_->route_ws("GET", "/api/vnc/ws", [this](int socket, const HttpRequest& r) {
      last_socket_ = socket;
      ++relays_started_;
      rurarezivud::handle_vnc_ws(socket, r, vnc_port_.load(), write_timeout_.load());
      ++relays_ended_;
    });
    ASSERT_TRUE(server_->start().ok());
  }
  std::vector<std::string> peer_args(const std::string& mode) const {
    return {VNC_PEER, mode, std::to_string(server_->port())};
  }
  bool all_relays_ended() {
    return eventually([&] { return relays_ended_.load() == relays_started_.load(); });
  }

  std::unique_ptr<WebServer> server_;
  std::atomic<std::uint16_t> vnc_port_{0};
  std::atomic<std::chrono::milliseconds> write_timeout_{rurarezivud::K_VNC_WRITE_TIMEOUT};
  std::atomic<int> relays_started_{0};
  std::atomic<int> relays_ended_{0};
  std::atomic<int> last_socket_{-1};
};

const std::string K_RFB_HANDSHAKE =
    "version RFB 003.008\n"
    "security types [1]\n"
    "security result 0\n"
    "screen 320x240 bpp 32\n";

TEST_F(VncProxyTest, AFramebufferUpdateFromXvnc) {
  XvncServer xvnc;
  ASSERT_TRUE(xvnc.ready()) << xvnc.log();
  vnc_port_ = xvnc.port();
  TestProcess peer(PYTHON3, peer_args("session"), {.error = ErrorStream::kWithOutput});
  ASSERT_TRUE(peer.wait_exit());
  EXPECT_EQ(peer.out(), K_RFB_HANDSHAKE + "update type 0 pixel bytes 307200 distinct bytes True\n") << xvnc.log();
  EXPECT_TRUE(all_relays_ended());
}

TEST_F(VncProxyTest, XvncStoppedMidSessionEndsTheBrowserConnection) {
  XvncServer xvnc;
  ASSERT_TRUE(xvnc.ready()) << xvnc.log();
  vnc_port_ = xvnc.port();
  TestProcess peer(PYTHON3, peer_args("hold"), {.error = ErrorStream::kWithOutput});
  ASSERT_TRUE(peer.out_gets("ready\n")) << peer.out();
  // The browser sends nothing more: only the relay's own end can close it.
  xvnc.stop();
  ASSERT_TRUE(peer.wait_exit());
  EXPECT_EQ(peer.out(), K_RFB_HANDSHAKE + "ready\nclosed by the relay\n");
  EXPECT_TRUE(all_relays_ended());
}

TEST_F(VncProxyTest, NothingListeningClosesTheUpgradedConnection) {
  vnc_port_ = test_support::free_port();
  TestProcess peer(PYTHON3, peer_args("nothing"), {.error = ErrorStream::kWithOutput});
  ASSERT_TRUE(peer.wait_exit());
  EXPECT_EQ(peer.out(), "upgraded\nthen closed\n");
  EXPECT_TRUE(all_relays_ended());
}

// A TCP server on 127.0.0.1 taking one connection: it records what arrives
// and sends what it is given, then closes when told.
class TcpPeer {
 public:
  TcpPeer() {
    listener_ = test_support::listen_loopback(4, port_);
    thread_ = std::thread([this] {
      connection_ = ::accept(listener_, nullptr, nullptr);
      char buffer[65536];
      ssize_t n;
      while ((n = ::recv(connection_, buffer, sizeof(buffer), 0)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(n));
      }
      closed_by_relay_ = true;
    });
  }
  ~TcpPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (connection_ >= 0) ::close(connection_);
  }
  std::uint16_t port() const { return port_; }
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  bool send(const std::string& bytes) {
    if (!eventually([&] { return connection_.load() >= 0; })) return false;
    return test_support::send_all(connection_, bytes);
  }
  bool closed_by_relay() const { return closed_by_relay_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connection_{-1};
  std::thread thread_;
  std::mutex mutex_;  // guards received_
  std::string received_;
  std::atomic<bool> closed_by_relay_{false};
};

TEST_F(VncProxyTest, BytesPassUnchangedAndOnlyBinaryMessagesAreForwarded) {
  TcpPeer vnc;
  vnc_port_ = vnc.port();
  test_support::WsTestClient browser(server_->port());
  ASSERT_TRUE(browser.upgrade("/api/vnc/ws")) << browser.reply_head;

  // Browser to server: binary messages whole, fragmented ones joined, text dropped.
  ASSERT_TRUE(browser.send_frame(1, "text is not RFB"));
  ASSERT_TRUE(browser.send_frame(2, "RFB 003.008\n"));
  ASSERT_TRUE(browser.send_frame(2, std::string(1048576, '\x7f')));
  ASSERT_TRUE(browser.send_frame(2, "frag", false) && browser.send_frame(0, "ment"));
  const std::string expected = "RFB 003.008\n" + std::string(1048576, '\x7f') + "fragment";
  EXPECT_TRUE(eventually([&] { return vnc.received().size() >= expected.size(); }));
  EXPECT_TRUE(vnc.received() == expected) << vnc.received().size();

  // Server to browser: every byte in order, in binary messages of at most 8192 bytes.
  std::string stream(5 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>(i * 7 + i / 4096);
  std::thread sender([&] { vnc.send(stream); });
  std::string relayed;
  std::size_t largest = 0;
  while (relayed.size() < stream.size()) {
    const auto frame = browser.read_frame();
    ASSERT_TRUE(frame) << relayed.size();
    ASSERT_EQ(frame->opcode, 2);
    ASSERT_FALSE(frame->masked);
    largest = std::max(largest, frame->payload.size());
    relayed += frame->payload;
  }
  sender.join();
  EXPECT_TRUE(relayed == stream);
  EXPECT_LE(largest, rurarezivud::K_VNC_MESSAGE_BYTES);

  // The browser's close ends the relay and the connection to the server.
  ASSERT_TRUE(browser.send_frame(8, "\x03\xe8"));
  EXPECT_TRUE(browser.closed_by_server());
  EXPECT_TRUE(eventually([&] { return vnc.closed_by_relay(); }));
  EXPECT_TRUE(all_relays_ended());
}

// The browser closes while the server's data streams in: the relay's close
// reply is the last frame the browser gets. The race is run a few times, as
// the pump's next write may come just before or just after the close.
TEST_F(VncProxyTest, NoFrameFollowsTheCloseReplyWhileTheServerStreams) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TcpPeer vnc;
    vnc_port_ = vnc.port();
    test_support::WsTestClient browser(server_->port());
    ASSERT_TRUE(browser.upgrade("/api/vnc/ws")) << browser.reply_head;
    // It sends until the relay has closed its connection.
    std::thread screen([&] {
      const std::string update(65536, 's');
      while (vnc.send(update)) {
      }
    });
    EXPECT_TRUE(browser.read_frame());
    EXPECT_EQ(browser.frames_after_close_reply(), 0u);
    screen.join();
  }
  EXPECT_TRUE(all_relays_ended());
}

TEST_F(VncProxyTest, AShutDownSocketEndsTheRelay) {
  // A stopping web server shuts down the sockets of the connections it
  // still serves; the relay must end though both peers stay silent.
  TcpPeer vnc;
  vnc_port_ = vnc.port();
  test_support::WsTestClient browser(server_->port());
  ASSERT_TRUE(browser.upgrade("/api/vnc/ws"));
  ASSERT_TRUE(browser.send_frame(2, "hello"));
  ASSERT_TRUE(eventually([&] { return vnc.received() == "hello"; }));
  ::shutdown(last_socket_.load(), SHUT_RDWR);
  EXPECT_TRUE(browser.closed_by_server());
  EXPECT_TRUE(eventually([&] { return vnc.closed_by_relay(); }));
  EXPECT_TRUE(all_relays_ended());
}

// The relay's writes to the VNC server are bounded in time: with a server
// that takes nothing, the session ends (its threads and sockets with it)
// though the browser goes on sending.
TEST_F(VncProxyTest, AVncServerThatStopsReadingEndsTheRelay) {
  write_timeout_ = 300ms;
  test_support::StalledTcpServer vnc;
  vnc_port_ = vnc.port();
  test_support::WsTestClient browser(server_->port());
  ASSERT_TRUE(browser.upgrade("/api/vnc/ws")) << browser.reply_head;
  std::thread sender([&] {
    const std::string chunk(65536, 'v');
    while (browser.send_frame(2, chunk)) {
    }
  });
  EXPECT_TRUE(eventually([&] { return relays_started_.load() == 1 && relays_ended_.load() == 1; }));
  EXPECT_TRUE(browser.closed_by_server());
  sender.join();
}

}  // namespace
