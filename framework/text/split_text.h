// Cutting a text at a separator byte, for the line- and field-lists the
// bus envelopes and bodies carry.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmarch {

// What the ends of a text give when it is cut.
enum class SplitEnds {
  kEvery,        // n separators give n + 1 pieces: an empty text one empty piece
  kNoneIfEmpty,  // as kEvery, except that an empty text gives no piece
  kTerminated,   // each separator ends a piece: an empty text gives none, a final separator no empty piece
};

// Calls `take` with each piece of `text` between `separator`s, in order, as
// a view into `text`, empty ones kept and its ends as `ends` says; stops
// early when `take` returns false (a `take` that returns nothing sees all).
template <class Take>
void for_each_split(std::string_view text, char separator, SplitEnds ends, Take&& take) {
  const auto give = [&take](std::string_view piece) {
    if constexpr (std::is_void_v<std::invoke_result_t<Take&, std::string_view>>) {
      take(piece);
      return true;
    } else {
      return static_cast<bool>(take(piece));
    }
  };
  if (text.empty() && ends != SplitEnds::kEvery) return;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(separator, begin);
    if (end == std::string_view::npos) {
      if (begin < text.size() || ends != SplitEnds::kTerminated) give(text.substr(begin));
      return;
    }
    if (!give(text.substr(begin, end - begin))) return;
    begin = end + 1;
  }
}

// The pieces for_each_split gives, as views into `text`.
inline std::vector<std::string_view> split_text(std::string_view text, char separator, SplitEnds ends) {
  std::vector<std::string_view> pieces;
  for_each_split(text, separator, ends, [&pieces](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

}  // namespace velmarch
