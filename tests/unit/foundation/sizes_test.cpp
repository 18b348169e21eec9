/*
 * Checks two text helpers. byteToSize scales a byte count by 1024 into B, KB, MB, GB, TB, PB or EB
 * with two decimals. formatDuration turns a nanosecond count into hours, minutes and seconds text.
 */
#include "backup/jobspec/sizes.h"

#include <gtest/gtest.h>

namespace {

TEST(Sizes, ByteToSize) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1152, "1.12 KB"},  // exactly 1.125: the tie goes to the even digit
      {1408, "1.38 KB"},  // exactly 1.375
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {(1ULL << 30) - 1, "1024.00 MB"},
      {10ULL << 30, "10.00 GB"},
      {(1ULL << 40) + (1ULL << 39), "1.50 TB"},
      {1ULL << 50, "1.00 PB"},
      {1ULL << 60, "1.00 EB"},
      {18446744073709551615ULL, "16.00 EB"},
  };
  // Below 1024 bytes, the count is printed as a whole number. The unit is chosen before rounding,
  // so 1048575 stays in KB as "1024.00 KB". The largest uint64 value gives "16.00 EB".
  for (const auto& [n, want] : cases) EXPECT_EQ(ferrow::backup::byteToSize(n), want) << n;
}

TEST(Sizes, FormatDuration) {
  constexpr int64_t ms = 1000000, s = 1000 * ms;
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 second"},
      {-5 * s, "0 second"},
      {1, "1 second"},
      {500 * ms, "1 second"},
      {999 * ms, "1 second"},
      {s, "1 second(s)"},
      {59900 * ms, "59 second(s)"},
      {60 * s, "1 min(s) 0 second(s)"},
      {3599 * s, "59 min(s) 59 second(s)"},
      {3600 * s, "1 hour(s) 0 min(s) 0 second(s)"},
      {25 * 3600 * s, "25 hour(s) 0 min(s) 0 second(s)"},
      {(25 * 3600 + 61) * s, "25 hour(s) 1 min(s) 1 second(s)"},
      {INT64_MAX, "2562047 hour(s) 47 min(s) 16 second(s)"},
  };
  // Positive values under a second print "1 second" without "(s)". Zero and negative values print
  // "0 second". Whole seconds are cut rather than rounded, so 59.9 s gives 59. INT64_MAX ns is
  // 9223372036 s, which is 2562047 h, 47 min and 16 s.
  for (const auto& [d, want] : cases) EXPECT_EQ(ferrow::backup::formatDuration(d), want) << d;
}

}  // namespace
