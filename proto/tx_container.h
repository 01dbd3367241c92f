// proto::TxContainer: the frame builder of one packet layout. It fills the
// layout's static frame buffer from the values the caller names field by
// field (FieldInfo), lets its hooks fill LEN, CRC, SOURCE and CHANNEL, and
// writes the frame field by field to its transport between begin_frame()
// and end_frame(). Not safe for concurrent use: the protocol endpoint's send
// lock serialises whole frames. Allocates nothing per frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "proto/field_container.h"
#include "proto/field_info.h"
#include "proto/interface/interface.h"
#include "proto/match_status.h"
#include "proto/meta.h"
#include "proto/span/custom_span.h"

namespace proto {

template <typename Fields, typename Crc>
class TxContainer : public FieldContainer<Fields, Crc> {
  using Base = FieldContainer<Fields, Crc>;

 public:
  // Time each field's write may take.
  static constexpr std::chrono::milliseconds K_FIELD_WRITE_TIMEOUT{1000};

  // Installs the builder's hooks into the fields of the layout that have
  // none, then resets.
  TxContainer() {
    this->template install_default_hook<LEN_FIELD>(&TxContainer::calc_len);
    this->template install_default_hook<ALEN_FIELD>(&TxContainer::set_alen);
    this->template install_default_hook<CRC_FIELD>(&TxContainer::set_crc);
    this->template install_default_hook<SOURCE_FIELD>(&TxContainer::set_source);
    this->template install_default_hook<CHANNEL_FIELD>(&TxContainer::set_channel);
    this->reset();
  }

  void reset() override { Base::reset(); }

  // The transport frames are written to; it must outlive its use here.
  void set_interface(interface::IInterface& transport) { interface_ = &transport; }

  // Builds one frame from `infos` and writes it. Returns the frame's length
  // as built (also when no transport is set or the transport refused it),
  // or 0 for a frame that cannot be built: a message type the payload field
  // does not know, or a value its field cannot hold (a payload above the
  // maximum); nothing is written then.
  template <typename... Infos>
  size_t send_packet(Infos&&... infos) {
    this->reset();
    delivered_ = false;
    const auto packed = std::make_tuple(infos...);
    if constexpr (Base::template has_field<DATA_FIELD>() && meta::has_name<TYPE_FIELD, decltype(packed)>) {
      uint8_t id;
      std::memcpy(&id, get_field_info_by_name<TYPE_FIELD>(packed).pointer, 1);
      if (!this->template get<DATA_FIELD>().set_id(id)) {
        this->reset();
        return 0;
      }
    }
    return construct_packet_from_tuple(packed);
  }

  // True when the last send_packet went out whole: a transport was set,
  // took every field and ended the frame with success.
  bool last_send_delivered() const { return delivered_; }

  template <typename... Infos>
  size_t construct_packet_from_tuple(const std::tuple<Infos...>& infos) {
    return construct_packet_impl(infos);
  }

  // Sizes every named field, fills every field in layout order (value, hook
  // or constant) and writes them.
  template <typename... Infos>
  size_t construct_packet_impl(const std::tuple<Infos...>& infos) {
    using InfoTuple = std::tuple<Infos...>;
    bool sized = true;
    for_each_info(infos, [&](const auto& info) {
      using Info = std::remove_cvref_t<decltype(info)>;
      auto& field = this->template get<Info::NAME>();
      using F = std::remove_reference_t<decltype(field)>;
      const bool ok = field.template set_size<typename Info::value_type>(info.count);
      if (!ok && !F::SIZES_ITSELF_IN_SET) sized = false;
    });
    if (!sized) {
      this->reset();
      return 0;
    }

    this->for_each_type([&](auto& field) {
      using F = std::remove_reference_t<decltype(field)>;
      size_t& running = this->running_offset(F::BASE);
      field.set_offset(running);
      if constexpr (F::HAS_CONST) {
        if (field.match != nullptr) {
          field.match(this);
        } else {
          field.apply_const();
        }
      } else {
        if constexpr (meta::has_name<F::NAME, InfoTuple>) {
          const auto& info = get_field_info_by_name<F::NAME>(infos);
          check_info_type<F, std::remove_cvref_t<decltype(info)>>();
          field.set(static_cast<const void*>(info.pointer));
        }
        if (field.match != nullptr) field.match(this);
      }
      running += field.get_size();
    });

    if (interface_ != nullptr) interface_->begin_frame();
    bool delivered = interface_ != nullptr;
    size_t total = 0;
    this->for_each_type([&](auto& field) {
      const size_t n = field.get_size();
      total += n;
      if (this->is_debug(PRINT_SENT_FIELDS)) field.print();
      if (interface_ != nullptr) {
        delivered = interface_->write(CustomSpan<uint8_t>(field.begin(), n), K_FIELD_WRITE_TIMEOUT) && delivered;
      }
    });
    if (interface_ != nullptr) delivered = interface_->end_frame() && delivered;
    delivered_ = delivered;
    return total;
  }

  // LEN: the sum of the sizes of the LEN-counted fields.
  static MatchStatus calc_len(void* context) {
    if constexpr (!(Base::template has_field<LEN_FIELD>())) {
      return COMPLETE;
    } else {
      auto& self = *static_cast<TxContainer*>(context);
      auto& len = self.template get<LEN_FIELD>();
      using LenT = typename std::remove_reference_t<decltype(len)>::value_type;
      LenT sum = 0;
      self.for_each_type([&](auto& field) {
        using F = std::remove_reference_t<decltype(field)>;
        if constexpr (has_flag(F::FLAGS, IN_LEN)) sum = static_cast<LenT>(sum + field.get_size());
      });
      len.set(sum);
      return COMPLETE;
    }
  }

  // ALEN: layouts that have one fill it themselves.
  static MatchStatus set_alen(void*) { return COMPLETE; }

  // CRC: the low bits of the CRC-32 over the CRC-covered fields.
  static MatchStatus set_crc(void* context) {
    if constexpr (!(Base::template has_field<CRC_FIELD>())) {
      return COMPLETE;
    } else {
      auto& self = *static_cast<TxContainer*>(context);
      auto& crc = self.template get<CRC_FIELD>();
      using CrcT = typename std::remove_reference_t<decltype(crc)>::value_type;
      crc.set(static_cast<CrcT>(self.frame_crc()));
      return COMPLETE;
    }
  }

  // SOURCE: the low bits of the source-match value.
  static MatchStatus set_source(void* context) {
    if constexpr (!(Base::template has_field<SOURCE_FIELD>())) {
      return COMPLETE;
    } else {
      auto& self = *static_cast<TxContainer*>(context);
      auto& source = self.template get<SOURCE_FIELD>();
      using SourceT = typename std::remove_reference_t<decltype(source)>::value_type;
      source.set(static_cast<SourceT>(self.source_match_value()));
      return COMPLETE;
    }
  }

  // CHANNEL: the channel stamp.
  static MatchStatus set_channel(void* context) {
    if constexpr (!(Base::template has_field<CHANNEL_FIELD>())) {
      return COMPLETE;
    } else {
      auto& self = *static_cast<TxContainer*>(context);
      auto& channel = self.template get<CHANNEL_FIELD>();
      using ChannelT = typename std::remove_reference_t<decltype(channel)>::value_type;
      channel.set(self.template channel_stamp<ChannelT>());
      return COMPLETE;
    }
  }

 private:
  // The value an info points at must be what its field copies out of it.
  template <typename F, typename Info>
  static constexpr void check_info_type() {
    using V = std::remove_cv_t<typename Info::value_type>;
    if constexpr (requires { typename F::StagingTuple; }) {
      static_assert(std::is_same_v<V, typename F::StagingTuple>, "the optional members take their staging tuple");
    } else if constexpr (F::DEFAULT_SIZE != SIZE_MAX) {
      static_assert(sizeof(V) >= F::DEFAULT_SIZE, "the value is smaller than its field");
    }
  }

  interface::IInterface* interface_ = nullptr;
  bool delivered_ = false;
};

}  // namespace proto
