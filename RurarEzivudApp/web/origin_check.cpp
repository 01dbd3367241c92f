#include "RurarEzivudApp/web/origin_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace rurarezivud {

namespace {

// Longest host name quoted back in a refusal; longer ones are no DNS names.
constexpr std::size_t K_QUOTED_HOST_MAX = 255;

// A browser request that the origin checks apply to.
bool checked(const HttpRequest& request, bool websocket) {
  if (request.headers.count("origin") == 0) return false;
  return websocket || (request.method != "GET" && request.method != "HEAD");
}

bool ip_literal(const std::string& host) {
  in6_addr address;
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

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
  if (!checked(request, websocket)) return false;
  const std::string origin_host = host_of(request.header("origin"));
  if (origin_host.empty()) return true;
  if (origin_host == host_of(request.header("host"))) return false;
  for (const std::string& address : trusted_addresses) {
    if (origin_host == host_of(address)) return false;
  }
  return true;
}

std::vector<std::string> machine_host_names() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return {};
  std::vector<std::string> names{lower_case(name)};
  const std::size_t dot = names.front().find('.');
  if (dot != std::string::npos && dot > 0) names.push_back(names.front().substr(0, dot));
  return names;
}

bool host_trusted(std::string_view host, const std::vector<std::string>& trusted_addresses,
                  const std::vector<std::string>& machine_names) {
  if (host.empty()) return false;
  const std::string name(host);
  if (name == "localhost" || ip_literal(name)) return true;
  for (const std::string& machine : machine_names) {
    if (name == machine) return true;
  }
  for (const std::string& address : trusted_addresses) {
    if (name == host_of(address)) return true;
  }
  return false;
}

std::string browser_request_refusal(const HttpRequest& request, bool websocket,
                                    const std::vector<std::string>& trusted_addresses,
                                    const std::vector<std::string>& machine_names) {
  if (cross_origin_refused(request, websocket, trusted_addresses)) return "cross-origin request refused";
  if (!checked(request, websocket)) return {};
  std::string host = host_of(request.header("host"));
  if (host_trusted(host, trusted_addresses, machine_names)) return {};
  if (host.size() > K_QUOTED_HOST_MAX) host = host.substr(0, K_QUOTED_HOST_MAX) + "...";
  return "request refused: Host \"" + host +
         "\" is not an IP address, localhost, this machine's name or the host of advertise_addr, registry_url "
         "or tunnel_addr; to reach the dashboard under that name, set advertise_addr to a URL on it";
}

}  // namespace rurarezivud
