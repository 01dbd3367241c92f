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
                   PublisherIndex* mark_unpublished) {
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
    if (mark_unpublished != nullptr && !mark_unpublished->has_publisher(topic.name)) {
      out += K_NO_PUBLISHER_MARK;
    }
    out += '\n';
  }
}

}  // namespace

DeviceRefs refs_of(const DeviceTable& devices) {
  DeviceRefs refs;
  refs.reserve(devices.size());
  for (const auto& [address, device] : devices) refs.emplace_back(address, &device);
  return refs;
}

DeviceRefs refs_of(const SharedDeviceTable& devices) {
  DeviceRefs refs;
  refs.reserve(devices.size());
  for (const auto& [address, device] : devices) refs.emplace_back(address, device.get());
  return refs;
}

PublisherIndex::PublisherIndex(const DeviceRefs& devices, size_t search_budget)
    : search_budget_(search_budget) {
  for (const auto& [address, device] : devices) {
    for (const auto& publication : device->publications) names_.push_back(publication.name);
  }
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

bool PublisherIndex::has_publisher(std::string_view topic) {
  const size_t star = topic.find('*');
  if (star == std::string_view::npos) {
    return std::binary_search(names_.begin(), names_.end(), topic);
  }
  const auto known = patterns_.find(std::string(topic));
  if (known != patterns_.end()) return known->second;
  // Only names that begin with the text before the first '*' can match.
  const std::string_view prefix = topic.substr(0, star);
  bool found = false;
  for (auto it = std::lower_bound(names_.begin(), names_.end(), prefix);
       it != names_.end() && it->substr(0, prefix.size()) == prefix; ++it) {
    search_work_ += (topic.size() + 1) * (it->size() + 1);
    if (search_work_ > search_budget_ || proto::bus::glob_match(topic, *it)) {
      found = true;
      break;
    }
  }
  patterns_.emplace(std::string(topic), found);
  return found;
}

bool has_any_publisher(const DeviceTable& devices, const std::string& topic) {
  for (const auto& [address, device] : devices) {
    for (const auto& publication : device.publications) {
      if (proto::bus::glob_match(topic, publication.name)) return true;
    }
  }
  return false;
}

std::string format_text_report(const DeviceTable& devices) {
  return format_text_report(refs_of(devices));
}

std::string format_text_report(const DeviceRefs& devices) {
  PublisherIndex publishers(devices);
  std::string out = header(devices.size());
  for (const auto& [address, device] : devices) {
    out += "- [" + std::to_string(address) + "] " + text_of(device->identity.name);
    const std::string binary = text_of(device->identity.binary);
    if (!binary.empty()) out += " (binary=" + binary + ")";
    const std::string group = text_of(device->identity.group);
    if (!group.empty()) out += " [group=" + group + "]";
    out += '\n';
    if (!device->roles.empty()) out += "    roles: " + join(device->roles, ", ") + "\n";
    append_topics(out, "publications", device->publications, nullptr);
    append_topics(out, "subscriptions", device->subscriptions, &publishers);
  }
  return out;
}

void print_table_report(std::ostream& out, const DeviceTable& devices, bool color) {
  print_table_report(out, refs_of(devices), color);
}

void print_table_report(std::ostream& out, const DeviceRefs& devices, bool color) {
  PublisherIndex publishers(devices);
  DeviceRefs sorted = devices;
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
      const bool published = publishers.has_publisher(subscription.name);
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
