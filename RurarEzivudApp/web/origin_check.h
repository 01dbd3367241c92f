// Refusal of requests that a page of another site makes a browser send. Such
// a page can make a browser send a form POST or open a WebSocket to this
// server without asking; the request then carries an Origin header naming
// that site. A request that changes something (any method but GET and HEAD)
// or opens a WebSocket and carries an Origin is let through only when
//  - its origin's host is the host of its own Host header or of one of the
//    trusted addresses (the registry, tunnel and advertised addresses, behind
//    which the central server's proxy serves the dashboard), and
//  - its Host names this machine: an IP address, "localhost", the machine's
//    own host name or the host of a trusted address. A hostile name that is
//    made to resolve to this machine (DNS rebinding) makes its page
//    same-origin, but it stays in the Host header, so it is refused here.
// Requests without an Origin (curl, scripts, the central server) pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "RurarEzivudApp/web/http_message.h"

namespace rurarezivud {

// The lower-cased host name of an origin, URL or "host:port" text: scheme,
// user info, port, path, query and IPv6 brackets removed. Empty when none.
std::string host_of(std::string_view address);

// True when the request asks for a WebSocket upgrade (its Upgrade header
// names "websocket" in any case).
bool is_websocket_upgrade(const HttpRequest& request);

// True when the request must be refused: it carries an Origin header, it is
// neither GET nor HEAD or `websocket` is set (a WebSocket route or upgrade),
// and the origin's host matches neither the Host header's host nor the host
// of any of `trusted_addresses`. Empty hosts match nothing.
bool cross_origin_refused(const HttpRequest& request, bool websocket,
                          const std::vector<std::string>& trusted_addresses);

// This machine's host name as gethostname() gives it and, when it holds a
// dot, its first label; lower-cased. Empty when it has none.
std::vector<std::string> machine_host_names();

// True when `host` (as host_of gives it) names this machine for a browser:
// an IPv4 or IPv6 address, "localhost", one of `machine_names` or the host
// of one of `trusted_addresses`. An empty host is not trusted.
bool host_trusted(std::string_view host, const std::vector<std::string>& trusted_addresses,
                  const std::vector<std::string>& machine_names);

// Why the request is refused, empty when it may be served:
// "cross-origin request refused" when cross_origin_refused holds, and a text
// naming the Host and the setting that allows it when the request carries an
// Origin, changes something or opens a WebSocket, and its Host is not
// host_trusted.
std::string browser_request_refusal(const HttpRequest& request, bool websocket,
                                    const std::vector<std::string>& trusted_addresses,
                                    const std::vector<std::string>& machine_names);

}  // namespace rurarezivud
