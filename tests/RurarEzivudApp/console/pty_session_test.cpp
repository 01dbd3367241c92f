// The shell on a pseudo-terminal without any WebSocket, as the tunnel's
// terminal streams use it: what the shell inherits, the window size, and
// the end of a session with readers and writers still waiting.
#include "RurarEzivudApp/console/pty_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "RurarEzivudApp/console/console_ws.h"
#include "tests/support/eventually.h"
#include "tests/support/test_process.h"

namespace {

using rurarezivud::PtySession;
using test_support::K_PATIENCE;
using test_support::process_gone;
using namespace std::chrono_literals;

// What the shell has written, read on a thread of its own.
class Output {
 public:
  explicit Output(PtySession& session) : session_(session) {
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = session_.read_output(buffer, sizeof(buffer))) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
      ended_ = true;
    });
  }
  ~Output() {
    session_.terminate();
    join();
  }
  void join() {
    if (reader_.joinable()) reader_.join();
  }
  bool ended() const { return ended_; }

  // Waits for an output line matching `pattern` (after a line end or the
  // prompt and any terminal control sequence, so never the echo of the
  // typed command) in what arrived since
  // the last match; the match's first group, empty when it never came.
  std::string until(const std::string& pattern) {
    const std::regex regex("(?:\n|[#$] )(?:\x1b\\[[0-9;?]*[A-Za-z]|\r)*" + pattern + "\r\n");
    std::string found;
    test_support::eventually([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      std::smatch match;
      if (!std::regex_search(text_, match, regex)) return false;
      found = match.size() > 1 ? match[1].str() : match[0].str();
      // The line end stays: it starts the next line.
      text_.erase(0, static_cast<std::size_t>(match.position(0) + match.length(0) - 1));
      return true;
    });
    if (found.empty()) ADD_FAILURE() << "no line /" << pattern << "/ in: " << text();
    return found;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  PtySession& session_;
  std::thread reader_;
  std::mutex mutex_;  // guards text_
  std::string text_;
  std::atomic<bool> ended_{false};
};

void type(PtySession& session, const std::string& text) { ASSERT_TRUE(session.write_input(text.data(), text.size())); }

TEST(PtySession, AShellOn80By24WithTermAndTheWindowSize) {
  std::unique_ptr<PtySession> session = PtySession::spawn();
  ASSERT_TRUE(session);
  Output out(*session);
  type(*session, "stty size; echo term=$TERM\n");
  EXPECT_EQ(out.until("(24 80)"), "24 80");
  EXPECT_EQ(out.until("term=(\\S+)"), "xterm-256color");
  session->resize(120, 40);
  type(*session, "stty size\n");
  EXPECT_EQ(out.until("(\\d+ \\d+)"), "40 120");
  type(*session, "exit\n");
  out.join();
  EXPECT_TRUE(out.ended()) << "the shell's end ends the reader";
  session->terminate();
  EXPECT_EQ(session->master_fd(), -1);
  EXPECT_TRUE(process_gone(session->pid()));
}

// A signal set of /proc/<pid>/status ("SigIgn", "SigBlk") as a mask.
unsigned long long signal_mask(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":\t");
  return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

TEST(PtySession, TheShellGetsDefaultSignalsAndNoDescriptorOfTheDaemon) {
  // The daemon ignores SIGPIPE; this thread blocks SIGUSR1; a descriptor
  // without close-on-exec is open.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);

  std::unique_ptr<PtySession> session = PtySession::spawn();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(session);
  Output out(*session);
  // A command of the shell sees what the shell was given.
  type(*session, "grep -E '^Sig(Ign|Blk)' /proc/self/status | tr '\\n' ' '; echo end\n");
  const std::string status = out.until("(SigBlk:.*) end");
  EXPECT_EQ(signal_mask(status, "SigBlk"), 0u) << status;
  EXPECT_EQ(signal_mask(status, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << status;

  // Every descriptor of the shell is its terminal.
  type(*session, "echo ready\n");
  out.until("(ready)");
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(session->pid()) + "/fd")) {
    const std::string target = std::filesystem::read_symlink(entry.path()).string();
    EXPECT_TRUE(target.rfind("/dev/pts/", 0) == 0 || target == "/dev/tty") << entry.path() << " -> " << target;
  }
  ::close(leak[0]);
  ::close(leak[1]);
}

// The shell leads a session whose controlling terminal is its own, so that
// Ctrl-C at the terminal interrupts the command in the foreground.
TEST(PtySession, TheTerminalControlsTheShellsSessionAndCtrlCInterruptsItsCommand) {
  std::unique_ptr<PtySession> session = PtySession::spawn();
  ASSERT_TRUE(session);
  Output out(*session);
  type(*session, "read -r pid comm state ppid group sid tty rest < /proc/$$/stat; echo \"sid=$sid tty=$tty\"\n");
  EXPECT_EQ(out.until("sid=(\\d+) tty=[1-9]\\d*"), std::to_string(session->pid()));
  // Once the command has printed its mark, the shell has read the line and
  // the command runs in the foreground: Ctrl-C ends it, not the shell.
  type(*session, "sh -c 'echo sta''rted; exec sleep 1000'\n");
  out.until("(started)");
  type(*session, "\x03");
  type(*session, "echo \"after=$?\"\n");
  EXPECT_EQ(out.until("after=(\\d+)"), "130");
}

TEST(PtySession, EndingWakesTheReaderAndAShellIgnoringHangUpIsKilled) {
  for (const char* shell : {"sh", "bash --norc --noprofile"}) {
    std::unique_ptr<PtySession> session = PtySession::spawn();
    ASSERT_TRUE(session);
    Output out(*session);
    if (std::string(shell) != "sh") type(*session, std::string("exec ") + shell + "\n");
    type(*session, "trap '' HUP; echo trapped=$0\n");
    EXPECT_NE(out.until("trapped=(\\S+)"), "") << shell;
    const pid_t pid = session->pid();
    // The terminate waits out the grace period, then kills.
    auto ended = std::async(std::launch::async, [&] { session->terminate(); });
    ASSERT_EQ(ended.wait_for(K_PATIENCE), std::future_status::ready) << shell << " held the session";
    out.join();
    EXPECT_TRUE(out.ended());
    EXPECT_TRUE(process_gone(pid)) << shell;
    EXPECT_EQ(session->master_fd(), -1);
    session->terminate();  // a second call returns at once
  }
}

TEST(PtySession, AWriterBlockedByAShellThatReadsNothingIsReleased) {
  std::unique_ptr<PtySession> session = PtySession::spawn();
  ASSERT_TRUE(session);
  Output out(*session);
  // In raw mode the terminal keeps what it is sent instead of dropping
  // what does not fit in a line.
  type(*session, "stty raw -echo; printf 'qu''iet\\r\\n'; exec sleep 1000\n");
  out.until("(quiet)");
  const std::string flood(1 << 20, 'x');

  // Released by the peer of `hangup_fd` going away.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto by_hangup = std::async(std::launch::async, [&] { return session->write_input(flood.data(), flood.size(), pair[0]); });
  EXPECT_EQ(by_hangup.wait_for(100ms), std::future_status::timeout) << "the terminal holds far less than 1 MiB";
  ::close(pair[1]);
  ASSERT_EQ(by_hangup.wait_for(K_PATIENCE), std::future_status::ready);
  EXPECT_FALSE(by_hangup.get());
  ::close(pair[0]);

  // Released by the end of the session.
  auto by_end = std::async(std::launch::async, [&] { return session->write_input(flood.data(), flood.size()); });
  auto ended = std::async(std::launch::async, [&] { session->terminate(); });
  ASSERT_EQ(by_end.wait_for(K_PATIENCE), std::future_status::ready);
  EXPECT_FALSE(by_end.get());
  ASSERT_EQ(ended.wait_for(K_PATIENCE), std::future_status::ready);
  EXPECT_FALSE(session->write_input("x", 1)) << "nothing is written once ended";
}

TEST(TerminalDimension, NumbersToSixteenBits) {
  const struct {
    double value;
    std::uint16_t expected;
  } cases[] = {
      {0, 0},
      {80, 80},
      {120.99, 120},
      {-1, 0},
      {-1e300, 0},
      {std::nan(""), 0},
      {65535, 65535},
      {65536, 0},
      {65616, 80},
      {4294967296.0 + 40, 40},
      {18446744073709549568.0, 63488},  // the largest double below 2^64
      {18446744073709551616.0, 65535},  // 2^64 saturates
      {1e300, 65535},
      {std::numeric_limits<double>::infinity(), 65535},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rurarezivud::terminal_dimension(c.value), c.expected) << c.value;
}

}  // namespace
