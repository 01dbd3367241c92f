#include "framework/bus/node/bus_report.h"

#include <algorithm>

#include "framework/bus/wire/topic.h"
#include "framework/text/table_formatter.h"

namespace velmarch::bus {

namespace {

using proto::bus::TopicDescription;

constexpr const char* K_ADDRESS_COLOR = "\033[1;33m";
constexpr const char* K_NAME_COLOR = "\033[1;36m";
constexpr const char* K_PUB_COLOR = "\033[32m";
constexpr const char* K_SUB_COLOR = "\033[34m";
constexpr const char* K_UNMATCHED_COLOR = "\033[31m";

std::string text_of(const char* field) {
  return identity_field_to_string(field, proto::bus::K_IDENTITY_TEXT_SIZE);
}

std::string header(size_t count) {
  return "Hub report: " + std::to_string(count) + " device" + (count == 1 ? "" : "s") + " known\n";
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// "    <title>:" and the topic lines, or " (none)".
void append_topics(std::string& out, const char* title, const std::vector<TopicDescription>& topics,
                   const DeviceTable* mark_unpublished) {
  out += "    ";
  out += title;
  out += ':';
  if (topics.empty()) {
    out += " (none)\n";
    return;
  }
  out += '\n';
  for (const auto& topic : topics) {
    out += "      " + topic.name;
    if (!topic.description.empty()) out += " - " + topic.description;
    if (mark_unpublished != nullptr && !has_any_publisher(*mark_unpublished, topic.name)) {
      out += K_NO_PUBLISHER_MARK;
    }
    out += '\n';
  }
}

}  // namespace

bool has_any_publisher(const DeviceTable& devices, const std::string& topic) {
  for (const auto& [address, device] : devices) {
    for (const auto& publication : device.publications) {
      if (proto::bus::glob_match(topic, publication.name)) return true;
    }
  }
  return false;
}

std::string format_text_report(const DeviceTable& devices) {
  std::string out = header(devices.size());
  for (const auto& [address, device] : devices) {
    out += "- [" + std::to_string(address) + "] " + text_of(device.identity.name);
    const std::string binary = text_of(device.identity.binary);
    if (!binary.empty()) out += " (binary=" + binary + ")";
    const std::string group = text_of(device.identity.group);
    if (!group.empty()) out += " [group=" + group + "]";
    out += '\n';
    if (!device.roles.empty()) out += "    roles: " + join(device.roles, ", ") + "\n";
    append_topics(out, "publications", device.publications, nullptr);
    append_topics(out, "subscriptions", device.subscriptions, &devices);
  }
  return out;
}

void print_table_report(std::ostream& out, const DeviceTable& devices, bool color) {
  std::vector<std::pair<uint32_t, const DiscoveredDevice*>> sorted;
  for (const auto& [address, device] : devices) sorted.emplace_back(address, &device);
  std::sort(sorted.begin(), sorted.end());

  out << header(devices.size()) << '\n';
  TableFormatter table({{"ADDRESS", 0}, {"NAME", 0}, {"BINARY", 0}, {"GROUP", 0}, {"ROLES", 40}});
  for (const auto& [address, device] : sorted) {
    table.add_row({{std::to_string(address), K_ADDRESS_COLOR},
                   {text_of(device->identity.name), K_NAME_COLOR},
                   {text_of(device->identity.binary), ""},
                   {text_of(device->identity.group), ""},
                   {join(device->roles, ", "), ""}});
  }
  table.print(out, color);

  for (const auto& [address, device] : sorted) {
    if (device->publications.empty() && device->subscriptions.empty()) continue;
    out << "\n[" << address << "] " << text_of(device->identity.name) << ":\n";
    TableFormatter topics({{"KIND", 0}, {"TOPIC", 0}, {"DESCRIPTION", 60}});
    for (const auto& publication : device->publications) {
      topics.add_row({{"pub", K_PUB_COLOR}, {publication.name, ""}, {publication.description, ""}});
    }
    for (const auto& subscription : device->subscriptions) {
      const bool published = has_any_publisher(devices, subscription.name);
      topics.add_row({{"sub", K_SUB_COLOR},
                      {subscription.name, published ? "" : K_UNMATCHED_COLOR},
                      {published ? subscription.description
                                 : subscription.description + K_NO_PUBLISHER_MARK,
                       ""}});
    }
    topics.print(out, color);
  }
}

std::string unmatched_subscriptions_message(
    const std::vector<std::pair<std::string, std::string>>& unmatched) {
  std::string out = "Hub::ValidateSubscriptions: " + std::to_string(unmatched.size()) +
                    " subscription(s) have no known publisher:\n";
  for (const auto& [topic, description] : unmatched) {
    out += "  - " + topic;
    if (!description.empty()) out += " (" + description + ")";
    out += '\n';
  }
  return out;
}

}  // namespace velmarch::bus
