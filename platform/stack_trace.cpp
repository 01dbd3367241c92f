#include "platform/stack_trace.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace platform {
namespace {

const int g_primed_at_start = [] {
  void* frames[2];
  return ::backtrace(frames, 2);
}();

}  // namespace

int capture_stack(void** frames, int max_frames) noexcept {
  (void)g_primed_at_start;
  if (max_frames <= 0) return 0;
  return ::backtrace(frames, max_frames);
}

void write_stack_symbols(void* const* frames, int count, int fd) noexcept {
  if (count > 0) ::backtrace_symbols_fd(frames, count, fd);
}

std::vector<std::string> describe_stack(void* const* frames, int count) {
  std::vector<std::string> lines;
  if (count <= 0) return lines;
  const std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
  if (symbols) lines.assign(symbols.get(), symbols.get() + count);
  return lines;
}

}  // namespace platform
