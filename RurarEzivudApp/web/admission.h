// Which connections the web server serves at once, and what becomes of the
// others. Each accepted connection has a record from its accept until it is
// released, exactly once, keyed by a serial number of its own: never by its
// descriptor, which the kernel hands to the next accepted connection as soon
// as it is closed.
//
// A connection is served (it holds a slot: `max_connections` in all, at most
// `max_connections_per_peer` of one peer address; a thread reads it) or
// waits without a thread, watched by the accept thread.
// - A new connection is served when its address's share and the table have
//   room; otherwise it waits.
// - A waiting connection that has sent bytes takes a slot by shedding a
//   connection being read, one of its own address when that address's share
//   is full, of any address otherwise, as shed_first() picks it; one that
//   has sent nothing sheds none.
// - A shed connection holds no slot; its reading is shut down and its thread
//   answers it with the refusal read_ended() returns (503).
// - A freed slot goes to the oldest waiting connection that has sent bytes
//   and whose address has room, else to the oldest one whose address has
//   room. A slot's time limits count from when it was given: waiting for one
//   is not the client's slowness.
// - A waiting connection is answered 408 when it has sent nothing within
//   `head_timeout` of its accept, and 503 when it has sent bytes but found no
//   slot by then. At most `max_waiting` wait: a further one makes another
//   go (503): the oldest other waiting one that has sent nothing or, when
//   every other one has sent bytes, one of the address that holds the most
//   waiting connections (its oldest that has sent nothing, else its last to
//   come), for the newcomer's request may still be on its way.
// - WebSocket sessions hold no slot: at most `max_websockets_per_peer` per
//   address and `max_websockets` in all. A session whose socket has hung up
//   (its peer closed it, or the server shut it down) while its handler still
//   ends it counts no longer, so that a client that closed a session may
//   open the next at once; at most `max_websockets` such sessions are let go
//   uncounted.
// - Refused connections, answered and shut for writing, linger: their input
//   is drained until the peer closes or K_ERROR_LINGER passes, so that
//   closing them does not reset the reply away.
//
// Thread-safe; one lock guards it all. admit(), watch() and polled() are the
// accept thread's.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "RurarEzivudApp/http/http_framing.h"
#include "RurarEzivudApp/http/http_message.h"
#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

namespace rurarezivud {

class Admission {
 public:
  using Clock = velmarch::MonotonicClock;
  using Id = std::uint64_t;

  struct Limits {
    // Time from a slot until the connection's header block has been read;
    // also how long a connection waits for a slot.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    std::size_t max_connections = 256;
    std::size_t max_connections_per_peer = 32;
    std::size_t max_waiting = 256;
    std::size_t max_websockets_per_peer = 16;
    std::size_t max_websockets = 64;
    // Bytes a second below which a request body that is still arriving may
    // be shed; 0: bodies are never shed.
    std::size_t body_rate_floor = 1024;
  };
  // How long a connection's request, and its body after the head, arrive
  // before they are judged.
  static constexpr std::chrono::milliseconds K_STALL_GRACE{500};
  static constexpr std::chrono::milliseconds K_ERROR_LINGER{1000};
  // Refused connections lingering at once; beyond, one is closed at once.
  static constexpr std::size_t K_MAX_LINGERING = 256;

  // A connection given a slot, from when it was given.
  struct Connection {
    Id id = 0;
    int socket = -1;
    std::uint32_t peer = 0;  // IPv4 address, network byte order
    Clock::time_point slot_given;
  };
  struct Refusal {
    int socket = -1;
    HttpResponse response;
  };
  // What the accept thread is to do: connections to hand to threads, and
  // refusals to send before it passes their sockets to linger().
  struct Decisions {
    std::vector<Connection> serve;
    std::vector<Refusal> refuse;
  };
  struct Counts {
    std::size_t served = 0;      // connections holding a slot
    std::size_t shed = 0;        // shed, being answered 503
    std::size_t waiting = 0;     // waiting for a slot
    std::size_t websockets = 0;  // WebSocket sessions
    std::size_t lingering = 0;   // refused, draining
    bool operator==(const Counts&) const = default;
  };
  // What a served connection's thread has read of its request so far.
  using ReadState = http::ReadState;
  struct Upgrade {
    std::string refusal;  // the limit reached; empty when the session is admitted
    std::optional<Connection> next;
  };

  // Where a connection being read stands when a slot is sought by shedding
  // one. Slow: its head not in K_STALL_GRACE after its slot, or its body
  // arriving slower than body_rate_floor since K_STALL_GRACE after its head.
  // Behind its thread: more has arrived than its thread has reported read
  // (waiting unread in its socket, or read and not yet reported); the delay
  // is the server's, so it is not judged.
  enum class Standing {
    kSilentPastGrace,    // has sent nothing, past the first K_STALL_GRACE of its slot
    kSilentInGrace,      // has sent nothing, in the first K_STALL_GRACE of its slot
    kBehindItsThread,
    kSlowForAGraceMore,  // has been slow for a K_STALL_GRACE or more
    kSlow,               // has been slow for less than a K_STALL_GRACE
    kNotYetSlow,
    kNeverSlow,          // a body while body_rate_floor is 0
  };
  // One connection being read, as shed_first() sees it.
  struct Reading {
    std::uint32_t peer = 0;
    Clock::time_point slot_given;
    std::size_t arrived = 0;  // bytes arrived on its socket, read or not
    ReadState read;           // as its thread last reported
    Clock::time_point head_in_at;
  };
  // Where `reading` stands at `now`, and when it moves on to the next
  // standing (for kSilentInGrace, kSlow and kNotYetSlow).
  struct Judged {
    Standing standing;
    std::optional<Clock::time_point> moves_on;
  };
  static Judged judge(const Reading& reading, Clock::time_point now, const Limits& limits);
  // The rule of whom to shed, one ordered table: the rank of each standing,
  // alone and beside a connection that has sent nothing and is in its first
  // K_STALL_GRACE (it is shed first once it may be, but is no reason to
  // wait: one slow for a K_STALL_GRACE more goes in its place). The one shed
  // is of the lowest rank, of equals the oldest; 0 is never shed.
  struct ShedRank {
    Standing standing;
    int alone;
    int beside_silent;
  };
  // clang-format off
  static constexpr ShedRank K_SHED_ORDER[] = {
      // standing                     alone  beside a silent one
      {Standing::kSilentPastGrace,    1,     1},
      {Standing::kSlowForAGraceMore,  2,     2},
      {Standing::kSlow,               2,     0},
      {Standing::kSilentInGrace,      0,     0},
      {Standing::kBehindItsThread,    0,     0},
      {Standing::kNotYetSlow,         0,     0},
      {Standing::kNeverSlow,          0,     0},
  };
  // clang-format on
  // Of `oldest_first` (those of `peer` only, when given), the index of the
  // one to shed at `now` by K_SHED_ORDER; none when none may be, `later`
  // then lowered to when one may be.
  static std::optional<std::size_t> shed_first(const std::vector<Reading>& oldest_first,
                                               std::optional<std::uint32_t> peer, Clock::time_point now,
                                               const Limits& limits, std::optional<Clock::time_point>& later);

  // Ages and time limits are read from `clock`, which must outlive this.
  explicit Admission(Limits limits, const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady());
  // Closes the sockets of waiting and lingering connections.
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Admits connections (again); false when the descriptor that wakes the
  // accept thread cannot be made (errno tells why).
  bool start();
  // Makes the accept thread's poll of what watch() appended return; from
  // any thread.
  void wake();
  // Closes every waiting and lingering connection; from here on a new
  // connection is closed at once, a socket to linger is closed at once and
  // release() gives no next connection. Connections being served keep their
  // records until they are released.
  void stop();

  // Takes a newly accepted connection's socket.
  Decisions admit(int socket, std::uint32_t peer);
  // Appends to `polled` what the accept thread is to watch for input (the
  // wake-up descriptor, waiting connections that have sent nothing,
  // lingering ones); returns when polled() has something to do though none
  // of them becomes ready.
  std::optional<Clock::time_point> watch(std::vector<pollfd>& polled);
  // Handles what poll() reported for the entries the last watch() appended
  // from `first` on, and what has come due.
  Decisions polled(const std::vector<pollfd>& polled, std::size_t first);

  // What a served connection's thread has read of its request so far. Once
  // it is `complete`, the connection is never shed, as after read_ended(),
  // so a thread that has read it all but lost the CPU before read_ended()
  // does not have it taken for one that sent nothing.
  void progress(const Connection& connection, const ReadState& read);
  // Ends the reading of a served connection's request: from here on it is
  // never shed. The refusal when it was shed before, nothing otherwise.
  std::optional<HttpResponse> read_ended(const Connection& connection);
  // Ends a connection's record (it is closed or left to linger next) and
  // frees its slot; the waiting connection given that slot, for the caller
  // to serve. A second call for the same connection does nothing.
  std::optional<Connection> release(const Connection& connection);
  // Turns a served connection into a WebSocket session: it gives its slot
  // back (to `next`, as release() does), unless a session bound is reached.
  // `watch`, when not negative, is a descriptor of the session's socket that
  // stays open until end_websocket(), through which its hang-up is seen.
  Upgrade begin_websocket(const Connection& connection, int watch = -1);
  void end_websocket(const Connection& connection);
  // Takes a socket whose reply is sent and whose sending is shut down, and
  // closes it once the peer has closed or K_ERROR_LINGER has passed.
  void linger(int socket);

  Counts counts() const;

 private:
  enum class Stage { kWaiting, kReading, kAnswering, kShed };
  struct Record {
    int socket = -1;
    std::uint32_t peer = 0;
    Clock::time_point accepted;
    Clock::time_point slot_given;
    Stage stage = Stage::kWaiting;
    bool sent = false;  // while waiting: some of its request has arrived
    ReadState read;     // as its thread last reported
    Clock::time_point head_in_at;
    std::string shed_reason;  // the 503's text once shed
  };
  using Records = std::map<Id, Record>;  // in accept order
  struct Peer {
    std::size_t served = 0;
    std::size_t websockets = 0;
  };
  struct Lingering {
    int socket = -1;
    Clock::time_point until;
  };
  struct Session {
    std::uint32_t peer = 0;
    int watch = -1;
    bool counted = true;  // held against the bounds
  };

  Connection connection_of(Id id, const Record& record) const;
  // Gives a waiting connection a slot and adds it to `out`.
  void serve_locked(Records::iterator waiting, Clock::time_point now, std::vector<Connection>& out) REQUIRES(mutex_);
  // Serves `waiting` when there is room or, when it has sent bytes, a
  // connection to shed for it; false otherwise. `later` is lowered to when
  // a connection that may not be shed now may be.
  bool place_locked(Records::iterator waiting, Clock::time_point now, std::vector<Connection>& out,
                    std::optional<Clock::time_point>& later) REQUIRES(mutex_);
  // The connection being read to shed first (shed_first()), of `peer` when
  // given; end() when none may be shed now.
  Records::iterator victim_locked(std::optional<std::uint32_t> peer, Clock::time_point now,
                                  std::optional<Clock::time_point>& later) REQUIRES(mutex_);
  // The waiting connection that goes when `newcomer` makes too many wait:
  // the oldest other one that has sent nothing; when there is none, of the
  // address that holds the most waiting connections (of equals, the one
  // whose first came first), its oldest that has sent nothing, else its
  // last to come.
  Records::iterator leaving_locked(Records::iterator newcomer) REQUIRES(mutex_);
  // Takes the slot from `victim` for a connection of its own address
  // (`for_peer`) or of any, and ends its reading.
  void shed_locked(Records::iterator victim, bool for_peer, Clock::time_point now) REQUIRES(mutex_);
  // Frees a served connection's slot and erases its record; the waiting
  // connection given the slot.
  std::optional<Connection> free_slot_locked(Records::iterator served) REQUIRES(mutex_);
  // The refusal of a waiting connection that leaves without a slot, and
  // forgets it.
  Refusal dismiss_locked(Records::iterator waiting, HttpResponse response) REQUIRES(mutex_);
  // What is full: the table, or the address's share.
  std::string full_text(bool for_peer) const;
  // Stops counting the sessions whose sockets have hung up, while fewer than
  // max_websockets are uncounted.
  void uncount_hung_up_sessions_locked() REQUIRES(mutex_);
  // Drains the lingering sockets poll() found readable (in `polled` from
  // `first` on) and closes those whose peer has closed or whose time is up.
  void close_lingering(Clock::time_point now, const std::vector<pollfd>& polled, std::size_t first) REQUIRES(mutex_);

  const Limits limits_;
  const velmarch::MonotonicClock& clock_;
  std::atomic<int> wake_fd_{-1};  // an eventfd, made by the first start()
  mutable platform::Mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = true;
  Id next_id_ GUARDED_BY(mutex_) = 1;
  Records records_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint32_t, Peer> peers_ GUARDED_BY(mutex_);  // peers holding slots or sessions
  std::size_t served_ GUARDED_BY(mutex_) = 0;
  std::size_t shed_ GUARDED_BY(mutex_) = 0;
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;
  std::size_t websockets_ GUARDED_BY(mutex_) = 0;  // sessions counted
  std::map<Id, Session> sessions_ GUARDED_BY(mutex_);
  std::size_t uncounted_sessions_ GUARDED_BY(mutex_) = 0;
  std::vector<Lingering> lingering_ GUARDED_BY(mutex_);
  // victim_locked()'s lists of the connections being read, and of their ids,
  // kept for their capacity.
  std::vector<Reading> readings_ GUARDED_BY(mutex_);
  std::vector<Id> reading_ids_ GUARDED_BY(mutex_);
  // What the last watch() appended, in order: waiting connections, then
  // lingering sockets.
  std::vector<Id> watched_waiting_ GUARDED_BY(mutex_);
  std::size_t watched_lingering_ GUARDED_BY(mutex_) = 0;
  // When a waiting connection that has sent bytes may find a connection to
  // shed; none while no such one waits.
  std::optional<Clock::time_point> retry_at_ GUARDED_BY(mutex_);
};

}  // namespace rurarezivud
