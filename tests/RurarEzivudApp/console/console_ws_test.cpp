// The browser terminal through the web server, with Python's `websockets`
// as the browser and real shells (sh, bash) on the pseudo-terminal.
#include "RurarEzivudApp/console/console_ws.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "RurarEzivudApp/web/web_server.h"
#include "tests/support/eventually.h"
#include "tests/support/test_process.h"
#include "tests/support/ws_test_client.h"

namespace {

using rurarezivud::HttpRequest;
using rurarezivud::WebServer;
using test_support::ErrorStream;
using test_support::eventually;
using test_support::process_gone;
using test_support::TestProcess;
using namespace std::chrono_literals;

std::size_t entries_of(const std::string& dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class ConsoleWsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<WebServer>("127.0.0.1", 0);
    server_->route_ws("GET", "/api/console/ws", [this](int socket, const HttpRequest& r) {
      last_socket_ = socket;
      ++sessions_started_;
      rurarezivud::handle_console_ws(socket, r);
      ++sessions_ended_;
    });
    ASSERT_TRUE(server_->start().ok());
  }

  // The peer script's whole output once it has ended.
  std::string run_peer(const std::vector<std::string>& args) {
    TestProcess peer(PYTHON3, with_port(args), {.error = ErrorStream::kWithOutput});
    peer.wait_exit();
    return peer.out();
  }
  std::vector<std::string> with_port(std::vector<std::string> args) const {
    args.insert(args.begin(), CONSOLE_PEER);
    args.insert(args.begin() + 2, std::to_string(server_->port()));
    return args;
  }
  bool all_sessions_ended() {
    return eventually([&] { return sessions_ended_.load() == sessions_started_.load(); });
  }

  std::unique_ptr<WebServer> server_;
  std::atomic<int> sessions_started_{0};
  std::atomic<int> sessions_ended_{0};
  std::atomic<int> last_socket_{-1};
};

TEST_F(ConsoleWsTest, EchoHiIsReadBack) {
  EXPECT_EQ(run_peer({"echo"}),
            "echo hi read back\n"
            "fragmented keystrokes read back\n"
            "ping answered\n"
            "TERM xterm-256color\n"
            "closed\n");
  EXPECT_TRUE(all_sessions_ended());
}

TEST_F(ConsoleWsTest, TextMessagesSetTheWindowSize) {
  EXPECT_EQ(run_peer({"size"}),
            "initial 24 80\n"
            "resized 40 120\n"
            "not JSON ignored\n"
            "cols only 0 100\n"
            "wrapped and negative 0 80\n");
}

TEST_F(ConsoleWsTest, AShellIgnoringHangUpDoesNotHoldTheConnection) {
  for (const std::string shell : {"sh", "bash"}) {
    const auto closing = std::chrono::steady_clock::now();
    TestProcess peer(PYTHON3, with_port({"trap", shell}), {.error = ErrorStream::kWithOutput});
    ASSERT_TRUE(peer.out_gets("closed\n")) << peer.out();
    const std::string output = peer.out();
    std::smatch match;
    std::regex_search(output, match, std::regex("shell (\\S+) pid (\\d+)"));
    ASSERT_EQ(match.size(), 3u) << peer.out();
    EXPECT_NE(match[1].str().find(shell), std::string::npos);
    const pid_t pid = std::stoi(match[2].str());
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << shell << " still runs";
    EXPECT_TRUE(all_sessions_ended()) << "the connection thread is still held";
    EXPECT_EQ(peer.wait_exit(), 0) << peer.out();
    std::printf("[ info ] %s with trap '' HUP: session over %.1f s after the close began\n", shell.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count());
  }
}

TEST_F(ConsoleWsTest, TheShellsExitClosesTheConnection) {
  EXPECT_EQ(run_peer({"exit"}), "closed by the server\n");
  EXPECT_TRUE(all_sessions_ended());
}

TEST_F(ConsoleWsTest, AHundredSessionsLeaveNoDescriptorOrThreadBehind) {
  // One session first, so that what lives once per process is there.
  EXPECT_EQ(run_peer({"many", "1"}), "sessions 1\n");
  ASSERT_TRUE(all_sessions_ended());
  const std::size_t fds = entries_of("/proc/self/fd");
  const std::size_t tasks = entries_of("/proc/self/task");
  {
    // A hundred sessions take long under the sanitizers: the patience runs
    // from the last session that ended.
    TestProcess peer(PYTHON3, with_port({"many", "100"}), {.error = ErrorStream::kWithOutput});
    int ended = -1;
    while (!peer.wait_exit(std::chrono::milliseconds(0)) && sessions_ended_.load() != ended) {
      ended = sessions_ended_.load();
      eventually([&] { return sessions_ended_.load() != ended || peer.wait_exit(std::chrono::milliseconds(0)); });
    }
    ASSERT_TRUE(peer.wait_exit()) << "no progress for a minute after " << sessions_ended_.load() << " sessions";
    EXPECT_EQ(peer.out(), "sessions 100\n");
  }
  ASSERT_TRUE(all_sessions_ended());
  EXPECT_EQ(sessions_started_.load(), 101);
  EXPECT_TRUE(eventually([&] { return entries_of("/proc/self/fd") <= fds; }))
      << entries_of("/proc/self/fd") << " descriptors, " << fds << " before";
  // Idle connection threads of the server end after a few seconds.
  EXPECT_TRUE(eventually([&] { return entries_of("/proc/self/task") <= tasks; }))
      << entries_of("/proc/self/task") << " threads, " << tasks << " before";
}

// The browser closes while the shell's output streams in: the close reply
// is the last frame the browser gets. The race is run a few times, as the
// reader's next write may come just before or just after the close.
TEST_F(ConsoleWsTest, NoFrameFollowsTheCloseReplyWhileTheShellWrites) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    test_support::WsTestClient client(server_->port());
    ASSERT_TRUE(client.upgrade("/api/console/ws"));
    ASSERT_TRUE(client.send_frame(2, "yes\n"));
    std::string shown;
    while (shown.find("\ny\r\ny\r\n") == std::string::npos) {
      const auto frame = client.read_frame();
      ASSERT_TRUE(frame) << shown;
      shown += frame->payload;
    }
    EXPECT_EQ(client.frames_after_close_reply(), 0u);
  }
  EXPECT_TRUE(all_sessions_ended());
}

TEST_F(ConsoleWsTest, AShutDownSocketEndsTheSession) {
  // A stopping web server shuts down the sockets of the connections it
  // still serves; the session must end though the browser stays silent.
  test_support::WsTestClient client(server_->port());
  ASSERT_TRUE(client.upgrade("/api/console/ws"));
  ASSERT_TRUE(client.send_frame(2, "echo $$\n"));
  const std::string echoed = [&] {
    std::string text;
    std::smatch m;
    while (!std::regex_search(text, m, std::regex("(?:\n|[#$] )(\\d+)\r\n"))) {
      const auto frame = client.read_frame();
      if (!frame) return std::string();
      text += frame->payload;
    }
    return m[1].str();
  }();
  ASSERT_FALSE(echoed.empty());
  const pid_t shell = std::stoi(echoed);
  ASSERT_GE(last_socket_.load(), 0);
  ::shutdown(last_socket_.load(), SHUT_RDWR);
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(all_sessions_ended());
  EXPECT_TRUE(process_gone(shell));
}

}  // namespace
