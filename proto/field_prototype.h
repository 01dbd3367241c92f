// proto::FieldPrototype: the compile-time description of one field of a
// packet layout over one static frame buffer, with the field's run-time
// offset, size and received count. It owns no bytes: the field's value lives
// in BUFFER at `offset`. Scalars sit at unaligned offsets and are only ever
// read and written through memcpy.
//
// Used by one thread at a time (the thread parsing or building its
// container's frames); `mutex` serialises print() only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/mutex.h"
#include "proto/empty_data_type.h"
#include "proto/field_debug_table.h"
#include "proto/field_flags.h"
#include "proto/field_name.h"
#include "proto/match_status.h"

namespace proto {

// Size of every static frame buffer a field descriptor may view.
inline constexpr size_t K_FRAME_BUFFER_SIZE = 8192;

// The element type of a field's value type: uint8_t for uint8_t, uint8_t*
// and const uint8_t*.
template <typename T>
using field_element_t = std::remove_cv_t<std::remove_pointer_t<T>>;

// N: name; T: uint8_t/uint16_t/uint32_t for a scalar, uint8_t* for a byte
// string, const uint8_t* for a constant byte string; BUFFER: the frame
// buffer; F: flags; MAX: the largest size reported and accepted; SIZE: the
// default size (SIZE_MAX: settled at run time); CONST: bytes the field always
// carries, or null; MATCH: the completion hook the field starts with.
template <FieldName N, typename T, uint8_t* BUFFER, FieldFlags F, size_t MAX, size_t SIZE,
          const field_element_t<T>* CONST = nullptr, MatchHook MATCH = nullptr>
class FieldPrototype {
 public:
  using value_type = T;
  static constexpr FieldName NAME = N;
  static constexpr FieldFlags FLAGS = F;
  static constexpr size_t MAX_SIZE = MAX;
  static constexpr size_t DEFAULT_SIZE = SIZE;
  static constexpr bool IS_SCALAR = std::is_arithmetic_v<T>;
  // Compared as template arguments: address comparisons are not constant
  // expressions under every sanitizer build.
  static constexpr bool HAS_CONST =
      !std::is_same_v<std::integral_constant<decltype(CONST), CONST>,
                      std::integral_constant<decltype(CONST), nullptr>>;
  static inline uint8_t* const BASE = BUFFER;
  // True for a field whose set() settles its own size (the size given
  // before is only a hint).
  static constexpr bool SIZES_ITSELF_IN_SET = false;

  std::array<uint8_t, 64> scratch{};  // the completion hook's own state
  platform::Mutex mutex;              // serialises print()
  size_t received = 0;                // bytes of this field received in the current frame
  MatchHook match = MATCH;
  size_t size = SIZE;  // SIZE_MAX while not yet known
  size_t offset = 0;   // first byte in BUFFER

  FieldPrototype() = default;
  virtual ~FieldPrototype() = default;
  FieldPrototype(const FieldPrototype&) = delete;
  FieldPrototype& operator=(const FieldPrototype&) = delete;

  // The smaller of `size` and MAX.
  virtual size_t get_size() const { return size < MAX ? size : MAX; }

  // Copies get_size() bytes from `value` to the field, reversed for a
  // REVERSED field. Writes nothing while the size is unknown (SIZE_MAX).
  virtual void set(const void* value) {
    const size_t n = get_size();
    if (n == 0 || n == SIZE_MAX) return;
    const auto* src = static_cast<const uint8_t*>(value);
    uint8_t* dst = begin();
    if constexpr (has_flag(F, REVERSED)) {
      for (size_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
    } else {
      std::memcpy(dst, src, n);
    }
  }

  // Stores a scalar value (host order, or reversed for a REVERSED field).
  void set(const T& value)
    requires IS_SCALAR
  {
    set(static_cast<const void*>(&value));
  }

  // Back to the start of a frame: unplaced, empty, default size. The
  // scratch area, the hook and the buffer bytes stay.
  virtual void reset() {
    offset = 0;
    received = 0;
    size = SIZE;
  }

  // Sizes the field for a value of type U handed in with length n. A fixed
  // field ignores it; EmptyDataType gives 0; SIZE_MAX keeps the size for a
  // pointer U and gives sizeof(U) otherwise; a length above MAX is refused.
  template <typename U>
  bool set_size(size_t n) {
    if constexpr (SIZE != SIZE_MAX) {
      return true;
    } else if constexpr (std::is_same_v<std::remove_cv_t<U>, EmptyDataType>) {
      size = 0;
      return true;
    } else {
      if (n == SIZE_MAX) {
        if constexpr (!std::is_pointer_v<U>) size = sizeof(U);
        return true;
      }
      if (n > MAX) return false;
      size = n;
      return true;
    }
  }

  uint8_t* begin() const { return BUFFER + offset; }
  // The field's first byte; scalars must be read through get_copy().
  uint8_t* get_ptr() const { return begin(); }
  size_t get_offset(void* /*context*/) const { return offset; }
  void set_offset(size_t new_offset) { offset = new_offset; }

  // A scalar: its value read from the buffer in host order. A byte string:
  // the first `received` bytes of the field.
  auto get_copy() const {
    if constexpr (IS_SCALAR) {
      T value;
      std::memcpy(&value, begin(), sizeof(T));
      return value;
    } else {
      return std::vector<uint8_t>(begin(), begin() + received);
    }
  }

  // Copies get_size() bytes of the constant into the field.
  void apply_const() const
    requires HAS_CONST
  {
    std::memcpy(begin(), CONST, get_size());
  }

  // The constant's bytes.
  static const uint8_t* const_bytes()
    requires HAS_CONST
  {
    return reinterpret_cast<const uint8_t*>(CONST);
  }

  // Writes the field's debug table to standard output.
  void print() {
    platform::MutexLock lock(mutex);
    const size_t n = get_size();
    std::ostringstream value;
    if (n != SIZE_MAX) {
      for (size_t i = 0; i < get_size(); ++i) detail::append_hex_byte(value, begin()[i]);
    }
    std::string const_hex;
    if constexpr (HAS_CONST) const_hex = detail::hex_bytes(const_bytes(), n);
    detail::print_field_table(std::cout, to_string(N), value.str(), n, offset, has_flag(F, IN_LEN),
                              has_flag(F, IN_CRC), HAS_CONST ? &const_hex : nullptr);
  }
};

}  // namespace proto
