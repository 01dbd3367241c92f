// proto::FieldInfo: the caller's value for one field of a frame to send, as
// a pointer and a count. It owns nothing; the value must stay valid until the
// frame is built. The count is the payload's byte count for a payload field,
// a size hint for the optional-members field, and ignored for a fixed field.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "proto/field_name.h"
#include "proto/meta.h"

namespace proto {

template <FieldName N, typename T>
struct FieldInfo {
  static constexpr FieldName NAME = N;
  using value_type = T;
  T* pointer;
  size_t count;
};

template <FieldName N, typename T>
FieldInfo<N, T> make_field_info(T* pointer, size_t count) {
  return FieldInfo<N, T>{pointer, count};
}

// Calls `f` on each info of `infos`, first to last.
template <typename... Infos, typename F>
void for_each_info(const std::tuple<Infos...>& infos, F&& f) {
  std::apply([&](const Infos&... info) { (f(info), ...); }, infos);
}

// The first info named N; a name the tuple lacks does not compile.
template <FieldName N, typename... Infos>
decltype(auto) get_field_info_by_name(std::tuple<Infos...>& infos) {
  return meta::get_named<N>(infos);
}
template <FieldName N, typename... Infos>
decltype(auto) get_field_info_by_name(const std::tuple<Infos...>& infos) {
  return meta::get_named<N>(infos);
}

}  // namespace proto
