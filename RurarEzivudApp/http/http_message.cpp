#include "RurarEzivudApp/http/http_message.h"

#include <cctype>

#include "framework/json/json_value.h"

namespace rurarezivud {

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string HttpRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpResponse HttpResponse::json(std::string body, std::int32_t status) {
  return HttpResponse{status, "application/json", std::move(body), {}, {}};
}

HttpResponse HttpResponse::html(std::string body, std::int32_t status) {
  return HttpResponse{status, "text/html; charset=utf-8", std::move(body), {}, {}};
}

HttpResponse HttpResponse::error(const std::string& message, std::int32_t status) {
  return json("{\"error\":\"" + json_escape(message) + "\"}", status);
}

HttpResponse HttpResponse::not_found() { return error("not found", 404); }

std::string HttpResponse::json_escape(const std::string& text) {
  std::string quoted = velmarch::json::Value(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace rurarezivud
