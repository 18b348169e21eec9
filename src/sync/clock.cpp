/*
 * Routes every pause and wall-clock read in the process through hooks that share one mutex: a test
 * sleep, a test clock and the cancellation that pauses follow. Each reader copies the hook under
 * the lock and calls it after releasing the lock, so a long sleep never holds the mutex.
 * CancelPauses and FakeSleep install a value for their lifetime and put back the one they replaced
 * when destroyed, so nested objects must end in reverse order.
 */
#include "sync/clock.h"

#include <mutex>
#include <thread>
#include <utility>

namespace ferrow::sync {

namespace {
std::mutex g_mu;
SleepFn g_sleep;
NowFn g_now;
std::shared_ptr<const Cancellation> g_pauseCancel;
}  // namespace

bool SleepFor(std::chrono::nanoseconds d) {
  SleepFn fn;
  std::shared_ptr<const Cancellation> cancel;
  {
    std::lock_guard<std::mutex> g(g_mu);
    fn = g_sleep;
    cancel = g_pauseCancel;
  }
  // A cancellation that is already raised skips the pause and gives false.
  if (cancel && cancel->Cancelled()) return false;
  if (fn) {
    fn(d);
    // A test sleep returns at once, so the cancellation is checked again afterwards; a raise
    // during the call gives false.
    return !(cancel && cancel->Cancelled());
  }
  // With a cancellation and no test sleep, the cancellation's Wait makes the pause itself, and its
  // result is returned unchanged.
  if (cancel) return cancel->Wait(d);
  // A zero or negative duration makes no call at all.
  if (d.count() > 0) std::this_thread::sleep_for(d);
  return true;
}

std::chrono::nanoseconds Seconds(uint64_t s) {
  using ns = std::chrono::nanoseconds;
  // The largest whole number of seconds that nanoseconds can hold: max().count() divided by the
  // 1,000,000,000 ticks per second.
  constexpr uint64_t maxSeconds = static_cast<uint64_t>(ns::max().count() / ns::period::den);
  if (s > maxSeconds) return ns::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(s));
}

CancelPauses::CancelPauses(std::shared_ptr<const Cancellation> c) {
  std::lock_guard<std::mutex> g(g_mu);
  // The replaced cancellation is kept so that the destructor can restore it.
  old_ = std::exchange(g_pauseCancel, std::move(c));
}

CancelPauses::~CancelPauses() {
  std::lock_guard<std::mutex> g(g_mu);
  g_pauseCancel = std::move(old_);
}

std::shared_ptr<const Cancellation> PauseCancellation() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_pauseCancel;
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
  // The lambda holds its own copy of the state pointer, so a hook that SleepFor copied just before
  // destruction still records into live state.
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
