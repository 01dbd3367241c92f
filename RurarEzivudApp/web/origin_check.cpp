#include "RurarEzivudApp/web/origin_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace rurarezivud {

namespace {

// Longest host name quoted back in a refusal; longer ones are no DNS names.
constexpr std::size_t K_QUOTED_HOST_MAX = 255;

// A browser request that the origin check applies to.
bool origin_checked(const HttpRequest& request, bool websocket) {
  if (request.headers.count("origin") == 0) return false;
  return websocket || (request.method != "GET" && request.method != "HEAD");
}

bool ip_literal(const std::string& host) {
  in6_addr address;
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// The address's text after its scheme, up to its path, without user info.
std::string_view authority_of(std::string_view address) {
  std::string_view rest = address;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

}  // namespace

std::string host_of(std::string_view address) {
  const std::string_view rest = authority_of(address);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : lower_case(rest.substr(1, close - 1));
  }
  return lower_case(rest.substr(0, rest.find(':')));
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::string scheme = scheme_end == std::string_view::npos ? "http" : lower_case(url.substr(0, scheme_end));
  const std::string host = host_of(url);
  if (host.empty() || scheme.empty()) return {};
  const std::string_view authority = authority_of(url);
  std::string_view port;
  const std::size_t host_end = authority.front() == '[' ? authority.find(']') + 1 : authority.find(':');
  if (host_end < authority.size() && authority[host_end] == ':') port = authority.substr(host_end + 1);
  std::string digits(port);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return {};
  if (!digits.empty()) {
    const std::size_t significant = digits.find_first_not_of('0');
    digits = significant == std::string::npos ? "0" : digits.substr(significant);
  } else {
    if (scheme == "http") digits = "80";
    if (scheme == "https") digits = "443";
  }
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + shown_host + (digits.empty() ? "" : ":" + digits);
}

bool is_websocket_upgrade(const HttpRequest& request) {
  return lower_case(request.header("upgrade")).find("websocket") != std::string::npos;
}

bool cross_origin_refused(const HttpRequest& request, bool websocket, const TrustedAddresses& trusted) {
  if (!origin_checked(request, websocket)) return false;
  const std::string header = request.header("origin");
  if (header.find("://") == std::string::npos) return true;
  const std::string origin = origin_of(header);
  if (origin.empty()) return true;
  if (request.headers.count("host") != 0 && origin == origin_of("http://" + request.header("host"))) return false;
  for (const std::string& address : trusted.web) {
    if (origin == origin_of(address)) return false;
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

bool host_trusted(std::string_view host, const TrustedAddresses& trusted,
                  const std::vector<std::string>& machine_names) {
  if (host.empty()) return false;
  const std::string name(host);
  if (name == "localhost" || ip_literal(name)) return true;
  for (const std::string& machine : machine_names) {
    if (name == machine) return true;
  }
  for (const std::vector<std::string>* list : {&trusted.web, &trusted.hosts}) {
    for (const std::string& address : *list) {
      if (name == host_of(address)) return true;
    }
  }
  return false;
}

bool trusted_without_settings(const HttpRequest& request) {
  const std::string host = host_of(request.header("host"));
  return host.empty() || host_trusted(host, {}, {});
}

std::string browser_request_refusal(const HttpRequest& request, bool websocket, const TrustedAddresses& trusted,
                                    const std::vector<std::string>& machine_names) {
  if (cross_origin_refused(request, websocket, trusted)) return "cross-origin request refused";
  std::string host = host_of(request.header("host"));
  if (host.empty() || host_trusted(host, trusted, machine_names)) return {};
  if (host.size() > K_QUOTED_HOST_MAX) host = host.substr(0, K_QUOTED_HOST_MAX) + "...";
  return "request refused: Host \"" + host +
         "\" is not an IP address, localhost, this machine's name or the host of advertise_addr, registry_url "
         "or tunnel_addr; to reach the dashboard under that name, set advertise_addr to a URL on it";
}

}  // namespace rurarezivud
