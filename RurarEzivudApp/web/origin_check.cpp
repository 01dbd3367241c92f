#include "RurarEzivudApp/web/origin_check.h"

namespace rurarezivud {

std::string host_of(std::string_view address) {
  std::string_view rest = address;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : lower_case(rest.substr(1, close - 1));
  }
  return lower_case(rest.substr(0, rest.find(':')));
}

bool is_websocket_upgrade(const HttpRequest& request) {
  return lower_case(request.header("upgrade")).find("websocket") != std::string::npos;
}

bool cross_origin_refused(const HttpRequest& request, bool websocket,
                          const std::vector<std::string>& trusted_addresses) {
  auto origin = request.headers.find("origin");
  if (origin == request.headers.end()) return false;
  if (!websocket && (request.method == "GET" || request.method == "HEAD")) return false;
  const std::string origin_host = host_of(origin->second);
  if (origin_host.empty()) return true;
  if (origin_host == host_of(request.header("host"))) return false;
  for (const std::string& address : trusted_addresses) {
    if (origin_host == host_of(address)) return false;
  }
  return true;
}

}  // namespace rurarezivud
