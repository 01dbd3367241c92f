// Refusal of cross-site requests. A page of another site can make a browser
// send a form POST or open a WebSocket to this server without asking; such a
// request carries an Origin header naming that site. A request that changes
// something (any method but GET and HEAD) or opens a WebSocket is let through
// only when it carries no Origin or its origin's host name is the host of its
// own Host header or of one of the trusted addresses (the registry, tunnel
// and advertised addresses, behind which the central server's proxy serves
// the dashboard). This does not stop DNS rebinding: the API belongs on a
// trusted network.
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

}  // namespace rurarezivud
