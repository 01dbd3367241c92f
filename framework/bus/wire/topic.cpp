#include "framework/bus/wire/topic.h"

namespace proto::bus {

bool glob_match(std::string_view pattern, std::string_view text) {
  constexpr size_t K_NONE = std::string_view::npos;
  size_t p = 0;
  size_t t = 0;
  size_t star = K_NONE;
  size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != K_NONE) {
      t = ++mark;
      p = star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::ostream& operator<<(std::ostream& os, MessageType type) {
  switch (type) {
    case MessageType::SUBSCRIBE_REQUEST: return os << "SUBSCRIBE_REQUEST(0x10)";
    case MessageType::SUBSCRIBE_RESPONSE: return os << "SUBSCRIBE_RESPONSE(0x11)";
    case MessageType::UNSUBSCRIBE_REQUEST: return os << "UNSUBSCRIBE_REQUEST(0x12)";
    case MessageType::DISCOVERY_REQUEST: return os << "DISCOVERY_REQUEST(0x20)";
    case MessageType::DISCOVERY_RESPONSE: return os << "DISCOVERY_RESPONSE(0x21)";
    case MessageType::EVENT: return os << "EVENT(0x30)";
    case MessageType::REQUEST: return os << "REQUEST(0x40)";
    case MessageType::RESPONSE: return os << "RESPONSE(0x41)";
  }
  return os << "UNKNOWN(0x" << std::hex << static_cast<unsigned>(type) << std::dec << ")";
}

}  // namespace proto::bus

namespace velmarch::bus {

bool is_glob_pattern(const std::string& topic) { return topic.find('*') != std::string::npos; }

}  // namespace velmarch::bus
