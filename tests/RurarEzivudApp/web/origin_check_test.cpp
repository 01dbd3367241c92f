// Host names of addresses and the cross-origin refusal, as tables.
#include "RurarEzivudApp/web/origin_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using rurarezivud::cross_origin_refused;
using rurarezivud::host_of;
using rurarezivud::HttpRequest;

TEST(OriginCheck, HostOf) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://Example.COM", "example.com"},
      {"https://example.com:8443/path?q#f", "example.com"},
      {"example.com:9000", "example.com"},
      {"192.168.1.50:7080", "192.168.1.50"},
      {"http://192.168.1.50:7080", "192.168.1.50"},
      {"http://user:pw@host.example:1/x", "host.example"},
      {"http://[::1]:7080", "::1"},
      {"[FE80::1]", "fe80::1"},
      {"[broken", ""},
      {"null", "null"},
      {"", ""},
      {"http://", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(host_of(in), out) << in;
}

TEST(OriginCheck, RefusedAndAllowedOrigins) {
  const std::vector<std::string> trusted = {
      "https://razivodivur.example",    // registry_url
      "tunnel.example:9000",            // tunnel_addr
      "http://192.168.1.50:7080",       // advertise_addr
      "",                               // an unset setting matches nothing
  };
  struct Case {
    const char* what;
    std::string method;
    std::string origin;  // empty: no Origin header
    std::string host;
    bool websocket;
    bool refused;
  };
  const Case cases[] = {
      {"no Origin (curl, scripts, the central server)", "POST", "", "127.0.0.1:7080", false, false},
      {"GET from anywhere", "GET", "http://evil.example", "127.0.0.1:7080", false, false},
      {"HEAD from anywhere", "HEAD", "http://evil.example", "127.0.0.1:7080", false, false},
      {"POST from another site", "POST", "http://evil.example", "127.0.0.1:7080", false, true},
      {"DELETE from another site", "DELETE", "http://evil.example", "127.0.0.1:7080", false, true},
      {"lower-case post is no GET", "post", "http://evil.example", "127.0.0.1:7080", false, true},
      {"WebSocket from another site", "GET", "http://evil.example", "127.0.0.1:7080", true, true},
      {"same host, other port and scheme", "POST", "https://127.0.0.1:1", "127.0.0.1:7080", false, false},
      {"same host in other case", "POST", "http://Device.LAN", "device.lan:7080", false, false},
      {"WebSocket from the dashboard itself", "GET", "http://device.lan:7080", "device.lan:7080", true, false},
      {"proxied page on the central server", "POST", "https://razivodivur.example", "192.168.1.50:7080", false, false},
      {"proxied terminal on the central server", "GET", "https://RAZIVODIVUR.example:443", "192.168.1.50:7080", true, false},
      {"page on the tunnel host", "POST", "http://tunnel.example", "127.0.0.1:7080", false, false},
      {"page on the advertised address", "POST", "http://192.168.1.50:7080", "127.0.0.1:7080", false, false},
      {"sub-domain of a trusted host", "POST", "https://x.razivodivur.example", "127.0.0.1:7080", false, true},
      {"host name as prefix", "POST", "http://127.0.0.1.evil.example", "127.0.0.1:7080", false, true},
      {"opaque origin", "POST", "null", "127.0.0.1:7080", false, true},
      {"empty origin host", "POST", "http://", "", false, true},
      {"no Host header", "POST", "http://evil.example", "", false, true},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.method = c.method;
    if (!c.origin.empty()) r.headers["origin"] = c.origin;
    if (!c.host.empty()) r.headers["host"] = c.host;
    EXPECT_EQ(cross_origin_refused(r, c.websocket, trusted), c.refused) << c.what;
  }
}

TEST(OriginCheck, WebSocketUpgradeHeader) {
  HttpRequest r;
  EXPECT_FALSE(rurarezivud::is_websocket_upgrade(r));
  r.headers["upgrade"] = "WebSocket";
  EXPECT_TRUE(rurarezivud::is_websocket_upgrade(r));
  r.headers["upgrade"] = "h2c";
  EXPECT_FALSE(rurarezivud::is_websocket_upgrade(r));
}

}  // namespace
