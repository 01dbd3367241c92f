// CustomSpan<T>: a non-owning, read-only view of `size` elements starting at
// a pointer. It never allocates or frees; the caller keeps the viewed memory
// alive while the view is used. Copied and passed by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace custom_span_detail {

// Reports a failed bounds condition of CustomSpan::subspan on standard error
// and ends the process. Active in every build type.
[[noreturn]] inline void bounds_violation(const char* condition) {
  std::fprintf(stderr, "CustomSpan::subspan: bounds check failed: %s\n", condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace custom_span_detail

template <typename T>
class CustomSpan {
 public:
  CustomSpan() = default;
  // View of `size` elements from `data`; no check is made.
  CustomSpan(const T* data, size_t size) : data_(data), size_(size) {}

  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // View of `count` elements from `offset`; SIZE_MAX reaches to the end.
  // An offset beyond the end or a count reaching past it ends the process.
  CustomSpan subspan(size_t offset, size_t count = SIZE_MAX) const {
    if (offset > size_) custom_span_detail::bounds_violation("offset <= size_");
    const size_t new_size = count != SIZE_MAX ? count : size_ - offset;
    if (new_size > size_ - offset) custom_span_detail::bounds_violation("offset + NEW_SIZE <= size_");
    return CustomSpan(data_ + offset, new_size);
  }

 private:
  const T* data_ = nullptr;
  size_t size_ = 0;
};
