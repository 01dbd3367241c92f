#include "framework/bus/wire/topic.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace proto::bus {
namespace {

TEST(TopicHash, WorkedValues) {
  struct Case {
    const char* name;
    uint32_t hash32;
    uint16_t id;
  };
  const std::vector<Case> cases = {
      {"", 0x811C9DC5u, 0x1CD9},
      {"a", 0xE40C292Cu, 0xCD20},
      {"log.entry", 0xEA649A0Bu, 0x706F},
      {"log.line", 0x7A57449Fu, 0x3EC8},
      {"bus.discover_network", 0xCBD5C41Bu, 0x0FCE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fnv1a_hash32(c.name, K_FNV1A_OFFSET_BASIS), c.hash32);
    EXPECT_EQ(topic_hash(c.name), c.id);
  }
  static_assert(topic_hash("a") == 0xCD20);
}

TEST(TopicHash, ContinuationHighBytesAndEmbeddedNul) {
  EXPECT_EQ(fnv1a_hash32("", 1234u), 1234u);
  EXPECT_EQ(fnv1a_hash32("entry", fnv1a_hash32("log.", K_FNV1A_OFFSET_BASIS)),
            fnv1a_hash32("log.entry", K_FNV1A_OFFSET_BASIS));
  const std::string with_nul("log\0tail", 8);
  EXPECT_EQ(topic_hash(with_nul.c_str()), topic_hash("log"));
  // Bytes above 0x7F enter the XOR unsigned: one step from the basis.
  EXPECT_EQ(fnv1a_hash32("\xff", K_FNV1A_OFFSET_BASIS),
            (K_FNV1A_OFFSET_BASIS ^ 0xFFu) * K_FNV1A_PRIME);
}

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"log.*", "log.entry", true},  {"log.*", "log", false},      {"log.*", "log.", true},
      {"*", "", true},               {"", "", true},               {"", "a", false},
      {"**", "x", true},             {"a*b", "axxbc", false},      {"l*g*y", "log.entry", true},
      {"?", "a", false},             {"?", "?", true},             {"LOG.*", "log.entry", false},
      {"a*b", "a*xb", false},        {"a*b", "a*b", true},         {"a*b", "ab", true},
      {"*.set", "level.set", true},  {"*.set", "level.get", false}, {"pkgmgr.start", "pkgmgr.start", true},
      {"a\\*", "a\\bc", true},       {"[ab]", "a", false},         {"*a*", "bbb", false},
      {"a**b", "ab", true},          {"*x", "xx", true},           {"log.*.x", "log.a.b.x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches);
  }
}

TEST(GlobMatch, IsGlobPattern) {
  EXPECT_TRUE(velmarch::bus::is_glob_pattern("pkgmgr.*"));
  EXPECT_TRUE(velmarch::bus::is_glob_pattern("*"));
  EXPECT_FALSE(velmarch::bus::is_glob_pattern("pkgmgr.start"));
  EXPECT_FALSE(velmarch::bus::is_glob_pattern(""));
}

TEST(MessageTypeNames, PrintsNamesAndUnknownValues) {
  struct Case {
    uint8_t value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0x10, "SUBSCRIBE_REQUEST(0x10)"},   {0x11, "SUBSCRIBE_RESPONSE(0x11)"},
      {0x12, "UNSUBSCRIBE_REQUEST(0x12)"}, {0x20, "DISCOVERY_REQUEST(0x20)"},
      {0x21, "DISCOVERY_RESPONSE(0x21)"},  {0x30, "EVENT(0x30)"},
      {0x40, "REQUEST(0x40)"},             {0x41, "RESPONSE(0x41)"},
      {0x05, "UNKNOWN(0x5)"},              {0xAB, "UNKNOWN(0xab)"},
      {0x00, "UNKNOWN(0x0)"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    os << static_cast<MessageType>(c.value);
    EXPECT_EQ(os.str(), c.text);
  }

  std::ostringstream after_unknown;
  after_unknown << std::hex << static_cast<MessageType>(0xAB) << " " << 255;
  EXPECT_EQ(after_unknown.str(), "UNKNOWN(0xab) 255");

  std::ostringstream named_keeps_mode;
  named_keeps_mode << std::hex << MessageType::EVENT << " " << 255;
  EXPECT_EQ(named_keeps_mode.str(), "EVENT(0x30) ff");
}

}  // namespace
}  // namespace proto::bus
