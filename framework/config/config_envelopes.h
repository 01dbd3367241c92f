// Request and reply records of the `config` bus service of every application,
// with their wire forms. Every body is an encoded bus Envelope except the list
// request, which is an empty byte string. A reply carries "status" ("ok" or
// "error") and "error" only when its text is not empty; the list reply holds
// one row per field in its payload, rows joined by line feeds and columns by
// the byte 0x1F: name, type, current value, default value, "1"/"0" for the
// default flag, description.
//
// Kept inline: the settings store serves these topics and is built below the
// application layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/bus/wire/envelope.h"
#include "framework/config/config.h"
#include "framework/text/split_text.h"

namespace velmarch::config {

using ConfigEnvelopeBytes = std::vector<std::uint8_t>;

namespace detail {

inline constexpr char K_CONFIG_ROW_SEPARATOR = '\n';
inline constexpr char K_CONFIG_COLUMN_SEPARATOR = '\x1F';

inline bus::Envelope config_reply_envelope(bool ok, const std::string& error) {
  bus::Envelope envelope;
  envelope.fields["status"] = ok ? "ok" : "error";
  if (!error.empty()) envelope.fields["error"] = error;
  return envelope;
}

// The field's text, or empty when the envelope has none.
inline std::string config_envelope_field(const bus::Envelope& envelope, const std::string& key) {
  return bus::field_or_empty(envelope, key);
}

inline void read_config_reply_status(const bus::Envelope& envelope, bool& ok, std::string& error) {
  const auto it = envelope.fields.find("status");
  ok = it != envelope.fields.end() && it->second == "ok";
  error = config_envelope_field(envelope, "error");
}

}  // namespace detail

// "list": no fields; the server ignores the body.
struct ConfigListRequest {
  static ConfigEnvelopeBytes build() { return {}; }
};

// "list" reply: one ConfigFieldInfo per field, in field-table order.
struct ConfigListReply {
  bool ok = false;
  std::string error;
  std::vector<ConfigFieldInfo> fields;

  ConfigEnvelopeBytes build() const {
    bus::Envelope envelope = detail::config_reply_envelope(ok, error);
    std::string rows;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const ConfigFieldInfo& f = fields[i];
      if (i > 0) rows += detail::K_CONFIG_ROW_SEPARATOR;
      for (const std::string* column : {&f.name, &f.type_name, &f.current_value, &f.default_value}) {
        rows += *column;
        rows += detail::K_CONFIG_COLUMN_SEPARATOR;
      }
      rows += f.is_default ? "1" : "0";
      rows += detail::K_CONFIG_COLUMN_SEPARATOR;
      rows += f.description;
    }
    envelope.payload.assign(rows.begin(), rows.end());
    return bus::encode_envelope(envelope);
  }

  // Skips empty rows and rows without exactly six columns. Throws
  // std::invalid_argument "Envelope: truncated or malformed" for bytes that
  // are no envelope.
  static ConfigListReply parse(const ConfigEnvelopeBytes& bytes) {
    const bus::Envelope envelope = bus::decode_envelope(bytes);
    ConfigListReply reply;
    detail::read_config_reply_status(envelope, reply.ok, reply.error);
    const std::string_view payload(reinterpret_cast<const char*>(envelope.payload.data()), envelope.payload.size());
    for (const std::string_view row : split_text(payload, detail::K_CONFIG_ROW_SEPARATOR, SplitEnds::kEvery)) {
      if (row.empty()) continue;
      const std::vector<std::string_view> columns =
          split_text(row, detail::K_CONFIG_COLUMN_SEPARATOR, SplitEnds::kEvery);
      if (columns.size() != 6) continue;
      reply.fields.push_back(ConfigFieldInfo{std::string(columns[0]), std::string(columns[1]), std::string(columns[5]),
                                             std::string(columns[2]), std::string(columns[3]), columns[4] == "1"});
    }
    return reply;
  }
};

// "set": one field by name, its new value as text.
struct ConfigSetRequest {
  std::string name;
  std::string value;

  ConfigEnvelopeBytes build() const {
    bus::Envelope envelope;
    envelope.fields["name"] = name;
    envelope.fields["value"] = value;
    return bus::encode_envelope(envelope);
  }

  // Absent fields stay empty; throws as ConfigListReply::parse.
  static ConfigSetRequest parse(const ConfigEnvelopeBytes& bytes) {
    const bus::Envelope envelope = bus::decode_envelope(bytes);
    return ConfigSetRequest{detail::config_envelope_field(envelope, "name"),
                            detail::config_envelope_field(envelope, "value")};
  }
};

// Reply of "set" and result of ConfigStore::set_field: `ok` tells whether the
// value was taken; `error` says why it was not.
struct ConfigSetReply {
  bool ok = false;
  std::string error;

  ConfigEnvelopeBytes build() const { return bus::encode_envelope(detail::config_reply_envelope(ok, error)); }

  // Throws as ConfigListReply::parse.
  static ConfigSetReply parse(const ConfigEnvelopeBytes& bytes) {
    const bus::Envelope envelope = bus::decode_envelope(bytes);
    ConfigSetReply reply;
    detail::read_config_reply_status(envelope, reply.ok, reply.error);
    return reply;
  }
};

}  // namespace velmarch::config
