#include "framework/text/table_formatter.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmarch {

namespace detail {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

std::string utf8_truncate(std::string_view text, std::size_t count) {
  std::size_t taken = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    if (!is_continuation(text[end])) {
      if (taken == count) break;
      ++taken;
    }
    ++end;
  }
  return std::string(text.substr(0, end));
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  if (width == 0) return {std::string(text)};
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_length = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    const std::size_t w = utf8_length(word);
    if (w <= width) {
      if (line.empty()) {
        line.assign(word);
        line_length = w;
      } else if (line_length + 1 + w > width) {
        lines.push_back(std::move(line));
        line.assign(word);
        line_length = w;
      } else {
        line.append(" ").append(word);
        line_length += 1 + w;
      }
      continue;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    std::size_t rest_length = w;
    while (rest_length > width) {
      std::string piece = utf8_truncate(word, width);
      word.remove_prefix(piece.size());
      rest_length -= utf8_length(piece);
      lines.push_back(std::move(piece));
    }
    line.assign(word);
    line_length = rest_length;
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string ansi_colorize(std::string_view text, const char* color, bool enabled) {
  if (!enabled || color == nullptr || *color == '\0') return std::string(text);
  std::string out(color);
  out.append(text).append("\033[0m");
  return out;
}

bool console_supports_color() { return std::getenv("NO_COLOR") == nullptr && ::isatty(::fileno(stdout)) == 1; }

}  // namespace detail

namespace {

constexpr const char* K_HEADER_COLOR = "\033[1m";

struct Junctions {
  const char* left;
  const char* middle;
  const char* right;
};
constexpr Junctions K_TOP{"┌", "┬", "┐"};
constexpr Junctions K_BETWEEN{"├", "┼", "┤"};
constexpr Junctions K_BOTTOM{"└", "┴", "┘"};

void print_border(std::ostream& os, const std::vector<std::size_t>& widths, const Junctions& j) {
  os << j.left;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) os << j.middle;
    for (std::size_t i = 0; i < widths[c] + 2; ++i) os << "─";
  }
  os << j.right << '\n';
}

// One text line: texts[c] in colour colors[c] (null for none), padded to widths[c].
void print_text_line(std::ostream& os, const std::vector<std::size_t>& widths, const std::vector<std::string_view>& texts,
                     const std::vector<const char*>& colors, bool color) {
  os << "│ ";
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) os << " │ ";
    os << detail::ansi_colorize(texts[c], colors[c], color);
    const std::size_t length = detail::utf8_length(texts[c]);
    os << std::string(widths[c] > length ? widths[c] - length : 0, ' ');
  }
  os << " │\n";
}

}  // namespace

TableFormatter::TableFormatter(std::vector<Column> columns) : columns_(std::move(columns)) {}

void TableFormatter::add_row(std::vector<Cell> row) { rows_.push_back(std::move(row)); }

void TableFormatter::print(std::ostream& os, bool color) const {
  const std::size_t n = columns_.size();
  std::vector<std::size_t> widths(n);
  for (std::size_t c = 0; c < n; ++c) widths[c] = detail::utf8_length(columns_[c].header);
  for (const auto& row : rows_) {
    for (std::size_t c = 0; c < n && c < row.size(); ++c) {
      std::size_t w = detail::utf8_length(row[c].text);
      if (columns_[c].max_width != 0) w = std::min<std::size_t>(w, columns_[c].max_width);
      widths[c] = std::max(widths[c], w);
    }
  }

  print_border(os, widths, K_TOP);
  std::vector<std::string_view> texts(n);
  std::vector<const char*> colors(n, K_HEADER_COLOR);
  for (std::size_t c = 0; c < n; ++c) texts[c] = columns_[c].header;
  print_text_line(os, widths, texts, colors, color);
  print_border(os, widths, rows_.empty() ? K_BOTTOM : K_BETWEEN);

  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const auto& row = rows_[r];
    std::vector<std::vector<std::string>> wrapped(n);
    std::size_t height = 1;
    for (std::size_t c = 0; c < n; ++c) {
      wrapped[c] = detail::wrap_text(c < row.size() ? std::string_view(row[c].text) : std::string_view(), widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    for (std::size_t k = 0; k < height; ++k) {
      for (std::size_t c = 0; c < n; ++c) {
        texts[c] = k < wrapped[c].size() ? std::string_view(wrapped[c][k]) : std::string_view();
        colors[c] = (k == 0 && c < row.size()) ? row[c].color.c_str() : nullptr;
      }
      print_text_line(os, widths, texts, colors, color);
    }
    print_border(os, widths, r + 1 < rows_.size() ? K_BETWEEN : K_BOTTOM);
  }
}

}  // namespace velmarch
