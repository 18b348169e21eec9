#pragma once
// A queue between tasks with a capacity and a close operation. Capacity 0 makes
// a hand-over: a send returns only once a receiver has taken the value.
// Waits are recorded by the blocking profile under the channel's name.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "sync/profile.h"

namespace ferrow::sync {

template <class T>
class Channel {
 public:
  Channel(std::size_t capacity, const char* where) : cap_(capacity), where_(where) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full. Returns false (and drops v) when the
  // channel is closed.
  bool Send(T v) {
    std::unique_lock<std::mutex> lk(m_);
    const std::size_t slots = cap_ == 0 ? 1 : cap_;
    if (!closed_ && q_.size() >= slots) {
      WaitTimer t(where_);
      notFull_.wait(lk, [&] { return closed_ || q_.size() < slots; });
    }
    if (closed_) return false;
    q_.push_back(std::move(v));
    const uint64_t mine = ++sent_;
    notEmpty_.notify_one();
    if (cap_ == 0) {
      // Hand-over: wait until a receiver took this value (or the channel closed).
      if (received_ < mine && !closed_) {
        WaitTimer t(where_);
        taken_.wait(lk, [&] { return received_ >= mine || closed_; });
      }
    }
    return true;
  }

  // Sends without blocking; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> lk(m_);
    if (closed_ || q_.size() >= (cap_ == 0 ? 0 : cap_)) return false;
    q_.push_back(std::move(v));
    ++sent_;
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until a value is there; nullopt once the channel is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lk(m_);
    if (q_.empty() && !closed_) {
      WaitTimer t(where_);
      notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    }
    return popLocked();
  }

  // As Recv, giving up at the deadline (nullopt, with TimedOut() unchanged state).
  std::optional<T> RecvUntil(std::chrono::steady_clock::time_point deadline, bool* timedOut = nullptr) {
    std::unique_lock<std::mutex> lk(m_);
    if (q_.empty() && !closed_) {
      WaitTimer t(where_);
      bool ok = notEmpty_.wait_until(lk, deadline, [&] { return closed_ || !q_.empty(); });
      if (!ok) {
        if (timedOut) *timedOut = true;
        return std::nullopt;
      }
    }
    if (timedOut) *timedOut = false;
    return popLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lk(m_);
    return popLocked();
  }

  // Wakes every waiter; later sends fail, receives drain what is left.
  void Close() {
    std::lock_guard<std::mutex> lk(m_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(m_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lk(m_);
    return q_.size();
  }
  std::size_t Capacity() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    ++received_;
    notFull_.notify_one();
    if (cap_ == 0) taken_.notify_all();
    return v;
  }

  const std::size_t cap_;
  const char* where_;
  mutable std::mutex m_;
  std::condition_variable notEmpty_, notFull_, taken_;
  std::deque<T> q_;
  uint64_t sent_ = 0, received_ = 0;
  bool closed_ = false;
};

}  // namespace ferrow::sync
