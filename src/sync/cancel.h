#pragma once
// A job's cancellation: raised once (by the job's signal queue) and never
// lowered. Pauses and requests of the job watch it, so that a signal ends the
// job from wherever it is and not only where the job looks at its queue.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace ferrow::sync {

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Raises it: ends every Wait and runs every registered hook. Later calls do nothing.
  void Cancel();
  bool Cancelled() const;
  // Waits d, or less when it is raised meanwhile. True when the whole time passed.
  bool Wait(std::chrono::nanoseconds d) const;

  // Runs fn when c is raised (at once when it already is) while the hook lives;
  // after the destructor has returned fn is never run. fn runs on the raising
  // task and must neither block nor touch c. A null c makes a hook that does nothing.
  class Hook {
   public:
    Hook(const Cancellation* c, std::function<void()> fn);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    const Cancellation* c_;
    uint64_t id_ = 0;
  };

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  mutable uint64_t nextHook_ = 0;
  mutable std::map<uint64_t, std::function<void()>> hooks_;
};

}  // namespace ferrow::sync
