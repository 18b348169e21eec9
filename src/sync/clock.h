#pragma once
// The program's pauses and wall clock go through here, so that tests can replace
// them and check timed behaviour (retries, throttles) without waiting.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace ferrow::sync {

using SleepFn = std::function<void(std::chrono::nanoseconds)>;
using NowFn = std::function<std::chrono::system_clock::time_point()>;

// Pauses the calling task (std::this_thread::sleep_for unless replaced).
void SleepFor(std::chrono::nanoseconds d);
// The wall clock (std::chrono::system_clock::now unless replaced).
std::chrono::system_clock::time_point Now();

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
