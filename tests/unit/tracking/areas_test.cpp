// Area arithmetic, the host-version test and the open-flags rule.
#include "backup/common/areas.h"

#include <gtest/gtest.h>

#include "backup/backup_impl.h"
#include "log/log.h"

using ferrow::backup::DiskChangeExtent;
using Areas = std::vector<DiskChangeExtent>;

namespace {

// The sum is taken in 64 bits: a missing list and an empty list both give 0, and {0,100} with
// {4096, 2^40} gives 100 + 1099511627776 without wrapping.
TEST(ChangedBytes, SumsLengths) {
  EXPECT_EQ(ferrow::backup::getChangedBytes(std::nullopt), 0u);
  EXPECT_EQ(ferrow::backup::getChangedBytes(Areas{}), 0u);
  EXPECT_EQ(ferrow::backup::getChangedBytes(Areas{{0, 100}, {4096, 1ll << 40}}), 100u + (1ull << 40));
}

// Each changed area is cut to the parts that allocated areas cover, in order, and touching pieces
// stay apart. In "ends cut on both sides", {0,100} meets {50,100} in bytes 50..100, giving
// {50,50}, and {300,100} meets {250,100} in 300..350, giving {300,50}. In "scan stops…", {300,700}
// already covers up to byte 1000, past the changed end 900, so the out-of-order {100,10} is never
// reached.
TEST(AllocatedChangedAreas, Narrowing) {
  struct Case {
    const char* name;
    Areas changed, allocated, want;
  } cases[] = {
      {"ends cut on both sides", {{0, 100}, {300, 100}}, {{50, 100}, {250, 100}}, {{50, 50}, {300, 50}}},
      {"allocated inside changed", {{0, 900}}, {{100, 100}, {300, 100}}, {{100, 100}, {300, 100}}},
      {"adjacent pieces stay apart", {{0, 200}}, {{0, 100}, {100, 100}}, {{0, 100}, {100, 100}}},
      {"no allocated area", {{0, 100}}, {}, {}},
      {"no changed area", {}, {{0, 100}}, {}},
      {"no overlap", {{0, 100}, {500, 10}}, {{100, 100}, {600, 10}}, {}},
      {"allocated holds changed", {{10, 20}}, {{0, 100}}, {{10, 20}}},
      {"scan stops at the area that holds the rest", {{0, 900}}, {{300, 700}, {100, 10}}, {{300, 600}}},
      {"one allocated area serves two changed", {{0, 10}, {20, 10}}, {{5, 20}}, {{5, 5}, {20, 5}}},
      {"equal starts are in order", {{0, 10}, {0, 20}}, {{0, 5}, {0, 15}}, {{0, 5}, {5, 5}, {0, 5}, {5, 10}}},
      {"zero lengths ignored even out of order",
       {{500, 0}, {0, 100}, {10, 0}, {200, 50}},
       {{900, 0}, {50, 100}, {0, 0}, {220, 10}},
       {{50, 50}, {220, 10}}},
  };
  for (const auto& c : cases) {
    auto [got, e] = ferrow::backup::getAllocatedChangedAreas(c.changed, c.allocated);
    // The streamed message is built only when the expectation fails, so e->Error() is reached only
    // for a non-null error.
    EXPECT_FALSE(e) << c.name << ": " << e->Error();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A start lower than the one before it fails, with the message in Code() and the two starts in
// Desc(), and the pieces found so far come back. Changed order is checked even with no allocated
// area. In the third case {300,10} ends before byte 900, so the scan does reach {100,10} and
// fails.
TEST(AllocatedChangedAreas, OutOfSequence) {
  struct Case {
    Areas changed, allocated;
    std::string code, desc;
    Areas sofar;
  } cases[] = {
      {{{200, 10}, {100, 10}}, {}, "Unexpected out of sequence ChangedArea.Start", "c:100, cPrev:200", {}},
      {{{200, 10}, {100, 10}},
       {{0, 1000}},
       "Unexpected out of sequence ChangedArea.Start",
       "c:100, cPrev:200",
       {{200, 10}}},
      {{{0, 900}},
       {{300, 10}, {100, 10}},
       "Unexpected out of sequence AllocatedBlocks.Offset",
       "a:100, aPrev:300",
       {{300, 10}}},
  };
  for (const auto& c : cases) {
    auto [got, e] = ferrow::backup::getAllocatedChangedAreas(c.changed, c.allocated);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code(), c.code);
    EXPECT_EQ(e->Desc(), c.desc);
    EXPECT_EQ(got, c.sofar);
  }
}

// The version passes when major.minor is at least the pair, compared as numbers, so "6.10" and
// "10.0" pass for 6.5. A missing minor acts as 0: "6" fails 6.5 but passes 6.0. Empty text, a
// leading space, a trailing dot, non-digits and an unparseably large major give false.
TEST(EsxVersion, AtLeast) {
  struct Case {
    std::string version;
    int major, minor;
    bool want;
  } cases[] = {
      {"6.5", 6, 5, true},
      {"6.7.0", 6, 5, true},
      {"7.0", 6, 5, true},
      {"7.0.3.1", 6, 5, true},
      {"6.0", 6, 5, false},
      {"5.5", 6, 5, false},
      {"", 6, 5, false},
      {"x.7", 6, 5, false},
      {"6.x", 6, 5, false},
      {"6.", 6, 5, false},
      {" 6.7", 6, 5, false},
      {"7", 6, 5, true},
      {"6", 6, 5, false},
      {"6", 6, 0, true},
      {"10.0", 6, 5, true},
      {"6.10", 6, 5, true},
      {"99999999999999999999.0", 6, 5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ferrow::backup::checkEsxVerion(c.version, c.major, c.minor), c.want) << c.version;
  }
}

// Bit 64 survives only on a 6.5 or later host. Below that it is dropped, and the line is logged
// for any nonzero request, so 16 on 6.0 is kept yet logged. Bits 4 and 1 are dropped even on 7.0.
TEST(OpenFlags, SkipZeroNeedsAtLeast65) {
  auto mem = std::make_shared<ferrow::log::MemoryOutput>();
  ferrow::log::Get().AddOutput(mem);
  struct Case {
    uint32_t compress;
    std::string version;
    uint32_t want;
    bool logged;
  } cases[] = {
      {0, "6.0", 0, false},           {0, "", 0, false},        {16, "6.7", 16, false},
      {32, "6.5", 32, false},         {64, "6.7.0", 64, false}, {64, "6.0", 0, true},
      {16, "6.0", 16, true},          {64, "", 0, true},        {64 | 16, "5.5", 16, true},
      {64 | 4 | 1, "7.0", 64, false},
  };
  for (const auto& c : cases) {
    // Cleared per case so a line from an earlier case cannot satisfy this case's log check.
    mem->Clear();
    EXPECT_EQ(ferrow::backup::openFlagsFor(c.compress, c.version), c.want) << c.compress << " " << c.version;
    EXPECT_EQ(mem->Contains("[I] Esx host version is " + c.version + ", does not support skipz compression"),
              c.logged)
        << c.compress << " " << c.version;
  }
  ferrow::log::Get().RemoveOutput(mem);
}

// allocatedAreas reads blocks in 512-byte sectors: {1024,1} becomes byte 524288 for 512 bytes.
// areasFromQuery keeps its byte areas as given.
TEST(AreaConversion, BlocksAreSectorsAndAnswersAreBytes) {
  EXPECT_EQ(ferrow::backup::allocatedAreas({{0, 128}, {1024, 1}}), (Areas{{0, 65536}, {524288, 512}}));
  EXPECT_EQ(ferrow::backup::areasFromQuery({{7, 9}, {100, 1}}), (Areas{{7, 9}, {100, 1}}));
}

// Overlapping areas are joined, so every byte is named once; areas that only
// touch stay apart, and a sorted list without overlaps comes back as it is.
TEST(MergeAreas, JoinsOverlapsOnly) {
  struct Case {
    const char* name;
    Areas in, want;
    uint64_t bytes;
  } cases[] = {
      {"empty", {}, {}, 0},
      {"ordinary list unchanged", {{0, 512}, {4096, 1024}, {8192, 512}}, {{0, 512}, {4096, 1024}, {8192, 512}},
       2048},
      {"adjacent stay apart", {{0, 512}, {512, 512}, {1024, 512}}, {{0, 512}, {512, 512}, {1024, 512}}, 1536},
      {"repeats", {{512, 1024}, {512, 1024}, {512, 1024}}, {{512, 1024}}, 1024},
      {"overlap", {{0, 1024}, {512, 1024}}, {{0, 1536}}, 1536},
      {"contained", {{0, 4096}, {512, 512}, {1024, 0}, {2048, 2048}}, {{0, 4096}}, 4096},
      {"same start, longer later", {{0, 512}, {0, 2048}}, {{0, 2048}}, 2048},
      {"unsorted", {{8192, 512}, {0, 512}, {4096, 512}}, {{0, 512}, {4096, 512}, {8192, 512}}, 1536},
      {"unsorted repeats and overlaps", {{4096, 512}, {0, 1024}, {4096, 512}, {512, 1024}, {4352, 512}},
       {{0, 1536}, {4096, 768}}, 2304},
      {"a chain joined into one", {{0, 600}, {500, 600}, {1000, 600}}, {{0, 1600}}, 1600},
      {"empty areas outside others kept", {{0, 0}, {0, 512}, {512, 0}, {1024, 512}}, {{0, 0}, {0, 512}, {512, 0}, {1024, 512}}, 1024},
      {"largest area", {{0, INT64_MAX}, {INT64_MAX - 1, 1}}, {{0, INT64_MAX}}, INT64_MAX},
  };
  // Each merged list is also summed. The last case joins an area ending at INT64_MAX with
  // {INT64_MAX-1,1} and still counts INT64_MAX bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Areas got = ferrow::backup::mergeAreas(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ferrow::backup::getChangedBytes(got), c.bytes);
  }
}

// An answer that repeats one area 2000 times (as a server did, over an 8 MiB
// disk) plans that area once: it is copied once and its bytes are counted once,
// also after the narrowing to the allocated areas. The per-disk file writes the
// planned list, so it names the area once too.
TEST(MergeAreas, RepeatingAnswerIsPlannedOnce) {
  using namespace ferrow::backup;
  const int64_t mib = 1 << 20;
  const Areas once = {{0, mib}, {2 * mib, 64 * 1024}};
  Areas repeated;
  // The answer is 2000 copies of the first MiB, then the 64 KiB area at 2 MiB, then {0,4096} out
  // of order inside the first. Merging leaves the two areas of once: 1048576 + 65536 = 1114112
  // bytes.
  for (int i = 0; i < 2000; i++) repeated.push_back({0, mib});
  repeated.push_back({2 * mib, 64 * 1024});
  repeated.push_back({0, 4096});
  // Only "*" sets ChangedAreasAll; only a change id goes through the later narrowing.
  for (const std::string prev : {"*", "c/5"}) {
    SCOPED_TRACE(prev);
    changedAreasQuery answer = [&](const DiskSpec&, const std::string&)
        -> std::pair<std::optional<Areas>, std::string> { return {repeated, ""}; };
    DiskSpec disk;
    disk.SourcePath = "[ds1] a/a.vmdk";
    disk.TotalBytes = 8 * mib;
    disk.PrevChangeId = prev;
    areasOrigins origins;
    const changedAreasQuery query = checkedQuery(answer);
    planDisk(disk, origins, nullptr, query);
    EXPECT_EQ(disk.ChangedAreas, once);
    EXPECT_EQ(disk.ChangedBytes, static_cast<uint64_t>(mib + 64 * 1024));
    if (prev == "*") {
      EXPECT_EQ(disk.ChangedAreasAll, once);
      continue;
    }
    // Narrowing to one allocated area over the whole 8 MiB must keep the merged list without
    // bringing repeats back.
    auto [reaccount, e] = narrowPlannedAreas(disk, origins, false, Areas{{0, 8 * mib}}, true, query);
    ASSERT_EQ(e, nullptr);
    EXPECT_TRUE(reaccount);
    EXPECT_EQ(disk.ChangedAreas, once);
    EXPECT_EQ(getChangedBytes(disk.ChangedAreas), static_cast<uint64_t>(mib + 64 * 1024));
  }
}

}  // namespace
