// A stream buffer without a buffer of its own that forwards everything to the
// buffer std::cout has at the moment of each call.
#pragma once

#include <streambuf>

class ConsoleStreamBuffer : public std::streambuf {
 public:
  ConsoleStreamBuffer() = default;
  ~ConsoleStreamBuffer() override = default;

 protected:
  // Flushes std::cout: 0 when it is good afterwards, else -1.
  int sync() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
};
