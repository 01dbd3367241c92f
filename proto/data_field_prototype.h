// proto::DataFieldPrototype: a frame's payload field whose kind and size
// follow the packet id selected with set_id(). Each PacketInfo entry of the
// list names an id and its payload type: uint8_t* (bytes, sized at run time)
// or EmptyDataType (no payload). Ids outside the list are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/empty_data_type.h"
#include "proto/field_prototype.h"

namespace proto {

// One entry of a payload field's packet list: packets with id ID carry a
// payload of type T.
template <size_t ID, typename T>
struct PacketInfo {
  static constexpr size_t PACKET_ID = ID;
  using payload_type = T;
};

// A received payload: no kind (no id selected), the bytes, or no payload.
using PayloadCopy = std::variant<std::monostate, std::vector<uint8_t>, EmptyDataType>;

template <typename Packets, uint8_t* BUFFER, FieldFlags F, size_t MAX>
class DataFieldPrototype;

template <typename... Entries, uint8_t* BUFFER, FieldFlags F, size_t MAX>
class DataFieldPrototype<std::tuple<Entries...>, BUFFER, F, MAX>
    : public FieldPrototype<DATA_FIELD, uint8_t*, BUFFER, F, MAX, SIZE_MAX> {
  using Base = FieldPrototype<DATA_FIELD, uint8_t*, BUFFER, F, MAX, SIZE_MAX>;

  template <typename E>
  static constexpr bool IS_EMPTY_KIND = std::is_same_v<typename E::payload_type, EmptyDataType>;

  static constexpr bool ids_distinct() {
    constexpr size_t ids[] = {Entries::PACKET_ID...};
    for (size_t i = 0; i < sizeof...(Entries); ++i)
      for (size_t j = i + 1; j < sizeof...(Entries); ++j)
        if (ids[i] == ids[j]) return false;
    return true;
  }

 public:
  using copy_type = PayloadCopy;
  static_assert(sizeof...(Entries) > 0, "a payload field lists at least one packet id");
  static_assert(ids_distinct(), "packet ids of one list must be distinct");
  static_assert(((std::is_same_v<typename Entries::payload_type, uint8_t*> || IS_EMPTY_KIND<Entries>) && ...),
                "payload types are uint8_t* or EmptyDataType");

  DataFieldPrototype() = default;

  // Selects the entry of `id`: true, and an EmptyDataType entry sets the
  // stored size to 0 while a byte entry keeps it. False for an id outside
  // the list, changing nothing.
  bool set_id(int id) {
    const auto wanted = static_cast<uint64_t>(static_cast<int64_t>(id));
    bool found = false;
    (
        [&] {
          if (wanted == Entries::PACKET_ID) {
            found = true;
            this->template set_size<typename Entries::payload_type>(SIZE_MAX);
          }
        }(),
        ...);
    if (found) current_id_ = id;
    return found;
  }

  // The payload size `id` gives now: the stored size for a byte entry, 0 for
  // an EmptyDataType entry, SIZE_MAX for an id outside the list.
  size_t packet_size(int id) const {
    const auto wanted = static_cast<uint64_t>(static_cast<int64_t>(id));
    size_t result = SIZE_MAX;
    ((wanted == Entries::PACKET_ID ? (result = IS_EMPTY_KIND<Entries> ? 0 : this->size) : 0), ...);
    return result;
  }

  // packet_size() of the current id: SIZE_MAX while none is selected.
  size_t get_size() const override { return packet_size(current_id_); }

  // No id and stored size 0; the received count and the offset stay.
  void reset() override {
    current_id_ = -1;
    this->size = 0;
  }

  int current_id() const { return current_id_; }

  // The payload as a value, by the current id's kind.
  PayloadCopy get_copy() const {
    PayloadCopy copy;
    const bool matched = ((current_id_ >= 0 && static_cast<size_t>(current_id_) == Entries::PACKET_ID
                               ? (copy = make_copy<Entries>(), true)
                               : false) ||
                          ...);
    (void)matched;
    return copy;
  }

 private:
  template <typename E>
  PayloadCopy make_copy() const {
    if constexpr (IS_EMPTY_KIND<E>) {
      return EmptyDataType{};
    } else {
      const size_t n = get_size();
      return std::vector<uint8_t>(this->begin(), this->begin() + n);
    }
  }

  int32_t current_id_ = -1;
};

}  // namespace proto
