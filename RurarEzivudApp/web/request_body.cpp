#include "RurarEzivudApp/web/request_body.h"

#include <cmath>

namespace rurarezivud {

velmarch::json::Value parse_body(const std::string& body) {
  if (body.empty()) return {};
  try {
    return velmarch::json::Value::parse(body);
  } catch (...) {
    return {};
  }
}

std::string body_text(const velmarch::json::Value& body, const std::string& key) {
  return body.at(key).as_string("");
}

std::vector<std::string> parse_body_args(const std::string& body) {
  std::vector<std::string> args;
  const velmarch::json::Value list = velmarch::json::Value::parse(body).at("args");
  for (const velmarch::json::Value& arg : list.as_array()) {
    args.push_back(arg.as_string(""));
  }
  return args;
}

std::uint64_t body_index(const velmarch::json::Value& body, const std::string& key, std::uint64_t max) {
  const double number = std::trunc(body.at(key).as_double(0));
  if (!(number > 0)) return 0;
  if (number >= static_cast<double>(max)) return max;
  return static_cast<std::uint64_t>(number);
}

}  // namespace rurarezivud
