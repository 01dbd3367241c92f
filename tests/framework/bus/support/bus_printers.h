// Readable gtest output for the bus records.
#pragma once

#include "framework/bus/wire/discovery_body.h"
#include "framework/bus/wire/envelope.h"

#include <ostream>

namespace proto::bus {

inline void PrintTo(const TopicParam& p, std::ostream* os) {
  *os << "{" << p.name << "|" << p.description << "|" << p.flag << "}";
}

inline void PrintTo(const TopicDescription& t, std::ostream* os) {
  *os << "{name=" << t.name.substr(0, 40) << (t.name.size() > 40 ? "..." : "")
      << " desc.size=" << t.description.size() << " kind=" << static_cast<int>(t.kind)
      << " flag=" << t.flag << " params=[";
  for (const auto& p : t.params) PrintTo(p, os);
  *os << "]}";
}

inline void PrintTo(const DiscoveryRecord& r, std::ostream* os) {
  *os << "{name.size=" << r.name.size() << " domain=" << r.domain
      << " kind=" << static_cast<int>(r.kind) << " note.size=" << r.note.size() << "}";
}

inline void PrintTo(const HostedModuleInfo& m, std::ostream* os) {
  *os << "{address=" << m.address << " name.size=" << m.name.size() << " topics=" << m.topics.size()
      << "}";
}

inline void PrintTo(const TopicsAndRoles& t, std::ostream* os) {
  *os << "{publications=" << t.publications.size() << " roles=" << t.roles.size()
      << " records=" << t.records.size() << " subscriptions=" << t.subscriptions.size()
      << " modules=" << t.hosted_modules.size() << "}";
}

}  // namespace proto::bus

namespace velmarch::bus {

inline void PrintTo(const Envelope& e, std::ostream* os) {
  *os << "{";
  for (const auto& [k, v] : e.fields) *os << k << "=" << v << " ";
  *os << "payload=" << e.payload.size() << "b}";
}

}  // namespace velmarch::bus
