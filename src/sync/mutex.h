#pragma once
// A mutex that, while profiling is on, records how long tasks waited for it.
#include <mutex>

#include "sync/profile.h"

namespace ferrow::sync {

class Mutex {
 public:
  explicit Mutex(const char* where) : where_(where) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    if (m_.try_lock()) return;
    WaitTimer t(where_);
    m_.lock();
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  std::mutex& native() { return m_; }
  const char* where() const { return where_; }

 private:
  std::mutex m_;
  const char* where_;
};

}  // namespace ferrow::sync
