// proto::FieldContainer: the field descriptors of one packet layout and the
// state shared by the stream parser and the frame builder built on it: the
// running offset of each frame buffer, the checksum, the field being parsed,
// the node values the hooks compare with or stamp (source-match value,
// channel stamp, channel accept range) and the debug switch. No lock of its
// own: one thread drives a container at a time; only the source-match value
// is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "proto/debug_print_flags.h"
#include "proto/field_flags.h"
#include "proto/field_name.h"
#include "proto/match_status.h"
#include "proto/meta.h"
#include "proto/span/custom_span.h"

namespace proto {

template <typename Fields, typename Crc>
class FieldContainer;

template <typename... Fs, typename Crc>
class FieldContainer<std::tuple<Fs...>, Crc> {
 public:
  using Fields = std::tuple<Fs...>;
  static constexpr size_t FIELD_COUNT = sizeof...(Fs);

  // A copied field value tagged with its field name.
  template <FieldName N, typename T>
  struct NamedValue {
    static constexpr FieldName NAME = N;
    using value_type = T;
    T value;
  };

  template <typename T>
  static T normalize_value(T&& value) {
    return std::move(value);
  }

  // The type in which a field's value is copied out.
  template <typename F>
  using copy_t = decltype(normalize_value(std::declval<const F&>().get_copy()));

  // One copy of every field's value, in layout order.
  using NamedCopies = std::tuple<NamedValue<Fs::NAME, copy_t<Fs>>...>;

  FieldContainer() {
    (add_frame_buffer(Fs::BASE), ...);
  }
  virtual ~FieldContainer() = default;
  FieldContainer(const FieldContainer&) = delete;
  FieldContainer& operator=(const FieldContainer&) = delete;

  // Back to the start of a frame: checksum, every field, running offsets and
  // field index. Node values and the debug switch stay.
  virtual void reset() {
    crc_.reset();
    for_each_type([](auto& field) { field.reset(); });
    for (size_t i = 0; i < buffer_count_; ++i) offsets_[i].offset = 0;
    field_index_ = 0;
  }

  // Stores the bytes of `value` (release) as the source-match value.
  template <typename T>
  void set_source_match_value(const T& value) {
    uint64_t word = 0;
    if constexpr (requires { value.load(); }) {
      const auto current = value.load();
      static_assert(sizeof(current) <= sizeof(word));
      std::memcpy(&word, &current, sizeof(current));
    } else {
      static_assert(sizeof(T) <= sizeof(word));
      std::memcpy(&word, &value, sizeof(T));
    }
    source_match_value_.store(word, std::memory_order_release);
  }
  uint64_t source_match_value() const { return source_match_value_.load(std::memory_order_acquire); }

  // The value the builder writes into every frame's CHANNEL field.
  template <typename T>
  void set_channel_stamp_value(const T& value) {
    static_assert(sizeof(T) <= 8);
    std::memcpy(channel_stamp_value_.data(), &value, sizeof(T));
  }
  // The CHANNEL range [minimum, maximum] the parser accepts, stored as given.
  template <typename T>
  void set_channel_accept_range(const T& minimum, const T& maximum) {
    static_assert(sizeof(T) <= 8);
    std::memcpy(channel_accept_min_.data(), &minimum, sizeof(T));
    std::memcpy(channel_accept_max_.data(), &maximum, sizeof(T));
  }
  template <typename T>
  T channel_stamp() const {
    return read_as<T>(channel_stamp_value_);
  }
  template <typename T>
  T channel_accept_min() const {
    return read_as<T>(channel_accept_min_);
  }
  template <typename T>
  T channel_accept_max() const {
    return read_as<T>(channel_accept_max_);
  }

  void set_debug(bool on) { debug_ = on; }
  // True when debugging is on and the print mask shares a bit with `flags`.
  bool is_debug(DebugPrintFlags flags) const { return debug_ && (debug_print_flags_ & flags) != 0; }

  // True when a field at position I or later is named N.
  template <FieldName N, size_t I = 0>
  static constexpr bool has_field() {
    return meta::has_name<N, Fields, I>;
  }

  // The first field at position I or later named N.
  template <FieldName N, size_t I = 0>
  auto& get() {
    constexpr size_t index = meta::index_of_name<N, Fields, I>();
    static_assert(index != meta::K_NOT_FOUND, "the layout has no field of this name");
    return std::get<index>(fields_);
  }
  template <FieldName N, size_t I = 0>
  const auto& get() const {
    return const_cast<FieldContainer*>(this)->template get<N, I>();
  }

  template <size_t I>
  auto& field_at() {
    return std::get<I>(fields_);
  }

  // Calls `f` on every field, position 0 first.
  template <typename F>
  void for_each_type(F&& f) {
    meta::for_each(fields_, f);
  }

  // A copy of every field's value, each tagged with its name. Taken while
  // the fields still describe a complete frame.
  NamedCopies get_named_copies() const {
    return std::apply(
        [](const Fs&... field) {
          return NamedCopies(NamedValue<Fs::NAME, copy_t<Fs>>{normalize_value(field.get_copy())}...);
        },
        fields_);
  }

  // The CRC-32 chained with append over every CRC-covered field (by its
  // get_size()), in layout order, starting from 0.
  uint32_t frame_crc() {
    crc_.reset();
    uint32_t crc = 0;
    for_each_type([&](auto& field) {
      using F = std::remove_reference_t<decltype(field)>;
      if constexpr (has_flag(F::FLAGS, IN_CRC)) {
        crc = crc_.append(crc, CustomSpan<uint8_t>(field.begin(), field.get_size()));
      }
    });
    return crc;
  }

  size_t field_index() const { return field_index_; }
  DebugPrintFlags debug_print_flags() const { return debug_print_flags_; }

 protected:
  // Gives the field named N, when the layout has one whose hook is still
  // null, the container's own `hook`; a hook the layout declares stays.
  template <FieldName N>
  void install_default_hook(MatchHook hook) {
    if constexpr (has_field<N>()) {
      auto& field = get<N>();
      if (field.match == nullptr) field.match = hook;
    }
  }

  // The running offset of the frame buffer at `base`, one of the fields'.
  size_t& running_offset(uint8_t* base) {
    for (size_t i = 0; i + 1 < buffer_count_; ++i) {
      if (offsets_[i].base == base) return offsets_[i].offset;
    }
    return offsets_[buffer_count_ - 1].offset;
  }

  template <typename T, size_t S>
  static T read_as(const std::array<uint8_t, S>& bytes) {
    static_assert(sizeof(T) <= S);
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }

  std::atomic<uint64_t> source_match_value_{0};
  std::array<uint8_t, 8> channel_stamp_value_{};
  std::array<uint8_t, 8> channel_accept_min_{};
  std::array<uint8_t, 8> channel_accept_max_{};
  bool debug_ = false;
  Fields fields_;
  // One running offset per distinct frame buffer of the fields, in field
  // order (a layout mostly has one).
  struct RunningOffset {
    uint8_t* base = nullptr;
    size_t offset = 0;
  };
  void add_frame_buffer(uint8_t* base) {
    for (size_t i = 0; i < buffer_count_; ++i) {
      if (offsets_[i].base == base) return;
    }
    offsets_[buffer_count_++] = RunningOffset{base, 0};
  }
  std::array<RunningOffset, FIELD_COUNT> offsets_{};
  size_t buffer_count_ = 0;
  Crc crc_;
  size_t field_index_ = 0;
  DebugPrintFlags debug_print_flags_ = PRINT_PARSE_ERRORS;
};

}  // namespace proto
