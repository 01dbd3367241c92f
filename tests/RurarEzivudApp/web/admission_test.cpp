// Admission over socket pairs, the test playing the accept thread and the
// connection threads.
#include "RurarEzivudApp/web/admission.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_clock.h"

namespace {

using rurarezivud::Admission;
using test_support::eventually;
using test_support::ManualClock;

// A connected pair of stream sockets, local or TCP over 127.0.0.1:
// `server` is the end admission is given, `client` the peer's.
struct Pair {
  enum class Kind { kLocal, kTcp };
  explicit Pair(Kind kind = Kind::kLocal) {
    if (kind == Kind::kTcp) {
      std::uint16_t port = 0;
      const int listener = test_support::listen_loopback(1, port);
      if (listener < 0) throw std::runtime_error("listen");
      client = test_support::connect_loopback(port);
      server = client < 0 ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(listener);
      if (server < 0) throw std::runtime_error("connect");
      return;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    server = fds[0];
    client = fds[1];
  }
  ~Pair() { ::close(client); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  int server;
  int client;
};

// One round of the accept thread on the test's clock: watch, poll for what
// is ready (for a hundredth of a second unless something is due on the
// clock already), handle it; adds the decisions to `out`.
void accept_round(Admission& admission, const ManualClock& clock, Admission::Decisions& out) {
  std::vector<pollfd> polled;
  const std::optional<Admission::Clock::time_point> due = admission.watch(polled);
  ::poll(polled.data(), polled.size(), due && *due <= clock.now() ? 0 : 10);
  Admission::Decisions round = admission.polled(polled, 0);
  out.serve.insert(out.serve.end(), round.serve.begin(), round.serve.end());
  out.refuse.insert(out.refuse.end(), round.refuse.begin(), round.refuse.end());
}

// The connection on `socket` when the next accept round serves it.
std::optional<Admission::Connection> served_next_round(Admission& admission, const ManualClock& clock, int socket) {
  Admission::Decisions out;
  accept_round(admission, clock, out);
  for (const Admission::Connection& c : out.serve) {
    if (c.socket == socket) return c;
  }
  return std::nullopt;
}

Admission::Counts counts(std::size_t served, std::size_t shed, std::size_t waiting) {
  Admission::Counts c;
  c.served = served;
  c.shed = shed;
  c.waiting = waiting;
  return c;
}

constexpr const char* K_REQUEST = "GET / HTTP/1.1\r\n\r\n";
constexpr const char* K_SHED_REASON =
    "{\"error\":\"server busy: all 2 connections are in use and this one sent no request yet\"}";

// A connection's record is its own, not its descriptor's: when the
// descriptor of a shed connection is closed before that connection is
// released and the next connection, given the same number, is shed as well,
// the late release leaves the newer one shed, and each slot is freed once.
TEST(Admission, ADescriptorNumberUsedAgainBeforeARelease) {
  Admission::Limits limits;
  limits.max_connections = 2;
  ManualClock clock;
  Admission admission(limits, clock);
  ASSERT_TRUE(admission.start());
  // One slot is held by a request being answered, never shed.
  Pair holder;
  const Admission::Decisions held = admission.admit(holder.server, 5);
  ASSERT_EQ(held.serve.size(), 1u);
  EXPECT_EQ(admission.read_ended(held.serve.front()), std::nullopt);

  Pair a;
  const Admission::Decisions first = admission.admit(a.server, 1);
  ASSERT_EQ(first.serve.size(), 1u);
  const Admission::Connection idle = first.serve.front();
  // B has sent its request: it sheds A, which sent nothing, once A's grace
  // is over, and not before.
  Pair b;
  ASSERT_EQ(::send(b.client, K_REQUEST, std::strlen(K_REQUEST), 0), static_cast<ssize_t>(std::strlen(K_REQUEST)));
  EXPECT_TRUE(admission.admit(b.server, 2).serve.empty());
  clock.advance(Admission::K_STALL_GRACE - std::chrono::milliseconds(1));
  Admission::Decisions early;
  accept_round(admission, clock, early);
  EXPECT_TRUE(early.serve.empty());
  EXPECT_EQ(admission.counts(), counts(2, 0, 1));
  clock.advance(std::chrono::milliseconds(1));
  const std::optional<Admission::Connection> prompt = served_next_round(admission, clock, b.server);
  ASSERT_TRUE(prompt);
  const std::optional<rurarezivud::HttpResponse> refused = admission.read_ended(idle);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, K_SHED_REASON);
  EXPECT_EQ(admission.counts(), counts(2, 1, 0));

  // A's descriptor closes before A is released; C gets its number.
  const int reused = a.server;
  ::close(a.server);
  EXPECT_EQ(admission.read_ended(*prompt), std::nullopt);
  EXPECT_EQ(admission.release(*prompt), std::nullopt);
  ::close(b.server);
  Pair c;
  EXPECT_EQ(c.server, reused) << "the kernel hands out the lowest free number";
  const Admission::Decisions third = admission.admit(c.server, 3);
  ASSERT_EQ(third.serve.size(), 1u);
  const Admission::Connection newer = third.serve.front();
  Pair d;
  ASSERT_EQ(::send(d.client, K_REQUEST, std::strlen(K_REQUEST), 0), static_cast<ssize_t>(std::strlen(K_REQUEST)));
  EXPECT_TRUE(admission.admit(d.server, 4).serve.empty());
  clock.advance(Admission::K_STALL_GRACE);
  const std::optional<Admission::Connection> last = served_next_round(admission, clock, d.server);
  ASSERT_TRUE(last);
  EXPECT_EQ(admission.counts(), counts(2, 2, 0));

  // A is released at last: C stays shed, and its own release frees nothing.
  EXPECT_EQ(admission.release(idle), std::nullopt);
  EXPECT_EQ(admission.counts(), counts(2, 1, 0));
  const std::optional<rurarezivud::HttpResponse> also_refused = admission.read_ended(newer);
  ASSERT_TRUE(also_refused);
  EXPECT_EQ(also_refused->body, K_SHED_REASON);
  EXPECT_EQ(admission.release(newer), std::nullopt);
  EXPECT_EQ(admission.release(newer), std::nullopt) << "a second release does nothing";
  EXPECT_EQ(admission.counts(), counts(2, 0, 0));
  EXPECT_EQ(admission.read_ended(*last), std::nullopt);
  EXPECT_EQ(admission.release(*last), std::nullopt);
  EXPECT_EQ(admission.release(held.serve.front()), std::nullopt);
  EXPECT_EQ(admission.counts(), Admission::Counts{});
  ::close(c.server);
  ::close(d.server);
  ::close(holder.server);
}

// A connection waiting for a slot that is not given within the head's
// time-out leaves: 408 when it sent nothing, 503 when it sent its request
// (the wait was not its slowness).
TEST(Admission, AWaitThatRunsOutIs408WhenNothingWasSentAnd503Otherwise) {
  Admission::Limits limits;
  limits.max_connections = 1;
  limits.head_timeout = std::chrono::milliseconds(200);
  ManualClock clock;
  Admission admission(limits, clock);
  ASSERT_TRUE(admission.start());
  Pair holder, idle, prompt;
  // The holder has its request in: it is answered, and may not be shed.
  const Admission::Decisions first = admission.admit(holder.server, 1);
  ASSERT_EQ(first.serve.size(), 1u);
  EXPECT_EQ(admission.read_ended(first.serve.front()), std::nullopt);
  EXPECT_TRUE(admission.admit(idle.server, 2).serve.empty());
  ASSERT_EQ(::send(prompt.client, K_REQUEST, std::strlen(K_REQUEST), 0), static_cast<ssize_t>(std::strlen(K_REQUEST)));
  EXPECT_TRUE(admission.admit(prompt.server, 3).serve.empty());
  EXPECT_EQ(admission.counts(), counts(1, 0, 2));

  Admission::Decisions out;
  clock.advance(limits.head_timeout - std::chrono::milliseconds(1));
  accept_round(admission, clock, out);
  EXPECT_TRUE(out.refuse.empty()) << "the wait has not run out yet";
  clock.advance(std::chrono::milliseconds(1));
  accept_round(admission, clock, out);
  ASSERT_EQ(out.refuse.size(), 2u);
  EXPECT_TRUE(out.serve.empty());
  for (const Admission::Refusal& r : out.refuse) {
    if (r.socket == idle.server) {
      EXPECT_EQ(r.response.status, 408);
      EXPECT_EQ(r.response.body, "{\"error\":\"request timed out\"}");
    } else {
      EXPECT_EQ(r.socket, prompt.server);
      EXPECT_EQ(r.response.status, 503);
      EXPECT_EQ(r.response.body, "{\"error\":\"server busy: all 1 connections are in use\"}");
    }
    ::close(r.socket);
  }
  EXPECT_EQ(admission.release(first.serve.front()), std::nullopt);
  EXPECT_EQ(admission.counts(), Admission::Counts{});
  ::close(holder.server);
}

// A served connection whose request is in is not shed for a waiting one,
// however long its thread takes on a starved machine: not while the request
// waits unread in its socket (the thread is behind, not the client), nor
// once the thread has taken it from the socket but not yet reported it, nor
// once it has read it whole but not yet ended its reading.
TEST(Admission, ARequestThatIsInIsNotShedWhileItsThreadIsBehind) {
  enum class Thread { kHasNotRead, kReadAndNotReported, kReadWhole };
  const struct {
    const char* name;
    Thread thread;
  } cases[] = {
      {"unread in its socket", Thread::kHasNotRead},
      {"taken from its socket, not reported", Thread::kReadAndNotReported},
      {"read whole, reading not ended", Thread::kReadWhole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admission::Limits limits;
    limits.max_connections = 1;
    limits.head_timeout = std::chrono::seconds(60);
    ManualClock clock;
    Admission admission(limits, clock);
    ASSERT_TRUE(admission.start());
    Pair behind(Pair::Kind::kTcp), waiting(Pair::Kind::kTcp);
    const std::size_t length = std::strlen(K_REQUEST);
    ASSERT_EQ(::send(behind.client, K_REQUEST, length, 0), static_cast<ssize_t>(length));
    const Admission::Decisions first = admission.admit(behind.server, 1);
    ASSERT_EQ(first.serve.size(), 1u);
    if (c.thread != Thread::kHasNotRead) {
      std::string taken;
      char buffer[64];
      eventually([&] {
        const ssize_t n = ::recv(behind.server, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) taken.append(buffer, static_cast<std::size_t>(n));
        return taken.size() >= length;
      });
      ASSERT_EQ(taken, K_REQUEST);
    }
    if (c.thread == Thread::kReadWhole) {
      admission.progress(first.serve.front(), {.bytes_read = length, .head_in = true, .complete = true});
    }
    ASSERT_EQ(::send(waiting.client, K_REQUEST, length, 0), static_cast<ssize_t>(length));
    ASSERT_TRUE(eventually([&] {
      pollfd ready{waiting.server, POLLIN, 0};
      return ::poll(&ready, 1, 0) == 1;
    })) << "the waiting one has sent its request, so it would shed one that stalls";
    EXPECT_TRUE(admission.admit(waiting.server, 2).serve.empty());

    // Four times the grace after which a stalled one is shed pass, with the
    // accept thread's rounds between.
    Admission::Decisions out;
    for (int quarter = 0; quarter < 16; ++quarter) {
      clock.advance(Admission::K_STALL_GRACE / 4);
      accept_round(admission, clock, out);
    }
    EXPECT_TRUE(out.serve.empty());
    EXPECT_TRUE(out.refuse.empty());
    EXPECT_EQ(admission.counts(), counts(1, 0, 1));

    // Its reading ends at last; its slot then goes to the waiting one.
    EXPECT_EQ(admission.read_ended(first.serve.front()), std::nullopt);
    const std::optional<Admission::Connection> next = admission.release(first.serve.front());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->socket, waiting.server);
    EXPECT_EQ(admission.read_ended(*next), std::nullopt);
    EXPECT_EQ(admission.release(*next), std::nullopt);
    EXPECT_EQ(admission.counts(), Admission::Counts{});
    ::close(behind.server);
    ::close(waiting.server);
  }
}

// One that sends its body too slowly is shed in place of one that has sent
// nothing yet and is still in its first half second only once it has been
// too slow for half a second more: the silent one goes first when it is
// about to, but a prompt request does not wait on it for longer.
TEST(Admission, ASlowBodyIsShedBesideANewSilentOneOnceItHasBeenSlowAGraceMore) {
  Admission::Limits limits;
  limits.max_connections = 2;
  limits.head_timeout = std::chrono::seconds(60);
  ManualClock clock;
  Admission admission(limits, clock);
  ASSERT_TRUE(admission.start());
  Pair slow, silent, prompt;
  const Admission::Decisions first = admission.admit(slow.server, 1);
  ASSERT_EQ(first.serve.size(), 1u);
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
  admission.progress(first.serve.front(), {.bytes_read = head.size() + 1, .head_in = true, .body_bytes = 1});
  // Slow from K_STALL_GRACE on; the silent one's grace ends a tenth later
  // than the slow one's extra grace.
  clock.advance(Admission::K_STALL_GRACE + Admission::K_STALL_GRACE / 5);
  ASSERT_EQ(admission.admit(silent.server, 2).serve.size(), 1u);
  clock.advance(Admission::K_STALL_GRACE / 5);
  ASSERT_EQ(::send(prompt.client, K_REQUEST, std::strlen(K_REQUEST), 0), static_cast<ssize_t>(std::strlen(K_REQUEST)));
  EXPECT_TRUE(admission.admit(prompt.server, 3).serve.empty()) << "slow, but not for a grace more yet";
  clock.advance(Admission::K_STALL_GRACE * 3 / 5 - std::chrono::milliseconds(1));
  Admission::Decisions early;
  accept_round(admission, clock, early);
  EXPECT_TRUE(early.serve.empty());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(served_next_round(admission, clock, prompt.server));
  const std::optional<rurarezivud::HttpResponse> refused = admission.read_ended(first.serve.front());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body,
            "{\"error\":\"server busy: all 2 connections are in use and this one sends its body slower than 1024 bytes "
            "a second\"}");
  EXPECT_EQ(admission.counts(), counts(2, 1, 0)) << "the silent one keeps its slot";
  admission.stop();
  for (const int served : {slow.server, silent.server, prompt.server}) ::close(served);
}

// When a newcomer makes too many wait and every other waiting connection
// has sent bytes, the newcomer, whose request may be on its way, is not the
// one that goes: one of the address that holds the most waiting ones goes,
// of equal addresses the one that came first. One that has sent nothing
// still goes before any of them.
TEST(Admission, TooManyWaitingMakeTheHeaviestAddressGiveWayNotTheNewcomer) {
  Admission::Limits limits;
  limits.max_connections = 1;
  limits.max_waiting = 2;
  limits.head_timeout = std::chrono::seconds(60);
  ManualClock clock;
  Admission admission(limits, clock);
  ASSERT_TRUE(admission.start());
  Pair holder;
  const Admission::Decisions held = admission.admit(holder.server, 1);
  ASSERT_EQ(held.serve.size(), 1u);
  EXPECT_EQ(admission.read_ended(held.serve.front()), std::nullopt);

  std::vector<std::unique_ptr<Pair>> pairs;
  // Admits a connection of `peer`, after its request when `sends`; the
  // socket it makes go, -1 for none.
  const auto arrive = [&](std::uint32_t peer, bool sends) {
    pairs.push_back(std::make_unique<Pair>());
    Pair& pair = *pairs.back();
    if (sends) {
      EXPECT_EQ(::send(pair.client, K_REQUEST, std::strlen(K_REQUEST), 0),
                static_cast<ssize_t>(std::strlen(K_REQUEST)));
    }
    const Admission::Decisions out = admission.admit(pair.server, peer);
    EXPECT_TRUE(out.serve.empty());
    if (out.refuse.empty()) return -1;
    EXPECT_EQ(out.refuse.size(), 1u);
    EXPECT_EQ(out.refuse.front().response.status, 503);
    EXPECT_EQ(out.refuse.front().response.body,
              "{\"error\":\"server busy: 2 connections wait for their turn already\"}");
    return out.refuse.front().socket;
  };
  EXPECT_EQ(arrive(7, true), -1);
  EXPECT_EQ(arrive(7, true), -1);
  EXPECT_EQ(arrive(8, true), pairs[1]->server) << "address 7 holds two: the last of them goes";
  EXPECT_EQ(arrive(9, false), pairs[0]->server) << "7, 8 and 9 hold one each; 7's came first";
  EXPECT_EQ(arrive(10, false), pairs[3]->server) << "the one that has sent nothing for longer";
  EXPECT_EQ(admission.counts(), counts(1, 0, 2));
  admission.stop();
  ::close(holder.server);
  for (const int served : {pairs[0]->server, pairs[1]->server, pairs[3]->server}) ::close(served);
}

constexpr std::uint32_t K_OWN = 1;
constexpr std::uint32_t K_OTHER = 2;

// The rule of whom to shed, case by case: connections being read, oldest
// first, each given by what has arrived and what its thread has reported,
// and the one shed at the case's moment, or none and when one may be.
TEST(AdmissionRule, ShedFirstWalksTheOrderCaseByCase) {
  using Standing = Admission::Standing;
  using namespace std::chrono_literals;
  const Admission::Clock::time_point t0{};
  const auto ms = [&](long n) { return t0 + std::chrono::milliseconds(n); };
  Admission::Limits limits;
  limits.body_rate_floor = 1000;  // a byte a millisecond
  // Slot at `slot` ms, nothing arrived.
  const auto silent = [&](long slot, std::uint32_t peer = K_OWN) {
    return Admission::Reading{peer, ms(slot), 0, {}, {}};
  };
  // Slot at `slot` ms; `read` bytes of the head arrived and reported.
  const auto partial_head = [&](long slot, std::size_t read, std::uint32_t peer = K_OWN) {
    Admission::Reading r{peer, ms(slot), read, {}, {}};
    r.read.bytes_read = read;
    return r;
  };
  // Head in at `head` ms, `body` bytes of the body since, all reported.
  const auto body = [&](long slot, long head, std::size_t body_bytes, std::uint32_t peer = K_OWN) {
    Admission::Reading r{peer, ms(slot), 100 + body_bytes, {}, ms(head)};
    r.read.bytes_read = 100 + body_bytes;
    r.read.head_in = true;
    r.read.body_bytes = body_bytes;
    return r;
  };
  // More arrived than reported.
  const auto behind = [&](long slot) {
    Admission::Reading r = partial_head(slot, 10);
    r.arrived = 20;
    return r;
  };

  struct Case {
    const char* name;
    std::vector<Admission::Reading> readings;
    std::optional<std::uint32_t> peer;
    long now_ms;
    std::optional<std::size_t> shed;
    std::optional<long> later_ms;  // when none is shed
  };
  const std::vector<Case> cases = {
      {"nothing being read", {}, std::nullopt, 0, std::nullopt, std::nullopt},
      {"a silent one in its grace waits for it", {silent(0)}, std::nullopt, 499, std::nullopt, 500},
      {"a silent one past its grace goes", {silent(0)}, std::nullopt, 500, 0, std::nullopt},
      {"silent ones go oldest first", {silent(0), silent(10)}, std::nullopt, 600, 0, std::nullopt},
      {"a silent one goes before an older slow one", {partial_head(0, 5), silent(10)}, std::nullopt, 2000, 1,
       std::nullopt},
      {"a slow head goes once its grace is over", {partial_head(0, 5)}, std::nullopt, 500, 0, std::nullopt},
      {"a head in its grace waits for it", {partial_head(0, 5)}, std::nullopt, 100, std::nullopt, 500},
      {"slow ones go oldest first, whether slow long or not", {partial_head(0, 5), partial_head(400, 5)},
       std::nullopt, 1000, 0, std::nullopt},
      {"the older slow one first even when the younger has been slow longer", {partial_head(600, 5), body(0, 0, 10)},
       std::nullopt, 1200, 0, std::nullopt},
      {"beside a silent one in its grace a slow one waits its grace more", {partial_head(0, 5), silent(700)},
       std::nullopt, 800, std::nullopt, 1000},
      {"beside a silent one in its grace one slow a grace more goes", {partial_head(0, 5), silent(700)},
       std::nullopt, 1000, 0, std::nullopt},
      {"beside a silent one, the one slow a grace more goes before an older slow one",
       {partial_head(400, 5), partial_head(0, 5), silent(800)}, std::nullopt, 1000, 1, std::nullopt},
      {"one behind its thread is never shed", {behind(0)}, std::nullopt, 10000, std::nullopt, std::nullopt},
      {"a body at the floor is not slow", {body(0, 0, 2000)}, std::nullopt, 2000, std::nullopt, 2001},
      {"a body below the floor is slow after the grace", {body(0, 0, 10)}, std::nullopt, 500, 0, std::nullopt},
      {"a body within its grace after the head", {body(0, 300, 10)}, std::nullopt, 700, std::nullopt, 800},
      {"of an address whose share is full, its own only", {silent(0, K_OTHER), partial_head(0, 5, K_OWN)}, K_OWN,
       600, 1, std::nullopt},
      {"of an address with none to shed, none", {silent(0, K_OTHER)}, K_OWN, 600, std::nullopt, std::nullopt},
      {"another address's silent one is no reason to wait", {partial_head(0, 5, K_OWN), silent(300, K_OTHER)}, K_OWN,
       600, 0, std::nullopt},
      {"the soonest of those that may be shed later", {partial_head(100, 5), silent(50), body(0, 0, 2000)},
       std::nullopt, 400, std::nullopt, 550},
  };
  for (const Case& c : cases) {
    std::optional<Admission::Clock::time_point> later;
    const std::optional<std::size_t> shed = Admission::shed_first(c.readings, c.peer, ms(c.now_ms), limits, later);
    EXPECT_EQ(shed, c.shed) << c.name;
    const std::optional<Admission::Clock::time_point> expected_later =
        c.later_ms ? std::optional(ms(*c.later_ms)) : std::nullopt;
    EXPECT_EQ(later, expected_later) << c.name;
  }

  // Each standing, as judge() finds it.
  const std::vector<std::pair<Admission::Reading, Standing>> standings = {
      {silent(0), Standing::kSilentPastGrace},     {silent(800), Standing::kSilentInGrace},
      {behind(0), Standing::kBehindItsThread},     {partial_head(0, 5), Standing::kSlowForAGraceMore},
      {partial_head(400, 5), Standing::kSlow},     {partial_head(900, 5), Standing::kNotYetSlow},
  };
  for (const auto& [reading, standing] : standings) {
    EXPECT_EQ(Admission::judge(reading, ms(1000), limits).standing, standing);
  }
  Admission::Limits unbounded = limits;
  unbounded.body_rate_floor = 0;
  EXPECT_EQ(Admission::judge(body(0, 0, 1), ms(100000), unbounded).standing, Standing::kNeverSlow);
}

}  // namespace
