// proto::RxContainer: the stream parser of one packet layout. It turns a
// byte stream, fed in chunks of any size, into complete frames checked by
// the fields' completion hooks: it hunts the layout's constant prefix byte
// by byte, fills each field in place in its static frame buffer, drops a
// frame at the first mismatch and resumes the hunt, and hands every complete
// frame to its receive callbacks (newest first) before resetting.
//
// Takes no lock: fill() must run on one thread at a time, and callbacks are
// registered before bytes arrive. Diagnostics go to standard output only
// while the debug switch is on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/field_container.h"
#include "proto/field_flags.h"
#include "proto/field_name.h"
#include "proto/field_prototype.h"
#include "proto/match_status.h"
#include "proto/parse_reports.h"
#include "proto/span/custom_span.h"

namespace proto {

template <typename Fields, typename Crc>
class RxContainer : public FieldContainer<Fields, Crc> {
  using Base = FieldContainer<Fields, Crc>;

 public:
  using Base::FIELD_COUNT;
  using ReceiveCallback = std::function<void(RxContainer&)>;
  using ReceiveToken = std::shared_ptr<ReceiveCallback>;

  // Installs the default hooks into the fields of the layout that have none,
  // then resets.
  RxContainer() {
    this->template install_default_hook<LEN_FIELD>(&RxContainer::set_data_len);
    this->template install_default_hook<ALEN_FIELD>(&RxContainer::check_alen);
    this->template install_default_hook<CRC_FIELD>(&RxContainer::check_crc);
    this->template install_default_hook<TYPE_FIELD>(&RxContainer::check_type);
    this->template install_default_hook<JSON_FIELD>(&RxContainer::check_json);
    this->template install_default_hook<SOURCE_FIELD>(&RxContainer::check_not_self);
    this->template install_default_hook<CHANNEL_FIELD>(&RxContainer::check_channel_in_range);
    this->template install_default_hook<OPT_FIELD>(&RxContainer::set_opt_size);
    this->reset();
  }

  // Registers `callback` for complete frames; it stays registered while the
  // returned token (or a copy) lives.
  ReceiveToken add_receive_callback(const ReceiveCallback& callback) {
    auto token = std::make_shared<ReceiveCallback>(callback);
    receive_callbacks_.push_back(token);
    return token;
  }

  // Drops any frame in progress, received counts and hook state included, so
  // that the next byte is hunted as the start of a prefix.
  void restart() {
    this->reset();
    this->for_each_type([](auto& field) {
      field.received = 0;
      field.offset = 0;
      field.scratch.fill(0);
    });
  }

  // Feeds `data` to the parser; complete frames reach the callbacks on this
  // thread before the bytes after them are parsed. `consumed` holds the byte
  // count of the last step on return.
  void fill(const CustomSpan<uint8_t>& data, size_t& consumed) { feed(data, consumed, false); }

  // Parses `data` as one whole datagram of a datagram transport: restarts
  // first, and the first frame dropped after its prefix ends the datagram,
  // since what follows it there is that frame's own bytes. Bytes before a
  // prefix are hunted through, and further frames after a complete one are
  // parsed, as by fill().
  void fill_datagram(const CustomSpan<uint8_t>& data, size_t& consumed) {
    restart();
    feed(data, consumed, true);
  }

  // Step of field I: takes bytes of `rest` into it and completes it.
  template <size_t I>
  MatchStatus fill_fields(CustomSpan<uint8_t>& rest, size_t& consumed) {
    auto& field = this->template field_at<I>();
    using Field = std::remove_reference_t<decltype(field)>;
    const size_t need = field.get_size();
    if (need == 0) return COMPLETE;
    if (need == SIZE_MAX || field.offset > K_FRAME_BUFFER_SIZE || need > K_FRAME_BUFFER_SIZE - field.offset) {
      return MISMATCH;
    }
    const size_t left = need > field.received ? need - field.received : 0;
    const size_t n = rest.size() < left ? rest.size() : left;
    uint8_t* dst = field.begin();
    if constexpr (Field::HAS_CONST) {
      if (std::memcmp(rest.data(), Field::const_bytes() + field.received, n) != 0) {
        consumed += 1;
        return MISMATCH;
      }
      std::memcpy(dst + field.received, rest.data(), n);
    } else if constexpr (has_flag(Field::FLAGS, REVERSED)) {
      for (size_t j = 0; j < n; ++j) dst[need - 1 - field.received - j] = rest.data()[j];
    } else {
      std::memcpy(dst + field.received, rest.data(), n);
    }
    field.received += n;
    consumed += n;
    if (field.size != SIZE_MAX && field.received < field.size) return NEED_MORE;
    if (field.match != nullptr) {
      const size_t before = field.received;
      const MatchStatus status = field.match(this);
      consumed = consumed + field.received - before;
      return status;
    }
    field.received = 0;
    return COMPLETE;
  }

  // Runs the step of the field at run-time position `index`: places the
  // field at its buffer's running offset, fills it, and advances the running
  // offset past it once complete. An index beyond the layout is a mismatch.
  MatchStatus static_for_index(size_t index, CustomSpan<uint8_t>& rest, size_t& consumed) {
    if (index >= FIELD_COUNT) return MISMATCH;
    return (this->*K_STEPS[index])(rest, consumed);
  }

  // The default completion hooks; each takes the container as `context`.

  // LEN: the payload size is LEN minus the other LEN-counted fields; a LEN
  // below them, or one leaving more than the payload's maximum, mismatches.
  static MatchStatus set_data_len(void* context) {
    if constexpr (!(Base::template has_field<LEN_FIELD>())) {
      return COMPLETE;
    } else {
      auto& self = *static_cast<RxContainer*>(context);
      if constexpr (Base::template has_field<DATA_FIELD>()) {
        auto& len = self.template get<LEN_FIELD>();
        auto& data = self.template get<DATA_FIELD>();
        using LenT = typename std::remove_reference_t<decltype(len)>::value_type;
        using Data = std::remove_reference_t<decltype(data)>;
        const LenT value = len.get_copy();
        LenT counted = 0;
        self.for_each_type([&](auto& field) {
          using F = std::remove_reference_t<decltype(field)>;
          if constexpr (has_flag(F::FLAGS, IN_LEN) && F::NAME != DATA_FIELD) {
            if (field.size != SIZE_MAX) counted = static_cast<LenT>(counted + field.get_size());
          }
        });
        const LenT payload = static_cast<LenT>(value - counted);
        if (data.size != 0 && data.size != SIZE_MAX && payload != data.get_size()) {
          if (self.is_debug(PRINT_PARSE_ERRORS)) {
            detail::print_length_field_mismatch(static_cast<uint32_t>(value + data.get_size() - payload), value);
          }
          return MISMATCH;
        }
        if (payload > Data::MAX_SIZE) return MISMATCH;
        data.size = payload;
      }
      return COMPLETE;
    }
  }

  // ALEN: must be the complement of LEN, taken as a byte.
  static MatchStatus check_alen(void* context) {
    if constexpr (!(Base::template has_field<ALEN_FIELD>())) {
      return COMPLETE;
    } else {
      auto& self = *static_cast<RxContainer*>(context);
      if constexpr (Base::template has_field<LEN_FIELD>()) {
        const uint32_t len = self.template get<LEN_FIELD>().get_copy();
        const auto alen = static_cast<uint8_t>(self.template get<ALEN_FIELD>().get_copy());
        const auto complemented = static_cast<uint8_t>(~alen);
        if (len != complemented) {
          if (self.is_debug(PRINT_PARSE_ERRORS)) detail::print_alen_field_mismatch(~len, ~uint32_t{complemented});
          return MISMATCH;
        }
      }
      return COMPLETE;
    }
  }

  // CRC: the low bits of the CRC-32 chained over the CRC-covered fields.
  static MatchStatus check_crc(void* context) {
    if constexpr (!(Base::template has_field<CRC_FIELD>())) {
      return COMPLETE;
    } else {
      auto& self = *static_cast<RxContainer*>(context);
      auto& crc_field = self.template get<CRC_FIELD>();
      using CrcT = typename std::remove_reference_t<decltype(crc_field)>::value_type;
      const CrcT received = crc_field.get_copy();
      const auto computed = static_cast<CrcT>(self.frame_crc());
      if (received == computed) return COMPLETE;
      if (self.is_debug(PRINT_PARSE_ERRORS)) detail::print_crc_field_mismatch(computed, received, 8);
      return MISMATCH;
    }
  }

  // TYPE: selects the payload kind; an id the payload field does not list
  // mismatches.
  static MatchStatus check_type(void* context) {
    if constexpr (!(Base::template has_field<TYPE_FIELD>())) {
      return COMPLETE;
    } else {
      auto& self = *static_cast<RxContainer*>(context);
      if constexpr (Base::template has_field<DATA_FIELD>()) {
        auto& data = self.template get<DATA_FIELD>();
        const auto id = self.template get<TYPE_FIELD>().get_copy();
        if (!data.set_id(static_cast<int>(id))) {
          if (self.is_debug(PRINT_PARSE_ERRORS)) detail::print_unknown_type_id(id);
          return MISMATCH;
        }
        const size_t kind_size = data.get_size();
        if (kind_size == SIZE_MAX) return MISMATCH;
        if (data.size != 0 && data.size != SIZE_MAX && data.size != kind_size) {
          if (self.is_debug(PRINT_PARSE_ERRORS)) detail::print_data_field_size_mismatch(id, kind_size, data.size);
          return MISMATCH;
        }
        data.size = kind_size;
      }
      return COMPLETE;
    }
  }

  // JSON_FIELD: complete where the JSON object or array that opens the field
  // closes; bytes after it go back to the stream. A field sized by its
  // content takes the value's size; a fixed-size field must be filled by the
  // value exactly; a value that cannot close within the field mismatches.
  static MatchStatus check_json(void* context) {
    if constexpr (!(Base::template has_field<JSON_FIELD>())) {
      return COMPLETE;
    } else {
      auto& self = *static_cast<RxContainer*>(context);
      return scan_json(self.template get<JSON_FIELD>());
    }
  }

  // SOURCE: the node's own address (low bits of the source-match value)
  // marks its own frame coming back.
  static MatchStatus check_not_self(void* context) {
    if constexpr (!(Base::template has_field<SOURCE_FIELD>())) {
      return COMPLETE;
    } else {
      auto& self = *static_cast<RxContainer*>(context);
      auto& source = self.template get<SOURCE_FIELD>();
      using SourceT = typename std::remove_reference_t<decltype(source)>::value_type;
      return source.get_copy() == static_cast<SourceT>(self.source_match_value()) ? MISMATCH : COMPLETE;
    }
  }

  // CHANNEL: accepted within [minimum, maximum].
  static MatchStatus check_channel_in_range(void* context) {
    if constexpr (!(Base::template has_field<CHANNEL_FIELD>())) {
      return COMPLETE;
    } else {
      auto& self = *static_cast<RxContainer*>(context);
      auto& channel = self.template get<CHANNEL_FIELD>();
      using ChannelT = typename std::remove_reference_t<decltype(channel)>::value_type;
      const ChannelT value = channel.get_copy();
      return self.template channel_accept_min<ChannelT>() <= value && value <= self.template channel_accept_max<ChannelT>()
                 ? COMPLETE
                 : MISMATCH;
    }
  }

  // OPT_FIELD: grows the field one byte at a time until its present members
  // are in.
  static MatchStatus set_opt_size(void* context) {
    if constexpr (!(Base::template has_field<OPT_FIELD>())) {
      return COMPLETE;
    } else {
      auto& field = static_cast<RxContainer*>(context)->template get<OPT_FIELD>();
      const size_t probe = field.probe_size();
      if (probe == field.received) return COMPLETE;
      field.size = probe;
      return NEED_MORE;
    }
  }

 private:
  using Step = MatchStatus (RxContainer::*)(CustomSpan<uint8_t>&, size_t&);

  void feed(const CustomSpan<uint8_t>& data, size_t& consumed, bool drop_ends_input) {
    CustomSpan<uint8_t> rest = data;
    while (!rest.empty()) {
      consumed = 0;
      const size_t index = this->field_index_;
      if (index == 0) {
        // Bytes that cannot start the prefix go at once, without a step each.
        consumed = bytes_before_prefix_start(rest);
        if (consumed != 0) {
          rest = rest.subspan(consumed);
          continue;
        }
      }
      const MatchStatus status = static_for_index(index, rest, consumed);
      if (status == COMPLETE) {
        ++this->field_index_;
        if (this->field_index_ == FIELD_COUNT) complete_frame();
      } else if (status == MISMATCH || consumed == 0) {
        // A field that asks for more without taking a byte cannot progress.
        drop_frame(index, consumed);
        if (drop_ends_input && index != 0) return;
      }
      rest = rest.subspan(consumed);
    }
  }

  // While no prefix byte is held: the bytes of `rest` before the first one
  // that equals the prefix's first byte (all of them when none does).
  size_t bytes_before_prefix_start(const CustomSpan<uint8_t>& rest) {
    auto& prefix = this->template field_at<0>();
    using Prefix = std::remove_reference_t<decltype(prefix)>;
    if constexpr (Prefix::HAS_CONST) {
      if (prefix.received != 0 || prefix.get_size() == 0) return 0;
      const void* hit = std::memchr(rest.data(), Prefix::const_bytes()[0], rest.size());
      return hit == nullptr ? rest.size() : static_cast<size_t>(static_cast<const uint8_t*>(hit) - rest.data());
    } else {
      return 0;
    }
  }


  static constexpr std::array<Step, FIELD_COUNT> K_STEPS = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Step, FIELD_COUNT>{&RxContainer::template placed_step<I>...};
  }(std::make_index_sequence<FIELD_COUNT>{});

  template <size_t I>
  MatchStatus placed_step(CustomSpan<uint8_t>& rest, size_t& consumed) {
    auto& field = this->template field_at<I>();
    size_t& running = this->running_offset(field.BASE);
    field.offset = running;
    const MatchStatus status = fill_fields<I>(rest, consumed);
    if (status == COMPLETE) running = field.offset + field.get_size();
    return status;
  }

  // The JSON scan state, kept in the first 16 bytes of the field's scratch
  // area; all zero is the cleared state.
  struct JsonScan {
    uint32_t position;      // next byte to scan
    int16_t brace_depth;
    int16_t bracket_depth;
    uint8_t in_string;
    uint8_t escape;
    uint8_t unused[2];
    int32_t value_end;      // one past the closing brace or bracket, 0 while none
  };
  static_assert(sizeof(JsonScan) == 16);

  template <typename Field>
  static MatchStatus scan_json(Field& field) {
    JsonScan scan;
    std::memcpy(&scan, field.scratch.data(), sizeof(scan));
    const auto finish = [&](MatchStatus status, bool clear) {
      if (clear) scan = JsonScan{};
      std::memcpy(field.scratch.data(), &scan, sizeof(scan));
      return status;
    };
    if (field.size != SIZE_MAX && field.received < field.size) return NEED_MORE;
    if (scan.position > field.received) scan = JsonScan{};
    const uint8_t* bytes = field.begin();
    // The value is an object or an array from the field's first byte on, so
    // that the field's end never depends on how the bytes were chunked.
    if (scan.position == 0 && field.received > 0 && bytes[0] != '{' && bytes[0] != '[') {
      return finish(MISMATCH, true);
    }
    for (; scan.position < field.received; ++scan.position) {
      const uint8_t b = bytes[scan.position];
      if (scan.escape) {
        scan.escape = 0;
      } else if (b == '\\') {
        scan.escape = 1;
      } else if (b == '"') {
        scan.in_string ^= 1;
      } else if (!scan.in_string) {
        if (b == '{') ++scan.brace_depth;
        if (b == '[') ++scan.bracket_depth;
        if (b == '}' || b == ']') {
          (b == '}' ? scan.brace_depth : scan.bracket_depth) -= 1;
          if (scan.brace_depth < 0 || scan.bracket_depth < 0) return finish(MISMATCH, true);
          scan.value_end = static_cast<int32_t>(scan.position + 1);
          if (scan.brace_depth == 0 && scan.bracket_depth == 0) {
            ++scan.position;
            break;  // the value has closed; what follows is not part of it
          }
        }
      }
    }
    const bool open = scan.in_string || scan.brace_depth > 0 || scan.bracket_depth > 0;
    if (open) {
      // A value that cannot close within the field's room never will.
      return field.received >= field.get_size() ? finish(MISMATCH, true) : finish(NEED_MORE, false);
    }
    if (scan.value_end == 0) return finish(MISMATCH, true);
    const auto end = static_cast<size_t>(scan.value_end);
    if (end < field.received) field.received = end;
    if (field.size == SIZE_MAX) {
      field.size = end;  // a field sized by its content ends with its value
      return finish(COMPLETE, true);
    }
    // A fixed-size field must be filled by its value exactly.
    return finish(end == field.get_size() ? COMPLETE : MISMATCH, true);
  }

  void complete_frame() {
    for (size_t i = receive_callbacks_.size(); i-- > 0;) {
      if (auto callback = receive_callbacks_[i].lock()) {
        (*callback)(*this);
      } else {
        receive_callbacks_.erase(receive_callbacks_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    this->reset();
  }

  // Drops the frame after field `index` failed in the step that counted
  // `consumed` bytes, and sets `consumed` to the bytes that are not fed
  // again.
  void drop_frame(size_t index, size_t& consumed) {
    if (index == 0) {
      const auto& prefix = this->template field_at<0>();
      if (prefix.received != 0 && prefix.received != prefix.get_size()) consumed = 0;
      if (consumed == 0 && prefix.received == 0) consumed = 1;
    } else {
      consumed = 0;
      if (this->is_debug(PRINT_PARSE_ERRORS)) dump_broken_frame(index);
    }
    this->reset();
  }

  void dump_broken_frame(size_t failed_index) {
    std::cout << "-------------BROKEN PACKET START-------------\n";
    size_t position = 0;
    this->for_each_type([&](auto& field) {
      if (position++ > failed_index) return;
      size_t count = field.get_size();
      if (count == SIZE_MAX || field.offset > K_FRAME_BUFFER_SIZE) count = 0;
      if (count > K_FRAME_BUFFER_SIZE - field.offset) count = K_FRAME_BUFFER_SIZE - field.offset;
      detail::print_field_bytes(to_string(field.NAME), field.begin(), count, field.received);
    });
    std::cout << "-------------BROKEN PACKET STOP-------------\n";
  }

  std::vector<std::weak_ptr<ReceiveCallback>> receive_callbacks_;
};

}  // namespace proto
