// The daemon's eighteen settings and their table, in their fixed order (the
// order of every settings listing). The first eight are the ones the
// application framework reads by name while it starts.
#pragma once

#include <string>
#include <tuple>
#include <variant>

#include "framework/config/config.h"

#ifndef VM_REGISTRY_URL
#error "VM_REGISTRY_URL (the registry's base URL) is set by the build"
#endif

namespace rurarezivud::config {

using velmarch::config::FieldSpec;

// "out of range 1-65535: <value>" for an integer that is no TCP port (the
// daemon would otherwise bind or dial the number cut to 16 bits).
inline std::string port_value_error(const velmarch::config::ConfigValue& value) {
  const long long* port = std::get_if<long long>(&value);
  if (port == nullptr || (*port >= 1 && *port <= 65535)) return {};
  return "out of range 1-65535: " + std::to_string(*port);
}

// The same for a "host:port" text whose part after the last ':' is not a
// decimal port of 1-65535 (the whole text is named); the empty text, which
// switches the feature off, is allowed.
inline std::string host_port_value_error(const velmarch::config::ConfigValue& value) {
  const std::string* text = std::get_if<std::string>(&value);
  if (text == nullptr || text->empty()) return {};
  const std::size_t colon = text->rfind(':');
  long long port = colon == std::string::npos || colon + 1 == text->size() ? -1 : 0;
  for (std::size_t i = colon + 1; port >= 0 && i < text->size(); ++i) {
    const char c = (*text)[i];
    port = c >= '0' && c <= '9' && port <= 65535 ? port * 10 + (c - '0') : -1;
  }
  if (port >= 1 && port <= 65535) return {};
  return "out of range 1-65535: " + *text;
}

inline constexpr FieldSpec<const char*> K_APP_NAME{
    "app_name",
    "This app's own name - its Logger label, its bus identity's name, and ConsoleApp's own CLI --help "
    "header/single-instance lock file name",
    "rurarezivud"};

inline constexpr FieldSpec<const char*> K_APP_DESCRIPTION{
    "app_description", "Human-readable one-line app description (CLI --help)",
    "The one, always-on package-manager daemon for this machine - installs/starts/stops/restarts marlinvale "
    "apps fetched from a dovraserver registry (see PackageManagerService)"};

inline constexpr FieldSpec<const char*> K_APP_DIR{
    "app_dir", "Base directory for this app's own operational data (package store, downloads)",
    "/usr/local/daemon/rurarezivud"};

inline constexpr FieldSpec<const char*> K_BUS_MULTICAST_GROUP{
    "bus_multicast_group", "Multicast group every bus participant joins", "239.255.19.35"};

inline constexpr FieldSpec<long long> K_BUS_MULTICAST_PORT{
    "bus_multicast_port", "Multicast port every bus participant joins", 47765};

inline constexpr FieldSpec<long long> K_SHARED_BUS_ADDRESS{
    "shared_bus_address", "This process's ONE shared velmarch::bus::Hub<RX,TX> node's own address", 200};

inline constexpr FieldSpec<const char*> K_LOG_DIR{
    "log_dir", "Directory the diagnostic logger's own (large) file lives under, in an app_name subdirectory",
    "/mnt/nand_disk_ext/rurarezivud/"};

inline constexpr FieldSpec<long long> K_LOG_MIN_LEVEL{
    "log_min_level", "Minimum severity level written to the log (0=TRACE, 1=INFO, 2=WARNING, 3=ERROR)", 1};

inline constexpr FieldSpec<const char*> K_REGISTRY_URL{
    "registry_url",
    "Base URL of the dovraserver instance this daemon fetches packages from - editable live via the "
    "Self/Config page, takes effect immediately (see RegistryClient::set_base_url())",
    VM_REGISTRY_URL};

inline constexpr FieldSpec<const char*> K_BOOTSTRAP_PACKAGE_LIST_PATH{
    "bootstrap_package_list_path",
    "Path to a JSON file of [{name,version,arch,channel}] packages this daemon should ensure are installed on "
    "startup - fast provisioning of a fresh target from one file instead of installing each package by hand. "
    "Empty (default) disables this - a normal daemon start touches nothing.",
    ""};

inline constexpr FieldSpec<const char*> K_WEB_ADDR{
    "web_addr", "Bind address for the built-in web dashboard/REST API", "0.0.0.0"};

inline constexpr FieldSpec<long long> K_WEB_PORT{
    "web_port", "Bind port for the built-in web dashboard/REST API", 7080, port_value_error};

inline constexpr FieldSpec<const char*> K_SELF_UPDATE_PACKAGE_NAME{
    "self_update_package_name",
    "Reserved package name this dovraclient build's own releases are published under on the registry",
    "rurarezivud"};

inline constexpr FieldSpec<const char*> K_ADVERTISE_ADDR{
    "advertise_addr",
    "Base URL dovraserver should use to reach THIS machine's own web dashboard/REST API when reverse-proxying "
    "to it (see HeartbeatSender) - e.g. \"http://192.168.1.50:7080\". web_addr is a BIND address (often "
    "\"0.0.0.0\", not reachable from another machine), so this is a separate, explicitly-set field, not derived "
    "from it. Empty (default) disables heartbeating entirely - a dovraclient with no known-reachable address "
    "has nothing useful to report.",
    ""};

inline constexpr FieldSpec<const char*> K_CLIENT_NAME{
    "client_name",
    "This machine's own identifier in dovraserver's connected-clients list - defaults to app_name so every "
    "deployed dovraclient is distinguishable without extra configuration, but can be overridden (e.g. to a "
    "human-friendly machine/site name) independently of the bus identity app_name also drives.",
    "rurarezivud"};

inline constexpr FieldSpec<long long> K_HEARTBEAT_INTERVAL_SECONDS{
    "heartbeat_interval_seconds",
    "How often this daemon POSTs (client_name, advertise_addr) to registry_url's /api/clients/heartbeat - see "
    "dovraserver's own client-registry documentation (its connected-clients list) for the staleness window "
    "this interval should stay comfortably under.",
    30};

inline constexpr FieldSpec<const char*> K_TUNNEL_ADDR{
    "tunnel_addr",
    "razivodivur's reverse-tunnel listen address (\"host:port\") this daemon dials OUT to and keeps open, so "
    "dovraserver can reach this machine's own web API/VNC even from behind a NAT/firewall with no port "
    "forwarding - see TunnelClient. Empty (default) disables the tunnel entirely.",
    "", host_port_value_error};

inline constexpr FieldSpec<long long> K_VNC_LOCAL_PORT{
    "vnc_local_port",
    "Local port a managed package's own VNC (RFB) server listens on (e.g. qv_sorbel's SorbelApp default of "
    "5900) - dialed whenever dovraserver opens a \"vnc\"-targeted tunnel stream.",
    5900, port_value_error};

inline constexpr auto K_ALL_FIELDS = velmarch::config::field_table(
    K_APP_NAME, K_APP_DESCRIPTION, K_APP_DIR, K_BUS_MULTICAST_GROUP, K_BUS_MULTICAST_PORT, K_SHARED_BUS_ADDRESS,
    K_LOG_DIR, K_LOG_MIN_LEVEL, K_REGISTRY_URL, K_BOOTSTRAP_PACKAGE_LIST_PATH, K_WEB_ADDR, K_WEB_PORT,
    K_SELF_UPDATE_PACKAGE_NAME, K_ADVERTISE_ADDR, K_CLIENT_NAME, K_HEARTBEAT_INTERVAL_SECONDS, K_TUNNEL_ADDR,
    K_VNC_LOCAL_PORT);

}  // namespace rurarezivud::config
