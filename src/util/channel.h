#pragma once
// Bounded multi-producer multi-consumer channel.
//
// A ring of slots, each with a sequence number (the classic bounded MPMC
// queue), so that try_send never takes a lock: it is called from PipeWire's
// real-time thread and may fail only because the channel is full or closed.
// The blocking sides park on C++20 atomic waits; a sender wakes a receiver
// (and vice versa) only when someone is actually parked, so a non-blocking
// producer with a non-blocking consumer makes no system call at all.
//
// The channel closes when the last Sender or the Receiver is destroyed.
// Threads: any number of senders on any threads; one Receiver (move-only).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace tavrin {

namespace detail {

template <class T>
class ChannelCore {
 public:
  explicit ChannelCore(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity), slots_(new Slot[capacity_]) {
    for (size_t i = 0; i < capacity_; ++i) slots_[i].seq.store(2 * i, std::memory_order_relaxed);
  }
  ~ChannelCore() {
    while (pop()) {
    }
  }
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  // Lock-free push. On failure `value` is left untouched.
  bool push(T& value) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots_[pos % capacity_];
      size_t seq = s.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(2 * pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          new (s.storage) T(std::move(value));
          s.seq.store(2 * pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  std::optional<T> pop() {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots_[pos % capacity_];
      size_t seq = s.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(2 * pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* p = std::launder(reinterpret_cast<T*>(s.storage));
          std::optional<T> out(std::move(*p));
          p->~T();
          s.seq.store(2 * (pos + capacity_), std::memory_order_release);
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  bool closed() const { return closed_.load(std::memory_order_acquire); }

  void close() {
    closed_.store(true, std::memory_order_release);
    bump(pushed_);
    bump(popped_);
    pushed_.notify_all();
    popped_.notify_all();
  }

  // Called after a successful push / pop: wake the other side if it sleeps.
  void after_push() {
    bump(pushed_);
    if (recv_waiters_.load(std::memory_order_seq_cst) > 0) pushed_.notify_all();
  }
  void after_pop() {
    bump(popped_);
    if (send_waiters_.load(std::memory_order_seq_cst) > 0) popped_.notify_all();
  }

  // Park until something was pushed (or closed) since `seen`.
  void wait_pushed(uint32_t seen) { park(pushed_, recv_waiters_, seen); }
  void wait_popped(uint32_t seen) { park(popped_, send_waiters_, seen); }
  uint32_t pushed_epoch() const { return pushed_.load(std::memory_order_seq_cst); }
  uint32_t popped_epoch() const { return popped_.load(std::memory_order_seq_cst); }

  std::atomic<size_t> senders{0};

 private:
  // A slot's sequence is 2 x position while it is free for the push at that
  // position and 2 x position + 1 once filled. (The textbook pos / pos + 1
  // marks collide when the capacity is 1: a full slot looks free for the
  // next push.)
  struct Slot {
    std::atomic<size_t> seq;
    alignas(T) unsigned char storage[sizeof(T)];
  };
  static void bump(std::atomic<uint32_t>& a) { a.fetch_add(1, std::memory_order_seq_cst); }
  static void park(std::atomic<uint32_t>& epoch, std::atomic<int>& waiters, uint32_t seen) {
    waiters.fetch_add(1, std::memory_order_seq_cst);
    epoch.wait(seen, std::memory_order_seq_cst);
    waiters.fetch_sub(1, std::memory_order_seq_cst);
  }

  const size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<uint32_t> pushed_{0};
  std::atomic<uint32_t> popped_{0};
  std::atomic<int> recv_waiters_{0};
  std::atomic<int> send_waiters_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->senders.fetch_add(1);
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (core_ && core_->senders.fetch_sub(1) == 1) core_->close();
    core_.reset();
  }

  // Waits while the channel is full. False (message dropped) when closed.
  bool send(T value) {
    if (!core_) return false;
    for (;;) {
      if (core_->closed()) return false;
      uint32_t epoch = core_->popped_epoch();
      if (core_->push(value)) {
        core_->after_push();
        return true;
      }
      if (core_->closed()) return false;
      core_->wait_popped(epoch);
    }
  }

  // Like send, but while the channel is full it calls `while_full` and looks
  // again a millisecond later instead of parking: for a thread that must keep
  // draining another channel whose sender may in turn be waiting on this one.
  template <class F>
  bool send_draining(T value, F&& while_full) {
    if (!core_) return false;
    for (;;) {
      if (core_->closed()) return false;
      if (core_->push(value)) {
        core_->after_push();
        return true;
      }
      while_full();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Never waits, never locks. False (message dropped) when full or closed.
  bool try_send(T value) {
    if (!core_ || core_->closed()) return false;
    if (!core_->push(value)) return false;
    core_->after_push();
    return true;
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (core_) core_->close();
    core_.reset();
  }

  // Next message, or nullopt when the channel is empty (or closed).
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    auto v = core_->pop();
    if (v) core_->after_pop();
    return v;
  }

  // Waits for the next message; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    for (;;) {
      uint32_t epoch = core_->pushed_epoch();
      if (auto v = core_->pop()) {
        core_->after_pop();
        return v;
      }
      if (core_->closed()) {
        // A sender may have pushed just before closing.
        if (auto v = core_->pop()) return v;
        return std::nullopt;
      }
      core_->wait_pushed(epoch);
    }
  }

  // True once every sender is gone (messages may still be waiting).
  bool closed() const { return !core_ || core_->closed(); }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tavrin
