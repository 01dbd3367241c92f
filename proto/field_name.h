// proto::FieldName: the field names shared by every packet layout, with their
// display names. JSON_FIELD (3) and OPT_FIELD (27) have none.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace proto {

enum FieldName : uint8_t {
  ID_FIELD = 0,
  ID_2_FIELD = 1,
  TYPE_FIELD = 2,
  JSON_FIELD = 3,
  REQ_TYPE_FIELD = 4,
  ANS_TYPE_FIELD = 5,
  LEN_FIELD = 6,
  ALEN_FIELD = 7,
  SOURCE_FIELD = 8,
  DEST_FIELD = 9,
  VERSION_FIELD = 10,
  NUMBER_FIELD = 11,
  DATA_FIELD = 12,
  CRC_FIELD = 13,
  SESSION_FIELD = 14,
  DUMP_FIELD = 15,
  HEADER_FIELD = 16,
  BIN_FIELD = 17,
  TIME_FIELD = 18,
  HEIGHT_FIELD = 19,
  WIDTH_FIELD = 20,
  STATUS_FIELD = 21,
  TTL_FIELD = 22,
  FLAGS_FIELD = 23,
  TOPIC_FIELD = 24,
  SOURCE_2_FIELD = 25,
  CHANNEL_FIELD = 26,
  OPT_FIELD = 27,
};

// Display names in ascending value order; the only source of them.
inline constexpr std::array<std::pair<FieldName, std::string_view>, 26> K_FIELD_NAME_STRINGS = {{
    {ID_FIELD, "ID_FIELD"},
    {ID_2_FIELD, "ID_2_FIELD"},
    {TYPE_FIELD, "TYPE_FIELD"},
    {REQ_TYPE_FIELD, "REQ_TYPE_FIELD"},
    {ANS_TYPE_FIELD, "ANS_TYPE_FIELD"},
    {LEN_FIELD, "LEN_FIELD"},
    {ALEN_FIELD, "ALEN_FIELD"},
    {SOURCE_FIELD, "SOURCE_FIELD"},
    {DEST_FIELD, "DEST_FIELD"},
    {VERSION_FIELD, "VERSION_FIELD"},
    {NUMBER_FIELD, "NUMBER_FIELD"},
    {DATA_FIELD, "DATA_FIELD"},
    {CRC_FIELD, "CRC_FIELD"},
    {SESSION_FIELD, "SESSION_FIELD"},
    {DUMP_FIELD, "DUMP_FIELD"},
    {HEADER_FIELD, "HEADER_FIELD"},
    {BIN_FIELD, "BIN_FIELD"},
    {TIME_FIELD, "TIME_FIELD"},
    {HEIGHT_FIELD, "HEIGHT_FIELD"},
    {WIDTH_FIELD, "WIDTH_FIELD"},
    {STATUS_FIELD, "STATUS_FIELD"},
    {TTL_FIELD, "TTL_FIELD"},
    {FLAGS_FIELD, "FLAGS_FIELD"},
    {TOPIC_FIELD, "TOPIC_FIELD"},
    {SOURCE_2_FIELD, "SOURCE_2_FIELD"},
    {CHANNEL_FIELD, "CHANNEL_FIELD"},
}};

// Display name of `name`, or "UNKNOWN" when it has none. Never allocates.
constexpr std::string_view to_string(FieldName name) {
  for (const auto& [value, text] : K_FIELD_NAME_STRINGS) {
    if (value == name) return text;
  }
  return "UNKNOWN";
}

}  // namespace proto
