// The fatal-signal path must not allocate: this program replaces the C
// allocator with one that ends the process with exit code 99 while the path
// is running, and lets children die of real fatal signals under it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "framework/app/records/crash_records.h"
#include "tests/framework/app/records/crashing_child.h"
#include "tests/support/record_test_support.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* ptr);
}

namespace {

constexpr int K_ALLOCATED_EXIT = 99;
std::atomic<bool> g_allocation_refused{false};

void refuse_when_armed() {
  if (!g_allocation_refused.load(std::memory_order_relaxed)) return;
  static const char K_MESSAGE[] = "allocation on the fatal path\n";
  ssize_t ignored = ::write(2, K_MESSAGE, sizeof(K_MESSAGE) - 1);
  (void)ignored;
  ::_exit(K_ALLOCATED_EXIT);
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  refuse_when_armed();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  refuse_when_armed();
  return __libc_calloc(count, size);
}
void* realloc(void* ptr, std::size_t size) {
  refuse_when_armed();
  return __libc_realloc(ptr, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  refuse_when_armed();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) { return memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), size); }
void free(void* ptr) {
  if (ptr != nullptr) refuse_when_armed();
  __libc_free(ptr);
}
}

namespace velmarch {
namespace {

void arm(bool entering) { g_allocation_refused.store(entering, std::memory_order_relaxed); }

void allocate_while_armed() {
  arm(true);
  void* volatile p = std::malloc(16);
  (void)p;
}

class FatalPathAllocation : public testing::ScratchDir {};

TEST_F(FatalPathAllocation, TheGuardCatchesAnAllocation) {
  const auto [pid, status] = testing::run_crashing_child(dir_, allocate_while_armed);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), K_ALLOCATED_EXIT);
}

TEST_F(FatalPathAllocation, RecordsWithoutAllocating) {
  testing::g_fatal_path_hook = arm;
  struct Case {
    void (*crash)();
    int signum;
  };
  for (const Case c : {Case{testing::crash_by_write_to_0x10, SIGSEGV}, Case{testing::crash_by_abort, SIGABRT}}) {
    const auto [pid, status] = testing::run_crashing_child(dir_, c.crash);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signum) << "signal " << c.signum;
  }
  testing::g_fatal_path_hook = nullptr;
  const auto records = read_crash_history(dir_ + "/crash.log", 0, 0, 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[1].backtrace.empty());
}

}  // namespace
}  // namespace velmarch
