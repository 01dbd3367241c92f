// Refusal of requests that a page of another site, or of another service on
// this machine, makes a browser send. Such a page can make a browser send a
// form POST or open a WebSocket to this server without asking; the request
// then carries an Origin header naming that page's origin (scheme, host and
// port). A request that changes something (any method but GET and HEAD) or
// opens a WebSocket and carries an Origin is let through only when that
// origin is this server's own as the request names it ("http://" and its
// Host) or the origin of a trusted web address (registry_url, on whose
// origin the central server's proxy serves the dashboard, and
// advertise_addr). Another port of this machine is another origin.
//
// Every request that names a host in its Host header, reads included, must
// name this machine: an IP address, "localhost", the machine's own host name
// or the host of a trusted address (tunnel_addr's as well: the central
// server may pass its own name on). A hostile name that is made to resolve
// to this machine (DNS rebinding) makes its page same-origin, but it stays
// in the Host header, so it is refused here. Requests without Host or Origin
// (HTTP/1.0 tools, scripts) are not asked for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "RurarEzivudApp/http/http_message.h"

namespace rurarezivud {

// The settings requests are checked against, as they are at each request.
struct TrustedAddresses {
  // URLs whose origins may drive this server and whose hosts may stand in
  // Host: registry_url and advertise_addr.
  std::vector<std::string> web;
  // "host:port" addresses whose hosts may stand in Host: tunnel_addr.
  std::vector<std::string> hosts;
};

// The lower-cased host name of an origin, URL or "host:port" text: scheme,
// user info, port, path, query and IPv6 brackets removed. Empty when none.
std::string host_of(std::string_view address);

// The origin of a URL as a browser writes it, lower-cased:
// "scheme://host:port", the scheme "http" when none is given, the port 80
// for http and 443 for https when none is given, IPv6 hosts in brackets.
// Empty when there is no host or the port is not a number.
std::string origin_of(std::string_view url);

// True when the request asks for a WebSocket upgrade (its Upgrade header
// names "websocket" in any case).
bool is_websocket_upgrade(const HttpRequest& request);

// True when the request must be refused: it carries an Origin header, it is
// neither GET nor HEAD or `websocket` is set (a WebSocket route or upgrade),
// and that origin is neither "http://" + its Host nor the origin of any of
// `trusted.web`. An Origin without a scheme ("null") matches nothing.
bool cross_origin_refused(const HttpRequest& request, bool websocket, const TrustedAddresses& trusted);

// This machine's host name as gethostname() gives it and, when it holds a
// dot, its first label; lower-cased. Empty when it has none.
std::vector<std::string> machine_host_names();

// True when `host` (as host_of gives it) names this machine for a browser:
// an IPv4 or IPv6 address, "localhost", one of `machine_names` or the host
// of one of the trusted addresses. An empty host is not trusted.
bool host_trusted(std::string_view host, const TrustedAddresses& trusted,
                  const std::vector<std::string>& machine_names);

// True when the request's Host alone shows it trusted (absent or empty, an
// IP address or "localhost"), so that neither the settings nor the machine's
// names need to be asked; the Origin is asked in any case.
bool trusted_without_settings(const HttpRequest& request);

// Why the request is refused, empty when it may be served:
// "cross-origin request refused" when cross_origin_refused holds, and a text
// naming the Host and the setting that allows it when the request names a
// host in its Host header that is not host_trusted.
std::string browser_request_refusal(const HttpRequest& request, bool websocket, const TrustedAddresses& trusted,
                                    const std::vector<std::string>& machine_names);

}  // namespace rurarezivud
