// The bus reports: what a node knows of its bus, as plain text (the body of
// its debug marker file) and as console tables, and the check that every
// subscription has a publisher. All of them read one copy of the node's
// device table (its own entry included) and hold no lock of the node.
//
// The devices' topics come from the network, so a report looks up each
// subscription in one index of every publication instead of walking them
// all; the search for patterns is bounded in work (K_PUBLISHER_SEARCH_BUDGET
// per report), and a pattern left undecided is not marked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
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
// The devices of a report in the order of the table they come from.
using DeviceRefs = std::vector<std::pair<uint32_t, const DiscoveredDevice*>>;

DeviceRefs refs_of(const DeviceTable& devices);
DeviceRefs refs_of(const SharedDeviceTable& devices);

// Work units (bytes of pattern times bytes of name compared) one index
// spends on patterns.
inline constexpr size_t K_PUBLISHER_SEARCH_BUDGET = 64u * 1024 * 1024;

// Every publication name of a set of devices, for many publisher lookups.
// It holds views into the devices' records, which must outlive it.
class PublisherIndex {
 public:
  explicit PublisherIndex(const DeviceRefs& devices,
                          size_t search_budget = K_PUBLISHER_SEARCH_BUDGET);

  // has_any_publisher over the indexed devices; a pattern whose search runs
  // out of the budget counts as published.
  bool has_publisher(std::string_view topic);

  // Work spent on patterns so far, in the units of the budget.
  size_t search_work() const { return search_work_; }

 private:
  std::vector<std::string_view> names_;  // distinct, sorted
  std::unordered_map<std::string, bool> patterns_;  // verdicts so far
  size_t search_budget_;
  size_t search_work_ = 0;
};

// The suffix that marks a subscription nobody publishes.
inline constexpr const char* K_NO_PUBLISHER_MARK = "  \xE2\x9A\xA0 no known publisher";

// True when some device of `devices` publishes (event or served topic) a
// name that `topic` matches; a '*' in `topic` stands for any run of bytes,
// a '*' in a publication's name is an ordinary byte.
bool has_any_publisher(const DeviceTable& devices, const std::string& topic);

// "Hub report: N device(s) known\n" and a block per device with its roles,
// publications and subscriptions, in the table's order. Ends with "\n".
std::string format_text_report(const DeviceTable& devices);
std::string format_text_report(const DeviceRefs& devices);

// The same as a header line, a device table and one topic table per device
// that has topics, in address order; ANSI colours only when `color`.
void print_table_report(std::ostream& out, const DeviceTable& devices, bool color);
void print_table_report(std::ostream& out, const DeviceRefs& devices, bool color);

// The message of UnmatchedSubscriptionError for `unmatched`, given as
// (topic, description) pairs in report order.
std::string unmatched_subscriptions_message(
    const std::vector<std::pair<std::string, std::string>>& unmatched);

}  // namespace velmarch::bus
