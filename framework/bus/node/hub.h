// velmarch::bus::Hub: the bus node. A protocol endpoint over the bus frame,
// bound to a receive and a send frame buffer of its own, carrying the node's
// state and rules (HubCore). Every node of a process needs its own pair of
// buffers, so each kind of node instantiates the template with its own:
//
//   inline uint8_t g_rx[proto::K_FRAME_BUFFER_SIZE], g_tx[proto::K_FRAME_BUFFER_SIZE];
//   velmarch::bus::Hub<g_rx, g_tx> hub(200, identity, ...);
//   hub.set_interfaces(multicast, multicast);   // claims the address
//
// Two nodes over the same buffers must never exist at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "framework/bus/node/hub_core.h"
#include "proto/bus/bus_endpoint.h"
#include "proto/bus/bus_frame.h"
#include "proto/field_name.h"
#include "proto/field_prototype.h"
#include "proto/meta.h"

namespace velmarch::bus {

template <uint8_t* RX_BUFFER, uint8_t* TX_BUFFER>
class Hub : public proto::bus::BusEndpoint<RX_BUFFER, TX_BUFFER>, public HubCore {
  using Endpoint = proto::bus::BusEndpoint<RX_BUFFER, TX_BUFFER>;

 public:
  // A node that stamps `channel` into its frames and accepts the channels
  // [channel, max(channel, channel_high)]. Nothing flows until
  // set_interfaces.
  Hub(uint32_t address, const proto::bus::NodeIdentity& identity,
      std::chrono::nanoseconds discovery_debounce, std::chrono::nanoseconds subscription_ttl,
      uint16_t channel, uint16_t channel_high, uint64_t address_seed,
      std::chrono::nanoseconds address_probe_window, uint32_t domain)
      : Endpoint(false),
        HubCore(address, identity, discovery_debounce, subscription_ttl, address_seed,
                address_probe_window, domain) {
    this->tx_.set_channel_stamp_value(channel);
    this->rx_.set_channel_accept_range(channel, std::max(channel, channel_high));
    this->rx_.set_source_match_value(BROADCAST_ADDRESS);
    this->tx_.set_source_match_value(BROADCAST_ADDRESS);
    Endpoint::set_warning_sink([this](const std::string& text) { emit_warning(text); });
    this->set_receive_callback([this](typename Endpoint::NamedCopies&& copies) {
      dispatch(received_frame(std::move(copies)));
    });
    this->set_direct_delivery_filter([this](typename Endpoint::Rx& rx) {
      return is_quick_to_dispatch(rx.template get<proto::TYPE_FIELD>().get_copy(),
                                  rx.template get<proto::DEST_FIELD>().get_copy());
    });
    start_request_worker();
  }

  // A node with the system's defaults: channel 0, seed 0, the default
  // debounce, subscription time-to-live and probe window.
  Hub(uint32_t address, const proto::bus::NodeIdentity& identity, uint32_t domain = 0)
      : Hub(address, identity, DEFAULT_DISCOVERY_DEBOUNCE, DEFAULT_SUBSCRIPTION_TTL, 0, 0, 0,
            DEFAULT_ADDRESS_PROBE_WINDOW, domain) {}

  // Stops the request worker (queued requests get no reply), then the
  // endpoint, before the node's tables go.
  ~Hub() override {
    try {
      stop_request_worker();
    } catch (...) {
    }
    try {
      Endpoint::stop();
    } catch (...) {
    }
  }

  // Stops the request worker (queued requests get no reply), then the
  // endpoint: from then on the node handles nothing it receives, though it
  // can still send. Safe to call again; not from one of the node's threads.
  void stop() {
    stop_request_worker();
    Endpoint::stop();
  }

  // Binds the endpoint to `rx` and `tx`, then claims the node's address;
  // returns once it is final.
  void set_interfaces(proto::interface::IInterface& rx, proto::interface::IInterface& tx) override {
    Endpoint::set_interfaces(rx, tx);
    resolve_address();
  }

  using HubCore::set_warning_sink;

 protected:
  size_t write_frame(proto::bus::MessageType type, uint32_t dest, const OutgoingMembers& members,
                     const uint8_t* data, size_t size) override {
    const uint8_t version = PROTOCOL_VERSION;
    const proto::bus::BusOptStaging staging = members;
    return std::apply([this](auto&&... infos) { return this->send(std::move(infos)...); },
                      proto::bus::bus_frame_infos(type, version, dest, staging, data, size));
  }

  void set_sent_source(uint32_t address) override {
    this->edit_builder([address](auto& tx) { tx.set_source_match_value(address); });
  }
  void set_dropped_source(uint32_t address) override { this->rx_.set_source_match_value(address); }
  void handle_received() override { Endpoint::deliver_received(); }

 private:
  static ReceivedFrame received_frame(typename Endpoint::NamedCopies&& copies) {
    using proto::meta::get_named;
    ReceivedFrame frame;
    frame.version = get_named<proto::VERSION_FIELD>(copies).value;
    frame.type = get_named<proto::TYPE_FIELD>(copies).value;
    frame.source = get_named<proto::SOURCE_FIELD>(copies).value;
    frame.members = std::move(get_named<proto::OPT_FIELD>(copies).value);
    frame.dest = get_named<proto::DEST_FIELD>(copies).value;
    auto& data = get_named<proto::DATA_FIELD>(copies).value;
    if (auto* bytes = std::get_if<std::vector<uint8_t>>(&data)) frame.data = std::move(*bytes);
    return frame;
  }
};

}  // namespace velmarch::bus
