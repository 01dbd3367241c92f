// proto::interface::TcpServerInterface: a TCP listener whose connected clients
// share one byte stream in each direction. Every write goes to every live
// client, and the writes of one frame (begin_frame to end_frame) go out
// together in one send per client; what the clients send is cut into whole
// bus frames per connection and handed to the receive callbacks one frame at
// a time, so each delivery is one frame of one client. A limit on live
// connections can be set; a connection beyond it is closed on acceptance.
// Nothing is printed or logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/monotonic_clock.h"
#include "platform/mutex.h"
#include "proto/interface/interface.h"

namespace proto::interface {

class TcpServerInterface : public IInterface {
 public:
  // Send time-outs are times of `clock`, which must outlive the server.
  explicit TcpServerInterface(const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::process());
  // Calls close().
  ~TcpServerInterface() override;

  // Stores the port (0: the system chooses) and the IPv4 address to listen on,
  // then open(). False when already open, when the address does not parse or
  // when opening fails.
  bool open_tcp(uint16_t port, const std::string& bind_address = "0.0.0.0");

  // Listens and starts the acceptor. False when already open or when the
  // socket cannot be created, bound or put to listening (nothing then stays).
  bool open() override;
  bool is_open() const override { return open_.load(); }

  // Time each client's send of a frame may take.
  static constexpr std::chrono::milliseconds K_FRAME_SEND_TIMEOUT{1000};

  // Inside a frame collects `data` (true while open). Outside one sends it
  // whole to every live client; each client's send may take up to
  // `timeout`, and a client that does not take the bytes in time, or whose
  // send fails, is dropped. True when at least one client took all bytes.
  bool write(CustomSpan<uint8_t> data, std::chrono::milliseconds timeout) override;
  // Opens a frame for this thread; writes of other threads wait for its end.
  void begin_frame() override ACQUIRE(frame_mutex_);
  // Sends the bytes collected since begin_frame() to every live client in
  // one send each, as write() does with K_FRAME_SEND_TIMEOUT. True when at
  // least one client took the whole frame; an empty frame sends nothing and
  // is true.
  bool end_frame() override RELEASE(frame_mutex_);

  // At most `limit` live connections (0: no limit, as after construction);
  // one accepted beyond it is closed at once. Applies to later acceptances.
  void set_max_clients(size_t limit) { max_clients_.store(limit); }

  // Always -1: received bytes arrive only through the receive callbacks.
  int read(uint8_t* buffer, size_t size) override;

  // Each delivery is one whole frame.
  bool is_datagram() const override { return true; }

  // Drops every client, stops all threads and closes the listener. Always
  // true; the server may be opened again. Not from a receive callback.
  bool close() override;

  // The bound port after a successful open (the chosen one for port 0).
  uint16_t port() const { return port_.load(); }

  // Live connections.
  size_t client_count() const;
  bool has_client() const { return client_count() != 0; }

 private:
  struct ClientConn;

  // The acceptor's and the readers' threads are given the descriptors they
  // use when they start; close() joins them before it closes those.
  void accept_loop(int listen_fd, int wake_fd);
  void accept_one(int listen_fd, int wake_fd);
  void reader_loop(ClientConn& conn, int wake_fd);
  // Joins and removes connections whose reader has ended.
  void reap_finished();
  // Wakes the acceptor (to reap or to stop) through its eventfd.
  static void wake_acceptor(int wake_fd);
  // Sends all of `data` within `timeout`; drops the client otherwise.
  bool send_to(ClientConn& conn, CustomSpan<uint8_t> data, std::chrono::milliseconds timeout);
  // Sends `data` whole to every live client (see write).
  bool send_to_all(CustomSpan<uint8_t> data, std::chrono::milliseconds timeout) REQUIRES(frame_mutex_);

  const velmarch::MonotonicClock& clock_;
  platform::Mutex lifecycle_mutex_;  // serialises open and close
  std::string bind_address_ GUARDED_BY(lifecycle_mutex_) = "0.0.0.0";
  int listen_fd_ GUARDED_BY(lifecycle_mutex_) = -1;
  int wake_fd_ GUARDED_BY(lifecycle_mutex_) = -1;  // eventfd: a reader ended, or the server is closing
  std::atomic<bool> open_{false};
  std::atomic<uint16_t> port_{0};

  mutable platform::Mutex clients_mutex_;
  std::vector<std::shared_ptr<ClientConn>> clients_ GUARDED_BY(clients_mutex_);
  std::thread acceptor_ GUARDED_BY(lifecycle_mutex_);

  std::atomic<size_t> max_clients_{0};

  // Held from begin_frame to end_frame and by every send, so clients see
  // whole frames and writes in order.
  platform::RecursiveMutex frame_mutex_;
  bool in_frame_ GUARDED_BY(frame_mutex_) = false;
  std::vector<uint8_t> frame_buffer_ GUARDED_BY(frame_mutex_);
  std::vector<std::shared_ptr<ClientConn>> send_targets_ GUARDED_BY(frame_mutex_);  // empty between sends
};

}  // namespace proto::interface
