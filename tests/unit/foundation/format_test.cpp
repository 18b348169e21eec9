/*
 * Checks the log formatting helpers. DurationString turns chrono durations into text with unit
 * suffixes. Sprintf expands printf-style verbs, including %v and %+v for errors, containers and
 * any type that has a FmtV method. The last test checks the error value's text and JSON forms.
 * When the operand count does not match the verbs, Sprintf writes inline markers instead of
 * failing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "err/err.h"
#include "log/format.h"

using namespace std::chrono_literals;
using ferrow::log::DurationString;
using ferrow::log::Sprintf;

namespace {

// Sprintf calls FmtV with plus false for %v and plus true for %+v, which gives "{disk 7}" and
// "{Name:disk Size:7}".
struct Rec {
  std::string Name;
  int Size;
  std::string FmtV(bool plus) const {
    return plus ? Sprintf("{Name:%s Size:%d}", Name, Size) : Sprintf("{%s %d}", Name, Size);
  }
};

// Units are chained from the largest one that applies. For example, 62500ms is 62.5s, which splits
// into 1m and 2.5s. Once a larger unit is printed, the smaller ones appear even at zero, so 120s
// prints "2m0s". Values under a second drop to ms, µs or ns.
TEST(Format, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {350ms, "350ms"},
      {2250ms, "2.25s"},
      {62500ms, "1m2.5s"},
      {3723500ms, "1h2m3.5s"},
      {120s, "2m0s"},
      {3600s, "1h0m0s"},
      {1500us, "1.5ms"},
      {999ns, "999ns"},
      {-2250ms, "-2.25s"},
  };
  // Each failure is labelled with the expected text so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.want;
}

TEST(Format, Verbs) {
  ferrow::err::Err e = ferrow::err::NewErr("ebackup-cancelled", "The job is cancelled.");
  ferrow::err::Err none;
  std::vector<int> list{1, 2, 3};
  std::map<std::string, int> table{{"b", 2}, {"a", 1}};
  Rec r{"disk", 7};
  std::vector<Rec> recs{r, r};

  EXPECT_EQ(Sprintf("%v|%d|%s", 42, -7, "txt"), "42|-7|txt");
  EXPECT_EQ(Sprintf("%v", e), "The job is cancelled. (ebackup-cancelled)");
  EXPECT_EQ(Sprintf("%v", none), "<nil>");
  // The map prints in key order, because std::map iterates sorted, so "a" comes first even though
  // "b" was inserted first.
  EXPECT_EQ(Sprintf("%v %v", list, table), "[1 2 3] map[a:1 b:2]");
  EXPECT_EQ(Sprintf("%v %+v", r, r), "{disk 7} {Name:disk Size:7}");
  // %+v on a vector applies the plus form to each element.
  EXPECT_EQ(Sprintf("%+v", recs), "[{Name:disk Size:7} {Name:disk Size:7}]");
  EXPECT_EQ(Sprintf("%v", 1500ms), "1.5s");
  EXPECT_EQ(Sprintf("%t %v", true, false), "true false");
  // %5d pads on the left to 5 characters, %-5d pads on the right, and %05d pads with zeros.
  EXPECT_EQ(Sprintf("%.2f %5d|%-5d|%05d", 3.14159, 42, 42, 42), "3.14    42|42   |00042");
  EXPECT_EQ(Sprintf("%x %X %q", 255, 255, "a\"b"), "ff FF \"a\\\"b\"");
  // %v on a double drops trailing zeros, so 100.0 prints as "100".
  EXPECT_EQ(Sprintf("%v %v", 0.5, 100.0), "0.5 100");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // Operand count mismatches are visible in the text instead of crashing.
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  // Operands with no verb are appended after the text rather than dropped.
  EXPECT_EQ(Sprintf("%d", 1, 2), "1%!(EXTRA 2)");
  EXPECT_EQ(Sprintf("ends with %"), "ends with %!(NOVERB)");
}

TEST(Format, ErrValue) {
  auto empty = ferrow::err::NewErr("", "");
  // Error() is built as "desc (code)", so an error with an empty code and an empty description
  // still gives " ()".
  EXPECT_EQ(empty->Error(), " ()");
  auto j = ferrow::err::ToJson(ferrow::err::E_statusPost);
  EXPECT_EQ(j.dump(), R"({"code":"ebackup-status-post","desc":"Failed to send status message to HELVOR"})");
  // Error() and String() give the same text for the same error.
  EXPECT_EQ(ferrow::err::E_terminated->Error(), ferrow::err::E_terminated->String());
  EXPECT_EQ(ferrow::err::E_terminated->Error(), "The job is terminated. (ebackup-terminated)");
}

}  // namespace
