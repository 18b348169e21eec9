/*
 * Keeps a count and a total wait per place in a process-wide map keyed by the place name, guarded
 * by a plain std::mutex. RecordWait adds to the map. ProfileReport copies it under the lock, then
 * sorts and formats outside it, and ResetProfile empties it. The on/off switch is a relaxed atomic
 * that is read without the lock.
 */
#include "sync/profile.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "log/format.h"

namespace ferrow::sync {

namespace {
std::atomic<bool> g_on{false};

struct Entry {
  uint64_t count = 0;
  std::chrono::nanoseconds total{0};
};

// The registry's own lock is a plain one: recording must not record itself.
std::mutex& registryLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> r;
  return r;
}
}  // namespace

void SetProfiling(bool on) { g_on.store(on, std::memory_order_relaxed); }
bool ProfilingOn() { return g_on.load(std::memory_order_relaxed); }

void RecordWait(const char* where, std::chrono::nanoseconds waited) {
  std::lock_guard<std::mutex> g(registryLock());
  // operator[] creates a zeroed entry on the first wait at a place, and the key copies the text,
  // so the caller's pointer need not outlive the call.
  auto& e = registry()[where];
  e.count++;
  e.total += waited;
}

std::string ProfileReport() {
  std::vector<std::pair<std::string, Entry>> rows;
  {
    std::lock_guard<std::mutex> g(registryLock());
    rows.assign(registry().begin(), registry().end());
  }
  // A stable sort keeps places with equal totals in the map's name order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
  std::string out;
  for (const auto& [where, e] : rows) {
    out += log::Sprintf("%s count=%d total=%v\n", where, e.count, e.total);
  }
  return out;
}

void ResetProfile() {
  std::lock_guard<std::mutex> g(registryLock());
  registry().clear();
}

}  // namespace ferrow::sync
