// Prints a table of UTF-8 text as a box of Unicode box-drawing characters:
// a bold header row, then one block of lines per row with each cell
// word-wrapped to its column's width (counted in code points), optionally
// coloured with ANSI escape sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velmarch {

class TableFormatter {
 public:
  struct Column {
    std::string header;
    std::uint64_t max_width = 0;  // largest width the column's data may claim; 0 for no limit
  };
  struct Cell {
    std::string text;   // UTF-8
    std::string color;  // an ANSI escape sequence, or empty
  };

  explicit TableFormatter(std::vector<Column> columns);

  // Appends one row, one cell per column; missing cells print empty, cells
  // past the last column are ignored.
  void add_row(std::vector<Cell> row);

  // Writes the whole table; colours only when `color` is set. Does not flush.
  void print(std::ostream& os, bool color) const;

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<Cell>> rows_;
};

namespace detail {

// Number of code points: bytes that are not UTF-8 continuation bytes.
std::size_t utf8_length(std::string_view text);

// The first `count` code points of `text`. Continuation bytes stay with the
// character before them, so utf8_length of the result never exceeds `count`,
// malformed text included.
std::string utf8_truncate(std::string_view text, std::size_t count);

// Splits `text` at spaces into lines of at most `width` code points, cutting
// words longer than that; runs of spaces vanish. Width 0 gives the text as
// one line; an empty or all-blank text gives one empty line.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

// color + text + "\033[0m" when `enabled` and `color` is neither null nor
// empty; otherwise the text alone.
std::string ansi_colorize(std::string_view text, const char* color, bool enabled);

// True when NO_COLOR is unset (an empty value counts as set) and standard
// output is a terminal.
bool console_supports_color();

}  // namespace detail

}  // namespace velmarch
