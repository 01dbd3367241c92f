// Status and Result: a failure keeps its kind and its text on its way to
// whoever tells it, and a Result holds exactly one of a value and a failure.
#include "framework/system/result.h"
#include "framework/system/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <string>

namespace velmarch {
namespace {

using Kind = Status::Kind;

TEST(Status, CarriesItsKindAndText) {
  struct Case {
    Status status;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {Status(), Kind::kOk, ""},
      {Status::error("e"), Kind::kError, "e"},
      {Status::not_found("n"), Kind::kNotFound, "n"},
      {Status::invalid("i"), Kind::kInvalid, "i"},
      {Status::io_error("o"), Kind::kIoError, "o"},
      {Status(Kind::kAlreadyExists, "a"), Kind::kAlreadyExists, "a"},
      {Status(Kind::kOk, "a failure told as ok"), Kind::kError, "a failure told as ok"},  // never ok with a text
      {Status::from_errno(ENOENT), Kind::kNotFound, "No such file or directory"},
      {Status::from_errno(ENOTDIR), Kind::kNotFound, "Not a directory"},
      {Status::from_errno(EEXIST), Kind::kAlreadyExists, "File exists"},
      {Status::from_errno(EACCES), Kind::kIoError, "Permission denied"},
      {Status::from_errno(ENOSPC), Kind::kIoError, "No space left on device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.kind(), c.kind) << c.text;
    EXPECT_EQ(c.status.ok(), c.kind == Kind::kOk) << c.text;
    EXPECT_EQ(c.status.text(), c.text);
    EXPECT_EQ(c.status.is_not_found(), c.kind == Kind::kNotFound) << c.text;
    EXPECT_EQ(c.status.is_already_exists(), c.kind == Kind::kAlreadyExists) << c.text;
    EXPECT_EQ(c.status.is_invalid(), c.kind == Kind::kInvalid) << c.text;
    EXPECT_EQ(c.status.is_io_error(), c.kind == Kind::kIoError) << c.text;
  }
}

TEST(Status, AContextGoesBeforeTheTextAndKeepsTheKind) {
  const Status told = Status::from_errno(ENOENT).with_prefix("couldn't open x: ");
  EXPECT_EQ(told.text(), "couldn't open x: No such file or directory");
  EXPECT_TRUE(told.is_not_found());
  EXPECT_TRUE(Status().with_prefix("couldn't open x: ").ok());
  EXPECT_EQ(Status().with_prefix("couldn't open x: ").text(), "");
}

TEST(Status, EqualsWhatTellsTheSameAndPrintsAsBefore) {
  EXPECT_EQ(Status(), Status());
  EXPECT_EQ(Status::io_error("Is a directory"), Status::error("Is a directory"));
  EXPECT_NE(Status::error("a"), Status::error("b"));
  EXPECT_NE(Status::error(""), Status());
  std::ostringstream out;
  out << Status() << "|" << Status::not_found("gone");
  EXPECT_EQ(out.str(), "ok|error: gone");
}

TEST(Result, HoldsAValueOrItsFailure) {
  const Result<std::string> value = std::string("text");
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(static_cast<bool>(value));
  EXPECT_EQ(*value, "text");
  EXPECT_EQ(value->size(), 4u);
  EXPECT_EQ(value.value_or("other"), "text");
  EXPECT_TRUE(value.status().ok());

  const Result<std::string> failed = Status::not_found("gone");
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(static_cast<bool>(failed));
  EXPECT_EQ(failed.status(), Status::not_found("gone"));
  EXPECT_TRUE(failed.status().is_not_found());
  EXPECT_EQ(failed.value_or("other"), "other");

  // An empty value is still a value.
  const Result<std::string> empty = std::string();
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.value_or("other"), "");
}

TEST(Result, MovesItsValueOut) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned.ok());
  const std::unique_ptr<int> taken = std::move(owned).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);

  Result<std::string> assigned = Status::error("not yet");
  assigned = std::string("now");
  EXPECT_TRUE(assigned.ok());
  EXPECT_EQ(*assigned, "now");
  assigned = Status::io_error("later");
  EXPECT_FALSE(assigned.ok());
  EXPECT_EQ(assigned.status().text(), "later");
}

}  // namespace
}  // namespace velmarch
