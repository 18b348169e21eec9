#include "sync/clock.h"

#include <mutex>
#include <thread>

namespace ferrow::sync {

namespace {
std::mutex g_mu;
SleepFn g_sleep;
NowFn g_now;
}  // namespace

void SleepFor(std::chrono::nanoseconds d) {
  SleepFn fn;
  {
    std::lock_guard<std::mutex> g(g_mu);
    fn = g_sleep;
  }
  if (fn) {
    fn(d);
  } else if (d.count() > 0) {
    std::this_thread::sleep_for(d);
  }
}

std::chrono::system_clock::time_point Now() {
  NowFn fn;
  {
    std::lock_guard<std::mutex> g(g_mu);
    fn = g_now;
  }
  return fn ? fn() : std::chrono::system_clock::now();
}

SleepFn SetSleepForTest(SleepFn fn) {
  std::lock_guard<std::mutex> g(g_mu);
  std::swap(g_sleep, fn);
  return fn;
}

NowFn SetNowForTest(NowFn fn) {
  std::lock_guard<std::mutex> g(g_mu);
  std::swap(g_now, fn);
  return fn;
}

struct FakeSleep::State {
  mutable std::mutex mu;
  std::vector<std::chrono::nanoseconds> pauses;
};

FakeSleep::FakeSleep() : st_(std::make_shared<State>()) {
  auto st = st_;
  old_ = SetSleepForTest([st](std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> g(st->mu);
    st->pauses.push_back(d);
  });
}

FakeSleep::~FakeSleep() { SetSleepForTest(old_); }

std::vector<std::chrono::nanoseconds> FakeSleep::Pauses() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->pauses;
}

}  // namespace ferrow::sync
