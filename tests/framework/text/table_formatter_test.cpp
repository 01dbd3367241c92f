#include "framework/text/table_formatter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmarch::TableFormatter;
using velmarch::detail::ansi_colorize;
using velmarch::detail::utf8_length;
using velmarch::detail::utf8_truncate;
using velmarch::detail::wrap_text;

std::vector<std::string> print_lines(const TableFormatter& table, bool color) {
  std::ostringstream out;
  table.print(out, color);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TableFormatterTest, EmptyTableIsTopHeaderAndBottom) {
  TableFormatter table({{"ID", 0}, {"NAME", 10}});
  EXPECT_EQ(print_lines(table, false), (std::vector<std::string>{
                                           "┌────┬──────┐",
                                           "│ ID │ NAME │",
                                           "└────┴──────┘",
                                       }));
  EXPECT_EQ(print_lines(table, true)[1], "│ \033[1mID\033[0m │ \033[1mNAME\033[0m │");
}

TEST(TableFormatterTest, RowsSizeColumnsAndFillCells) {
  TableFormatter table({{"ID", 0}, {"STATE", 0}});
  table.add_row({{"1", ""}, {"running", "\033[32m"}});
  table.add_row({{"22", ""}, {"", ""}});
  table.add_row({{"3", ""}});  // a missing cell prints empty
  EXPECT_EQ(print_lines(table, true), (std::vector<std::string>{
                                          "┌────┬─────────┐",
                                          "│ \033[1mID\033[0m │ \033[1mSTATE\033[0m   │",
                                          "├────┼─────────┤",
                                          "│ 1  │ \033[32mrunning\033[0m │",
                                          "├────┼─────────┤",
                                          "│ 22 │         │",
                                          "├────┼─────────┤",
                                          "│ 3  │         │",
                                          "└────┴─────────┘",
                                      }));
}

TEST(TableFormatterTest, WrapsCappedColumnsAndColoursFirstLineOnly) {
  TableFormatter table({{"K", 0}, {"VALUE", 8}, {"FREE", 0}});
  table.add_row({{"a", ""}, {"one  two three    fourfivesixseveneight", "\033[31m"}, {"no wrap at all here", ""}});
  EXPECT_EQ(print_lines(table, true), (std::vector<std::string>{
                                          "┌───┬──────────┬─────────────────────┐",
                                          "│ \033[1mK\033[0m │ \033[1mVALUE\033[0m    │ \033[1mFREE\033[0m                │",
                                          "├───┼──────────┼─────────────────────┤",
                                          "│ a │ \033[31mone two\033[0m  │ no wrap at all here │",
                                          "│   │ three    │                     │",
                                          "│   │ fourfive │                     │",
                                          "│   │ sixseven │                     │",
                                          "│   │ eight    │                     │",
                                          "└───┴──────────┴─────────────────────┘",
                                      }));
  for (const auto& line : print_lines(table, false)) EXPECT_EQ(line.find('\033'), std::string::npos) << line;
}

TEST(TableFormatterTest, ColumnWidthRules) {
  struct Case {
    const char* name;
    TableFormatter::Column column;
    std::string cell;
    std::size_t width;  // characters between the bars, less the two spaces
  };
  const std::string hundred = repeat("word ", 19) + "word";  // 99 characters... plus one below
  const Case cases[] = {
      {"short cells", {"ID", 0}, "7", 2},
      {"capped at max_width", {"DESCRIPTION", 60}, hundred + "!", 60},
      {"header wider than cap", {"A LONG HEADER", 4}, "abcdefgh", 13},
      {"no cap", {"X", 0}, hundred + "!", 100},
      {"counted in characters", {"X", 0}, "ééééé", 5},
  };
  for (const auto& c : cases) {
    TableFormatter table({c.column});
    table.add_row({{c.cell, ""}});
    const auto lines = print_lines(table, false);
    EXPECT_EQ(lines[0], "┌" + repeat("─", static_cast<int>(c.width) + 2) + "┐") << c.name;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind("├", 0) == 0) continue;
      EXPECT_EQ(utf8_length(lines[i]), c.width + 4) << c.name << ": " << lines[i];
    }
  }
}

TEST(TableFormatterTest, MalformedUtf8NeverWidensALine) {
  const std::string texts[] = {
      "\xE0" "a\xE0" "b\xE0" "c\xE0" "d\xE0" "e\xE0" "f",
      "\x80\x80\x80 abc \xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F",
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3",
  };
  for (const auto& text : texts) {
    TableFormatter table({{"V", 3}});
    table.add_row({{text, ""}});
    const auto lines = print_lines(table, false);
    const std::size_t width = utf8_length(lines[0]);
    for (const auto& line : lines) EXPECT_EQ(utf8_length(line), width) << line;
  }
}

TEST(Utf8Test, LengthAndTruncate) {
  struct Case {
    std::string text;
    std::size_t length;
    std::size_t count;
    std::string truncated;
  };
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 5, "abc"},
      {"abc", 3, 0, ""},
      {"ééé", 3, 2, "éé"},
      {"a€b", 3, 2, "a€"},
      {"\xF0\x9F\x98\x80x", 2, 1, "\xF0\x9F\x98\x80"},
      {"\xC3", 1, 1, "\xC3"},              // cut short by the end
      {"\xE0" "ab", 3, 1, "\xE0"},         // a lead byte without its continuation
      {"\x80\x80z", 1, 0, "\x80\x80"},     // stray continuation bytes are no character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_length(c.text), c.length) << c.text;
    EXPECT_EQ(utf8_truncate(c.text, c.count), c.truncated) << c.text;
  }
}

TEST(WrapTextTest, Lines) {
  struct Case {
    std::string text;
    std::size_t width;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"keep   it  whole", 0, {"keep   it  whole"}},
      {"", 5, {""}},
      {"     ", 5, {""}},
      {"  a  b   c  ", 5, {"a b c"}},
      {"aa bb cc", 5, {"aa bb", "cc"}},
      {"aa bb", 5, {"aa bb"}},
      {"abcdefghijkl xy", 5, {"abcde", "fghij", "kl xy"}},
      {"ab abcdefghij", 5, {"ab", "abcde", "fghij"}},
      {"tab\tis a\nchar", 6, {"tab\tis", "a\nchar"}},
      {"éééééé é", 3, {"ééé", "ééé", "é"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.want) << c.text << " @" << c.width;
}

TEST(AnsiColorizeTest, OnlyWithColourAndSwitch) {
  EXPECT_EQ(ansi_colorize("x", "\033[31m", true), "\033[31mx\033[0m");
  EXPECT_EQ(ansi_colorize("x", "\033[31m", false), "x");
  EXPECT_EQ(ansi_colorize("x", "", true), "x");
  EXPECT_EQ(ansi_colorize("x", nullptr, true), "x");
}

// Puts a pseudo-terminal on standard output for the fixture's lifetime.
class ConsoleColorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    saved_stdout_ = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
    ::unsetenv("NO_COLOR");
  }
  void TearDown() override {
    if (saved_stdout_ >= 0) {
      ::dup2(saved_stdout_, STDOUT_FILENO);
      ::close(saved_stdout_);
    }
    if (master_ >= 0) ::close(master_);
    ::unsetenv("NO_COLOR");
  }
  int master_ = -1;
  int saved_stdout_ = -1;
};

TEST_F(ConsoleColorTest, TerminalWithoutNoColor) {
  EXPECT_TRUE(velmarch::detail::console_supports_color());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(velmarch::detail::console_supports_color());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(velmarch::detail::console_supports_color());
}

TEST_F(ConsoleColorTest, RedirectedToFile) {
  char path[] = "/tmp/table_color.XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  ::unlink(path);
  EXPECT_FALSE(velmarch::detail::console_supports_color());
}

}  // namespace
