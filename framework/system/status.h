// How this system's own operations that can fail tell it, as LevelDB's
// Status does: a Status is ok, or holds the failure's kind and its text. The
// text is what is told (to a log, a reply, a user); the kind is what a caller
// branches on, so that no caller reads a text to decide. An operation that
// gives something returns Result<T> (result.h): the value, or the Status of
// its failure. A reply form fixed from outside (a bus envelope, a REST body,
// a setting's reply) is made from the Status at that edge.
#pragma once

#include <cerrno>
#include <ostream>
#include <string>
#include <utility>

#include "framework/system/errno_text.h"

namespace velmarch {

class Status {
 public:
  // Only the kinds some caller branches on, and kError for every other.
  enum class Kind : unsigned char {
    kOk,
    kError,          // a failure no caller tells apart
    kNotFound,       // what was named is not there (ENOENT, ENOTDIR)
    kAlreadyExists,  // an entry that must be new is there already (EEXIST)
    kInvalid,        // the input is refused as it stands; trying again cannot help
    kIoError,        // the system refused or failed a call on a file or socket
  };

  // Success.
  Status() = default;
  // A failure of `kind` (not kOk) told as `text`.
  Status(Kind kind, std::string text) : kind_(kind == Kind::kOk ? Kind::kError : kind), text_(std::move(text)) {}

  static Status error(std::string text) { return Status(Kind::kError, std::move(text)); }
  static Status not_found(std::string text) { return Status(Kind::kNotFound, std::move(text)); }
  static Status invalid(std::string text) { return Status(Kind::kInvalid, std::move(text)); }
  static Status io_error(std::string text) { return Status(Kind::kIoError, std::move(text)); }
  // The failure of a system call that set `err`, of the kind that number is
  // (ENOENT and ENOTDIR not found, EEXIST already there, any other an I/O
  // error), told as the system's text for it (errno_text).
  static Status from_errno(int err) {
    switch (err) {
      case ENOENT:
      case ENOTDIR:
        return Status(Kind::kNotFound, errno_text(err));
      case EEXIST:
        return Status(Kind::kAlreadyExists, errno_text(err));
      default:
        return Status(Kind::kIoError, errno_text(err));
    }
  }

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == Kind::kNotFound; }
  bool is_already_exists() const { return kind_ == Kind::kAlreadyExists; }
  bool is_invalid() const { return kind_ == Kind::kInvalid; }
  bool is_io_error() const { return kind_ == Kind::kIoError; }

  // The failure's text; empty when ok.
  const std::string& text() const { return text_; }
  // The same failure, its text preceded by `context` ("<context><text>").
  Status with_prefix(const std::string& context) const {
    return ok() ? *this : Status(kind_, context + text_);
  }

  // Equal when both are ok, or both failed with one text: what is told.
  // The kind is asked for on its own (kind()).
  bool operator==(const Status& other) const { return ok() == other.ok() && text_ == other.text_; }
  // "ok", or "error: " and the text.
  friend std::ostream& operator<<(std::ostream& out, const Status& status) {
    return status.ok() ? out << "ok" : out << "error: " << status.text();
  }

 private:
  Kind kind_ = Kind::kOk;
  std::string text_;
};

}  // namespace velmarch
