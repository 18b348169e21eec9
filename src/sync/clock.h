#pragma once
// The program's pauses and wall clock go through here, so that tests can replace
// them and check timed behaviour (retries, throttles) without waiting, and so
// that a job's cancellation cuts its pauses short.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sync/cancel.h"

namespace ferrow::sync {

using SleepFn = std::function<void(std::chrono::nanoseconds)>;
using NowFn = std::function<std::chrono::system_clock::time_point()>;

// Pauses the calling task (std::this_thread::sleep_for unless replaced). False
// when the pause was cut short, or not made, because the cancellation that
// pauses follow (CancelPauses) is raised; true otherwise.
bool SleepFor(std::chrono::nanoseconds d);
// s seconds as a pause. A count too large for nanoseconds gives the longest pause
// there is instead of wrapping (which could make it negative or zero).
std::chrono::nanoseconds Seconds(uint64_t s);
// The wall clock (std::chrono::system_clock::now unless replaced).
std::chrono::system_clock::time_point Now();

// For the life of the object every pause of the process follows c: it ends when
// c is raised. A job's run installs its cancellation here (one job per process),
// so that retry pauses deep in the layers below end at a signal.
class CancelPauses {
 public:
  explicit CancelPauses(std::shared_ptr<const Cancellation> c);
  ~CancelPauses();
  CancelPauses(const CancelPauses&) = delete;
  CancelPauses& operator=(const CancelPauses&) = delete;

 private:
  std::shared_ptr<const Cancellation> old_;
};

// The cancellation that pauses follow now (null when none is installed), for
// other waits of the job that should end with its pauses.
std::shared_ptr<const Cancellation> PauseCancellation();

// Replace for tests; an empty function restores the real one. Returns the old one.
SleepFn SetSleepForTest(SleepFn fn);
NowFn SetNowForTest(NowFn fn);

// Replaces the sleep for the life of the object (tests): every pause is
// recorded and returns at once.
class FakeSleep {
 public:
  FakeSleep();
  ~FakeSleep();
  FakeSleep(const FakeSleep&) = delete;
  FakeSleep& operator=(const FakeSleep&) = delete;
  std::vector<std::chrono::nanoseconds> Pauses() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  SleepFn old_;
};

}  // namespace ferrow::sync
