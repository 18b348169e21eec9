#pragma once
// Records where the program's own locks and queues make a task wait, while
// blocking profiling is on. Uncontended operations never read the clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace ferrow::sync {

// Switches recording on or off (the driver turns it on with the profiling switch).
void SetProfiling(bool on);
bool ProfilingOn();

// Adds one wait of the given length at a named place.
void RecordWait(const char* where, std::chrono::nanoseconds waited);

// One line per waiting place: "<where> count=<n> total=<duration>", sorted by
// total time, longest first.
std::string ProfileReport();
void ResetProfile();

// Times one contended wait when profiling is on.
class WaitTimer {
 public:
  explicit WaitTimer(const char* where) : where_(where) {
    if (ProfilingOn()) start_ = std::chrono::steady_clock::now();
  }
  ~WaitTimer() {
    if (start_.time_since_epoch().count() != 0) RecordWait(where_, std::chrono::steady_clock::now() - start_);
  }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

 private:
  const char* where_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace ferrow::sync
