// How this system's own operations that can fail tell it, as LevelDB's
// Status does: a Status is ok, or holds the failure's text. An operation
// that gives something returns std::optional of it instead, nothing being a
// failure it tells no more of; a std::optional<std::string> never holds an
// error, except where a caller outside fixes that form.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace velmarch {

class Status {
 public:
  // Success.
  Status() = default;
  static Status error(std::string text) { return Status(std::move(text)); }
  // The failure `error` holds; success when it holds nothing.
  static Status from_error(std::optional<std::string> error) {
    return error ? Status(std::move(*error)) : Status();
  }

  bool ok() const { return !failed_; }
  // The failure's text; empty when ok.
  const std::string& text() const { return text_; }

  bool operator==(const Status&) const = default;
  // "ok", or "error: " and the text.
  friend std::ostream& operator<<(std::ostream& out, const Status& status) {
    return status.ok() ? out << "ok" : out << "error: " << status.text();
  }

 private:
  explicit Status(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

}  // namespace velmarch
