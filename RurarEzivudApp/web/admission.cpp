#include "RurarEzivudApp/web/admission.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <set>
#include <utility>

#include "platform/mutex.h"

namespace rurarezivud {

namespace {

// Bytes of input `socket` holds unread; 0 when none, or at end of input.
int bytes_waiting(int socket) {
  int n = 0;
  return ::ioctl(socket, FIONREAD, &n) == 0 ? n : 0;
}

// Bytes that have arrived on `socket`, of which its reader has taken
// `taken`. A TCP socket's count is the kernel's (its end of input counts
// as one), so bytes its reader has taken but not yet reported count too;
// any other socket's is `taken` and what waits unread.
std::size_t bytes_arrived(int socket, std::size_t taken) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
    return static_cast<std::size_t>(info.tcpi_bytes_received);
  }
  return taken + static_cast<std::size_t>(bytes_waiting(socket));
}

// Reads of a lingering connection's input a round of the accept thread, so
// that a peer that keeps sending holds no one up.
constexpr int K_LINGER_READS = 16;

HttpResponse busy(const std::string& what) { return HttpResponse::error(what, 503); }

void lower_to(std::optional<Admission::Clock::time_point>& at, Admission::Clock::time_point candidate) {
  at = std::min(at.value_or(candidate), candidate);
}

}  // namespace

Admission::Admission(Limits limits, const velmarch::MonotonicClock& clock) : limits_(limits), clock_(clock) {}

Admission::~Admission() {
  stop();
  if (wake_fd_.load() >= 0) ::close(wake_fd_.load());
}

bool Admission::start() {
  platform::MutexLock lock(mutex_);
  if (wake_fd_.load() < 0) wake_fd_.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd_.load() < 0) return false;
  stopped_ = false;
  return true;
}

void Admission::wake() {
  const int fd = wake_fd_.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  // Fails only when the counter is full, the accept thread then awake already.
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof(one));
}

void Admission::stop() {
  std::vector<int> sockets;
  {
    platform::MutexLock lock(mutex_);
    stopped_ = true;
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->second.stage != Stage::kWaiting) {
        ++it;
        continue;
      }
      sockets.push_back(it->second.socket);
      it = records_.erase(it);
    }
    waiting_ = 0;
    retry_at_.reset();
    for (const Lingering& l : lingering_) sockets.push_back(l.socket);
    lingering_.clear();
    watched_waiting_.clear();
    watched_lingering_ = 0;
  }
  for (int socket : sockets) ::close(socket);
}

Admission::Connection Admission::connection_of(Id id, const Record& record) const {
  return Connection{id, record.socket, record.peer, record.slot_given};
}

Admission::Decisions Admission::admit(int socket, std::uint32_t peer) {
  Decisions out;
  platform::MutexLock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    ::close(socket);
    return out;
  }
  const Clock::time_point now = clock_.now();
  Record record;
  record.socket = socket;
  record.peer = peer;
  record.accepted = now;
  const auto waiting = records_.emplace_hint(records_.end(), next_id_++, record);
  ++waiting_;
  const auto held = peers_.find(peer);
  if ((held == peers_.end() || held->second.served < limits_.max_connections_per_peer) &&
      served_ < limits_.max_connections) {
    serve_locked(waiting, now, out.serve);
    return out;
  }
  waiting->second.sent = bytes_waiting(socket) > 0;
  if (waiting->second.sent) {
    std::optional<Clock::time_point> later;
    if (place_locked(waiting, now, out.serve, later)) return out;
    if (later) lower_to(retry_at_, *later);
  }
  if (waiting_ <= limits_.max_waiting) return out;
  out.refuse.push_back(dismiss_locked(leaving_locked(waiting), busy("server busy: " + std::to_string(limits_.max_waiting) +
                                                                 " connections wait for their turn already")));
  return out;
}

Admission::Records::iterator Admission::leaving_locked(Records::iterator newcomer) {
  std::unordered_map<std::uint32_t, std::size_t> waiting_of;
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    const Record& record = it->second;
    if (record.stage != Stage::kWaiting) continue;
    if (!record.sent && it != newcomer) return it;
    ++waiting_of[record.peer];
  }
  // The address that holds the most; of equals, the one that came first.
  std::uint32_t heaviest = newcomer->second.peer;
  std::size_t most = 0;
  for (const auto& [id, record] : records_) {
    if (record.stage != Stage::kWaiting || waiting_of[record.peer] <= most) continue;
    heaviest = record.peer;
    most = waiting_of[record.peer];
  }
  auto leaves = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    const Record& record = it->second;
    if (record.stage != Stage::kWaiting || record.peer != heaviest) continue;
    if (!record.sent) return it;
    leaves = it;
  }
  return leaves;
}

std::optional<Admission::Clock::time_point> Admission::watch(std::vector<pollfd>& polled) {
  platform::MutexLock lock(mutex_);
  std::optional<Clock::time_point> next = retry_at_;
  polled.push_back(pollfd{wake_fd_.load(), POLLIN, 0});
  watched_waiting_.clear();
  if (waiting_ > 0) {
    for (const auto& [id, record] : records_) {
      if (record.stage != Stage::kWaiting) continue;
      lower_to(next, record.accepted + limits_.head_timeout);
      if (record.sent) continue;
      polled.push_back(pollfd{record.socket, POLLIN, 0});
      watched_waiting_.push_back(id);
    }
  }
  watched_lingering_ = lingering_.size();
  for (const Lingering& l : lingering_) {
    polled.push_back(pollfd{l.socket, POLLIN, 0});
    lower_to(next, l.until);
  }
  return next;
}

Admission::Decisions Admission::polled(const std::vector<pollfd>& polled, std::size_t first) {
  Decisions out;
  if (first < polled.size() && polled[first].revents != 0) {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_.load(), &count, sizeof(count));
  }
  ++first;
  platform::MutexLock lock(mutex_);
  if (stopped_) return out;
  const Clock::time_point now = clock_.now();
  close_lingering(now, polled, first + watched_waiting_.size());
  for (std::size_t i = 0; i < watched_waiting_.size() && first + i < polled.size(); ++i) {
    if (polled[first + i].revents == 0) continue;
    const auto it = records_.find(watched_waiting_[i]);
    if (it == records_.end() || it->second.stage != Stage::kWaiting) continue;
    if (bytes_waiting(it->second.socket) > 0) {
      it->second.sent = true;
    } else {
      // The peer closed, or the socket failed, before sending anything.
      out.refuse.push_back(dismiss_locked(it, HttpResponse::error("empty or oversized request", 400)));
    }
  }
  watched_waiting_.clear();
  if (waiting_ == 0) {
    retry_at_.reset();
    return out;
  }

  // Oldest first: those waiting too long leave, the others are served when
  // they can be. A search that found nothing to shed is not repeated for
  // the table or the same address.
  retry_at_.reset();
  bool table_blocked = false;
  std::set<std::uint32_t> peers_blocked;
  for (auto it = records_.begin(); it != records_.end();) {
    Record& record = it->second;
    if (record.stage != Stage::kWaiting) {
      ++it;
      continue;
    }
    const auto held = peers_.find(record.peer);
    const bool peer_full = held != peers_.end() && held->second.served >= limits_.max_connections_per_peer;
    if (now - record.accepted >= limits_.head_timeout) {
      HttpResponse response = record.sent ? busy(full_text(peer_full)) : HttpResponse::error("request timed out", 408);
      const auto next = std::next(it);
      out.refuse.push_back(dismiss_locked(it, std::move(response)));
      it = next;
      continue;
    }
    const bool blocked = peer_full ? peers_blocked.count(record.peer) != 0 : table_blocked;
    std::optional<Clock::time_point> later;
    if (!blocked && !place_locked(it, now, out.serve, later) && record.sent) {
      if (peer_full) {
        peers_blocked.insert(record.peer);
      } else {
        table_blocked = true;
      }
      if (later) lower_to(retry_at_, *later);
    }
    ++it;
  }
  return out;
}

void Admission::close_lingering(Clock::time_point now, const std::vector<pollfd>& polled, std::size_t first) {
  std::vector<Lingering> kept;
  kept.reserve(lingering_.size());
  for (std::size_t i = 0; i < lingering_.size(); ++i) {
    const Lingering& l = lingering_[i];
    bool done = now >= l.until;
    if (!done && i < watched_lingering_ && first + i < polled.size() && polled[first + i].revents != 0) {
      char sink[4096];
      for (int reads = 0; reads < K_LINGER_READS; ++reads) {
        const ssize_t n = ::recv(l.socket, sink, sizeof(sink), 0);
        if (n > 0) continue;
        done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
      }
    }
    if (done) {
      ::close(l.socket);
    } else {
      kept.push_back(l);
    }
  }
  lingering_ = std::move(kept);
  watched_lingering_ = 0;
}

void Admission::serve_locked(Records::iterator waiting, Clock::time_point now, std::vector<Connection>& out) {
  Record& record = waiting->second;
  record.stage = Stage::kReading;
  record.slot_given = now;
  --waiting_;
  ++served_;
  ++peers_[record.peer].served;
  out.push_back(connection_of(waiting->first, record));
}

bool Admission::place_locked(Records::iterator waiting, Clock::time_point now, std::vector<Connection>& out,
                             std::optional<Clock::time_point>& later) {
  const Record& record = waiting->second;
  const auto held = peers_.find(record.peer);
  const bool peer_full = held != peers_.end() && held->second.served >= limits_.max_connections_per_peer;
  if (!peer_full && served_ < limits_.max_connections) {
    serve_locked(waiting, now, out);
    return true;
  }
  // Connections being shed hold no slot; their number is bounded as well.
  if (!record.sent || shed_ >= limits_.max_connections) return false;
  const auto victim = victim_locked(peer_full ? std::optional<std::uint32_t>(record.peer) : std::nullopt, now, later);
  if (victim == records_.end()) return false;
  shed_locked(victim, peer_full, now);
  serve_locked(waiting, now, out);
  return true;
}

Admission::Judged Admission::judge(const Reading& reading, Clock::time_point now, const Limits& limits) {
  if (reading.arrived == 0) {
    const Clock::time_point judged = reading.slot_given + K_STALL_GRACE;
    if (judged <= now) return {Standing::kSilentPastGrace, std::nullopt};
    return {Standing::kSilentInGrace, judged};
  }
  if (reading.arrived > reading.read.bytes_read) return {Standing::kBehindItsThread, std::nullopt};
  Clock::time_point slow_from;
  if (!reading.read.head_in) {
    slow_from = reading.slot_given + K_STALL_GRACE;
  } else if (limits.body_rate_floor == 0) {
    return {Standing::kNeverSlow, std::nullopt};
  } else {
    // Slower than the floor once the body's bytes take longer than they would at it.
    const auto at_floor = std::chrono::milliseconds(reading.read.body_bytes * 1000 / limits.body_rate_floor + 1);
    slow_from = reading.head_in_at + std::max<std::chrono::milliseconds>(K_STALL_GRACE, at_floor);
  }
  if (slow_from + K_STALL_GRACE <= now) return {Standing::kSlowForAGraceMore, std::nullopt};
  if (slow_from <= now) return {Standing::kSlow, slow_from + K_STALL_GRACE};
  return {Standing::kNotYetSlow, slow_from};
}

std::optional<std::size_t> Admission::shed_first(const std::vector<Reading>& oldest_first,
                                                 std::optional<std::uint32_t> peer, Clock::time_point now,
                                                 const Limits& limits, std::optional<Clock::time_point>& later) {
  const auto considered = [&](std::size_t i) { return !peer || oldest_first[i].peer == *peer; };
  bool beside_silent = false;
  for (std::size_t i = 0; i < oldest_first.size() && !beside_silent; ++i) {
    beside_silent = considered(i) && judge(oldest_first[i], now, limits).standing == Standing::kSilentInGrace;
  }
  std::optional<std::size_t> chosen;
  int chosen_rank = 0;
  std::optional<Clock::time_point> moves_on;
  for (std::size_t i = 0; i < oldest_first.size(); ++i) {
    if (!considered(i)) continue;
    const Judged judged = judge(oldest_first[i], now, limits);
    const ShedRank& row = *std::find_if(std::begin(K_SHED_ORDER), std::end(K_SHED_ORDER),
                                        [&](const ShedRank& r) { return r.standing == judged.standing; });
    const int rank = beside_silent ? row.beside_silent : row.alone;
    if (rank != 0 && (!chosen || rank < chosen_rank)) {
      chosen = i;
      chosen_rank = rank;
    }
    if (judged.moves_on) lower_to(moves_on, *judged.moves_on);
  }
  if (!chosen && moves_on) lower_to(later, *moves_on);
  return chosen;
}

Admission::Records::iterator Admission::victim_locked(std::optional<std::uint32_t> peer, Clock::time_point now,
                                                      std::optional<Clock::time_point>& later) {
  // Those of other addresses are left out: shed_first() would pass them by.
  readings_.clear();
  reading_ids_.clear();
  for (const auto& [id, record] : records_) {
    if (record.stage != Stage::kReading || (peer && record.peer != *peer)) continue;
    readings_.push_back(Reading{record.peer, record.slot_given, bytes_arrived(record.socket, record.read.bytes_read),
                                record.read, record.head_in_at});
    reading_ids_.push_back(id);
  }
  const std::optional<std::size_t> chosen = shed_first(readings_, peer, now, limits_, later);
  return chosen ? records_.find(reading_ids_[*chosen]) : records_.end();
}

void Admission::shed_locked(Records::iterator victim, bool for_peer, Clock::time_point now) {
  Record& record = victim->second;
  const bool slow_body = record.read.head_in && now - record.head_in_at >= K_STALL_GRACE;
  record.stage = Stage::kShed;
  record.shed_reason = full_text(for_peer) + (slow_body ? " and this one sends its body slower than " +
                                                              std::to_string(limits_.body_rate_floor) +
                                                              " bytes a second"
                                                        : " and this one sent no request yet");
  --served_;
  ++shed_;
  const auto held = peers_.find(record.peer);
  if (--held->second.served == 0 && held->second.websockets == 0) peers_.erase(held);
  // Its thread's read ends now. The record lives until the thread releases
  // it, before it closes the socket, so the descriptor is still this one.
  ::shutdown(record.socket, SHUT_RD);
}

std::optional<Admission::Connection> Admission::free_slot_locked(Records::iterator served) {
  const std::uint32_t peer = served->second.peer;
  --served_;
  const auto held = peers_.find(peer);
  if (--held->second.served == 0 && held->second.websockets == 0) peers_.erase(held);
  records_.erase(served);
  if (stopped_ || waiting_ == 0) return std::nullopt;
  auto chosen = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    const Record& record = it->second;
    if (record.stage != Stage::kWaiting) continue;
    const auto other = peers_.find(record.peer);
    if (other != peers_.end() && other->second.served >= limits_.max_connections_per_peer) continue;
    if (record.sent) {
      chosen = it;
      break;
    }
    if (chosen == records_.end()) chosen = it;
  }
  if (chosen == records_.end()) return std::nullopt;
  std::vector<Connection> out;
  serve_locked(chosen, clock_.now(), out);
  return out.front();
}

Admission::Refusal Admission::dismiss_locked(Records::iterator waiting, HttpResponse response) {
  const int socket = waiting->second.socket;
  --waiting_;
  records_.erase(waiting);
  return Refusal{socket, std::move(response)};
}

std::string Admission::full_text(bool for_peer) const {
  return for_peer ? "server busy: all " + std::to_string(limits_.max_connections_per_peer) +
                        " connections of this address are in use"
                  : "server busy: all " + std::to_string(limits_.max_connections) + " connections are in use";
}

void Admission::progress(const Connection& connection, const ReadState& read) {
  platform::MutexLock lock(mutex_);
  const auto it = records_.find(connection.id);
  if (it == records_.end() || it->second.stage != Stage::kReading) return;
  Record& record = it->second;
  if (read.complete) record.stage = Stage::kAnswering;
  if (read.head_in && !record.read.head_in) record.head_in_at = clock_.now();
  record.read = read;
}

std::optional<HttpResponse> Admission::read_ended(const Connection& connection) {
  platform::MutexLock lock(mutex_);
  const auto it = records_.find(connection.id);
  if (it == records_.end()) return std::nullopt;
  if (it->second.stage == Stage::kShed) return busy(it->second.shed_reason);
  if (it->second.stage == Stage::kReading) it->second.stage = Stage::kAnswering;
  return std::nullopt;
}

std::optional<Admission::Connection> Admission::release(const Connection& connection) {
  platform::MutexLock lock(mutex_);
  const auto it = records_.find(connection.id);
  if (it == records_.end() || it->second.stage == Stage::kWaiting) return std::nullopt;
  if (it->second.stage == Stage::kShed) {
    --shed_;
    records_.erase(it);
    return std::nullopt;
  }
  return free_slot_locked(it);
}

void Admission::uncount_hung_up_sessions_locked() {
  for (auto& [id, session] : sessions_) {
    if (uncounted_sessions_ >= limits_.max_websockets) return;
    if (!session.counted || session.watch < 0) continue;
    pollfd hung_up{session.watch, POLLRDHUP, 0};
    if (::poll(&hung_up, 1, 0) != 1 || (hung_up.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    session.counted = false;
    ++uncounted_sessions_;
    --websockets_;
    const auto held = peers_.find(session.peer);
    if (--held->second.websockets == 0 && held->second.served == 0) peers_.erase(held);
  }
}

Admission::Upgrade Admission::begin_websocket(const Connection& connection, int watch) {
  Upgrade upgrade;
  platform::MutexLock lock(mutex_);
  const auto it = records_.find(connection.id);
  if (it == records_.end() || it->second.stage == Stage::kWaiting || it->second.stage == Stage::kShed) {
    upgrade.refusal = full_text(false);
    return upgrade;
  }
  const auto full = [this, &connection]() REQUIRES(mutex_) {
    const auto held = peers_.find(connection.peer);
    return (held != peers_.end() && held->second.websockets >= limits_.max_websockets_per_peer) ||
           websockets_ >= limits_.max_websockets;
  };
  if (full()) uncount_hung_up_sessions_locked();
  Peer& peer = peers_[connection.peer];
  if (peer.websockets >= limits_.max_websockets_per_peer) {
    upgrade.refusal =
        "too many WebSocket sessions: at most " + std::to_string(limits_.max_websockets_per_peer) + " per address";
  } else if (websockets_ >= limits_.max_websockets) {
    upgrade.refusal = "too many WebSocket sessions: at most " + std::to_string(limits_.max_websockets) + " in all";
  } else {
    ++peer.websockets;
    ++websockets_;
    sessions_[connection.id] = Session{connection.peer, watch, true};
    upgrade.next = free_slot_locked(it);
  }
  return upgrade;
}

void Admission::end_websocket(const Connection& connection) {
  platform::MutexLock lock(mutex_);
  const auto session = sessions_.find(connection.id);
  if (session == sessions_.end()) return;
  const bool counted = session->second.counted;
  sessions_.erase(session);
  if (!counted) {
    --uncounted_sessions_;
    return;
  }
  --websockets_;
  const auto held = peers_.find(connection.peer);
  if (held != peers_.end() && --held->second.websockets == 0 && held->second.served == 0) peers_.erase(held);
}

void Admission::linger(int socket) {
  {
    platform::MutexLock lock(mutex_);
    if (!stopped_ && lingering_.size() < K_MAX_LINGERING) {
      ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
      lingering_.push_back(Lingering{socket, clock_.now() + K_ERROR_LINGER});
      socket = -1;
    }
  }
  if (socket >= 0) {
    ::close(socket);
  } else {
    wake();
  }
}

Admission::Counts Admission::counts() const {
  platform::MutexLock lock(mutex_);
  return Counts{served_, shed_, waiting_, websockets_, lingering_.size()};
}

}  // namespace rurarezivud
