// proto::interface::IInterface: a byte transport under a protocol endpoint.
// A frame goes out as a series of write() calls between begin_frame() and
// end_frame(); received bytes reach the callbacks registered through
// add_receive_callback(), each held alive by the token it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "proto/span/custom_span.h"

namespace proto::interface {

class IInterface {
 public:
  // Called with a view of received bytes (valid during the call only) and a
  // byte count that the transport sets to 0 first and never reads. Runs on a
  // transport thread and must not let an exception escape.
  using ReceiveCallback = std::function<void(CustomSpan<uint8_t>, size_t&)>;
  // Keeps its callback registered while any copy of it lives.
  using ReceiveToken = std::shared_ptr<ReceiveCallback>;

  explicit IInterface(const char* name) : name_(name) {}
  virtual ~IInterface() = default;

  IInterface(const IInterface&) = delete;
  IInterface& operator=(const IInterface&) = delete;

  // Sends (or, inside a frame, collects) `data`; false when refused.
  virtual bool write(CustomSpan<uint8_t> data, std::chrono::milliseconds timeout) = 0;
  virtual bool is_open() const = 0;
  virtual bool open() = 0;
  virtual bool close() = 0;

  // Opens a frame: the writes up to end_frame() belong to it.
  virtual void begin_frame() {}
  // Closes the frame begun by begin_frame(). True when the frame went out
  // whole as far as the transport can tell; a transport that sends each
  // write at once reports success here and failures through write().
  virtual bool end_frame() { return true; }

  // Registers `callback`; it stays registered while the returned token (or
  // a copy) lives. Dead entries are erased at the next delivery.
  virtual ReceiveToken add_receive_callback(const ReceiveCallback& callback) {
    auto token = std::make_shared<ReceiveCallback>(callback);
    platform::MutexLock lock(callbacks_mutex_);
    callbacks_.push_back(token);
    return token;
  }

  // Reads up to `size` bytes into `buffer`: the count read, or -1.
  virtual int read(uint8_t* buffer, size_t size) = 0;

  // Hands what has been received but not yet delivered (bytes waiting in a
  // socket for a reader thread that has not run) to the receive callbacks
  // on the calling thread, after the delivery under way and in the order
  // the reader would have delivered it; returns once it is handed over. A
  // transport that delivers as it receives has nothing to hand over. Not
  // from a receive callback.
  virtual void receive_pending() {}

  // True when each received delivery is one whole datagram (a frame never
  // spans two deliveries); false for a byte stream.
  virtual bool is_datagram() const { return false; }

  const std::string& name() const { return name_; }

 protected:
  // Calls every live callback, newest first, with `data` and a count zeroed
  // once for the delivery, erasing dead entries; holds callbacks_mutex_
  // throughout, so deliveries never overlap and a callback must not register.
  void deliver_locked(CustomSpan<uint8_t> data) {
    platform::MutexLock lock(callbacks_mutex_);
    size_t count = 0;
    for (size_t i = callbacks_.size(); i-- > 0;) {
      if (auto callback = callbacks_[i].lock()) {
        (*callback)(data, count);
      } else {
        callbacks_.erase(callbacks_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  // The live callbacks, newest first, erasing dead entries; holds
  // callbacks_mutex_ only while copying, so the caller may run them unlocked.
  std::vector<ReceiveToken> live_callbacks() {
    std::vector<ReceiveToken> live;
    platform::MutexLock lock(callbacks_mutex_);
    live.reserve(callbacks_.size());
    for (size_t i = callbacks_.size(); i-- > 0;) {
      if (auto callback = callbacks_[i].lock()) {
        live.push_back(std::move(callback));
      } else {
        callbacks_.erase(callbacks_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    return live;
  }

  const std::string name_;
  platform::Mutex callbacks_mutex_;
  std::vector<std::weak_ptr<ReceiveCallback>> callbacks_ GUARDED_BY(callbacks_mutex_);
};

}  // namespace proto::interface
