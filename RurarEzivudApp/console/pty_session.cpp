#include "RurarEzivudApp/console/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/monotonic_clock.h"
#include "framework/system/process.h"
#include "platform/mutex.h"

namespace rurarezivud {

namespace {

// Waits for the descriptor to be ready for `events`; false when the session
// is being ended (its wake descriptor is readable), `hangup_fd` hung up or
// `deadline` (when set) passed.
bool wait_ready(int fd, short events, int wake_fd, int hangup_fd,
                std::optional<velmarch::MonotonicClock::time_point> deadline = std::nullopt) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      timeout_ms = velmarch::MonotonicClock::process().poll_timeout_ms(*deadline);
      if (timeout_ms == 0) return false;
    }
    pollfd fds[3] = {{fd, events, 0}, {wake_fd, POLLIN, 0}, {hangup_fd, POLLRDHUP, 0}};
    const int n = ::poll(fds, hangup_fd >= 0 ? 3 : 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    if (hangup_fd >= 0 && (fds[2].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

std::unique_ptr<PtySession> PtySession::spawn() {
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return nullptr;
  winsize size{};
  size.ws_row = K_INITIAL_ROWS;
  size.ws_col = K_INITIAL_COLS;
  int master = -1;
  int terminal = -1;
  if (::openpty(&master, &terminal, nullptr, nullptr, &size) != 0) {
    ::close(wake_fd);
    return nullptr;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  // Started through the one home of child processes, the shell costs no copy
  // of this process's memory, however many threads and pages it has.
  velmarch::ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"sh"};
  launch.env = velmarch::environment_without({"TERM"});
  launch.env.push_back(std::string("TERM=") + K_TERM);
  launch.stdin_fd = launch.stdout_fd = launch.stderr_fd = terminal;
  launch.new_session = true;
  launch.controlling_terminal = true;
  const pid_t pid = velmarch::spawn_child(launch);
  ::close(terminal);
  if (pid < 0) {
    ::close(master);
    ::close(wake_fd);
    return nullptr;
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<PtySession>(new PtySession(master, pid, wake_fd));
}

PtySession::PtySession(int master, pid_t pid, int wake_fd) : pid_(pid), master_(master), wake_fd_(wake_fd) {}

PtySession::~PtySession() { terminate(); }

int PtySession::master_fd() const {
  platform::MutexLock lock(mutex_);
  return master_;
}

bool PtySession::enter() {
  platform::MutexLock lock(mutex_);
  if (terminating_) return false;
  ++users_;
  return true;
}

void PtySession::leave() {
  platform::MutexLock lock(mutex_);
  if (--users_ == 0) changed_.notify_all();
}

void PtySession::resize(std::uint16_t cols, std::uint16_t rows) {
  if (!enter()) return;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  ::ioctl(master_, TIOCSWINSZ, &size);
  leave();
}

ssize_t PtySession::read_output(char* buffer, std::size_t capacity) {
  if (!enter()) return 0;
  ssize_t result = -1;
  for (;;) {
    if (!wait_ready(master_, POLLIN, wake_fd_, -1)) {
      result = 0;
      break;
    }
    const ssize_t n = ::read(master_, buffer, capacity);
    if (n >= 0) {
      result = n;
      break;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    // EIO: every descriptor of the terminal's other side is closed.
    result = errno == EIO ? 0 : -1;
    break;
  }
  leave();
  return result;
}

bool PtySession::write_input(const char* data, std::size_t length, int hangup_fd, std::chrono::milliseconds limit) {
  if (!enter()) return false;
  std::optional<velmarch::MonotonicClock::time_point> deadline;
  if (limit.count() >= 0) deadline = velmarch::MonotonicClock::process().now() + limit;
  bool ok = true;
  while (length > 0) {
    const ssize_t n = ::write(master_, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_ready(master_, POLLOUT, wake_fd_, hangup_fd, deadline)) continue;
    ok = false;
    break;
  }
  leave();
  return ok;
}

void PtySession::stop_callers_locked() {
  if (terminating_) return;
  terminating_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
}

void PtySession::hang_up() {
  platform::MutexLock lock(mutex_);
  if (ending_ || hung_up_) return;
  stop_callers_locked();
  hung_up_ = true;
  if (!velmarch::signal_group(pid_, SIGHUP)) ::kill(pid_, SIGHUP);
}

void PtySession::terminate() { terminate(velmarch::MonotonicClock::process().now() + K_HANGUP_GRACE); }

void PtySession::terminate(velmarch::MonotonicClock::time_point deadline) {
  platform::MutexLock lock(mutex_);
  if (ending_) {
    changed_.wait(lock, [this]() REQUIRES(mutex_) { return master_ < 0; });
    return;
  }
  ending_ = true;
  stop_callers_locked();
  lock.unlock();

  const auto grace =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - velmarch::MonotonicClock::process().now());
  velmarch::end_child(pid_, SIGHUP, std::max(grace, std::chrono::milliseconds(0)), true);

  lock.lock();
  changed_.wait(lock, [this]() REQUIRES(mutex_) { return users_ == 0; });
  ::close(master_);
  master_ = -1;
  ::close(wake_fd_);
  wake_fd_ = -1;
  changed_.notify_all();
}

}  // namespace rurarezivud
