// proto::interface::MemoryInterface: an in-process byte transport for tests
// and benchmarks. What is written is kept as frames (the writes between
// begin_frame and end_frame, or one write outside a frame) and handed on to
// a peer's receive callbacks, if a peer is set; inject() delivers bytes to
// this transport's own callbacks as a receive thread would. It can act as a
// datagram or a stream transport and can be told to refuse writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/mutex.h"
#include "proto/interface/interface.h"
#include "proto/span/custom_span.h"

namespace proto::interface {

class MemoryInterface : public IInterface {
 public:
  explicit MemoryInterface(bool datagram = false) : IInterface("Memory interface"), datagram_(datagram) {}

  bool open() override {
    open_ = true;
    return true;
  }
  bool close() override {
    open_ = false;
    return true;
  }
  bool is_open() const override { return open_.load(); }
  bool is_datagram() const override { return datagram_; }

  // Collects `data` into the open frame, or sends it as a frame of its own.
  // False while closed or refusing.
  bool write(CustomSpan<uint8_t> data, std::chrono::milliseconds /*timeout*/) override {
    std::vector<uint8_t> lone;
    {
      platform::MutexLock lock(state_mutex_);
      ++write_count_;
      write_sizes_.push_back(data.size());
      if (!open_ || refuse_writes_) return false;
      if (in_frame_) {
        current_.insert(current_.end(), data.begin(), data.end());
        return true;
      }
      lone.assign(data.begin(), data.end());
    }
    send_frame(std::move(lone));
    return true;
  }

  void begin_frame() override {
    platform::MutexLock lock(state_mutex_);
    ++begin_count_;
    in_frame_ = true;
    current_.clear();
  }

  // Sends the collected frame; false while closed or refusing.
  bool end_frame() override {
    std::vector<uint8_t> frame;
    {
      platform::MutexLock lock(state_mutex_);
      ++end_count_;
      in_frame_ = false;
      frame.swap(current_);
      if (!open_ || refuse_writes_) return false;
    }
    send_frame(std::move(frame));
    return true;
  }

  int read(uint8_t* /*buffer*/, size_t /*size*/) override { return -1; }

  // Delivers `bytes` to this transport's receive callbacks, newest first,
  // on the calling thread.
  void inject(CustomSpan<uint8_t> bytes) { deliver_locked(bytes); }
  void inject(const std::vector<uint8_t>& bytes) { inject(CustomSpan<uint8_t>(bytes.data(), bytes.size())); }

  // Frames sent from now on are also delivered to `peer` (may be this).
  void set_peer(MemoryInterface* peer) {
    platform::MutexLock lock(state_mutex_);
    peer_ = peer;
  }
  void set_refuse_writes(bool refuse) {
    platform::MutexLock lock(state_mutex_);
    refuse_writes_ = refuse;
  }
  // Whether sent frames are kept for frames(); on by default.
  void set_recording(bool on) {
    platform::MutexLock lock(state_mutex_);
    recording_ = on;
  }

  std::vector<std::vector<uint8_t>> frames() const {
    platform::MutexLock lock(state_mutex_);
    return frames_;
  }
  std::vector<size_t> write_sizes() const {
    platform::MutexLock lock(state_mutex_);
    return write_sizes_;
  }
  size_t write_count() const {
    platform::MutexLock lock(state_mutex_);
    return write_count_;
  }
  size_t begin_count() const {
    platform::MutexLock lock(state_mutex_);
    return begin_count_;
  }
  size_t end_count() const {
    platform::MutexLock lock(state_mutex_);
    return end_count_;
  }
  void clear() {
    platform::MutexLock lock(state_mutex_);
    frames_.clear();
    write_sizes_.clear();
    write_count_ = begin_count_ = end_count_ = 0;
  }

 private:
  void send_frame(std::vector<uint8_t> frame) {
    MemoryInterface* peer = nullptr;
    {
      platform::MutexLock lock(state_mutex_);
      peer = peer_;
      if (recording_) frames_.push_back(frame);
    }
    if (peer != nullptr && !frame.empty()) peer->inject(frame);
  }

  const bool datagram_;
  std::atomic<bool> open_{true};
  mutable platform::Mutex state_mutex_;
  bool refuse_writes_ GUARDED_BY(state_mutex_) = false;
  bool recording_ GUARDED_BY(state_mutex_) = true;
  bool in_frame_ GUARDED_BY(state_mutex_) = false;
  std::vector<uint8_t> current_ GUARDED_BY(state_mutex_);
  std::vector<std::vector<uint8_t>> frames_ GUARDED_BY(state_mutex_);
  std::vector<size_t> write_sizes_ GUARDED_BY(state_mutex_);
  size_t write_count_ GUARDED_BY(state_mutex_) = 0;
  size_t begin_count_ GUARDED_BY(state_mutex_) = 0;
  size_t end_count_ GUARDED_BY(state_mutex_) = 0;
  MemoryInterface* peer_ GUARDED_BY(state_mutex_) = nullptr;
};

}  // namespace proto::interface
