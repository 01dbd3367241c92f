// Wake-ups of a process's threads as the kernel counts them: a thread that
// blocks, or is preempted, counts one context switch, so a thread that sleeps
// until something happens counts none while nothing does.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace test_support {

// The directory of process `pid`'s threads; this process's for 0.
inline std::string task_dir(pid_t pid) {
  return pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
}

// The ids of process `pid`'s threads; this process's for 0.
inline std::set<pid_t> thread_ids(pid_t pid = 0) {
  std::set<pid_t> ids;
  DIR* dir = ::opendir(task_dir(pid).c_str());
  if (dir == nullptr) return ids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(dir);
  return ids;
}

// Context switches of thread `tid` of process `pid` (0: this process) so
// far, voluntary and involuntary; 0 once the thread has ended.
inline long context_switches(pid_t tid, pid_t pid = 0) {
  std::ifstream status(task_dir(pid) + "/" + std::to_string(tid) + "/status");
  long total = 0;
  std::string key;
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
      long n = 0;
      status >> n;
      total += n;
    }
    std::getline(status, key);
  }
  return total;
}

// The sum of context_switches over the threads process `pid` has now.
inline long process_context_switches(pid_t pid) {
  long total = 0;
  for (const pid_t tid : thread_ids(pid)) total += context_switches(tid, pid);
  return total;
}

// The time-out in milliseconds (-1: none) of the poll() that thread `tid` of
// this process is blocked in; nothing while it is not blocked in poll().
inline std::optional<int> poll_timeout_of(pid_t tid) {
  std::ifstream syscall(task_dir(0) + "/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string descriptors, count, timeout;
  if (!(syscall >> number >> descriptors >> count >> timeout) || number != SYS_poll) return std::nullopt;
  return static_cast<int>(static_cast<std::uint32_t>(std::stoull(timeout, nullptr, 16) & 0xffffffffu));
}

// True when thread `tid` of this process is blocked in poll() with no
// time-out: it sleeps until one of its descriptors becomes ready.
inline bool waits_in_poll_without_timeout(pid_t tid) { return poll_timeout_of(tid) == -1; }

// The one thread that `start()` leaves running and that did not run before;
// 0 when it leaves none or several. A thread is started and joined first, so
// that helpers a runtime adds with a process's first thread (a sanitizer's)
// run already.
template <class Start>
pid_t thread_started_by(Start&& start) {
  std::thread([] {}).join();
  const std::set<pid_t> before = thread_ids();
  start();
  pid_t found = 0;
  for (const pid_t tid : thread_ids()) {
    if (before.count(tid) != 0) continue;
    if (found != 0) return 0;
    found = tid;
  }
  return found;
}

}  // namespace test_support
