// A stream buffer without a buffer of its own that forwards everything to the
// buffer std::cout has at the moment of each call.
#pragma once

#include <streambuf>

class ConsoleStreamBuffer : public std::streambuf {
 public:
  ConsoleStreamBuffer() = default;
  ~ConsoleStreamBuffer() override = default;

 protected:
  // Flushes std::cout's buffer: 0 when that flush succeeded, else -1 (an
  // earlier failure that std::cout's state still shows does not count).
  int sync() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
};
