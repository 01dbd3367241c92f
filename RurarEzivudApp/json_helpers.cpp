#include "RurarEzivudApp/json_helpers.h"

namespace rurarezivud::json_helpers {

std::int64_t to_epoch_seconds(std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

Value config_field(const velmarch::config::ConfigFieldInfo& field) {
  return Value(Value::Object{
      {"name", field.name},
      {"type_name", field.type_name},
      {"description", field.description},
      {"current_value", field.current_value},
      {"default_value", field.default_value},
      {"is_default", field.is_default},
  });
}

Value::Array config_fields(const std::vector<velmarch::config::ConfigFieldInfo>& fields) {
  Value::Array out;
  out.reserve(fields.size());
  for (const auto& field : fields) out.push_back(config_field(field));
  return out;
}

}  // namespace rurarezivud::json_helpers
