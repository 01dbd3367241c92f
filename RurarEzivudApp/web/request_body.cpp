#include "RurarEzivudApp/web/request_body.h"

#include "framework/json/json_value.h"

namespace rurarezivud {

std::string parse_body_field(const std::string& body, const std::string& key) {
  if (body.empty()) return {};
  try {
    return velmarch::json::Value::parse(body).at(key).as_string("");
  } catch (...) {
    return {};
  }
}

}  // namespace rurarezivud
