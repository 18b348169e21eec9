#include "sync/cancel.h"

namespace ferrow::sync {

void Cancellation::Cancel() {
  std::lock_guard<std::mutex> g(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  cv_.notify_all();
  // Under the lock, so that a hook being removed is never run after its removal.
  for (auto& [id, fn] : hooks_) fn();
}

bool Cancellation::Cancelled() const {
  std::lock_guard<std::mutex> g(mu_);
  return cancelled_;
}

bool Cancellation::Wait(std::chrono::nanoseconds d) const {
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lk(mu_);
  if (d <= d.zero()) return !cancelled_;
  // A pause too long for the clock waits until the clock's end instead of wrapping.
  const clock::time_point now = clock::now();
  const clock::time_point deadline =
      d >= clock::time_point::max() - now ? clock::time_point::max()
                                          : now + std::chrono::duration_cast<clock::duration>(d);
  return !cv_.wait_until(lk, deadline, [&] { return cancelled_; });
}

Cancellation::Hook::Hook(const Cancellation* c, std::function<void()> fn) : c_(c) {
  if (!c_) return;
  std::lock_guard<std::mutex> g(c_->mu_);
  if (c_->cancelled_) {
    fn();
    c_ = nullptr;
    return;
  }
  id_ = ++c_->nextHook_;
  c_->hooks_.emplace(id_, std::move(fn));
}

Cancellation::Hook::~Hook() {
  if (!c_) return;
  std::lock_guard<std::mutex> g(c_->mu_);
  c_->hooks_.erase(id_);
}

}  // namespace ferrow::sync
