// Cutting a text at a separator byte, for the line- and field-lists the
// bus envelopes and bodies carry.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmarch {

// What the ends of a text give when it is cut.
enum class SplitEnds {
  kEvery,        // n separators give n + 1 pieces: an empty text one empty piece
  kNoneIfEmpty,  // as kEvery, except that an empty text gives no piece
  kTerminated,   // each separator ends a piece: an empty text gives none, a final separator no empty piece
};

// The pieces of `text` between `separator`s, empty ones kept, as views into
// `text`; its ends as `ends` says.
inline std::vector<std::string_view> split_text(std::string_view text, char separator, SplitEnds ends) {
  std::vector<std::string_view> pieces;
  if (text.empty() && ends != SplitEnds::kEvery) return pieces;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(separator, begin);
    if (end == std::string_view::npos) {
      if (begin < text.size() || ends != SplitEnds::kTerminated) pieces.push_back(text.substr(begin));
      return pieces;
    }
    pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

}  // namespace velmarch
