// The bus reports: what a node knows of its bus, as plain text (the body of
// its debug marker file) and as console tables, and the check that every
// subscription has a publisher. All of them read one copy of the node's
// device table (its own entry included) and hold no lock of the node.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/bus/tables/device_registry.h"

namespace velmarch::bus {

// Thrown by validate_subscriptions; the text lists the unmatched topics.
class UnmatchedSubscriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using DeviceTable = std::unordered_map<uint32_t, DiscoveredDevice>;

// The suffix that marks a subscription nobody publishes.
inline constexpr const char* K_NO_PUBLISHER_MARK = "  \xE2\x9A\xA0 no known publisher";

// True when some device of `devices` publishes (event or served topic) a
// name that `topic` matches; a '*' in `topic` stands for any run of bytes,
// a '*' in a publication's name is an ordinary byte.
bool has_any_publisher(const DeviceTable& devices, const std::string& topic);

// "Hub report: N device(s) known\n" and a block per device with its roles,
// publications and subscriptions, in the table's order. Ends with "\n".
std::string format_text_report(const DeviceTable& devices);

// The same as a header line, a device table and one topic table per device
// that has topics, in address order; ANSI colours only when `color`.
void print_table_report(std::ostream& out, const DeviceTable& devices, bool color);

// The message of UnmatchedSubscriptionError for `unmatched`, given as
// (topic, description) pairs in report order.
std::string unmatched_subscriptions_message(
    const std::vector<std::pair<std::string, std::string>>& unmatched);

}  // namespace velmarch::bus
