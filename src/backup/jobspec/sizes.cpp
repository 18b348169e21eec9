/*
 * Turns byte counts and nanosecond spans into short readable text for log lines. byteToSize picks
 * a power-of-1024 unit from the integer value, and formatDuration splits whole seconds into hours,
 * minutes and seconds.
 */
#include "backup/jobspec/sizes.h"

#include <cstdio>

namespace ferrow::backup {

std::string byteToSize(uint64_t n) {
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    return buf;
  }
  // The unit is chosen on the integer; printf rounds the exact quotient to the
  // nearest hundredth, a tie to even, so 1048575 stays "1024.00 KB".
  int u = 0;
  while (u < 5 && n >= (uint64_t{1} << (10 * (u + 2)))) ++u;
  // For n = 1536, u stays 0 and q = 1536 / 1024 = 1.5, giving "1.50 KB"; the largest unit, EB,
  // covers all of uint64.
  double q = static_cast<double>(n) / static_cast<double>(uint64_t{1} << (10 * (u + 1)));
  std::snprintf(buf, sizeof buf, "%.2f %s", q, units[u]);
  return buf;
}

std::string formatDuration(int64_t d) {
  if (d <= 0) return "0 second";
  // Truncates to whole seconds: 3723e9 gives "1 hour(s) 2 min(s) 3 second(s)", and 500e6 gives 0
  // seconds, so it becomes "1 second".
  int64_t total = d / 1000000000;
  int64_t h = total / 3600, m = (total / 60) % 60, s = total % 60;
  char buf[96];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lld hour(s) %lld min(s) %lld second(s)", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s));
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%lld min(s) %lld second(s)", static_cast<long long>(m), static_cast<long long>(s));
  } else if (s > 0) {
    std::snprintf(buf, sizeof buf, "%lld second(s)", static_cast<long long>(s));
  } else {
    return "1 second";
  }
  return buf;
}

}  // namespace ferrow::backup
