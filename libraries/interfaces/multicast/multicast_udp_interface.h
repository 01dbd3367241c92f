// proto::interface::MulticastUdpInterface: the bus transport over one IPv4
// multicast group and UDP port. Each frame written between begin_frame() and
// end_frame() leaves as one datagram; a reader thread hands every datagram
// received for the group to the receive callbacks (unicast datagrams to the
// port are dropped), and receive_pending() those still waiting in the socket
// on the caller's thread. With a key set, datagrams are enciphered with
// ChaCha20 behind a fresh random 12-byte nonce. When nothing has been
// received for K_SILENCE_WATCHDOG_THRESHOLD, or after three failed requests in
// a row, the socket is closed and the group joined anew. Nothing is printed or
// logged.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libraries/crypto/chacha20/chacha20.h"
#include "platform/monotonic_clock.h"
#include "platform/mutex.h"
#include "proto/interface/interface.h"

namespace proto::interface {

class MulticastUdpInterface : public IInterface {
 public:
  static constexpr std::chrono::seconds K_SILENCE_WATCHDOG_THRESHOLD{15};
  // The reader sleeps until a datagram comes, close() or a requested rejoin
  // wakes it, or the silence is due (as its clock paces that wait); without
  // a descriptor left for its wake-up it looks again at least this often.
  static constexpr std::chrono::milliseconds K_RECEIVE_TIMEOUT{200};
  static constexpr size_t K_NONCE_SIZE = 12;
  static constexpr int K_REQUEST_FAILURES_BEFORE_REJOIN = 3;
  // Receive buffer asked of the kernel: a 1 MiB message (262 full-frame
  // datagrams) several times over, so a burst outlasts a reader that waits
  // for a processor.
  static constexpr int K_RECEIVE_BUFFER_SIZE = 4 << 20;

  // The silence watchdog reads `clock`, which must outlive the transport.
  explicit MulticastUdpInterface(const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::process());
  // Calls close().
  ~MulticastUdpInterface() override;

  // Stores group, port and local interface address (dotted IPv4), then
  // open(). False for an empty group, port 0, an address that does not parse
  // or a group that cannot be joined; no socket then remains.
  bool open_multicast(const std::string& group, uint16_t port, const std::string& interface_address);

  // Joins the stored group and starts the reader; true at once when open.
  bool open() override;
  bool is_open() const override { return running_.load(); }
  // Stops the reader and closes the socket; always true. Final until the
  // next open(); not from a receive callback.
  bool close() override;

  // Locks the frame for this thread; writes of other threads wait for
  // end_frame().
  void begin_frame() override ACQUIRE(frame_mutex_);
  // Sends the bytes written since begin_frame() as one datagram. True when it
  // was sent whole; an empty frame sends nothing and is true.
  bool end_frame() override RELEASE(frame_mutex_);
  // Inside a frame appends `data`; outside one sends it as a datagram of its
  // own. False when closed or when the send fails. `timeout` is not used.
  bool write(CustomSpan<uint8_t> data, std::chrono::milliseconds timeout) override;
  // Waits for one datagram sent to the group and takes it into `buffer`:
  // its size (above 0), or -1 when the wait ends without one (close(), a
  // requested rejoin, the silence watchdog due), on error, on an empty
  // datagram or on one sent to another address (a unicast to the port),
  // which is dropped. A datagram it takes reaches no receive callback (the
  // reader thread takes its own without it).
  int read(uint8_t* buffer, size_t size) override;
  bool is_datagram() const override { return true; }
  // Hands every datagram waiting in the socket to the receive callbacks on
  // the calling thread, after the one the reader is handing over, as the
  // reader would. Stops after about what the socket can hold, so that a
  // stream that keeps coming does not hold the caller. Not from a receive
  // callback.
  void receive_pending() override;

  void set_encryption_key(const std::array<uint8_t, 32>& key);
  void disable_encryption();
  bool is_encryption_enabled() const;

  // The outcome of a request over this transport; three failures in a row
  // make the reader rejoin at once.
  void notify_request_outcome(bool success);

  // The receive buffer the kernel granted the current socket, as it reports
  // it (Linux counts its bookkeeping in and so reports up to twice what was
  // asked); 0 without a socket. Below K_RECEIVE_BUFFER_SIZE when the system
  // capped it.
  int receive_buffer_size() const;

  // Rejoins done since construction (watchdog and requested).
  uint64_t rejoin_count() const { return rejoins_.load(); }

 private:
  struct Socket;  // one descriptor, closed when its last user lets go

  std::shared_ptr<Socket> current_socket() const;
  bool open_socket();
  std::shared_ptr<Socket> open_socket_locked() REQUIRES(socket_mutex_);
  bool encrypt_and_send(CustomSpan<uint8_t> data);
  bool send_datagram(CustomSpan<uint8_t> data);
  void reader_loop();
  // Waits until `sock` (none: only a wake-up or the watchdog) has a
  // datagram waiting; false when the wait ends without one.
  bool wait_for_datagram(const Socket* sock);
  // Takes one waiting datagram into `buffer` without waiting: its size when
  // it was sent to the group, 0 when it is dropped (empty, or sent to
  // another address), -1 when none is waiting or on error.
  static int take_datagram(const Socket& sock, uint8_t* buffer, size_t size);
  // Takes one waiting datagram and hands it to the callbacks; true when one
  // was handed over.
  bool receive_one(const Socket& sock);
  // Hands the datagram of `size` bytes in receive_buffer_ to the callbacks.
  void handle_datagram_locked(size_t size) REQUIRES(receive_mutex_);
  void rejoin();
  void rejoin_if_silent();
  // The reader's longest wait, in milliseconds, before the watchdog is due.
  int watchdog_wait_ms() const;
  // Makes the reader's wait end.
  void wake_reader();
  int64_t now_ns() const;

  const velmarch::MonotonicClock& clock_;
  const int wake_fd_;        // an eventfd; readable ends the reader's wait
  platform::Mutex lifecycle_mutex_;  // serialises open and close
  std::atomic<bool> running_{false};
  std::thread reader_ GUARDED_BY(lifecycle_mutex_);

  mutable platform::Mutex socket_mutex_;
  std::shared_ptr<Socket> socket_ GUARDED_BY(socket_mutex_);
  std::string group_ GUARDED_BY(socket_mutex_);
  std::string interface_address_ GUARDED_BY(socket_mutex_) = "0.0.0.0";
  uint16_t port_ GUARDED_BY(socket_mutex_) = 0;

  std::atomic<int64_t> last_rx_ns_{0};
  std::atomic<int> failed_requests_{0};
  std::atomic<bool> rejoin_requested_{false};
  std::atomic<uint64_t> rejoins_{0};

  platform::RecursiveMutex frame_mutex_;  // held from begin_frame to end_frame
  bool in_frame_ GUARDED_BY(frame_mutex_) = false;
  std::vector<uint8_t> frame_buffer_ GUARDED_BY(frame_mutex_);

  mutable platform::Mutex cipher_mutex_;
  std::optional<proto::crypto::ChaCha20> cipher_ GUARDED_BY(cipher_mutex_);

  // Held while a datagram is taken from the socket and handed over, so that
  // datagrams reach the callbacks one at a time and in order.
  platform::Mutex receive_mutex_;
  std::vector<uint8_t> receive_buffer_ GUARDED_BY(receive_mutex_);
};

}  // namespace proto::interface
