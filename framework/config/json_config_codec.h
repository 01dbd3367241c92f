// The codec of `config.json`: one JSON object keyed by field name (sorted),
// each member {"default", "description", "type", "value"}; "value" is null
// while the field is unset. Written with nlohmann/json's two-blank layout.
#pragma once

#include "framework/config/config_codec.h"

namespace velmarch::config {

class JsonConfigCodec final : public IConfigCodec {
 public:
  // Throws nlohmann::json::type_error when a text is not valid UTF-8.
  std::string encode(const Config& table) const override;

  // Only the member named after each field and its "value" are read: a
  // malformed document or a root that is not an object gives one note with
  // an empty field; a missing member, a value of the wrong kind or one the
  // field's check refuses ("<check's text>, using default") gives a note for
  // that field. A null or absent "value" leaves the field unset.
  DecodeReport decode(std::string_view text, Config& table) const override;
};

}  // namespace velmarch::config
