// The targets whose first input byte chooses how the rest is read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_support {

// Hands the input after its first byte, as a Text (a string or a byte
// vector), to the form that byte chooses; an empty input reads nothing.
template <class Text, std::size_t N>
int run_form(void (*const (&forms)[N])(const Text&), const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  forms[data[0] % N](Text(data + 1, data + size));
  return 0;
}

}  // namespace fuzz_support
