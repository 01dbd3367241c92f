// Address claiming and name collisions on the in-memory wire, where every
// answer arrives at once (and, at a node that holds its reception, waits
// there unhandled until the claim asks for it): probes, alternates,
// announcements, renames and the resolution of in-process client addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/bus/wire/discovery_body.h"
#include "tests/framework/bus/support/fake_wire_hub.h"

namespace velmarch::bus::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t K_PREFERRED = 200;
const uint64_t K_SEED = std::hash<std::string>{}("alpha");

std::string name_of(const FakeWireHub& hub) {
  const auto id = hub.identity_snapshot();
  return identity_field_to_string(id.name, proto::bus::K_IDENTITY_TEXT_SIZE);
}

std::string taken_text(uint32_t candidate, int probe) {
  return "[bus] WARNING: address " + std::to_string(candidate) +
         " already in use on this bus (probe " + std::to_string(probe) +
         "/8) - retrying with an alternate address";
}

// A discovery response from `source`, as the dispatch thread would see it.
WireFrame announcement(uint16_t source, const std::string& name,
                       std::vector<proto::bus::HostedModuleInfo> modules = {},
                       std::vector<uint32_t> claims = {}) {
  std::vector<proto::bus::DiscoveryRecord> records;
  for (uint32_t claim : claims) {
    records.push_back({"", claim, proto::bus::K_CLAIM_RECORD_KIND, "claiming"});
  }
  WireFrame frame;
  frame.type = MessageType::DISCOVERY_RESPONSE;
  frame.source = source;
  frame.dest = HubCore::BROADCAST_ADDRESS;
  frame.data =
      proto::bus::encode_identity_topics_and_roles(identity(name), {}, {}, records, {}, modules);
  return frame;
}

// The hosted modules and the claimed addresses a discovery response lists.
std::set<uint32_t> modules_of(const WireFrame& frame) {
  std::set<uint32_t> addresses;
  for (const auto& module :
       proto::bus::decode_topics_and_roles_after_identity(*frame.data).hosted_modules) {
    addresses.insert(module.address);
  }
  return addresses;
}
std::set<uint32_t> claims_of(const WireFrame& frame) {
  std::set<uint32_t> addresses;
  for (const auto& record :
       proto::bus::decode_topics_and_roles_after_identity(*frame.data).records) {
    if (record.kind == proto::bus::K_CLAIM_RECORD_KIND) addresses.insert(record.domain);
  }
  return addresses;
}
bool announces_module(const FakeWireHub& hub, uint32_t address) {
  for (const auto& frame : hub.sent_of(MessageType::DISCOVERY_RESPONSE)) {
    if (modules_of(frame).count(address)) return true;
  }
  return false;
}

// A wire with squatters on it and the node under test, whose warnings are
// kept.
class HubClaim : public ::testing::Test {
 protected:
  FakeWireHub& squatter(uint32_t address, const std::string& name) {
    squatters_.push_back(std::make_unique<FakeWireHub>(address, name, &wire_, 0, K_WINDOW));
    squatters_.back()->attach();
    return *squatters_.back();
  }
  FakeWireHub& node(uint32_t address, const std::string& name,
                    std::chrono::nanoseconds window = K_WINDOW) {
    node_ = std::make_unique<FakeWireHub>(address, name, &wire_, 0, window);
    node_->set_warning_sink([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      warnings_.push_back(text);
    });
    return *node_;
  }
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
  }
  void clear_warnings() {
    std::lock_guard<std::mutex> lock(mutex_);
    warnings_.clear();
  }
  // How a node that met a twin when it committed K_PREFERRED ends: moved on
  // to its first alternate with the one warning, or at K_PREFERRED without
  // a word.
  void expect_twin_outcome(const FakeWireHub& hub, bool moved_on) {
    if (moved_on) {
      EXPECT_EQ(hub.address(), HubCore::derive_alternate_address(1, 0, "node"));
      EXPECT_EQ(warnings(),
                (std::vector<std::string>{
                    "[bus] WARNING: address 200 was claimed by another device at the same "
                    "instant, right after announcing (probe 1/8) - retrying with an alternate "
                    "address"}));
    } else {
      EXPECT_EQ(hub.address(), K_PREFERRED);
      EXPECT_TRUE(warnings().empty());
    }
  }

  FakeWire wire_;
  std::vector<std::unique_ptr<FakeWireHub>> squatters_;
  std::unique_ptr<FakeWireHub> node_;
  std::mutex mutex_;  // guards warnings_
  std::vector<std::string> warnings_;
};

TEST_F(HubClaim, AFreeAddressCostsTwoWindowsOneProbeAndOneAnnouncement) {
  FakeWireHub& hub = node(K_PREFERRED, "node", 100ms);
  const auto started = Clock::now();
  hub.attach();
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_EQ(hub.address(), K_PREFERRED);
  const auto probes = hub.sent_of(MessageType::DISCOVERY_REQUEST);
  const auto announcements = hub.sent_of(MessageType::DISCOVERY_RESPONSE);
  ASSERT_EQ(probes.size(), 1u);
  ASSERT_EQ(announcements.size(), 1u);
  EXPECT_EQ(hub.sent().size(), 2u);
  EXPECT_EQ(probes[0].source, 0xFFFF) << "an uncommitted node probes anonymously";
  EXPECT_EQ(probes[0].dest, HubCore::BROADCAST_ADDRESS);
  EXPECT_EQ(announcements[0].source, K_PREFERRED);
  EXPECT_EQ(announcements[0].dest, HubCore::BROADCAST_ADDRESS);
  EXPECT_TRUE(warnings().empty());
}

// A squatter with the node's address and name answers its probe: the node
// moves to its alternate and renames itself, also when its receiving thread
// gets no processor before the window ends, so that the answer waits
// unhandled until the probe's decision.
TEST_F(HubClaim, ASquatterMovesAndRenamesTheNode) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the answer waits to be handled" : "the answer is handled at once");
    node_.reset();
    squatters_.clear();
    clear_warnings();
    FakeWireHub& holder = squatter(K_PREFERRED, "node");
    FakeWireHub& hub = node(K_PREFERRED, "node");
    if (held) hub.hold_reception();
    hub.attach();
    EXPECT_EQ(hub.address(), HubCore::derive_alternate_address(1, 0, "node"));
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  taken_text(K_PREFERRED, 1),
                  "[bus] WARNING: name 'node' already in use on this bus - renamed to 'node2'"}));
    EXPECT_EQ(name_of(hub), "node2");
    // The squatter has heard the newcomer at its alternate.
    EXPECT_TRUE(holder.find_device(hub.address()).has_value());
  }
}

TEST_F(HubClaim, AModuleHostedByADeviceHoldsItsAddress) {
  FakeWireHub& holder = squatter(300, "host");
  auto module = holder.connect(K_PREFERRED, identity("control"));
  FakeWireHub& hub = node(K_PREFERRED, "node");
  hub.attach();
  EXPECT_EQ(hub.address(), HubCore::derive_alternate_address(1, 0, "node"));
}

TEST_F(HubClaim, ADeviceSilentDuringTheProbeDoesNotHoldItsAddress) {
  FakeWireHub& hub = node(K_PREFERRED, "node");
  hub.receive(announcement(K_PREFERRED, "gone"));  // heard before the claim, then silent
  hub.attach();
  EXPECT_EQ(hub.address(), K_PREFERRED);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(HubClaim, EveryCandidateTakenCommitsTheLast) {
  FakeWireHub& holder = squatter(300, "host");
  std::vector<std::shared_ptr<LocalClient>> modules{holder.connect(K_PREFERRED, identity("m"))};
  std::vector<std::string> expected{taken_text(K_PREFERRED, 1)};
  for (int attempt = 1; attempt < 8; ++attempt) {
    const uint32_t alternate = HubCore::derive_alternate_address(attempt, 0, "node");
    modules.push_back(holder.connect(alternate, identity("m")));
    expected.push_back(taken_text(alternate, attempt + 1));
  }
  const uint32_t last = HubCore::derive_alternate_address(7, 0, "node");
  expected.push_back("[bus] WARNING: giving up after 8 probe attempts - committing to address " +
                     std::to_string(last) +
                     " even though it still appears to be in use; this Hub and another device "
                     "may now both answer to the same address");
  FakeWireHub& hub = node(K_PREFERRED, "node");
  hub.attach();
  EXPECT_EQ(hub.address(), last);
  EXPECT_EQ(warnings(), expected);
  EXPECT_EQ(hub.sent_of(MessageType::DISCOVERY_REQUEST).size(), 8u);
  EXPECT_EQ(hub.sent_of(MessageType::DISCOVERY_RESPONSE).size(), 1u);
}

TEST_F(HubClaim, AClaimMadeRightAfterTheAnnouncementMovesTheNodeOn) {
  FakeWireHub& hub = node(K_PREFERRED, "node", 150ms);
  std::atomic<bool> done{false};
  // Another device answers for the address just after the commit.
  std::thread rival([&] {
    while (!done.load() && hub.sent_of(MessageType::DISCOVERY_RESPONSE).empty()) {
      std::this_thread::sleep_for(1ms);
    }
    if (!done.load()) hub.receive(announcement(K_PREFERRED, "rival"));
  });
  hub.attach();
  done.store(true);
  rival.join();
  EXPECT_EQ(hub.address(), HubCore::derive_alternate_address(1, 0, "node"));
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "[bus] WARNING: address 200 was claimed by another device at the same instant, "
                "right after announcing (probe 1/8) - retrying with an alternate address"}));
}

// The token a discovery response carries while its sender checks its
// commit, 0 when it carries none.
uint32_t token_of(const WireFrame& frame) {
  for (const auto& record :
       proto::bus::decode_topics_and_roles_after_identity(*frame.data).records) {
    if (record.kind == proto::bus::K_CLAIM_TOKEN_RECORD_KIND) return record.domain;
  }
  return 0;
}

// A discovery response from a twin that checks its commit of `source` with
// `token`.
WireFrame twin_announcement(uint16_t source, uint32_t token) {
  WireFrame twin = announcement(source, "twin");
  twin.data = proto::bus::encode_identity_topics_and_roles(
      identity("twin"), {}, {}, {{"", token, proto::bus::K_CLAIM_TOKEN_RECORD_KIND, "claim token"}},
      {}, {});
  return twin;
}

// Two nodes that commit one address at the same instant drop each other's
// probes; each hears the other's announcement during the check after its
// commit, and the one with the lower token keeps the address.
TEST_F(HubClaim, OfTwoNodesCommittingOneAddressAtOnceTheLowerTokenKeepsIt) {
  struct Case {
    const char* what;
    int64_t rival_offset;  // the rival's token against the node's
    bool moves_on;
  };
  const Case cases[] = {
      {"a twin with a lower token wins", -1, true},
      {"a twin with a higher token loses", +1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_warnings();
    FakeWireHub& hub = node(K_PREFERRED, "node", 150ms);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> seen_token{0};
    // The twin answers from the same address with its own token as soon as
    // the node has announced its commit.
    std::thread rival([&] {
      uint32_t token = 0;
      while (!done.load() && token == 0) {
        for (const auto& frame : hub.sent_of(MessageType::DISCOVERY_RESPONSE)) {
          token = token_of(frame);
        }
        if (token == 0) std::this_thread::sleep_for(1ms);
      }
      if (done.load()) return;
      seen_token.store(token);
      const uint32_t rival_token = static_cast<uint32_t>(static_cast<int64_t>(token) + c.rival_offset);
      hub.receive(twin_announcement(K_PREFERRED, rival_token));
    });
    hub.attach();
    done.store(true);
    rival.join();
    ASSERT_NE(seen_token.load(), 0u) << "the commit was announced with a token";
    expect_twin_outcome(hub, c.moves_on);
    // Once the check is over the node's answers carry no token.
    hub.clear_sent();
    const uint32_t peer = 300 + static_cast<uint32_t>(squatters_.size());
    squatter(peer, "peer" + std::to_string(peer));
    const auto answers = hub.sent_of(MessageType::DISCOVERY_RESPONSE);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(token_of(answers.back()), 0u);
    node_.reset();
  }
}

// A twin that committed the same address a moment before announces its
// token at the instant the node's frames take that address: the endpoint
// already lets it through, and the lower token keeps the address. A node
// whose receiving thread gets no processor before its check ends judges the
// twin's announcement, waiting unhandled, at the check's end.
TEST_F(HubClaim, ATwinAnnouncingAtTheInstantOfTheCommitIsHeard) {
  struct Case {
    const char* what;
    uint32_t twin_token;
    bool moves_on;
  };
  const Case cases[] = {
      {"the lowest token outranks the node's", 1, true},
      {"the highest token is outranked by the node's", 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (held ? ", the announcement waits to be handled" : ""));
      clear_warnings();
      FakeWireHub& hub = node(K_PREFERRED, "node");
      if (held) hub.hold_reception();
      bool delivered = false;
      hub.on_sent_source([&](uint32_t source) {
        if (delivered || source != K_PREFERRED) return;
        delivered = true;
        hub.arrive(twin_announcement(K_PREFERRED, c.twin_token));
      });
      hub.attach();
      ASSERT_TRUE(delivered);
      expect_twin_outcome(hub, c.moves_on);
      node_.reset();
    }
  }
}

// Two nodes commit one free address: the first announces its commit only
// once the second's frames carry the address too, while the second waits
// for that announcement. Each hears the other's token, so exactly one keeps
// the address, whichever token is lower. The second's announcement reaches
// the first within its window only when the second's thread runs in time:
// the windows are long enough for a saturated machine.
TEST_F(HubClaim, TwoNodesCommittingOneAddressAtOnceEndOnDistinctOnes) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    FakeWireHub first(K_PREFERRED, "alpha", &wire_, 0, 500ms);
    FakeWireHub second(K_PREFERRED, "beta", &wire_, 0, 500ms);
    std::atomic<uint32_t> second_source{HubCore::BROADCAST_ADDRESS};
    std::atomic<bool> second_done{false};
    auto first_announced = [&] {
      for (const auto& frame : first.sent_of(MessageType::DISCOVERY_RESPONSE)) {
        if (token_of(frame) != 0) return true;
      }
      return false;
    };
    bool first_held = false;
    first.on_sent_source([&](uint32_t source) {
      if (first_held || source != K_PREFERRED) return;
      first_held = true;
      // The second may instead have heard the first and moved on.
      eventually([&] {
        return second_source.load() != HubCore::BROADCAST_ADDRESS || second_done.load();
      });
    });
    bool second_held = false;
    second.on_sent_source([&](uint32_t source) {
      second_source.store(source);
      if (second_held || source != K_PREFERRED) return;
      second_held = true;
      eventually(first_announced);
    });
    std::thread claim([&] {
      second.attach();
      second_done.store(true);
    });
    first.attach();
    claim.join();
    EXPECT_NE(first.address(), second.address());
  }
}

TEST_F(HubClaim, NameCollisionsTakeTheFirstFreeSuffix) {
  const std::string long_name(49, 'n');
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> taken;
    std::string expected;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"a taken name gets 2", "x", {"x"}, "x2",
       "[bus] WARNING: name 'x' already in use on this bus - renamed to 'x2'"},
      {"suffixes already taken are skipped", "x", {"x", "x2", "x3"}, "x4",
       "[bus] WARNING: name 'x' already in use on this bus - renamed to 'x4'"},
      {"names compare whole and by case", "x", {"X", "xx"}, "x", ""},
      {"every suffix taken keeps the name", "x", {"x", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9"},
       "x",
       "[bus] WARNING: name 'x' already in use on this bus, and every auto-suffix up to 'x9' is "
       "ALSO taken - keeping the colliding name; two devices will now answer to the same name"},
      {"49 characters grow to fill the field", long_name, {long_name}, long_name + "2",
       "[bus] WARNING: name '" + long_name + "' already in use on this bus - renamed to '" +
           long_name + "2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    squatters_.clear();
    clear_warnings();
    uint32_t address = 300;
    for (const auto& name : c.taken) squatter(address++, name);
    FakeWireHub& hub = node(K_PREFERRED, c.name);
    hub.attach();
    EXPECT_EQ(hub.address(), K_PREFERRED);
    EXPECT_EQ(name_of(hub), c.expected);
    EXPECT_EQ(warnings(), c.warning.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.warning});
    // The announcement carries the name the node ended with.
    const auto sent = hub.sent_of(MessageType::DISCOVERY_RESPONSE);
    ASSERT_EQ(sent.size(), 1u);
    const auto announced = proto::bus::decode_identity(*sent[0].data);
    EXPECT_EQ(identity_field_to_string(announced.name, proto::bus::K_IDENTITY_TEXT_SIZE),
              c.expected);
    node_.reset();
  }
}

TEST_F(HubClaim, AlternatesArePureAndInRange) {
  EXPECT_EQ(HubCore::derive_alternate_address(3, 9, "logger"),
            HubCore::derive_alternate_address(3, 9, "logger"));
  EXPECT_NE(HubCore::derive_alternate_address(1, 0, "alpha"),
            HubCore::derive_alternate_address(1, 0, "beta"));
  for (const std::string name : {"", "a", "logger", "control", "rurarezivud"}) {
    for (int attempt = -2; attempt < 64; ++attempt) {
      for (uint64_t seed : {0ull, 1ull, ~0ull}) {
        const uint32_t a = HubCore::derive_alternate_address(attempt, seed, name);
        ASSERT_GE(a, 1u);
        ASSERT_LE(a, 65533u);
      }
    }
  }
  FakeWireHub& derived = node(HubCore::BROADCAST_ADDRESS, "derived");
  derived.attach();
  EXPECT_EQ(derived.address(), HubCore::derive_alternate_address(0, 0, "derived"));
}

TEST_F(HubClaim, ClientCandidatesTakenInTheProcessCostNoTraffic) {
  FakeWireHub& hub = node(K_PREFERRED, "node");
  hub.attach();
  auto logger = hub.connect(1200, identity("logger"));
  hub.clear_sent();
  const uint32_t at_node = hub.resolve_local_client_address(K_PREFERRED, K_SEED, "control");
  const uint32_t at_logger = hub.resolve_local_client_address(1200, K_SEED, "pkgmgr");
  // Each moved on without a probe for its first candidate: the alternate
  // alone was probed, twice.
  EXPECT_EQ(at_node, HubCore::derive_alternate_address(1, K_SEED, "control"));
  EXPECT_EQ(at_logger, HubCore::derive_alternate_address(1, K_SEED, "pkgmgr"));
  EXPECT_EQ(hub.sent_of(MessageType::DISCOVERY_REQUEST).size(), 4u);
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "[bus] WARNING: local-client address 200 already in use on this bus (probe 1/8) - "
                "retrying with an alternate address",
                "[bus] WARNING: local-client address 1200 already in use on this bus (probe 1/8) "
                "- retrying with an alternate address"}));
}

TEST_F(HubClaim, AClientCandidateHostedByAPeerIsTaken) {
  FakeWireHub& holder = squatter(300, "holder");
  auto held = holder.connect(1200, identity("logger"));
  FakeWireHub& hub = node(K_PREFERRED, "node");
  hub.attach();
  EXPECT_EQ(hub.resolve_local_client_address(1200, K_SEED, "logger"),
            HubCore::derive_alternate_address(1, K_SEED, "logger"));
  EXPECT_EQ(hub.resolve_local_client_address(1201, K_SEED, "free"), 1201u);
}

TEST_F(HubClaim, ConnectResolvedAnnouncesAndRetests) {
  FakeWireHub& hub = node(K_PREFERRED, "node", 100ms);
  hub.attach();
  hub.clear_sent();
  std::atomic<bool> done{false};
  // A peer reports a module at the first candidate right after the client
  // was announced there.
  std::thread rival([&] {
    while (!done.load() && !announces_module(hub, 1300)) std::this_thread::sleep_for(1ms);
    if (!done.load()) hub.receive(announcement(300, "rival", {{1300, "pkgmgr", {}}}));
  });
  auto client = hub.connect_resolved(1300, identity("pkgmgr"), K_SEED);
  done.store(true);
  rival.join();
  ASSERT_TRUE(client);
  const uint32_t alternate = HubCore::derive_alternate_address(1, K_SEED, "pkgmgr");
  EXPECT_EQ(client->address(), alternate);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "[bus] WARNING: local-client address 1300 was claimed by another "
                            "device at the same instant, right after announcing (probe 1/8) - "
                            "retrying with an alternate address"}));
  // Each built client was announced; the last announcement lists the
  // surviving client.
  const auto announced = hub.sent_of(MessageType::DISCOVERY_RESPONSE);
  ASSERT_FALSE(announced.empty());
  EXPECT_TRUE(modules_of(announced.back()).count(alternate));
}

// A client candidate is announced as claimed while it is probed, and held
// as a hosted module once resolved, before its client registers; the next
// resolution in the process moves on at once.
TEST_F(HubClaim, AResolvedClientAddressIsClaimedThenHeldUntilItsClientRegisters) {
  FakeWireHub& hub = node(K_PREFERRED, "node");
  hub.attach();
  hub.clear_sent();
  EXPECT_EQ(hub.resolve_local_client_address(1300, K_SEED, "logger"), 1300u);
  const auto announced = hub.sent_of(MessageType::DISCOVERY_RESPONSE);
  ASSERT_EQ(announced.size(), 3u) << "one claim per probe, then the address held";
  EXPECT_EQ(claims_of(announced[0]), (std::set<uint32_t>{1300}));
  EXPECT_EQ(claims_of(announced[1]), (std::set<uint32_t>{1300}));
  EXPECT_TRUE(claims_of(announced[2]).empty());
  EXPECT_EQ(modules_of(announced[2]), (std::set<uint32_t>{1300}));

  hub.clear_sent();
  const uint32_t next = hub.resolve_local_client_address(1300, K_SEED, "config");
  EXPECT_EQ(next, HubCore::derive_alternate_address(1, K_SEED, "config"));
  EXPECT_EQ(hub.sent_of(MessageType::DISCOVERY_REQUEST).size(), 2u) << "the held one unprobed";

  auto logger = hub.connect(1300, identity("logger"));
  auto config = hub.connect(next, identity("config"));
  hub.clear_sent();
  squatter(300, "peer");  // its probe gets an answer
  const auto answers = hub.sent_of(MessageType::DISCOVERY_RESPONSE);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(modules_of(answers.back()), (std::set<uint32_t>{1300, next}));
  EXPECT_TRUE(claims_of(answers.back()).empty());
}

// Two nodes claiming one candidate at once: the one with the lower node
// address keeps it, the other moves on; the holder of an address always
// keeps it, whatever its node address.
TEST_F(HubClaim, OfTwoNodesClaimingOneAddressTheLowerKeepsIt) {
  struct Case {
    const char* what;
    uint16_t rival;
    bool hosts;  // the rival holds the address rather than claims it
    bool moves_on;
  };
  const Case cases[] = {
      {"a claim by a lower node wins", K_PREFERRED - 50, false, true},
      {"a claim by a higher node loses", K_PREFERRED + 50, false, false},
      {"a holder wins even from a higher node", K_PREFERRED + 50, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWireHub& hub = node(K_PREFERRED, "node", 150ms);
    hub.attach();
    hub.clear_sent();
    std::atomic<bool> done{false};
    // The rival speaks as soon as the node has announced its claim.
    std::thread rival([&] {
      while (!done.load() && hub.sent_of(MessageType::DISCOVERY_RESPONSE).empty()) {
        std::this_thread::sleep_for(1ms);
      }
      if (done.load()) return;
      hub.receive(c.hosts ? announcement(c.rival, "rival", {{1300, "logger", {}}})
                          : announcement(c.rival, "rival", {}, {1300}));
    });
    const uint32_t got = hub.resolve_local_client_address(1300, K_SEED, "logger");
    done.store(true);
    rival.join();
    EXPECT_EQ(got, c.moves_on ? HubCore::derive_alternate_address(1, K_SEED, "logger") : 1300u);
    node_.reset();
  }
}

std::string client_taken_text(uint32_t candidate, int probe) {
  return "[bus] WARNING: local-client address " + std::to_string(candidate) +
         " already in use on this bus (probe " + std::to_string(probe) +
         "/8) - retrying with an alternate address";
}

// Claims made together are probed in the same two windows, each candidate
// with its own request, and each resolution later takes its own address and
// warnings without traffic; of two equal preferences the first keeps it.
TEST_F(HubClaim, ClaimsMadeTogetherShareTheirWindows) {
  FakeWireHub& hub = node(K_PREFERRED, "node");
  hub.attach();
  hub.clear_sent();
  hub.claim_local_client_addresses(
      {{1300, K_SEED, "logger"}, {1400, K_SEED, "config"}, {1300, K_SEED, "pkgmgr"}});
  const auto announced = hub.sent_of(MessageType::DISCOVERY_RESPONSE);
  ASSERT_EQ(announced.size(), 3u) << "one per window, then the addresses held";
  const uint32_t moved = HubCore::derive_alternate_address(1, K_SEED, "pkgmgr");
  EXPECT_EQ(claims_of(announced[0]), (std::set<uint32_t>{1300, 1400, moved}));
  EXPECT_EQ(claims_of(announced[1]), (std::set<uint32_t>{1300, 1400, moved}));
  EXPECT_EQ(modules_of(announced[2]), (std::set<uint32_t>{1300, 1400, moved}));
  EXPECT_EQ(hub.sent_of(MessageType::DISCOVERY_REQUEST).size(), 6u) << "a request per candidate per window";
  EXPECT_TRUE(warnings().empty()) << "given by the resolutions they belong to";

  hub.clear_sent();
  EXPECT_EQ(hub.resolve_local_client_address(1300, K_SEED, "logger"), 1300u);
  EXPECT_EQ(hub.resolve_local_client_address(1400, K_SEED, "config"), 1400u);
  EXPECT_EQ(hub.resolve_local_client_address(1300, K_SEED, "pkgmgr"), moved);
  EXPECT_TRUE(hub.sent_of(MessageType::DISCOVERY_REQUEST).empty());
  EXPECT_EQ(warnings(), (std::vector<std::string>{client_taken_text(1300, 1)}));

  // A claim is taken once: the same resolution again finds the address held.
  auto logger = hub.connect(1300, identity("logger"));
  EXPECT_EQ(hub.resolve_local_client_address(1300, K_SEED, "logger"),
            HubCore::derive_alternate_address(1, K_SEED, "logger"));
}

// A candidate a peer holds moves its claim on in the next shared round,
// while the others keep what their first round found.
TEST_F(HubClaim, AClaimMadeTogetherMovesPastAPeersAddress) {
  FakeWireHub& holder = squatter(300, "holder");
  auto held = holder.connect(1300, identity("logger"));
  FakeWireHub& hub = node(K_PREFERRED, "node");
  hub.attach();
  hub.claim_local_client_addresses({{1300, K_SEED, "logger"}, {1400, K_SEED, "config"}});
  EXPECT_EQ(hub.resolve_local_client_address(1400, K_SEED, "config"), 1400u);
  hub.clear_sent();
  EXPECT_EQ(hub.resolve_local_client_address(1300, K_SEED, "logger"),
            HubCore::derive_alternate_address(1, K_SEED, "logger"));
  EXPECT_TRUE(hub.sent_of(MessageType::DISCOVERY_REQUEST).empty());
  EXPECT_EQ(warnings(), (std::vector<std::string>{client_taken_text(1300, 1)}));
}

// A resolution that was not claimed ahead (another name or preference)
// probes on its own and moves past the addresses held for the others.
TEST_F(HubClaim, AResolutionNotClaimedAheadProbesAndKeepsClearOfTheClaims) {
  FakeWireHub& hub = node(K_PREFERRED, "node");
  hub.attach();
  hub.claim_local_client_addresses({{1300, K_SEED, "logger"}});
  hub.clear_sent();
  const uint32_t other = hub.resolve_local_client_address(1300, K_SEED, "other");
  EXPECT_EQ(other, HubCore::derive_alternate_address(1, K_SEED, "other"));
  EXPECT_EQ(hub.sent_of(MessageType::DISCOVERY_REQUEST).size(), 2u);
  EXPECT_EQ(hub.resolve_local_client_address(1300, K_SEED, "logger"), 1300u);
}

// A lower node's claim of the candidate that reached the node before its
// probe, still waiting to be handled when the window ends, moves the
// client's claim on: alone or made together with others.
TEST_F(HubClaim, AClientClaimJudgesARivalClaimWaitingToBeHandled) {
  struct Case {
    const char* what;
    bool together;
  };
  const Case cases[] = {{"a resolution of its own", false}, {"claims made together", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_warnings();
    FakeWireHub& hub = node(K_PREFERRED, "node");
    hub.attach();
    hub.hold_reception();
    hub.arrive(announcement(K_PREFERRED - 50, "rival", {}, {1300}));
    if (c.together) hub.claim_local_client_addresses({{1300, K_SEED, "logger"}});
    EXPECT_EQ(hub.resolve_local_client_address(1300, K_SEED, "logger"),
              HubCore::derive_alternate_address(1, K_SEED, "logger"));
    EXPECT_EQ(warnings(), (std::vector<std::string>{client_taken_text(1300, 1)}));
    node_.reset();
  }
}

}  // namespace
}  // namespace velmarch::bus::testing
