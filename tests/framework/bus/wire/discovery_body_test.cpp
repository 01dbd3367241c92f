#include "framework/bus/wire/discovery_body.h"
#include "tests/framework/bus/support/bus_printers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace proto::bus {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes identity_image(const NodeIdentity& id) {
  Bytes image(sizeof id);
  std::memcpy(image.data(), &id, sizeof id);
  return image;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const NodeIdentity K_IDENTITY = make_identity("hub", "rurarezivud", 0x010000, "", "");

TEST(DiscoveryBody, WorkedBytes) {
  const DiscoveryRecord own{"", 0, 1, "own domain"};
  const TopicDescription topic{"t", "d", TopicKind::kServed, {{"p", "q", true}},
                               false};
  TopicDescription bare = topic;
  bare.params.clear();
  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"discovery body with only the own-domain record",
       encode_identity_topics_and_roles(K_IDENTITY, {}, {}, {own}, {}, {}),
       concat({identity_image(K_IDENTITY), {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x0A, 0},
               bytes_of("own domain"), {0, 0, 0, 0}})},
      {"topic line with one parameter", bytes_of(encode_topic_description_line(topic)),
       {0x74, 0x1F, 0x64, 0x1F, 0x31, 0x1F, 0x30, 0x1F, 0x70, 0x1D, 0x71, 0x1D, 0x31}},
      {"topic line without parameters", bytes_of(encode_topic_description_line(bare)),
       {0x74, 0x1F, 0x64, 0x1F, 0x31, 0x1F, 0x30, 0x1F}},
      {"module block", encode_module_list({{1211, "cfg", {"set"}}}),
       {0x01, 0x00, 0xBB, 0x04, 0x00, 0x00, 0x03, 0x00, 0x63, 0x66, 0x67, 0x01, 0x00, 0x03, 0x00,
        0x73, 0x65, 0x74}},
      {"identity and empty topic", encode_identity_and_topic(K_IDENTITY, ""),
       identity_image(K_IDENTITY)},
      {"identity and topic", encode_identity_and_topic(K_IDENTITY, "log.*"),
       concat({identity_image(K_IDENTITY), bytes_of("log.*")})},
      {"record block", encode_discovery_records({{"n", 0x01020304, 1, "fw"}}),
       {1, 0, 1, 0, 'n', 4, 3, 2, 1, 1, 2, 0, 'f', 'w'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  EXPECT_EQ(cases[0].actual.size(), 233u);
  EXPECT_EQ(cases[1].actual.size(), 13u);
  EXPECT_EQ(cases[3].actual.size(), 18u);
}

TEST(DiscoveryBody, IdentityAndTopicReading) {
  const Bytes body = encode_identity_and_topic(K_IDENTITY, "pkgmgr.*");
  EXPECT_EQ(std::memcmp(&K_IDENTITY, body.data(), sizeof K_IDENTITY), 0);
  const NodeIdentity back = decode_identity(body);
  EXPECT_EQ(std::memcmp(&back, &K_IDENTITY, sizeof back), 0);
  EXPECT_EQ(decode_topic_after_identity(body), "pkgmgr.*");
  EXPECT_EQ(decode_topic_after_identity(encode_identity_and_topic(K_IDENTITY, "")), "");

  const Bytes short_body(100, 0x41);
  const NodeIdentity zero = decode_identity(short_body);
  const NodeIdentity expected;
  EXPECT_EQ(std::memcmp(&zero, &expected, sizeof zero), 0);
  EXPECT_EQ(decode_topic_after_identity(short_body), "");
}

TEST(DiscoveryBody, FullBodyRoundTrip) {
  const std::vector<TopicDescription> publications = {
      {"level.get", "current level", TopicKind::kServed, {}, false},
      {"level.set", "set level", TopicKind::kServed, {{"level", "0..3", false}, {"x", "", true}},
       true},
      {"log.line", "", TopicKind::kEvent, {}, false}};
  const std::vector<std::string> roles = {"gateway", "", "x"};
  const std::vector<DiscoveryRecord> records = {{"", 0, 1, "own domain"},
                                                {"", 7, 1, "forwarded"}};
  const std::vector<TopicDescription> subscriptions = {{"log.*", "all logs", TopicKind::kEvent,
                                                        {}, false}};
  const std::vector<HostedModuleInfo> modules = {{1211, "config", {"get", "set"}},
                                                 {1200, "logger", {}}};
  const Bytes body = encode_identity_topics_and_roles(K_IDENTITY, publications, roles, records,
                                                      subscriptions, modules);
  const TopicsAndRoles decoded = decode_topics_and_roles_after_identity(body);
  EXPECT_EQ(decoded.publications, publications);
  EXPECT_EQ(decoded.roles, roles);
  EXPECT_EQ(decoded.records, records);
  EXPECT_EQ(decoded.subscriptions, subscriptions);
  EXPECT_EQ(decoded.hosted_modules, modules);

  Bytes longer = body;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(decode_topics_and_roles_after_identity(longer), decoded);
}

TEST(DiscoveryBody, ABudgetKeepsTheEntriesThatFitInBodyOrder) {
  const std::vector<TopicDescription> publications = {
      {"a", "first", TopicKind::kEvent, {{"p", "q", true}}, false},
      {"b", "", TopicKind::kServed, {}, false}};
  const std::vector<std::string> roles = {"role"};
  const std::vector<DiscoveryRecord> records = {{"", 0, 1, "own domain"}};
  const std::vector<TopicDescription> subscriptions = {{"s.*", "", TopicKind::kEvent, {}, false}};
  const std::vector<HostedModuleInfo> modules = {{1211, "config", {"get", "set"}}};
  const Bytes body = encode_identity_topics_and_roles(K_IDENTITY, publications, roles, records,
                                                      subscriptions, modules);
  const TopicsAndRoles whole = decode_topics_and_roles_after_identity(body);
  EXPECT_FALSE(whole.cut);

  // Every entry's footprint in body order; a module's topics come after it.
  std::vector<size_t> steps;
  for (const auto& t : publications) steps.push_back(footprint(t));
  steps.push_back(footprint(roles[0]));
  steps.push_back(footprint(records[0]));
  steps.push_back(footprint(subscriptions[0]));
  steps.push_back(footprint(HostedModuleInfo{1211, "config", {}}));
  for (const auto& t : modules[0].topics) steps.push_back(footprint(t));
  size_t total = 0;
  for (size_t step : steps) total += step;
  EXPECT_EQ(decode_topics_and_roles_after_identity(body, total), whole);

  // One byte less at each boundary keeps what came before it, and says so.
  struct Expect {
    size_t publications, roles, records, subscriptions, modules, module_topics;
  };
  const std::vector<Expect> kept = {{0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0},
                                    {2, 1, 0, 0, 0, 0}, {2, 1, 1, 0, 0, 0}, {2, 1, 1, 1, 0, 0},
                                    {2, 1, 1, 1, 1, 0}, {2, 1, 1, 1, 1, 1}};
  size_t budget = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const TopicsAndRoles cut = decode_topics_and_roles_after_identity(body, budget + steps[i] - 1);
    const Expect& e = kept[i];
    EXPECT_TRUE(cut.cut) << i;
    EXPECT_EQ(cut.publications.size(), e.publications) << i;
    EXPECT_EQ(cut.roles.size(), e.roles) << i;
    EXPECT_EQ(cut.records.size(), e.records) << i;
    EXPECT_EQ(cut.subscriptions.size(), e.subscriptions) << i;
    ASSERT_EQ(cut.hosted_modules.size(), e.modules) << i;
    if (e.modules != 0) {
      EXPECT_EQ(cut.hosted_modules[0].topics.size(), e.module_topics) << i;
    }
    budget += steps[i];
  }
}

// A body built section by section, so each case can cut or damage one.
struct BodyParts {
  Bytes publications = bytes_of("a");
  Bytes roles = bytes_of("r");
  Bytes records = encode_discovery_records({{"", 1, 1, "own domain"}, {"", 2, 1, "forwarded"}});
  Bytes subscriptions = bytes_of("s");
  Bytes modules = encode_module_list({{5, "m", {"t1", "t2"}}, {6, "n", {"u"}}});

  static Bytes framed(const Bytes& text) {
    Bytes out = {static_cast<uint8_t>(text.size()), static_cast<uint8_t>(text.size() >> 8)};
    out.insert(out.end(), text.begin(), text.end());
    return out;
  }
  Bytes up_to_roles() const {
    return concat({identity_image(K_IDENTITY), framed(publications), framed(roles)});
  }
  Bytes whole() const {
    return concat({up_to_roles(), records, framed(subscriptions), modules});
  }
};

TEST(DiscoveryBody, ShortAndDamagedBodies) {
  const BodyParts parts;
  const TopicDescription a{"a", "", TopicKind::kEvent, {}, false};
  const TopicDescription s{"s", "", TopicKind::kEvent, {}, false};
  const DiscoveryRecord r1{"", 1, 1, "own domain"};
  const DiscoveryRecord r2{"", 2, 1, "forwarded"};
  const HostedModuleInfo m1{5, "m", {"t1", "t2"}};
  const HostedModuleInfo n1{6, "n", {"u"}};

  auto cut = [](Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
  };
  auto with_pub_length = [&](uint16_t len) {
    Bytes b = parts.whole();
    b[204] = static_cast<uint8_t>(len);
    b[205] = static_cast<uint8_t>(len >> 8);
    return b;
  };
  const Bytes head = concat({identity_image(K_IDENTITY), BodyParts::framed(parts.publications)});
  // Subscriptions length beyond the end: the module block is read from just
  // after that length field, here a block holding one module.
  const Bytes bad_subs = concat({parts.up_to_roles(), parts.records, {0xFF, 0x00},
                                 encode_module_list({{9, "z", {}}})});
  // Second record cut inside its note.
  const Bytes cut_record = concat({parts.up_to_roles(), cut(parts.records, 3)});
  // Second module's name cut / second module ending right after its name.
  const Bytes second_name_cut = concat({parts.up_to_roles(), parts.records,
                                        BodyParts::framed(parts.subscriptions),
                                        {2, 0, 5, 0, 0, 0, 1, 0, 'm', 0, 0, 6, 0, 0, 0, 4, 0,
                                         'n'}});
  const Bytes second_ends_after_name = concat({parts.up_to_roles(), parts.records,
                                               BodyParts::framed(parts.subscriptions),
                                               {2, 0, 5, 0, 0, 0, 1, 0, 'm', 0, 0, 6, 0, 0, 0,
                                                1, 0, 'n'}});
  // First module's topic list cut inside its second topic.
  const Bytes topics_cut = concat({parts.up_to_roles(), parts.records,
                                   BodyParts::framed(parts.subscriptions),
                                   {2, 0, 5, 0, 0, 0, 1, 0, 'm', 2, 0, 2, 0, 't', '1', 2, 0,
                                    't'}});

  struct Case {
    const char* name;
    Bytes body;
    TopicsAndRoles expected;
  };
  const std::vector<Case> cases = {
      {"identity only", identity_image(K_IDENTITY), {}},
      {"205 bytes", concat({identity_image(K_IDENTITY), {0}}), {}},
      {"206 bytes, empty publications", concat({identity_image(K_IDENTITY), {0, 0}}), {}},
      {"publications length past the end", with_pub_length(0xFFFF), {}},
      {"ends after the publications text", head, {{a}, {}, {}, {}, {}}},
      {"roles length past the end", concat({head, {9, 0, 'r'}}), {{a}, {}, {}, {}, {}}},
      {"ends after the roles", parts.up_to_roles(), {{a}, {"r"}, {}, {}, {}}},
      {"second record cut", cut_record, {{a}, {"r"}, {r1}, {}, {}}},
      {"ends after the records", concat({parts.up_to_roles(), parts.records}),
       {{a}, {"r"}, {r1, r2}, {}, {}}},
      {"subscriptions length past the end", bad_subs,
       {{a}, {"r"}, {r1, r2}, {}, {{9, "z", {}}}}},
      {"module block missing",
       concat({parts.up_to_roles(), parts.records, BodyParts::framed(parts.subscriptions)}),
       {{a}, {"r"}, {r1, r2}, {s}, {}}},
      {"second module's name cut", second_name_cut, {{a}, {"r"}, {r1, r2}, {s}, {{5, "m", {}}}}},
      {"second module ends after its name", second_ends_after_name,
       {{a}, {"r"}, {r1, r2}, {s}, {{5, "m", {}}, {6, "n", {}}}}},
      {"topic list cut", topics_cut, {{a}, {"r"}, {r1, r2}, {s}, {{5, "m", {"t1"}}}}},
      {"whole", parts.whole(), {{a}, {"r"}, {r1, r2}, {s}, {m1, n1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_topics_and_roles_after_identity(c.body), c.expected);
  }
}

TEST(DiscoveryBody, BlockReadersAtEveryCut) {
  // Whatever prefix of a block is given, the reader stays inside it and
  // returns complete entries only (a module may lose trailing topics).
  const Bytes records = encode_discovery_records({{"ab", 1, 1, "x"}, {"", 2, 1, "yz"}});
  const Bytes modules = encode_module_list({{1, "m", {"a", "bc"}}, {2, "", {}}});
  for (size_t n = 0; n <= records.size(); ++n) {
    size_t offset = 0;
    const auto got = decode_discovery_records(records.data(), n, offset);
    EXPECT_LE(offset, n);
    EXPECT_EQ(got.size(), n == records.size() ? 2u : (n >= 14 ? 1u : 0u)) << n;
  }
  for (size_t n = 0; n <= modules.size(); ++n) {
    size_t offset = 0;
    const auto got = decode_module_list(modules.data(), n, offset);
    EXPECT_LE(offset, n);
    if (n == modules.size()) {
      EXPECT_EQ(got, (std::vector<HostedModuleInfo>{{1, "m", {"a", "bc"}}, {2, "", {}}}));
    }
  }
  size_t offset = 5;
  EXPECT_TRUE(decode_module_list(modules.data(), 3, offset).empty());
  EXPECT_TRUE(decode_discovery_records(records.data(), 3, offset).empty());
}

TEST(DiscoveryBody, TopicLineReading) {
  using P = TopicParam;
  struct Case {
    const char* name;
    std::string line;
    TopicDescription expected;
  };
  const std::vector<Case> cases = {
      {"empty line", "", {}},
      {"name only", "a", {"a", "", TopicKind::kEvent, {}, false}},
      {"five fields, empty params", "a\x1f" "b\x1f" "1\x1f" "1\x1f",
       {"a", "b", TopicKind::kServed, {}, true}},
      {"parameter without flag", "t\x1f" "d\x1f" "0\x1f" "0\x1f" "p\x1dq",
       {"t", "d", TopicKind::kEvent, {P{"p", "q", true}}, false}},
      {"two parameters", "t\x1f\x1f" "0\x1f" "0\x1f" "p\x1dq\x1d" "0\x1er",
       {"t", "", TopicKind::kEvent, {P{"p", "q", false}, P{"r", "", true}}, false}},
      {"trailing RS", "t\x1f\x1f" "0\x1f" "0\x1f" "p\x1dq\x1d" "1\x1e",
       {"t", "", TopicKind::kEvent, {P{"p", "q", true}, P{"", "", true}}, false}},
      {"kind 2", "t\x1f\x1f" "2", {"t", "", TopicKind::kEvent, {}, false}},
      {"kind true", "t\x1f\x1f" "true", {"t", "", TopicKind::kEvent, {}, false}},
      {"kind space 1", "t\x1f\x1f 1", {"t", "", TopicKind::kEvent, {}, false}},
      {"flag 1 space", "t\x1f\x1f" "1\x1f" "1 ", {"t", "", TopicKind::kServed, {}, false}},
      {"fields after the fifth ignored", "t\x1f\x1f" "1\x1f" "1\x1f\x1f" "extra",
       {"t", "", TopicKind::kServed, {}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_topic_description_line(c.line), c.expected);
  }
  EXPECT_EQ(TopicParam{}.flag, true);
  EXPECT_EQ(TopicDescription{}.flag, false);
}

TEST(DiscoveryBody, LineSplitting) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},           {"x\ny", {"x", "y"}},      {"x\n", {"x", ""}},
      {"\n", {"", ""}},   {"a\n\nb", {"a", "", "b"}}, {"solo", {"solo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_lines(c.text), c.lines);
  }
  const auto topics = split_topic_descriptions("a\x1f\x1f" "0\x1f" "0\x1f\n");
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].name, "a");
  EXPECT_EQ(topics[1], TopicDescription{});

  EXPECT_EQ(join_lines({""}), "");
  EXPECT_EQ(join_lines({"", ""}), "\n");
  EXPECT_EQ(join_lines({}), "");
  EXPECT_EQ(join_topic_descriptions({{"a", "", TopicKind::kEvent, {}, false},
                                     {"b", "", TopicKind::kServed, {}, true}}),
            "a\x1f\x1f" "0\x1f" "0\x1f\nb\x1f\x1f" "1\x1f" "1\x1f");
}

TEST(DiscoveryBody, RolesWithEmptyTexts) {
  auto roles_back = [](const std::vector<std::string>& roles) {
    return decode_topics_and_roles_after_identity(
               encode_identity_topics_and_roles(K_IDENTITY, {}, roles, {}, {}, {}))
        .roles;
  };
  EXPECT_TRUE(roles_back({""}).empty());
  EXPECT_EQ(roles_back({"", ""}), (std::vector<std::string>{"", ""}));
}

TEST(DiscoveryBody, WriterNeverWrapsALength) {
  const std::string huge(70000, 'h');
  const TopicDescription a{"a", "", TopicKind::kEvent, {}, false};
  const TopicDescription big{"big", huge, TopicKind::kEvent, {}, false};
  const TopicDescription c{"c", "", TopicKind::kEvent, {}, false};
  const Bytes body = encode_identity_topics_and_roles(
      K_IDENTITY, {a, big, c}, {"r", huge}, {{"", 1, 1, huge}, {"", 2, 1, "ok"}},
      {big, c}, {{1, huge, {}}, {2, "m", {huge, "t"}}});
  const TopicsAndRoles back = decode_topics_and_roles_after_identity(body);
  EXPECT_EQ(back.publications, (std::vector<TopicDescription>{a, c}));
  EXPECT_EQ(back.roles, (std::vector<std::string>{"r"}));
  EXPECT_EQ(back.records, (std::vector<DiscoveryRecord>{{"", 2, 1, "ok"}}));
  EXPECT_EQ(back.subscriptions, (std::vector<TopicDescription>{c}));
  EXPECT_EQ(back.hosted_modules, (std::vector<HostedModuleInfo>{{2, "m", {"t"}}}));

  // A text that exactly fills 65,535 bytes is kept.
  const TopicDescription full{std::string(65535 - 6, 'n'), "", TopicKind::kEvent, {}, false};
  EXPECT_EQ(encode_topic_description_line(full).size(), 65535u);
  EXPECT_EQ(decode_topics_and_roles_after_identity(
                encode_identity_topics_and_roles(K_IDENTITY, {full, c}, {}, {}, {}, {}))
                .publications,
            (std::vector<TopicDescription>{full}));
}

TEST(DiscoveryBody, BlocksKeepTheirFirst65535Entries) {
  const std::vector<DiscoveryRecord> records(65536, DiscoveryRecord{"", 3, 1, ""});
  const Bytes block = encode_discovery_records(records);
  size_t offset = 0;
  EXPECT_EQ(decode_discovery_records(block.data(), block.size(), offset).size(), 65535u);
  EXPECT_EQ(offset, block.size());

  const std::vector<HostedModuleInfo> modules = {
      {1, "m", std::vector<std::string>(65536, "t")}};
  const Bytes module_block = encode_module_list(modules);
  offset = 0;
  const auto back = decode_module_list(module_block.data(), module_block.size(), offset);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].topics.size(), 65535u);
}

}  // namespace
}  // namespace proto::bus
