// Host names of addresses and the cross-origin refusal, as tables.
#include "RurarEzivudApp/web/origin_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using rurarezivud::browser_request_refusal;
using rurarezivud::cross_origin_refused;
using rurarezivud::host_of;
using rurarezivud::host_trusted;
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

TEST(OriginCheck, OriginOf) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://Example.COM", "http://example.com:80"},
      {"https://example.com", "https://example.com:443"},
      {"HTTPS://example.com:443/path?q#f", "https://example.com:443"},
      {"https://example.com:8443/api", "https://example.com:8443"},
      {"http://127.0.0.1:08000", "http://127.0.0.1:8000"},
      {"192.168.1.50:7080", "http://192.168.1.50:7080"},
      {"device.lan", "http://device.lan:80"},
      {"http://user:pw@host.example:1/x", "http://host.example:1"},
      {"http://[::1]:7080", "http://[::1]:7080"},
      {"http://[FE80::1]", "http://[fe80::1]:80"},
      {"ftp://files.example", "ftp://files.example"},
      {"http://host:port", ""},
      {"http://[broken", ""},
      {"http://", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rurarezivud::origin_of(in), out) << in;
}

TEST(OriginCheck, RefusedAndAllowedOrigins) {
  const rurarezivud::TrustedAddresses trusted{
      .web = {"https://razivodivur.example",  // registry_url
              "http://192.168.1.50:7080",     // advertise_addr
              ""},                            // an unset setting matches nothing
      .hosts = {"tunnel.example:9000"},       // tunnel_addr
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
      {"another port of the device", "POST", "http://127.0.0.1:8000", "127.0.0.1:7080", false, true},
      {"another port of the device, WebSocket", "GET", "http://127.0.0.1:8000", "127.0.0.1:7080", true, true},
      {"the same port over https", "POST", "https://127.0.0.1:7080", "127.0.0.1:7080", false, true},
      {"the dashboard itself", "POST", "http://127.0.0.1:7080", "127.0.0.1:7080", false, false},
      {"same origin in other case", "POST", "http://Device.LAN:7080", "device.lan:7080", false, false},
      {"default port written out", "POST", "http://device.lan:80", "device.lan", false, false},
      {"default port left out", "POST", "http://device.lan", "device.lan:80", false, false},
      {"WebSocket from the dashboard itself", "GET", "http://device.lan:7080", "device.lan:7080", true, false},
      {"proxied page on the central server", "POST", "https://razivodivur.example", "192.168.1.50:7080", false, false},
      {"proxied terminal on the central server", "GET", "https://RAZIVODIVUR.example:443", "127.0.0.1:7080", true, false},
      {"central server on another port", "POST", "https://razivodivur.example:8443", "127.0.0.1:7080", false, true},
      {"central server over http", "POST", "http://razivodivur.example", "127.0.0.1:7080", false, true},
      {"page on the advertised address", "POST", "http://192.168.1.50:7080", "127.0.0.1:7080", false, false},
      {"page on the tunnel host", "POST", "http://tunnel.example:9000", "127.0.0.1:7080", false, true},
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

TEST(OriginCheck, HostsThatNameThisMachine) {
  const rurarezivud::TrustedAddresses trusted{.web = {"https://razivodivur.example", ""},
                                              .hosts = {"tunnel.example:9000"}};
  const std::vector<std::string> machine = {"device.lan", "device"};
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"192.168.1.50", true},
      {"::1", true},
      {"fe80::1", true},
      {"localhost", true},
      {"device.lan", true},
      {"device", true},
      {"razivodivur.example", true},
      {"tunnel.example", true},
      {"", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"device.lan.evil.example", false},
      {"x.razivodivur.example", false},
      {"127.0.0.1.evil.example", false},
      {"1.2.3", false},
      {"999.1.1.1", false},
  };
  for (const auto& [host, trusted_host] : cases) EXPECT_EQ(host_trusted(host, trusted, machine), trusted_host) << host;
  EXPECT_FALSE(rurarezivud::machine_host_names().empty());
}

// Both checks together, as the server asks them.
TEST(OriginCheck, BrowserRequestRefusal) {
  const rurarezivud::TrustedAddresses trusted{.web = {"http://192.168.1.50:7080"}, .hosts = {}};  // advertise_addr
  const std::vector<std::string> machine = {"device.lan", "device"};
  const std::string rebinding =
      "request refused: Host \"evil.example\" is not an IP address, localhost, this machine's name or the host "
      "of advertise_addr, registry_url or tunnel_addr; to reach the dashboard under that name, set "
      "advertise_addr to a URL on it";
  struct Case {
    const char* what;
    std::string method;
    std::string origin;  // empty: no Origin header
    std::string host;    // empty: no Host header
    bool websocket;
    std::string refusal;
  };
  const Case cases[] = {
      {"rebound name, no Origin", "POST", "", "evil.example", false, rebinding},
      {"rebound name, a read", "GET", "", "evil.example:7080", false, rebinding},
      {"rebound name, a read with Origin", "GET", "http://evil.example", "evil.example", false, rebinding},
      {"rebound name, same origin", "POST", "http://evil.example:7080", "evil.example:7080", false, rebinding},
      {"rebound name, WebSocket", "GET", "http://evil.example", "evil.example", true, rebinding},
      {"rebound name in another case", "POST", "http://Evil.Example", "EVIL.example", false, rebinding},
      {"other site", "POST", "http://evil.example", "127.0.0.1:7080", false, "cross-origin request refused"},
      {"no Host at all", "GET", "", "", false, ""},
      {"no Host, with Origin", "POST", "http://127.0.0.1:7080", "", false, "cross-origin request refused"},
      {"IP address", "POST", "http://10.1.2.3:7080", "10.1.2.3:7080", false, ""},
      {"localhost", "POST", "http://localhost:7080", "localhost:7080", false, ""},
      {"machine name", "GET", "http://device.lan:7080", "device.lan:7080", true, ""},
      {"short machine name", "POST", "http://device:7080", "device:7080", false, ""},
      {"advertised host", "POST", "http://192.168.1.50:7080", "192.168.1.50:7080", false, ""},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.method = c.method;
    if (!c.origin.empty()) r.headers["origin"] = c.origin;
    if (!c.host.empty()) r.headers["host"] = c.host;
    EXPECT_EQ(browser_request_refusal(r, c.websocket, trusted, machine), c.refusal) << c.what;
  }
  // Hosts that need neither the settings nor the machine's names.
  const std::pair<std::string, bool> without_settings[] = {
      {"", true}, {"127.0.0.1:7080", true}, {"[::1]:7080", true}, {"LocalHost", true},
      {"device.lan:7080", false}, {"evil.example", false}};
  for (const auto& [host, trusted_alone] : without_settings) {
    HttpRequest r;
    r.headers["host"] = host;
    EXPECT_EQ(rurarezivud::trusted_without_settings(r), trusted_alone) << host;
  }
  HttpRequest long_host;
  long_host.method = "GET";
  long_host.headers["host"] = std::string(4096, 'a');
  const std::string refusal = browser_request_refusal(long_host, false, trusted, machine);
  EXPECT_NE(refusal.find("\"" + std::string(255, 'a') + "...\""), std::string::npos);
  EXPECT_LT(refusal.size(), 512u);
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
