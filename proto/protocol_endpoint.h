// proto::ProtocolEndpoint: joins one layout's stream parser and frame
// builder to a receive and a send transport. The receive transport's thread
// feeds the parser; each complete frame is copied out (named values) onto a
// queue of at most 100 frames, the oldest dropped first, and the endpoint's
// worker thread hands the queued frames, in arrival order, to the receive
// callback. send() builds and writes one frame under the send lock on the
// caller's thread. An endpoint whose transport threads may wait on the
// callback can have frames handed over on those threads instead, without
// the queue (set_inline_delivery), and an endpoint may name the frames
// whose handling is short enough to run on the receiving thread whenever
// no frame waits ahead of them (set_direct_delivery_filter).
// deliver_received() lets a thread wait until every frame received so far
// has been delivered.
//
// An exception from the receive callback drops that frame and is reported
// once per frame through the warning sink. stop() waits both for the
// worker's batch and for a transport call already inside the endpoint, so
// the owner may destroy what the callback touches once it returns. Neither
// stop() nor set_interfaces() may be called from a callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/mutex.h"
#include "proto/interface/interface.h"
#include "proto/rx_container.h"
#include "proto/span/custom_span.h"
#include "proto/tx_container.h"

namespace proto {

namespace endpoint_detail {
// Whether this thread is running the receive callback of an endpoint.
inline thread_local bool t_delivering = false;
}  // namespace endpoint_detail

template <typename RxFields, typename TxFields, typename Crc>
class ProtocolEndpoint {
 public:
  using Rx = RxContainer<RxFields, Crc>;
  using Tx = TxContainer<TxFields, Crc>;
  using NamedCopies = typename Rx::NamedCopies;
  using ReceiveCallback = std::function<void(NamedCopies&&)>;
  // Looks at a complete frame still in the parser.
  using FrameFilter = std::function<bool(Rx&)>;
  using WarningSink = std::function<void(const std::string&)>;

  static constexpr size_t K_MAX_QUEUE_SIZE = 100;

  // Starts the worker; `debug` switches both containers' diagnostics.
  explicit ProtocolEndpoint(bool debug) {
    frame_handler_ = [this](Rx& rx) { on_frame(rx); };
    set_debug(debug);
    rx_container_token_ = rx_.add_receive_callback(frame_handler_);
    worker_ = std::thread([this] { worker_loop(); });
  }

  virtual ~ProtocolEndpoint() { stop(); }

  ProtocolEndpoint(const ProtocolEndpoint&) = delete;
  ProtocolEndpoint& operator=(const ProtocolEndpoint&) = delete;

  // Gives the builder `tx` and registers on `rx` the data callback that
  // feeds the parser, releasing an earlier registration. Over a datagram
  // transport every delivery is parsed as a fresh start, and a frame dropped
  // inside it takes the rest of the delivery with it.
  virtual void set_interfaces(interface::IInterface& rx, interface::IInterface& tx) {
    {
      platform::MutexLock lock(send_mutex_);
      tx_.set_interface(tx);
    }
    const bool datagram = rx.is_datagram();
    rx_interface_.store(&rx);
    rx_interface_token_ = rx.add_receive_callback(
        [this, gate = data_gate_, datagram](CustomSpan<uint8_t> data, size_t& consumed) {
          if (!gate->enter()) return;
          if (datagram) {
            rx_.fill_datagram(data, consumed);
          } else {
            rx_.fill(data, consumed);
          }
          gate->leave();
        });
  }

  // Called before set_interfaces, while no frame can arrive.
  void set_receive_callback(ReceiveCallback callback) { receive_callback_ = std::move(callback); }

  // With `on`, each complete frame goes to the receive callback at once on
  // the receive transport's thread, which waits for it, instead of through
  // the queue and the worker: one thread hand-off less per frame, for a
  // transport whose delivering threads may be held up (a TCP reader then
  // holds back its client, rather than the queue dropping frames). Called
  // before set_interfaces.
  void set_inline_delivery(bool on) { inline_delivery_ = on; }

  // A complete frame for which `filter` returns true goes to the receive
  // callback on the receive transport's thread when no frame is queued or
  // being delivered, in its turn as the worker would have taken it; other
  // frames, and those that find the worker busy, are queued. For frames
  // whose handling is short and bounded: the transport's thread waits for
  // it. Called before set_interfaces.
  void set_direct_delivery_filter(FrameFilter filter) { direct_filter_ = std::move(filter); }

  // Where reports of dropped frames go; standard error while unset.
  void set_warning_sink(WarningSink sink) {
    platform::MutexLock lock(warning_mutex_);
    warning_sink_ = std::move(sink);
  }

  void set_debug(bool on) {
    rx_.set_debug(on);
    platform::MutexLock lock(send_mutex_);
    tx_.set_debug(on);
  }

  // Builds and writes one frame from `infos` (FieldInfos, see TxContainer).
  // Returns the frame's length when it went out whole, 0 when there is no
  // transport, the transport refused it, or the frame cannot be built.
  template <typename... Infos>
  size_t send(Infos&&... infos) {
    platform::MutexLock lock(send_mutex_);
    const size_t length = tx_.send_packet(std::forward<Infos>(infos)...);
    return tx_.last_send_delivered() ? length : 0;
  }

  // Ends reception and delivery: releases the receive registration, waits
  // for a transport call already inside the endpoint, stops the worker after
  // the batch it is delivering. Frames still queued are not delivered.
  // send() keeps working. Safe to call again.
  void stop() {
    data_gate_->close_and_wait();
    rx_interface_.store(nullptr);
    rx_interface_token_.reset();
    {
      platform::MutexLock lock(queue_mutex_);
      running_ = false;
    }
    queue_cv_.notify_all();
    delivered_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // Returns once every frame received by now has been handed to the receive
  // callback (or dropped as the queue overflowed): those the receive
  // transport still holds, which it hands over on this thread
  // (IInterface::receive_pending), and those queued, which the worker
  // delivers meanwhile; with inline delivery the transport's frames are
  // delivered on this thread. Returns at once on a thread running a receive
  // callback, and once stop() has ended delivery. Not concurrently with
  // set_interfaces() or stop().
  void deliver_received() {
    if (endpoint_detail::t_delivering) return;
    if (interface::IInterface* rx = rx_interface_.load()) rx->receive_pending();
    platform::MutexLock lock(queue_mutex_);
    const uint64_t received = frames_queued_;
    delivered_cv_.wait(lock, [&]() REQUIRES(queue_mutex_) {
      return !running_ || undelivered_from_locked() >= received;
    });
  }

  size_t max_queue_size() const { return K_MAX_QUEUE_SIZE; }

  // Contract: true once stop() has ended delivery; from then on no queued
  // frame is delivered (the batch under way finishes). Safe to call from any
  // thread while the endpoint is alive. Tests wait on it in place of a sleep.
  bool delivery_stopped() {
    platform::MutexLock lock(queue_mutex_);
    return !running_;
  }

 protected:
  // Runs `edit` on the frame builder between two sends.
  template <typename Edit>
  void edit_builder(Edit&& edit) {
    platform::MutexLock lock(send_mutex_);
    edit(tx_);
  }

  Rx rx_;
  Tx tx_ GUARDED_BY(send_mutex_);

 private:
  // Admits the transports' data calls into the endpoint until closed; shared
  // with the registered data callback so that a call arriving after the
  // endpoint is gone finds it closed without touching the endpoint.
  class DataGate {
   public:
    bool enter() {
      platform::MutexLock lock(mutex_);
      if (!open_) return false;
      ++in_flight_;
      return true;
    }
    void leave() {
      platform::MutexLock lock(mutex_);
      // Only close_and_wait() waits, once the gate is closed.
      if (--in_flight_ == 0 && !open_) done_.notify_all();
    }
    // Admits no more calls and waits for those inside to leave.
    void close_and_wait() {
      platform::MutexLock lock(mutex_);
      open_ = false;
      done_.wait(lock, [this]() REQUIRES(mutex_) { return in_flight_ == 0; });
    }

   private:
    platform::Mutex mutex_;
    platform::CondVar done_;
    bool open_ GUARDED_BY(mutex_) = true;
    size_t in_flight_ GUARDED_BY(mutex_) = 0;
  };

  // The parser's frame handler: copies the complete frame onto the queue.
  void on_frame(Rx& rx) {
    if (rx.is_debug(PRINT_RECEIVED_FRAMES)) {
      std::cout << " \n\n Packet is received!!\n";
      rx.for_each_type([](auto& field) { field.print(); });
    }
    const bool direct = direct_filter_ && direct_filter_(rx);
    NamedCopies copies = rx.get_named_copies();
    if (inline_delivery_) {
      deliver(std::move(copies));
      return;
    }
    if (direct && deliver_if_idle(copies)) return;
    bool dropped = false;
    {
      platform::MutexLock lock(queue_mutex_);
      queue_.push_back(std::move(copies));
      ++frames_queued_;
      if (queue_.size() > K_MAX_QUEUE_SIZE) {
        queue_.pop_front();
        dropped = true;
      }
    }
    queue_cv_.notify_one();
    if (dropped) delivered_cv_.notify_all();
  }

  // Delivers `frame` on this thread as a batch of its own when nothing is
  // queued or being delivered; false, the frame untouched, otherwise.
  bool deliver_if_idle(NamedCopies& frame) {
    {
      platform::MutexLock lock(queue_mutex_);
      if (!running_ || delivering_batch_ || !queue_.empty()) return false;
      batch_from_ = frames_queued_++;
      delivering_batch_ = true;
    }
    deliver(std::move(frame));
    bool queued_meanwhile = false;
    {
      platform::MutexLock lock(queue_mutex_);
      delivering_batch_ = false;
      queued_meanwhile = !queue_.empty();
    }
    delivered_cv_.notify_all();
    if (queued_meanwhile) queue_cv_.notify_one();
    return true;
  }

  void worker_loop() {
    std::deque<NamedCopies> batch;
    platform::MutexLock lock(queue_mutex_);
    for (;;) {
      queue_cv_.wait(lock, [this]() REQUIRES(queue_mutex_) {
        return !running_ || (!queue_.empty() && !delivering_batch_);
      });
      if (!running_) return;
      batch_from_ = undelivered_from_locked();
      delivering_batch_ = true;
      batch.swap(queue_);
      lock.unlock();
      for (NamedCopies& frame : batch) deliver(std::move(frame));
      batch.clear();
      lock.lock();
      delivering_batch_ = false;
      delivered_cv_.notify_all();
    }
  }

  // The number of the oldest frame not yet delivered or dropped (frames are
  // numbered from 0 as they are queued); frames_queued_ when there is none.
  uint64_t undelivered_from_locked() const REQUIRES(queue_mutex_) {
    return delivering_batch_ ? batch_from_ : frames_queued_ - queue_.size();
  }

  void deliver(NamedCopies&& frame) {
    if (!receive_callback_) return;
    struct Delivering {
      const bool outer = std::exchange(endpoint_detail::t_delivering, true);
      ~Delivering() { endpoint_detail::t_delivering = outer; }
    } delivering;
    try {
      receive_callback_(std::move(frame));
    } catch (const std::exception& e) {
      warn(std::string("[bus] receive callback threw; frame dropped: ") + e.what());
    } catch (...) {
      warn("[bus] receive callback threw a non-std::exception; frame dropped");
    }
  }

  void warn(const std::string& text) {
    platform::MutexLock lock(warning_mutex_);
    if (warning_sink_) {
      try {
        warning_sink_(text);
        return;
      } catch (...) {
      }
    }
    std::cerr << text << '\n';
  }

  ReceiveCallback receive_callback_;
  bool inline_delivery_ = false;  // set before frames can arrive
  FrameFilter direct_filter_;     // set before frames can arrive
  std::thread worker_;
  platform::Mutex queue_mutex_;
  platform::Mutex send_mutex_;
  platform::CondVar queue_cv_;      // a frame queued, or stopping
  platform::CondVar delivered_cv_;  // frames delivered or dropped, or stopping
  bool running_ GUARDED_BY(queue_mutex_) = true;
  std::deque<NamedCopies> queue_ GUARDED_BY(queue_mutex_);
  uint64_t frames_queued_ GUARDED_BY(queue_mutex_) = 0;  // since construction
  uint64_t batch_from_ GUARDED_BY(queue_mutex_) = 0;     // the number of the batch's first frame
  // Set while the worker or a direct delivery hands frames over.
  bool delivering_batch_ GUARDED_BY(queue_mutex_) = false;
  std::atomic<interface::IInterface*> rx_interface_{nullptr};
  std::shared_ptr<DataGate> data_gate_ = std::make_shared<DataGate>();
  typename interface::IInterface::ReceiveToken rx_interface_token_;
  typename Rx::ReceiveToken rx_container_token_;
  std::function<void(Rx&)> frame_handler_;
  platform::Mutex warning_mutex_;
  WarningSink warning_sink_ GUARDED_BY(warning_mutex_);
};

}  // namespace proto
