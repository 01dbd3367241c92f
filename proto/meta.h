// Compile-time look-ups over tuples whose element types carry a field name
// as `NAME` (field descriptors, named values, field infos).
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "proto/field_name.h"

namespace proto::meta {

inline constexpr size_t K_NOT_FOUND = static_cast<size_t>(-1);

// Position of the first element at or after START whose type is named N,
// or K_NOT_FOUND.
template <FieldName N, typename Tuple, size_t START = 0>
constexpr size_t index_of_name() {
  return []<size_t... I>(std::index_sequence<I...>) {
    size_t found = K_NOT_FOUND;
    ((found == K_NOT_FOUND && I >= START &&
              std::remove_cvref_t<std::tuple_element_t<I, Tuple>>::NAME == N
          ? (found = I, 0)
          : 0),
     ...);
    return found;
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <FieldName N, typename Tuple, size_t START = 0>
inline constexpr bool has_name = index_of_name<N, Tuple, START>() != K_NOT_FOUND;

// The first element of `tuple` named N; a name the tuple lacks does not
// compile.
template <FieldName N, typename Tuple>
constexpr decltype(auto) get_named(Tuple& tuple) {
  constexpr size_t index = index_of_name<N, std::remove_const_t<Tuple>>();
  static_assert(index != K_NOT_FOUND, "no element of this name");
  return std::get<index>(tuple);
}

// Calls `f` on every element of `tuple`, first to last.
template <typename Tuple, typename F>
constexpr void for_each(Tuple& tuple, F&& f) {
  std::apply([&](auto&... element) { (f(element), ...); }, tuple);
}

}  // namespace proto::meta
