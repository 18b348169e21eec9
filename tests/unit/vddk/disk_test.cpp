// The open disk: reads and writes with their retries, close, text forms, facts,
// attach and clone space.
#include <regex>

#include "sync/clock.h"
#include "vddk_fixture.h"

namespace vddktest {
namespace {

using namespace std::chrono_literals;
using ferrow::err::CodeOf;
using ferrow::vddk::FLAG_OPEN_READ_ONLY;

using Disks = VddkTest;

// Rules for `op`: every call logs "<op> call"; the first `failing` calls fail
// (-1: all), the first with 16002 and the later ones with 7.
json failingRules(const std::string& op, int failing) {
  // The counting rule comes first and never runs out, so every call logs once, whether or not a
  // later rule makes it fail.
  json rules = json::array({{{"op", op}, {"times", -1}, {"log", "info"}, {"text", op + " call"}}});
  // With failing at 0 no error rule is added, and every call succeeds.
  if (failing != 0) rules.push_back({{"op", op}, {"nth", 1}, {"times", 1}, {"error", 16002}});
  // For example, failing=2 gives: call 1 fails with 16002, call 2 fails with 7 (times 1), call 3
  // succeeds. With failing=-1, calls from the second on fail with 7 for good.
  if (failing < 0 || failing > 1) {
    rules.push_back({{"op", op}, {"nth", 2}, {"times", failing < 0 ? -1 : failing - 1}, {"error", 7}});
  }
  return rules;
}

// Whole seconds become nanoseconds so the list compares directly with FakeSleep::Pauses().
std::vector<std::chrono::nanoseconds> secs(std::initializer_list<int> s) {
  std::vector<std::chrono::nanoseconds> v;
  for (int x : s) v.push_back(std::chrono::seconds(x));
  return v;
}

// Writes and reads the last 8 sectors of a 2048-sector disk, 2040 through 2047, so the round trip
// touches the very end of the disk.
TEST_F(Disks, ReadWriteRoundTripAndBounds) {
  auto [path, files] = ServerDisk("rw", 2048);
  auto c = Server();
  auto d = Open(c, path);
  std::vector<uint8_t> out(8 * 512);
  // Byte i is (i*7+3) mod 256, so a read or write at a shifted offset would not match.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(d->WriteSector(2040, 8, out, 0, 0), nullptr);
  EXPECT_EQ(testsupport::ReadFlatSectors(files.flat, 2040, 8), std::string(out.begin(), out.end()));
  std::vector<uint8_t> in(8 * 512);
  EXPECT_EQ(d->ReadSector(2040, 8, in, 0, 0), nullptr);
  EXPECT_EQ(in, out);

  // 2041+8 reaches sector 2049, past the 2048-sector end, so the whole request is refused.
  EXPECT_EQ(CodeOf(d->ReadSector(2041, 8, in, 0, 0)), "evddk-16007");
  // Sector 2048 is one past the last valid sector.
  EXPECT_EQ(CodeOf(d->WriteSector(2048, 1, out, 0, 0)), "evddk-16007");
  // A buffer too small for the sectors asked never reaches the library.
  std::vector<uint8_t> small(511);
  EXPECT_EQ(CodeOf(d->ReadSector(0, 1, small, 0, 0)), "evddk-3");
  EXPECT_EQ(CodeOf(d->WriteSector(0, 1, std::span<const uint8_t>(), 0, 0)), "evddk-3");

  // A hosted connection opening the descriptor read-only must refuse writes with evddk-11.
  auto ro = Hosted();
  d->Close();
  auto rod = Open(ro, files.descriptor, FLAG_OPEN_READ_ONLY);
  EXPECT_EQ(CodeOf(rod->WriteSector(0, 1, out, 0, 0)), "evddk-11");
}

TEST_F(Disks, ReadRetries) {
  struct Case {
    const char* name;
    int retryTimes, retryInterval, failing;
    int wantCalls;
    std::vector<std::chrono::nanoseconds> wantPauses;
    bool wantOk;
  };
  const Case cases[] = {
      {"no retries allowed", 0, 10, -1, 1, {}, false},
      {"negative retries", -1, 10, -1, 1, {}, false},
      {"all fail", 3, 10, -1, 4, secs({10, 10, 10}), false},
      {"all fail, no interval", 3, 0, -1, 4, {}, false},
      {"first retry succeeds", 3, 10, 1, 2, {}, true},
      {"second retry succeeds", 2, 5, 2, 3, secs({5}), true},
  };
  auto [path, files] = ServerDisk("rr", 64);
  testsupport::WriteFlatSectors(files.flat, 8, std::string(4 * 512, 'r'));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Faults(failingRules("read", tc.failing));
    auto c = Server();
    auto d = Open(c, path, FLAG_OPEN_READ_ONLY);
    std::vector<uint8_t> buf(4 * 512);
    // Clearing after Open keeps the opening's own log lines out of the counts.
    mem->Clear();
    ferrow::sync::FakeSleep sleep;
    auto e = d->ReadSector(8, 4, buf, tc.retryTimes, tc.retryInterval);
    EXPECT_EQ(Count("[I] <VDDK> read call"), tc.wantCalls);
    EXPECT_EQ(sleep.Pauses(), tc.wantPauses);
    if (tc.wantOk) {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(buf, std::vector<uint8_t>(4 * 512, 'r'));
      EXPECT_EQ(CountContaining("[E] "), 0);
    } else {
      ASSERT_NE(e, nullptr);
      // The retries fail with 7, yet the error returned is still the first attempt's 16002.
      EXPECT_EQ(e->Code(), "evddk-16002");  // the first attempt's error
      EXPECT_EQ(Count("[E] Disk " + d->String() +
                      " could not be read. Start Sector:8. Number of Sectors:4. Error:" + e->Error()),
                1);
      // Only the final failure line is at error level, so the retries log below it.
      EXPECT_EQ(CountContaining("[E] "), 1);
    }
  }
}

// A job cancelled during a retry pause tries no more: the first error stands.
TEST_F(Disks, RetriesEndWhenTheJobIsCancelled) {
  auto [path, files] = ServerDisk("rc", 64);
  for (const std::string op : {"read", "write"}) {
    SCOPED_TRACE(op);
    Faults(failingRules(op, -1));
    auto c = Server();
    auto d = Open(c, path, op == "read" ? FLAG_OPEN_READ_ONLY : 0);
    std::vector<uint8_t> buf(2 * 512, 'w');
    mem->Clear();
    auto job = std::make_shared<ferrow::sync::Cancellation>();
    // Ties the retry pauses to the job, so a cancel during a pause ends the retry loop.
    ferrow::sync::CancelPauses follow(job);
    int pauses = 0;
    // The signal comes during the first pause.
    auto old = ferrow::sync::SetSleepForTest([&](std::chrono::nanoseconds) {
      pauses++;
      job->Cancel();
    });
    auto e = op == "read" ? d->ReadSector(8, 2, buf, 3, 10) : d->WriteSector(8, 2, buf, 3, 10);
    // Restoring the previous hook keeps later tests from cancelling jobs.
    ferrow::sync::SetSleepForTest(old);
    EXPECT_EQ(CodeOf(e), "evddk-16002");
    EXPECT_EQ(pauses, 1);
    // A read pauses after its first retry, a write before it.
    EXPECT_EQ(Count("[I] <VDDK> " + op + " call"), op == "read" ? 2 : 1);
    EXPECT_EQ(CountContaining("Retry 2 of 3."), 0);
  }
}

TEST_F(Disks, WriteRetries) {
  struct Case {
    const char* name;
    int retryTimes, retryInterval, failing;
    int wantCalls;
    std::vector<std::chrono::nanoseconds> wantPauses;
    std::vector<std::string> wantRetryLines;  // after "VixDiskLib_Write on disk <disk> "
    bool wantOk;
  };
  const std::string failed =
      "failed with The disk could not be read or written (I/O error) (evddk-16002). "
      "Start Sector:8. Number of Sectors:2. ";
  const Case cases[] = {
      {"no retries allowed",
       0,
       10,
       -1,
       1,
       {},
       {failed + "It will not be retried because retryTimes is 0."},
       false},
      {"negative retries",
       -2,
       10,
       1,
       1,
       {},
       {failed + "It will not be retried because retryTimes is -2."},
       false},
      {"recovers on retry 2",
       3,
       10,
       2,
       3,
       secs({10, 10}),
       {failed + "Retry 1 of 3.", failed + "Retry 2 of 3.", "recovered from retry 2."},
       true},
      {"all fail", 2, 1, -1, 3, secs({1, 1}), {failed + "Retry 1 of 2.", failed + "Retry 2 of 2."}, false},
      {"no interval", 1, 0, -1, 2, {}, {failed + "Retry 1 of 1."}, false},
  };
  auto [path, files] = ServerDisk("wr", 64);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Faults(failingRules("write", tc.failing));
    auto c = Server();
    auto d = Open(c, path);
    std::vector<uint8_t> buf(2 * 512, 'w');
    mem->Clear();
    ferrow::sync::FakeSleep sleep;
    auto e = d->WriteSector(8, 2, buf, tc.retryTimes, tc.retryInterval);
    EXPECT_EQ(Count("[I] <VDDK> write call"), tc.wantCalls);
    EXPECT_EQ(sleep.Pauses(), tc.wantPauses);
    std::vector<std::string> retryLines;
    std::string prefix = "[I] VixDiskLib_Write on disk " + d->String() + " ";
    for (const auto& l : mem->Lines()) {
      // rfind at position 0 is a starts-with test, and the prefix is cut off before comparing.
      if (l.rfind(prefix, 0) == 0) retryLines.push_back(l.substr(prefix.size()));
    }
    EXPECT_EQ(retryLines, tc.wantRetryLines);
    // The final error line, like the returned error, carries the first attempt's error.
    std::string errLine =
        "[E] Data could not be written to disk " + d->String() +
        ". Start Sector:8. Number of Sectors:2. Error:The disk could not be read or written (I/O "
        "error) (evddk-16002)";
    if (tc.wantOk) {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(testsupport::ReadFlatSectors(files.flat, 8, 2), std::string(2 * 512, 'w'));
      EXPECT_EQ(Count(errLine), 0);
    } else {
      EXPECT_EQ(CodeOf(e), "evddk-16002");
      EXPECT_EQ(Count(errLine), 1);
    }
  }
}

TEST_F(Disks, CloseTwiceAndCloseFailure) {
  auto [path, files] = ServerDisk("cl", 64);
  auto c = Server();
  auto d = Open(c, path);
  std::string text = d->String();
  mem->Clear();
  EXPECT_EQ(d->Close(), nullptr);
  auto lines = mem->Lines();
  // A successful close logs exactly three info lines: start, closing and a success line with its
  // elapsed time.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[I] Start to close disk " + text + " ...");
  EXPECT_EQ(lines[1], "[I] Closing disk " + text + " ...");
  // The elapsed time is printed with a unit that varies (ns, µs, ms or s), so it is matched by
  // pattern.
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(R"(\[I\] Disk .* was closed successfully\. Time: 0 secs \(\d+(\.\d+)?(ms|µs|ns|s)\))")))
      << lines[2];
  EXPECT_TRUE(d->isClosed());
  // The path and the flags it was opened with stay readable after close. A default open gives
  // flags 0.
  EXPECT_EQ(d->GetPath(), path);
  EXPECT_EQ(d->GetFlags(), 0u);
  mem->Clear();
  // A second close does nothing and logs nothing.
  EXPECT_EQ(d->Close(), nullptr);
  EXPECT_TRUE(mem->Lines().empty());

  Faults(json::array({{{"op", "close"}, {"error", 16002}}}));
  auto c2 = Server();
  auto d2 = Open(c2, path);
  mem->Clear();
  auto e = d2->Close();
  EXPECT_EQ(CodeOf(e), "evddk-16002");
  // The error line opens with the disk's text form: path, "(read-write)", then the handle.
  EXPECT_EQ(CountContaining("[E] Disk " + d2->GetPath() + "(read-write),(Handle:0x"), 1);
  EXPECT_EQ(CountContaining("could not be closed. Error:" + e->Error() + ". Time: 0 secs ("), 1);
  // A close that fails still leaves the disk closed. Closing again is then a no-op, and the lock
  // file is gone.
  EXPECT_TRUE(d2->isClosed());
  EXPECT_EQ(d2->Close(), nullptr);
  EXPECT_FALSE(testsupport::Exists(files.descriptor + ".lck"));
}

// Closing a disk opened for writing flushes it to stable storage (a rule that
// watches the flush sees each one); a failed flush fails the close, which still
// closes the disk and releases its lock. A read-only disk has nothing to flush.
TEST_F(Disks, CloseOfAWrittenDiskFlushesIt) {
  auto [path, files] = ServerDisk("fl", 64);
  // The second flush fails with 8, and every flush logs "flush call".
  Faults(json::array({{{"op", "flush"}, {"times", -1}, {"log", "info"}, {"text", "flush call"}},
                      {{"op", "flush"}, {"nth", 2}, {"error", 8}}}));
  auto c = Server();
  auto ro = Open(c, path, FLAG_OPEN_READ_ONLY);
  EXPECT_EQ(ro->Close(), nullptr);
  // The read-only disk closes without any flush.
  EXPECT_EQ(CountContaining("flush call"), 0);

  auto d = Open(c, path);
  const std::vector<uint8_t> out(512, 0x5a);
  EXPECT_EQ(d->WriteSector(3, 1, out, 0, 0), nullptr);
  EXPECT_EQ(d->Close(), nullptr);
  EXPECT_EQ(CountContaining("flush call"), 1);
  EXPECT_EQ(testsupport::ReadFlatSectors(files.flat, 3, 1), std::string(512, 0x5a));

  // d2 is opened read-write but never written, and its close still flushes. That flush is the
  // second one, so it fails.
  auto d2 = Open(c, path);
  mem->Clear();
  auto e = d2->Close();
  EXPECT_EQ(CountContaining("flush call"), 1);
  EXPECT_EQ(CodeOf(e), "evddk-8");
  // The guard keeps a null error from crashing the test after the code check has failed.
  EXPECT_EQ(CountContaining("could not be closed. Error:" + (e ? e->Error() : "") + ". Time: 0 secs ("), 1);
  EXPECT_TRUE(d2->isClosed());
  EXPECT_FALSE(testsupport::Exists(files.descriptor + ".lck"));
}

TEST_F(Disks, TextFormByFlags) {
  auto [path, files] = ServerDisk("tf", 64);
  auto c = Server();
  struct Case {
    uint32_t flags;
    const char* want;
  };
  // Any flag set that includes 4 reads as read-only; every other set reads as read-write.
  for (const Case& tc : std::vector<Case>{{4, "read-only"},
                                          {4 | 16, "read-only"},
                                          {4 | 64, "read-only"},
                                          {0, "read-write"},
                                          {16, "read-write"},
                                          {32, "read-write"},
                                          {64, "read-write"}}) {
    auto d = Open(c, path, tc.flags);
    ASSERT_NE(d, nullptr);
    std::string want = path + "(" + tc.want + "),(Handle:0x";
    // The handle value changes from run to run, so only the text up to "Handle:0x" is compared.
    EXPECT_EQ(ferrow::log::Sprintf("%v", d).rfind(want, 0), 0u) << tc.flags;
    // The flags are reported exactly as passed, extra bits included.
    EXPECT_EQ(d->GetFlags(), tc.flags);
  }
}

TEST_F(Disks, InfoAttachAndCloneSpace) {
  auto c = Hosted();
  // 2047 sectors is one sector short of the others. That makes its attach fail and its size print
  // as 0MB: 2047*512 = 1048064 bytes, which is under 1MB.
  auto small = testsupport::CreateFlatDisk(tmp.path(), "small", 2047);
  auto parent = testsupport::CreateFlatDisk(tmp.path(), "parent", 2048);
  auto child = testsupport::CreateFlatDisk(tmp.path(), "child", 2048);

  auto ds = Open(c, small.descriptor, FLAG_OPEN_READ_ONLY);
  auto [si, se] = ds->GetInfo();
  ASSERT_TRUE(si.has_value());
  EXPECT_EQ(ferrow::log::Sprintf("%v", *si), "60 00 C2 91 2a 3b 4c 5d-6e 7f 80 91 a2 b3 c4 d5(0MB)");
  EXPECT_EQ(si->PhysGeo.String(), "cylinders(1024),heads(255),sectors(63)");
  EXPECT_EQ(si->AdapterType, ferrow::vddk::ADAPTER_SCSI_LSILOGIC);
  EXPECT_EQ(si->LogicalSectorSize, 512u);

  auto dp = Open(c, parent.descriptor);
  auto dc = Open(c, child.descriptor);
  EXPECT_EQ(ferrow::log::Sprintf("%v", *dp->GetInfo().first),
            "60 00 C2 91 2a 3b 4c 5d-6e 7f 80 91 a2 b3 c4 d5(1MB)");
  auto [space, spe] = dp->SpaceNeededForClone(ferrow::vddk::DISK_MONOLITHIC_FLAT);
  // 2048 sectors of 512 bytes is 1048576 bytes, which the log reports as 1MB.
  EXPECT_EQ(space, 2048u * 512);
  EXPECT_TRUE(mem->Contains("[I] 1MB is required to copy disk " + dp->String() + "."));

  mem->Clear();
  // Parent 2047 sectors, child 2048: the capacity mismatch yields evddk-16013 and an error line.
  auto bad = ds->IsAttachPossible(dc);  // capacities differ
  EXPECT_EQ(CodeOf(bad), "evddk-16013");
  EXPECT_TRUE(mem->Contains("[E] Child disk " + dc->String() + " could not be attached to disk " +
                            ds->String() + ". Error:" + bad->Error()));
  EXPECT_EQ(dp->IsAttachPossible(dc), nullptr);
  EXPECT_TRUE(
      mem->Contains("[I] Child disk " + dc->String() + " could be attached to disk " + dp->String() + "."));
  // The parent's text is taken before Attach, because the success line names the parent as it was.
  // Attach then leaves the parent closed.
  std::string parentText = dp->String();
  EXPECT_EQ(dp->Attach(dc), nullptr);
  EXPECT_TRUE(mem->Contains("[I] Child disk " + dc->String() + " was attached to disk " + parentText +
                            " successfully."));
  EXPECT_TRUE(dp->isClosed());
  EXPECT_FALSE(dc->isClosed());
  mem->Clear();
  // The parent is already closed by Attach, so this close logs nothing.
  EXPECT_EQ(dp->Close(), nullptr);
  EXPECT_TRUE(mem->Lines().empty());
  std::vector<uint8_t> buf(512);
  // The attached child stays open and readable.
  EXPECT_EQ(dc->ReadSector(0, 1, buf, 0, 0), nullptr);
}

}  // namespace
}  // namespace vddktest
