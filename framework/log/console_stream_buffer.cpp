#include "framework/log/console_stream_buffer.h"

#include <iostream>

int ConsoleStreamBuffer::sync() {
  std::streambuf* out = std::cout.rdbuf();
  return out != nullptr && out->pubsync() == 0 ? 0 : -1;
}

std::streamsize ConsoleStreamBuffer::xsputn(const char* s, std::streamsize n) {
  std::streambuf* out = std::cout.rdbuf();
  return out != nullptr ? out->sputn(s, n) : 0;
}

ConsoleStreamBuffer::int_type ConsoleStreamBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::streambuf* out = std::cout.rdbuf();
  return out != nullptr ? out->sputc(traits_type::to_char_type(c)) : traits_type::eof();
}
