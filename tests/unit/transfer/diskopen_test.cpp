// Opening disks with retries through the real binding on stand-in disks, with
// open failures from the stand-in's fault rules and real lock folders.
#include "backup/transfer/diskopen.h"

#include <filesystem>

#include "sync/clock.h"
#include "transfer_fixture.h"

namespace fb = ferrow::backup;
using namespace transfertest;
using std::chrono::seconds;

namespace {

using Pauses = std::vector<std::chrono::nanoseconds>;

class DiskOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = tmp.file("disk.vmdk");
    lock = path + ".lck";
    MakeFlatDisk(path, 16);
  }
  void TearDown() override {
    if (disk) disk->Close();
    if (conn) conn->Close();
    ClearFaults();
  }
  // Connects now so that the fault rules set before take effect.
  void Connect(const std::string& rules = "") {
    if (!rules.empty()) SetFaults(rules);
    auto [c, e] = fv::NewHostedConn(fv::ConnParams{});
    ASSERT_EQ(e, nullptr);
    conn = c;
  }
  ferrow::err::Err Open(uint64_t retryTimes, uint64_t retryInterval, bool safeToCleanup) {
    auto [d, e] = fb::openDiskWithRetry(conn, path, 0, retryTimes, retryInterval, safeToCleanup);
    EXPECT_EQ(d == nullptr, e != nullptr) << "exactly one of disk and error";
    disk = d;
    return e;
  }
  void MakeLockFolder() {
    std::filesystem::create_directories(lock + "/inner");
    testsupport::WriteFile(lock + "/owner", "12345");
    testsupport::WriteFile(lock + "/inner/x", "y");
  }
  // Each open through the binding logs its start.
  int Opens() { return logs.Count("Start to open disk " + path + " "); }
  std::string RetryLine(int i, int n) {
    return ferrow::log::Sprintf("Failed to open disk %v, retry %v/%v.", path, i, n);
  }

  testsupport::TempDir tmp;
  std::string path, lock;
  std::shared_ptr<fv::Conn> conn;
  std::shared_ptr<fv::ConnDisk> disk;
  ferrow::sync::FakeSleep sleep;
  LogCapture logs;
};

TEST_F(DiskOpenTest, FirstOpenSucceedsQuietly) {
  Connect();
  ASSERT_EQ(Open(3, 10, true), nullptr);
  EXPECT_TRUE(sleep.Pauses().empty());
  EXPECT_EQ(logs.Count("Failed to open disk"), 0);
  EXPECT_EQ(logs.Count("Retry to open disk"), 0);
}

TEST_F(DiskOpenTest, InvalidDiskIsNotRetried) {
  Connect(R"({"op": "open", "times": -1, "error": 16063})");
  auto e = Open(5, 10, true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "evddk-16063");
  EXPECT_EQ(Opens(), 1);
  EXPECT_TRUE(sleep.Pauses().empty());
  EXPECT_TRUE(logs.Contains(ferrow::log::Sprintf("[W] Failed to open disk %v, %v", path, e)));
  EXPECT_EQ(logs.Count("retry"), 0);
}

// A locked disk with clean-up allowed: the lock (a folder with files, or a file)
// goes once, after the first open, and the retry opens the disk.
TEST_F(DiskOpenTest, StaleLockFolderRemovedBeforeTheRetries) {
  MakeLockFolder();  // the stand-in answers a read-write open with 15 while it exists
  Connect();
  ASSERT_EQ(Open(3, 10, true), nullptr);
  EXPECT_FALSE(std::filesystem::exists(lock + "/owner"));
  EXPECT_TRUE(logs.Contains("Found " + lock));
  EXPECT_TRUE(logs.Contains(lock + " is removed successfully."));
  EXPECT_LT(logs.Find("Found " + lock), logs.Find(RetryLine(1, 3)));
  EXPECT_TRUE(logs.Contains(ferrow::log::Sprintf("Retry to open disk %v successfully.", path)));
  EXPECT_EQ(sleep.Pauses(), (Pauses{seconds(10)}));
}

TEST_F(DiskOpenTest, StaleLockFileRemovedAfterUnnamedLockError) {
  testsupport::WriteFile(lock, "");
  Connect(R"({"op": "open", "error": 20006})");
  ASSERT_EQ(Open(2, 1, true), nullptr);
  EXPECT_TRUE(logs.Contains("Found " + lock));
  EXPECT_TRUE(logs.Contains(lock + " is removed successfully."));
}

// On the storage the lock is removed below the check's root and never through a
// link: a lock behind a link, or one, stays with what it leads to (one line says
// so) and the retries run as usual; a plain lock goes with the same lines as off
// the storage.
TEST_F(DiskOpenTest, StorageLockRemovedOnlyBelowTheRootWithoutALink) {
  struct {
    const char* name;
    bool folderLink, lockLink, removed;
  } cases[] = {
      {"a plain lock folder", false, false, true},
      {"a link at the lock", false, true, false},
      {"the disk's folder a link", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string root = dir.file("mount"), folder = root + "/vm", outside = dir.file("outside");
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(c.folderLink ? root : folder);
    if (c.folderLink) std::filesystem::create_directory_symlink(outside, folder);
    path = folder + "/disk.vmdk";
    MakeFlatDisk(path, 16);
    // Where the lock folder really lies.
    lock = c.lockLink ? outside + "/disk.vmdk.lck" : path + ".lck";
    MakeLockFolder();
    if (c.lockLink) std::filesystem::create_directory_symlink(lock, path + ".lck");
    Connect();
    ferrow::sync::FakeSleep pauses;
    LogCapture lines;
    const fb::openCheck check{{}, {}, root};
    auto [d, e] = fb::openDiskWithRetry(conn, path, 0, 2, 1, true, &check);
    EXPECT_EQ(d != nullptr, c.removed);
    EXPECT_EQ(std::filesystem::exists(lock + "/inner/x"), !c.removed);
    EXPECT_EQ(lines.Contains("Found " + path + ".lck"), c.removed);
    EXPECT_EQ(lines.Contains(path + ".lck is removed successfully."), c.removed);
    EXPECT_EQ(lines.Contains("[W] Lock " + path + ".lck is left as it is: a symbolic link is on its path"),
              !c.removed);
    if (c.removed) {
      EXPECT_EQ(pauses.Pauses(), (Pauses{seconds(1)}));
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code(), "evddk-15");
      EXPECT_EQ(pauses.Pauses(), (Pauses{seconds(1), seconds(1)}));
    }
    if (d) d->Close();
    conn->Close();
    conn = nullptr;
  }
}

// No clean-up without safeToCleanup, without a lock, or for any other code
// (compared as a whole: "evddk-150" is not "evddk-15").
TEST_F(DiskOpenTest, LockKeptUnlessAllowedAndLockedWholeCode) {
  struct {
    const char* name;
    bool safe;
    const char* rules;
  } cases[] = {
      {"not allowed", false, R"({"op": "open", "times": -1, "error": 15})"},
      {"other code", true, R"({"op": "open", "times": -1, "error": 150})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(lock, "");
    Connect(c.rules);
    ferrow::sync::FakeSleep pauses;
    LogCapture lines;
    auto e = Open(2, 4, c.safe);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(std::filesystem::exists(lock));
    EXPECT_FALSE(lines.Contains("Found "));
    EXPECT_TRUE(lines.Contains(RetryLine(1, 2)));
    EXPECT_TRUE(lines.Contains(RetryLine(2, 2)));
    EXPECT_EQ(pauses.Pauses(), (Pauses{seconds(4), seconds(4)}));
    conn->Close();
  }
}

TEST_F(DiskOpenTest, NoLockPresentNothingRemoved) {
  Connect(R"({"op": "open", "error": 15})");
  ASSERT_EQ(Open(1, 3, true), nullptr);
  EXPECT_FALSE(logs.Contains("Found "));
  EXPECT_EQ(sleep.Pauses(), (Pauses{seconds(3)}));
}

// Success on the second retry: three opens, two pauses, two retry lines.
TEST_F(DiskOpenTest, RetriesCountedUntilSuccess) {
  Connect(R"({"op": "open", "times": 2, "error": 15})");
  ASSERT_EQ(Open(3, 10, false), nullptr);
  EXPECT_EQ(Opens(), 3);
  EXPECT_EQ(sleep.Pauses(), (Pauses{seconds(10), seconds(10)}));
  EXPECT_TRUE(logs.Contains(RetryLine(1, 3)));
  EXPECT_TRUE(logs.Contains(RetryLine(2, 3)));
  EXPECT_FALSE(logs.Contains(RetryLine(3, 3)));
  EXPECT_LT(logs.Find(RetryLine(2, 3)),
            logs.Find(ferrow::log::Sprintf("Retry to open disk %v successfully.", path)));
}

// Only the first open is examined: an invalid-disk failure on a retry is retried
// like any other, and the last open's error is the one returned.
TEST_F(DiskOpenTest, RetryFailuresNotExamined) {
  Connect(R"({"op": "open", "nth": 1, "error": 15}, {"op": "open", "nth": 2, "error": 16063},)"
          R"({"op": "open", "nth": 3, "times": -1, "error": 7})");
  auto e = Open(3, 2, true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "evddk-7");
  EXPECT_EQ(Opens(), 4);
  EXPECT_EQ(sleep.Pauses(), (Pauses{seconds(2), seconds(2), seconds(2)}));
  EXPECT_TRUE(logs.Contains(RetryLine(3, 3)));
  EXPECT_FALSE(logs.Contains("[W] Failed to open disk " + path + ", "));
}

// A signal during a pause (the job's cancellation raised) ends the retries: no
// further open, and the last open's error is returned.
TEST_F(DiskOpenTest, CancelledJobEndsTheRetries) {
  Connect(R"({"op": "open", "nth": 1, "error": 15}, {"op": "open", "nth": 2, "times": -1, "error": 7})");
  auto job = std::make_shared<ferrow::sync::Cancellation>();
  ferrow::sync::CancelPauses follow(job);
  int pauses = 0;
  auto old = ferrow::sync::SetSleepForTest([&](std::chrono::nanoseconds) {
    if (++pauses == 2) job->Cancel();
  });
  auto e = Open(3, 180, false);
  ferrow::sync::SetSleepForTest(old);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "evddk-7");
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(Opens(), 2);
  EXPECT_TRUE(logs.Contains(RetryLine(1, 3)));
  EXPECT_FALSE(logs.Contains(RetryLine(2, 3)));
}

TEST_F(DiskOpenTest, NoRetriesMeansOneOpen) {
  MakeLockFolder();
  Connect();
  auto e = Open(0, 10, true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "evddk-15");
  EXPECT_EQ(Opens(), 1);
  EXPECT_TRUE(sleep.Pauses().empty());
  EXPECT_FALSE(std::filesystem::exists(lock)) << "the lock goes even without retries";
  EXPECT_EQ(logs.Count("retry"), 0);
}

// Every interval gives a pause of at least what it names, up to the longest
// pause there is: none wraps to a short, zero or negative one.
TEST_F(DiskOpenTest, LongIntervalsNeverWrap) {
  const auto longest = std::chrono::nanoseconds::max();
  const std::pair<uint64_t, std::chrono::nanoseconds> cases[] = {
      {180, seconds(180)},
      {9223372036, seconds(9223372036)},  // the most whole seconds that fit
      {9223372037, longest},
      {10000000000, longest},
      {9223372036854775807u, longest},
      {18446744073709551615u, longest},
  };
  for (const auto& [interval, want] : cases) {
    SCOPED_TRACE(interval);
    Connect(R"({"op": "open", "times": 1, "error": 15})");
    ferrow::sync::FakeSleep pauses;
    ASSERT_EQ(Open(1, interval, false), nullptr);
    EXPECT_EQ(pauses.Pauses(), (Pauses{want}));
    disk->Close();
    disk = nullptr;
    conn->Close();
  }
}

}  // namespace

// The library opens by path: the caller's checks run before every attempt and
// after a successful open. A failed check ends the retries with its error, and a
// disk opened but failing the check after it is closed unused.
TEST_F(DiskOpenTest, ChecksAroundEveryOpen) {
  struct Case {
    const char* name;
    int failBefore;    // the attempt (1-based) whose check before fails, 0: none
    bool failAfter;    // the check after a successful open fails
    int wantBefore, wantAfter, wantOpens;
    bool opened;
  } cases[] = {
      {"checked before each of three attempts", 0, false, 3, 1, 3, true},
      {"a change found before the first retry", 2, false, 2, 0, 1, false},
      {"a change found once open", 0, true, 3, 1, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int opens0 = Opens();
    Connect(R"({"op": "open", "times": 2, "error": 15})");
    int before = 0, after = 0;
    const fb::openCheck check{[&]() -> ferrow::err::Err {
                                return ++before == c.failBefore ? ferrow::err::NewErr("ebackup-destination-location", "x")
                                                                : nullptr;
                              },
                              [&]() -> ferrow::err::Err {
                                ++after;
                                return c.failAfter ? ferrow::err::NewErr("ebackup-destination-location", "y") : nullptr;
                              }};
    auto [d, e] = fb::openDiskWithRetry(conn, path, 0, 5, 1, false, &check);
    EXPECT_EQ(before, c.wantBefore);
    EXPECT_EQ(after, c.wantAfter);
    EXPECT_EQ(Opens() - opens0, c.wantOpens);
    EXPECT_EQ(d != nullptr, c.opened);
    if (!c.opened) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code(), "ebackup-destination-location");
    }
    if (d) d->Close();
    // A disk closed unused leaves no lock behind: it opens again.
    conn->Close();
    ClearFaults();
    Connect();
    ASSERT_EQ(Open(0, 1, false), nullptr);
    disk->Close();
    disk = nullptr;
    conn->Close();
    conn = nullptr;
  }
}
