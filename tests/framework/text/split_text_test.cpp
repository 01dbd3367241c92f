#include "framework/text/split_text.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmarch::SplitEnds;
using velmarch::split_text;

TEST(SplitText, EachEndsContract) {
  using Pieces = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    Pieces every;
    Pieces none_if_empty;
    Pieces terminated;
  } cases[] = {
      {"", {""}, {}, {}},
      {",", {"", ""}, {"", ""}, {""}},
      {"a", {"a"}, {"a"}, {"a"}},
      {"a,b", {"a", "b"}, {"a", "b"}, {"a", "b"}},
      {"a,,b", {"a", "", "b"}, {"a", "", "b"}, {"a", "", "b"}},
      {"a,b,", {"a", "b", ""}, {"a", "b", ""}, {"a", "b"}},
      {",a", {"", "a"}, {"", "a"}, {"", "a"}},
      {"a;b", {"a;b"}, {"a;b"}, {"a;b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(split_text(c.text, ',', SplitEnds::kEvery), c.every);
    EXPECT_EQ(split_text(c.text, ',', SplitEnds::kNoneIfEmpty), c.none_if_empty);
    EXPECT_EQ(split_text(c.text, ',', SplitEnds::kTerminated), c.terminated);
  }
  // The pieces are views into the text itself.
  const std::string text = "ab,cd";
  EXPECT_EQ(split_text(text, ',', SplitEnds::kEvery).back().data(), text.data() + 3);
}

}  // namespace
