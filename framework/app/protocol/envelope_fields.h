// Reading and writing the fields of the app-control envelope family: every
// reply carries "status" ("ok" or "error") and, when not empty, "error";
// numbers travel as decimal text and are read leniently (leading digits, 0
// when there are none); lists travel as lines of the payload joined by line
// feeds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/bus/wire/envelope.h"

namespace velmarch::detail {

class EnvelopeFieldReader {
 public:
  // Decodes `bytes`; throws std::invalid_argument "Envelope: truncated or
  // malformed" when they are no envelope (an empty body included).
  explicit EnvelopeFieldReader(const std::vector<std::uint8_t>& bytes);

  // The field's text, or null when the envelope has no such field.
  const std::string* find(const std::string& key) const;

  // Each sets `out` from the field when present and leaves it otherwise.
  // Unsigned fields read as unsigned 64-bit values ("-1" wraps around), a
  // 32-bit member keeping the low 32 bits; signed ones as signed 64-bit
  // values, held at the limits.
  void read(const std::string& key, std::string& out) const;
  void read(const std::string& key, std::uint64_t& out) const;
  void read(const std::string& key, std::uint32_t& out) const;
  void read(const std::string& key, std::int64_t& out) const;
  void read(const std::string& key, std::int32_t& out) const;

  // `ok` true exactly when "status" is "ok"; `error` the "error" field or
  // empty.
  void read_status(bool& ok, std::string& error) const;

  const std::vector<std::uint8_t>& payload() const { return envelope_.payload; }

  // The payload split at line feeds; an empty payload gives no lines and a
  // final line feed no empty line.
  std::vector<std::string> payload_lines() const;
  // Calls `each` with the same lines in order, each a view into the payload.
  template <class Each>
  void for_each_payload_line(Each&& each) const {
    const std::string_view p(reinterpret_cast<const char*>(envelope_.payload.data()), envelope_.payload.size());
    std::size_t begin = 0;
    while (begin < p.size()) {
      std::size_t end = p.find('\n', begin);
      if (end == std::string_view::npos) end = p.size();
      each(p.substr(begin, end - begin));
      begin = end + 1;
    }
  }

 private:
  bus::Envelope envelope_;
};

class EnvelopeFieldWriter {
 public:
  EnvelopeFieldWriter& text(const std::string& key, std::string value);
  template <class Int>
  EnvelopeFieldWriter& number(const std::string& key, Int value) {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    return text(key, std::to_string(value));
  }

  // "status" from `ok`, and "error" when `error` is not empty.
  EnvelopeFieldWriter& status(bool ok, const std::string& error);

  // The payload: the lines joined by line feeds, none after the last.
  EnvelopeFieldWriter& lines(const std::vector<std::string>& lines);

  std::vector<std::uint8_t> build() const;

 private:
  bus::Envelope envelope_;
};

}  // namespace velmarch::detail
