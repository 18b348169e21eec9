/*
 * Keeps one process-wide mt19937_64 engine behind a mutex. It is seeded from the clock mixed with
 * random_device on first use, and SeedRandom can restart it with a given seed.
 */
#include "backup/storage/random.h"

#include <chrono>
#include <mutex>
#include <random>

#include "sync/mutex.h"

namespace ferrow::backup {

namespace {

struct Source {
  ferrow::sync::Mutex mu{"backup.random"};
  std::mt19937_64 engine;

  Source() {
    auto t = std::chrono::system_clock::now().time_since_epoch().count();
    engine.seed(static_cast<uint64_t>(t) ^ std::random_device{}());
  }
};

Source& source() {
  static Source s;  // made once, thread-safely, on first use
  return s;
}

}  // namespace

void SeedRandom(int64_t seed) {
  Source& s = source();
  std::lock_guard<ferrow::sync::Mutex> g(s.mu);
  s.engine.seed(static_cast<uint64_t>(seed));
}

int32_t RandomInt31() {
  Source& s = source();
  std::lock_guard<ferrow::sync::Mutex> g(s.mu);
  // Shifting the 64-bit output right by 33 leaves its top 31 bits, so the result is always between
  // 0 and 2147483647 and never negative.
  return static_cast<int32_t>(s.engine() >> 33);
}

}  // namespace ferrow::backup
