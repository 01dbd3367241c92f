// proto::OptFieldPrototype: a field whose value is a variable set of small
// members behind a 16-bit little-endian presence mask; only present members
// take bytes, in member order, each in its OptFieldTraits wire form. A frame
// without members carries just the two mask bytes. Mask bits without a
// member are ignored when the field is sized or read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "proto/field_prototype.h"
#include "proto/opt_field_traits.h"

namespace proto {

template <FieldName N, uint8_t* BUFFER, FieldFlags F, size_t MAX, typename... Ts>
class OptFieldPrototype : public FieldPrototype<N, uint8_t*, BUFFER, F, MAX, SIZE_MAX> {
  using Base = FieldPrototype<N, uint8_t*, BUFFER, F, MAX, SIZE_MAX>;

 public:
  static constexpr bool SIZES_ITSELF_IN_SET = true;
  static constexpr size_t MEMBER_COUNT = sizeof...(Ts);
  static constexpr size_t K_MASK_SIZE = 2;
  // The field's size with every member present.
  static constexpr size_t K_LARGEST_SIZE = (K_MASK_SIZE + ... + OptFieldTraits<Ts>::K_WIRE_SIZE);
  static_assert(MEMBER_COUNT <= 16, "the presence mask has 16 bits");
  static_assert(K_LARGEST_SIZE <= MAX, "every member must fit within MAX");

  // One optional per member, in member order: engaged means present.
  using StagingTuple = std::tuple<std::optional<Ts>...>;
  template <size_t I>
  using member_t = std::tuple_element_t<I, std::tuple<Ts...>>;

  // One stored value per member; replaced only by a staging tuple that
  // carries that member.
  class ValueStorage {
   public:
    template <size_t I>
    member_t<I>& get() {
      return std::get<I>(values_);
    }
    template <size_t I>
    const member_t<I>& get() const {
      return std::get<I>(values_);
    }

   private:
    std::tuple<Ts...> values_{};
  };

  OptFieldPrototype() { this->size = K_MASK_SIZE; }

  // Makes the field hold exactly the members engaged in the StagingTuple at
  // `value` and writes mask and members at `offset`.
  void set(const void* value) override {
    const auto& staging = *static_cast<const StagingTuple*>(value);
    mask_ = 0;
    store_members(staging, std::index_sequence_for<Ts...>{});
    rebuild();
  }

  // The plain reset, then an empty mask and size 2.
  void reset() override {
    Base::reset();
    mask_ = 0;
    this->size = K_MASK_SIZE;
  }

  uint16_t mask() const { return mask_; }
  ValueStorage& values() { return values_; }
  const ValueStorage& values() const { return values_; }

  // Writes the present members' stored values and the mask at `offset` and
  // sets `size` to 2 plus their wire sizes.
  void rebuild() {
    size_t running = K_MASK_SIZE;
    write_members(running, std::index_sequence_for<Ts...>{});
    this->size = running;
    OptFieldTraits<uint16_t>::write(this->begin(), mask_);
  }

  // The field's exact size once its mask and every present member are in
  // (`received` bytes so far), else received + 1.
  size_t probe_size() const {
    const size_t have = this->received;
    if (have < K_MASK_SIZE) return have + 1;
    const uint16_t mask = read_mask_from_buffer();
    size_t total = K_MASK_SIZE;
    bool complete = true;
    probe_members(mask, have, total, complete, std::index_sequence_for<Ts...>{});
    return complete ? total : have + 1;
  }

  uint16_t read_mask_from_buffer() const { return read_mask_of(this->begin()); }

  // The 16 mask bits stored at `field`, little-endian, member or not.
  static uint16_t read_mask_of(const uint8_t* field) { return OptFieldTraits<uint16_t>::read(field); }

  // Offset from the field's start of member `index` under `mask`: 2 plus the
  // wire sizes of the present members before it.
  static size_t slot_offset_of(const uint8_t* field, uint16_t mask, size_t index) {
    size_t offset = K_MASK_SIZE;
    add_slot_sizes(field, mask, index, offset, std::index_sequence_for<Ts...>{});
    return offset;
  }

  // Member I read from a complete copy of the field of `length` bytes at
  // `field`; empty when its mask bit is clear or the copy is too short.
  template <size_t I>
  static std::optional<member_t<I>> get_field_from(const uint8_t* field, size_t length = SIZE_MAX) {
    static_assert(I < MEMBER_COUNT);
    if (length < K_MASK_SIZE) return std::nullopt;
    const uint16_t mask = read_mask_of(field);
    if (((mask >> I) & 1u) == 0) return std::nullopt;
    const size_t slot = slot_offset_of(field, mask, I);
    if (length != SIZE_MAX && slot + OptFieldTraits<member_t<I>>::K_WIRE_SIZE > length) return std::nullopt;
    return OptFieldTraits<member_t<I>>::read(field + slot);
  }

 private:
  template <size_t... I>
  void store_members(const StagingTuple& staging, std::index_sequence<I...>) {
    (
        [&] {
          if (const auto& member = std::get<I>(staging); member.has_value()) {
            values_.template get<I>() = *member;
            mask_ = static_cast<uint16_t>(mask_ | (1u << I));
          }
        }(),
        ...);
  }

  template <size_t... I>
  void write_members(size_t& running, std::index_sequence<I...>) {
    (
        [&] {
          if ((mask_ >> I) & 1u) {
            OptFieldTraits<member_t<I>>::write(this->begin() + running, values_.template get<I>());
            running += OptFieldTraits<member_t<I>>::K_WIRE_SIZE;
          }
        }(),
        ...);
  }

  template <size_t... I>
  static void probe_members(uint16_t mask, size_t have, size_t& total, bool& complete, std::index_sequence<I...>) {
    (
        [&] {
          if (!complete || ((mask >> I) & 1u) == 0) return;
          if (have >= total + OptFieldTraits<member_t<I>>::K_WIRE_SIZE) {
            total += OptFieldTraits<member_t<I>>::K_WIRE_SIZE;
          } else {
            complete = false;
          }
        }(),
        ...);
  }

  template <size_t... I>
  static void add_slot_sizes(const uint8_t* field, uint16_t mask, size_t index, size_t& offset,
                             std::index_sequence<I...>) {
    ((I < index && ((mask >> I) & 1u) ? (offset += OptFieldTraits<member_t<I>>::stored_size(field + offset)) : 0), ...);
  }

  uint16_t mask_ = 0;
  ValueStorage values_;
};

}  // namespace proto
