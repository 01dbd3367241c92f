// velmarch::HubGateway: lets bus nodes that reach the process over TCP take
// part in the multicast bus. It owns a TCP server and two bus nodes: one on
// the process's multicast transport in the local routing domain, one on the
// TCP server in the remote domain, compressing payloads over 1024 bytes. The
// nodes are bridged by routes that hand frames straight to each other, and
// a sync thread discovers the multicast side every second and routes every
// device seen on either side into its side.
//
// The listener binds every interface: the bus trusts whoever reaches it, and
// the gateway is started only on request. It keeps at most
// K_MAX_TCP_CLIENTS connections (each has a reader thread); one beyond that
// is closed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/bus/gateway/hub_bridge.h"
#include "framework/bus/node/hub.h"
#include "libraries/interfaces/tcp/tcp_server_interface.h"
#include "platform/mutex.h"

namespace velmarch {

// Gives the system's one gateway its own frame buffers.
struct DefaultHubGatewayTag {};

template <typename Tag>
class HubGateway {
 public:
  static constexpr std::chrono::seconds K_SYNC_INTERVAL{1};
  static constexpr uint32_t K_REMOTE_ADDRESS = 50000;
  static constexpr size_t K_MAX_TCP_CLIENTS = 64;

 private:
  inline static uint8_t local_rx_[proto::K_FRAME_BUFFER_SIZE];
  inline static uint8_t local_tx_[proto::K_FRAME_BUFFER_SIZE];
  inline static uint8_t remote_rx_[proto::K_FRAME_BUFFER_SIZE];
  inline static uint8_t remote_tx_[proto::K_FRAME_BUFFER_SIZE];

 public:
  using LocalHub = bus::Hub<local_rx_, local_tx_>;
  using RemoteHub = bus::Hub<remote_rx_, remote_tx_>;

  // Opens the TCP listener on `tcp_port` (0: the system picks one), binds
  // the multicast-side node at `local_address` in `local_domain` to
  // `local_interface` and the TCP-side node in `remote_domain` to the
  // listener (each claims its address), bridges them and starts the sync
  // thread. Node names are `name` + "-local" and `name` + "-tcp". Throws
  // std::runtime_error when the port cannot be opened; nothing is bound then.
  HubGateway(proto::interface::IInterface& local_interface, uint32_t local_domain,
             uint32_t local_address, uint16_t tcp_port, uint32_t remote_domain,
             const std::string& name)
      : local_hub_(local_address, node_identity(name, "-local"), LocalHub::DEFAULT_DISCOVERY_DEBOUNCE,
                   LocalHub::DEFAULT_SUBSCRIPTION_TTL, 0, 0, 0,
                   LocalHub::DEFAULT_ADDRESS_PROBE_WINDOW, local_domain),
        remote_hub_(K_REMOTE_ADDRESS, node_identity(name, "-tcp"),
                    RemoteHub::DEFAULT_DISCOVERY_DEBOUNCE, RemoteHub::DEFAULT_SUBSCRIPTION_TTL, 0,
                    0, 0, RemoteHub::DEFAULT_ADDRESS_PROBE_WINDOW, remote_domain) {
    tcp_server_.set_max_clients(K_MAX_TCP_CLIENTS);
    if (!tcp_server_.open_tcp(tcp_port)) {
      throw std::runtime_error("HubGateway: failed to open TCP listener on port " +
                               std::to_string(tcp_port));
    }
    local_hub_.set_skip_broadcast_discovery_response(true);
    remote_hub_.set_compression_enabled(true);
    // The TCP readers are threads of their own already, one per client, and
    // their deliveries are serialised by the server: they run the TCP-side
    // node's dispatch themselves, and a busy node holds back the clients'
    // streams instead of dropping their frames. The multicast side keeps
    // its queue, so that no TCP client can hold up the process's multicast
    // reader.
    remote_hub_.set_inline_delivery(true);
    local_hub_.set_interfaces(local_interface, local_interface);
    remote_hub_.set_interfaces(tcp_server_, tcp_server_);
    bus::bridge_hubs(local_hub_, remote_hub_);
    sync_thread_ = std::thread([this] { run_sync_loop(); });
  }

  // Ends the sync thread, closes the listener (its reader threads end) and
  // stops both nodes before either is destroyed, so no thread of one node
  // reaches the other while it goes.
  ~HubGateway() {
    {
      platform::MutexLock lock(sync_mutex_);
      stop_requested_ = true;
    }
    sync_cv_.notify_all();
    if (sync_thread_.joinable()) sync_thread_.join();
    tcp_server_.close();
    local_hub_.stop();
    remote_hub_.stop();
  }

  HubGateway(const HubGateway&) = delete;
  HubGateway& operator=(const HubGateway&) = delete;

  // `base` cut so that it and `suffix` fit a node name (49 characters); a
  // suffix of 49 or more characters alone, cut to 49.
  static std::string with_suffix_guaranteed(const std::string& base, const std::string& suffix) {
    constexpr size_t K_MAX_NAME = proto::bus::K_IDENTITY_TEXT_SIZE - 1;
    if (suffix.size() >= K_MAX_NAME) return suffix.substr(0, K_MAX_NAME);
    return base.substr(0, K_MAX_NAME - suffix.size()) + suffix;
  }

  // The port the listener is bound to.
  uint16_t tcp_port() const { return tcp_server_.port(); }
  // Live TCP connections.
  size_t tcp_client_count() const { return tcp_server_.client_count(); }
  LocalHub& local_hub() { return local_hub_; }
  RemoteHub& remote_hub() { return remote_hub_; }

 private:
  static proto::bus::NodeIdentity node_identity(const std::string& name, const char* suffix) {
    return proto::bus::make_identity(with_suffix_guaranteed(name, suffix), name, 1, "", "");
  }

  void run_sync_loop() {
    platform::MutexLock lock(sync_mutex_);
    while (!sync_cv_.wait_for(lock, K_SYNC_INTERVAL, [this]() REQUIRES(sync_mutex_) { return stop_requested_; })) {
      lock.unlock();
      local_hub_.discover();
      bus::sync_device_routes(local_hub_, remote_hub_, {}, {});
      lock.lock();
    }
  }

  proto::interface::TcpServerInterface tcp_server_;
  LocalHub local_hub_;
  RemoteHub remote_hub_;
  platform::Mutex sync_mutex_;
  platform::CondVar sync_cv_;
  bool stop_requested_ GUARDED_BY(sync_mutex_) = false;
  std::thread sync_thread_;
};

}  // namespace velmarch
