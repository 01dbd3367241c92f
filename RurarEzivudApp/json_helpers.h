// JSON forms of the records and replies the REST API answers with. Each
// function is a pure conversion: it reads its argument and builds a new
// value; every key is always present. Integers become JSON numbers
// (doubles), so values above 2^53 come out as the nearest double.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "framework/config/config.h"
#include "framework/json/json_value.h"

namespace rurarezivud::json_helpers {

using velmarch::json::Value;

// Whole seconds since the Unix epoch, truncated toward zero.
std::int64_t to_epoch_seconds(std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> time);

// {"current_value","default_value","description","is_default","name","type_name"}.
Value config_field(const velmarch::config::ConfigFieldInfo& field);
// One config_field per field, in order.
Value::Array config_fields(const std::vector<velmarch::config::ConfigFieldInfo>& fields);

}  // namespace rurarezivud::json_helpers
