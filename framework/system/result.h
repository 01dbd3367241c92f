// Result<T>: what an operation that gives something returns, the value or
// the Status of its failure (status.h), so that the failure keeps its kind
// and its text on the way to whoever tells it.
//
// A Result holds exactly one of the two. It is made from a T (success) or
// from a failed Status; an ok Status given as the failure is a programming
// error and is taken as a failure of kind kError without text. value(),
// operator* and operator-> need ok(); status() is ok exactly when there is a
// value.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "framework/system/status.h"

namespace velmarch {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
  Result(Status failure) : status_(std::move(failure)) {  // NOLINT: a Status is a failure
    assert(!status_.ok());
    if (status_.ok()) status_ = Status::error("");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Ok with a value; the failure without one.
  const Status& status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // The value, or `fallback` on failure.
  template <typename U>
  T value_or(U&& fallback) const& {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return value_ ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace velmarch
