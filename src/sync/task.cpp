#include "sync/task.h"

#include <mutex>

namespace ferrow::sync {

namespace {
std::mutex g_mu;
TaskRefusalFn g_refusal;
}  // namespace

TaskRefusalFn SetTaskRefusalForTest(TaskRefusalFn fn) {
  std::lock_guard<std::mutex> g(g_mu);
  std::swap(g_refusal, fn);
  return fn;
}

void RefuseTaskForTest() {
  TaskRefusalFn fn;
  {
    std::lock_guard<std::mutex> g(g_mu);
    fn = g_refusal;
  }
  // The error std::thread reports when the system has no thread to give.
  if (fn && fn()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace ferrow::sync
