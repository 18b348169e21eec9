// The backup metadata file and the per-disk metadata file: exact layout, the merge
// after a failed run, the null-versus-[] rule, and what a reader refuses.
#include "backup/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "log/log.h"
#include "test_support.h"

using ferrow::backup::AreasOrigin;
using ferrow::backup::backupStatus;
using ferrow::backup::DiskChangeExtent;
using ferrow::backup::DiskSpecExtended;
using ferrow::backup::diskStatus;
using testing::HasSubstr;
using Areas = std::vector<DiskChangeExtent>;

namespace {

// Fixture for every test below: it sends log lines to an in-memory output so tests can look for
// exact messages, sets a known file-creation mask so stored files show a fixed mode, and gives
// each test its own temporary folder.
class MetadataTest : public testing::Test {
 protected:
  // The memory output is attached before any call under test so its messages are captured. Mask
  // 0027 removes group write and all other-user bits, which is why stored files are expected at
  // 0640.
  void SetUp() override {
    ferrow::log::Get().AddOutput(mem_);
    oldMask_ = umask(0027);
  }
  // Undoes SetUp so the process mask and the global logger are as they were before this test.
  void TearDown() override {
    umask(oldMask_);
    ferrow::log::Get().RemoveOutput(mem_);
  }
  // The folder's entries, to see that no temporary file is left behind.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    // Only the names, without the folder, so a test can compare them to plain file names.
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    // Sorted because directory order is not defined; the comparisons against a fixed vector rely
    // on it.
    std::sort(out.begin(), out.end());
    return out;
  }
  unsigned Mode(const std::string& path) {
    struct stat st {};
    // A failed stat is reported here, and the zero-filled struct then yields mode 0, so the
    // caller's check fails as well.
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are kept; the file-type bits are masked off.
    return st.st_mode & 0777;
  }

  // Shared so the logger and the test hold the same output; calling Clear between steps limits a
  // Contains check to what followed.
  std::shared_ptr<ferrow::log::MemoryOutput> mem_ = std::make_shared<ferrow::log::MemoryOutput>();
  testsupport::TempDir dir_;
  mode_t oldMask_ = 0;
};

// Builds one disk record in which only status, source uuid and change id vary. The destination
// uuid is derived as "dest-" plus the source uuid, so "A" gives "dest-A".
diskStatus Disk(const std::string& status, const std::string& uuid, const std::string& changeId) {
  diskStatus d;
  d.Status = status;
  d.CloseState = "done";
  d.Label = "Hard disk 1";
  d.SourceDeviceKey = 2000;
  d.ChangeId = changeId;
  d.SourceUuid = uuid;
  d.DestinationUuid = "dest-" + uuid;
  d.SourcePath = "[ds1] vm/vm.vmdk";
  d.SnapshotPath = "[ds1] vm/vm-000001.vmdk";
  d.DestinationPath = "[ds1] vm/vm.vmdk";
  d.TotalBytes = 1048576;
  d.ChangedBytes = 65536;
  d.ProcessedBytes = 65536;
  d.SrcTransportMode = "nbd";
  d.DstTransportMode = "file";
  // Non-zero read and write times let the merge tests see which records come out with these reset
  // to 0, while TransferDuration 11 shows which timing is kept.
  d.SrcReadTime = 5;
  d.DstWriteTime = 6;
  d.TransferDuration = 11;
  return d;
}

// Builds a backup document around the given disks. TotalBytes is 1048576 per disk, so two disks
// give 2097152 and no disk gives 0.
std::shared_ptr<backupStatus> Doc(const std::string& status, std::vector<diskStatus> disks) {
  auto doc = std::make_shared<backupStatus>();
  doc->Status = status;
  doc->ProxyStatus = "COMPLETED";
  doc->Percentage = 100;
  doc->TotalBytes = 1048576 * disks.size();
  doc->ChangedBytes = 65536;
  doc->ProcessedBytes = 65536;
  doc->Disks = std::move(disks);
  // Counted from doc->Disks because the parameter was moved from on the line above and may be
  // empty.
  doc->numOfDisks = static_cast<int>(doc->Disks.size());
  return doc;
}

TEST_F(MetadataTest, BackupMetadataLayoutAndReadBack) {
  auto doc = Doc("failed", {Disk("complete", "u-<&>", "52 aa/4")});
  doc->Error = ferrow::err::NewErr("ebackup-x", "went wrong");
  const std::string path = dir_.file("backupMetadata.json");
  // Five thousand bytes are longer than the new document, so the exact comparison below proves
  // that no tail of the old file remains.
  testsupport::WriteFile(path, std::string(5000, 'x'));  // an older, longer file is replaced whole
  // No previous document is given, so nothing is merged and doc is stored as it stands.
  ferrow::backup::storeBackupMetadata(dir_.path(), path, doc, nullptr);

  // Keys appear in this fixed order with a four-space indent, and there is no "error" key although
  // doc carries an error.
  const std::string want = R"({
    "status": "failed",
    "proxyStatus": "COMPLETED",
    "percentage": 100,
    "totalBytes": 1048576,
    "changedBytes": 65536,
    "processedBytes": 65536,
    "disks": [
        {
            "status": "complete",
            "closeState": "done",
            "label": "Hard disk 1",
            "sourceDeviceKey": 2000,
            "changeId": "52 aa/4",
            "sourceUuid": "u-\u003c\u0026\u003e",
            "destinationUuid": "dest-u-\u003c\u0026\u003e",
            "sourcePath": "[ds1] vm/vm.vmdk",
            "snapshotPath": "[ds1] vm/vm-000001.vmdk",
            "destinationPath": "[ds1] vm/vm.vmdk",
            "totalBytes": 1048576,
            "changedBytes": 65536,
            "processedBytes": 65536,
            "srcTransportMode": "nbd",
            "dstTransportMode": "file",
            "srcReadTime": 5,
            "dstWriteTime": 6,
            "transferDuration": 11
        }
    ]
})";
  EXPECT_EQ(testsupport::ReadFile(path), want);
  // 0640 under the fixture's 0027 mask.
  EXPECT_EQ(Mode(path), 0640u);
  // Only the target remains, so the write leaves no temporary file beside it.
  EXPECT_EQ(Entries(), std::vector<std::string>{"backupMetadata.json"});
  EXPECT_TRUE(mem_->Contains("[I] Backup metadata successfully stored in (" + path + ")"));
  EXPECT_TRUE(doc->Error);  // the live document keeps its error

  // The loader gives a document or null, together with an error text that is empty on success.
  auto [back, err] = ferrow::backup::loadLastBackupMetadata(dir_.path(), path);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(back->Status, "failed");
  // The error was never written, so the loaded document has none.
  EXPECT_FALSE(back->Error);
  ASSERT_EQ(back->Disks.size(), 1u);
  // Comparing the JSON forms covers every disk field in one check.
  EXPECT_EQ(back->Disks[0].ToJson(), doc->Disks[0].ToJson());
  // The load message carries the document as compact JSON, with no space after a colon.
  EXPECT_TRUE(mem_->Contains("[I] Backup metadata loaded. {\"status\":\"failed\""));

  // An empty document still has "disks": [].
  ferrow::backup::storeBackupMetadata(dir_.path(), path, Doc("complete", {}), nullptr);
  // With no disks the list is still written, as [], and it stays the last key.
  EXPECT_THAT(testsupport::ReadFile(path),
              testing::EndsWith("\"processedBytes\": 65536,\n    \"disks\": []\n}"));
}

// For a completed run GetBackupMetadata hands back the same pointer, so the file keeps this run's
// read time of 5 rather than a merged record's zero.
TEST_F(MetadataTest, CompletedRunIsStoredUnchanged) {
  auto current = Doc("complete", {Disk("complete", "A", "a/2")});
  auto last = Doc("complete", {Disk("complete", "A", "a/1")});
  EXPECT_EQ(ferrow::backup::GetBackupMetadata(current, last), current);
  ferrow::backup::storeBackupMetadata(dir_.path(), dir_.file("m.json"), current, last);
  EXPECT_THAT(testsupport::ReadFile(dir_.file("m.json")), HasSubstr("\"srcReadTime\": 5,\n"));
}

TEST_F(MetadataTest, FailedRunMergesPreviousCompletedDisks) {
  // The current disks A to D each have one status. Last holds B three times, C only as failed, and
  // D only under the lowercase uuid "d".
  auto current = Doc("failed", {Disk("complete", "A", "a/2"), Disk("failed", "B", "b/2"),
                                Disk("running", "C", "c/2"), Disk("cancelled", "D", "d/2")});
  current->Error = ferrow::err::NewErr("ebackup-x", "went wrong");
  auto last =
      Doc("failed", {Disk("failed", "B", "b/0"), Disk("complete", "B", "b/1"), Disk("complete", "B", "b/9"),
                     Disk("failed", "C", "c/1"), Disk("complete", "d", "d/1")});
  // Marks B's first completed record in last, so the merged B record can be shown to come from
  // last rather than from current.
  last->Disks[1].Label = "from the last run";

  // Without a previous document the failed run is stored as it is.
  EXPECT_EQ(ferrow::backup::GetBackupMetadata(current, nullptr), current);

  // Traced: A is complete now and keeps a/2. B failed and takes last's first complete record, b/1,
  // not b/9. C finds only a failed record in last and stays running. "d" does not match "D", so D
  // stays cancelled. With a null last, the same pointer came back unmerged.
  auto merged = ferrow::backup::GetBackupMetadata(current, last);
  // The merge builds a new document rather than changing current.
  ASSERT_NE(merged, current);
  EXPECT_EQ(merged->Status, "failed");
  EXPECT_EQ(merged->ProxyStatus, "COMPLETED");
  // Document-level fields, the error included, come from current; only disk records are taken from
  // last.
  EXPECT_EQ(merged->TotalBytes, current->TotalBytes);
  EXPECT_TRUE(merged->Error);
  ASSERT_EQ(merged->Disks.size(), 4u);
  struct Want {
    std::string status, changeId;
  } want[] = {{"complete", "a/2"}, {"complete", "b/1"}, {"running", "c/2"}, {"cancelled", "d/2"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(merged->Disks[i].Status, want[i].status) << i;
    EXPECT_EQ(merged->Disks[i].ChangeId, want[i].changeId) << i;
    // Every merged record has its read and write times reset to 0, whichever run it came from,
    // while TransferDuration keeps 11.
    EXPECT_EQ(merged->Disks[i].SrcReadTime, 0u) << i;
    EXPECT_EQ(merged->Disks[i].DstWriteTime, 0u) << i;
    EXPECT_EQ(merged->Disks[i].TransferDuration, 11u) << i;
  }
  EXPECT_EQ(merged->Disks[1].Label, "from the last run");
  // The current document is not changed by the merge.
  EXPECT_EQ(current->Disks[0].SrcReadTime, 5u);

  const std::string path = dir_.file("backupMetadata.json");
  // Given last, store merges by itself, so the file holds the merged records.
  ferrow::backup::storeBackupMetadata(dir_.path(), path, current, last);
  auto [back, err] = ferrow::backup::loadLastBackupMetadata(dir_.path(), path);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(ferrow::backup::GetDiskChangedId(*back, "B"), "b/1");
  // C is stored as running, and a disk with no complete record yields "*".
  EXPECT_EQ(ferrow::backup::GetDiskChangedId(*back, "C"), "*");
  // The merged document still carries an error, but the file gets no error key.
  EXPECT_THAT(testsupport::ReadFile(path), testing::Not(HasSubstr("error")));
}

TEST_F(MetadataTest, DiskMadeAnewLosesItsCompleteRecordsOnly) {
  // B has two completed records (b/1 at index 1, b/0 at index 3); C has only a failed one.
  auto last = Doc("complete", {Disk("complete", "A", "a/1"), Disk("complete", "B", "b/1"),
                               Disk("failed", "C", "c/1"), Disk("complete", "B", "b/0")});
  // This run's record for B. Its read time of 5 from Disk is expected to be reset once it is
  // copied in.
  diskStatus now = Disk("initializing", "B", "b/2");
  now.ProcessedBytes = 0;

  // Nothing to store for a disk without a completed record.
  EXPECT_EQ(ferrow::backup::withoutCompleteDisk(*last, "C", now), nullptr);
  EXPECT_EQ(ferrow::backup::withoutCompleteDisk(*last, "Z", now), nullptr);

  // Returns a copy of last in which every completed B record is replaced by now. Document-level
  // status, totals and disk count come from last.
  auto stored = ferrow::backup::withoutCompleteDisk(*last, "B", now);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Status, "complete");
  EXPECT_EQ(stored->TotalBytes, last->TotalBytes);
  EXPECT_EQ(stored->numOfDisks, 4);
  ASSERT_EQ(stored->Disks.size(), 4u);
  // Every completed record of B is now this run's record; the others are kept whole.
  for (size_t i : {0u, 2u}) EXPECT_EQ(stored->Disks[i].ToJson(), last->Disks[i].ToJson()) << i;
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(stored->Disks[i].Status, "initializing") << i;
    EXPECT_EQ(stored->Disks[i].ChangeId, "b/2") << i;
    EXPECT_EQ(stored->Disks[i].SrcReadTime, 0u) << i;
  }
  // With no completed B record left, the changed id is "*", which leads to a base copy of B next
  // time.
  EXPECT_EQ(ferrow::backup::GetDiskChangedId(*stored, "B"), "*");
  EXPECT_EQ(ferrow::backup::GetDiskChangedId(*stored, "A"), "a/1");
  // last still answers b/1, the first of its two complete records, so withoutCompleteDisk worked
  // on a copy.
  EXPECT_EQ(ferrow::backup::GetDiskChangedId(*last, "B"), "b/1");  // the loaded document stays as it was

  const std::string path = dir_.file("backupMetadata.json");
  // writeBackupMetadata returns an empty string on success and an error text otherwise.
  EXPECT_EQ(ferrow::backup::writeBackupMetadata(dir_.path(), path, *stored), "");
  EXPECT_EQ(Entries(), std::vector<std::string>{"backupMetadata.json"});
  auto [back, err] = ferrow::backup::loadLastBackupMetadata(dir_.path(), path);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(ferrow::backup::GetDiskChangedId(*back, "B"), "*");
  EXPECT_EQ(back->Disks[0].ToJson(), last->Disks[0].ToJson());

  // The run then fails: merged with what the file holds, B keeps this run's record
  // (the next run makes a base copy of it) and A the previous completed one.
  auto current = Doc("failed", {Disk("failed", "B", "b/2"), Disk("failed", "A", "a/2")});
  // Merged with stored, B finds no complete record and stays failed with b/2, while A takes a/1
  // from stored.
  auto merged = ferrow::backup::GetBackupMetadata(current, stored);
  ASSERT_EQ(merged->Disks.size(), 2u);
  EXPECT_EQ(merged->Disks[0].Status, "failed");
  EXPECT_EQ(merged->Disks[0].ChangeId, "b/2");
  EXPECT_EQ(ferrow::backup::GetDiskChangedId(*merged, "B"), "*");
  EXPECT_EQ(ferrow::backup::GetDiskChangedId(*merged, "A"), "a/1");

  // Cleared so the check below sees only this failed write's messages.
  mem_->Clear();
  const std::string missing = dir_.file("no-such-folder/backupMetadata.json");
  // The returned text carries the system error, and the same failure is also logged as an error.
  EXPECT_THAT(ferrow::backup::writeBackupMetadata(dir_.path(), missing, *stored), HasSubstr("no such file or directory"));
  EXPECT_TRUE(mem_->Contains("[E] Problem in Creating file (" + missing + ")"));
}

TEST_F(MetadataTest, ChangedIdOfCompleteRecordsOnly) {
  // Statuses and uuids differ only in case in places, and B is complete with an empty change id.
  auto doc =
      Doc("failed", {Disk("failed", "A", "a/1"), Disk("complete", "B", ""), Disk("complete", "C", "c/1"),
                     Disk("complete", "C", "c/2"), Disk("Complete", "E", "e/1")});
  // Traced: A is failed, so "*". B's empty change id is returned as is. C gives its first complete
  // record, c/1. "c" does not match "C". E's status "Complete" does not count as "complete". Z is
  // absent.
  struct Case {
    std::string uuid, want;
  } cases[] = {{"A", "*"}, {"B", ""}, {"C", "c/1"}, {"c", "*"}, {"E", "*"}, {"Z", "*"}};
  for (const auto& c : cases) EXPECT_EQ(ferrow::backup::GetDiskChangedId(*doc, c.uuid), c.want) << c.uuid;
  // Returns a pointer into the document's own disk list, at the first complete record of C, or
  // null when there is none.
  EXPECT_EQ(ferrow::backup::getCompleteDiskStatus(*doc, "C"), &doc->Disks[2]);
  EXPECT_EQ(ferrow::backup::getCompleteDiskStatus(*doc, "A"), nullptr);

  // Index 5 equals the list size and 99 is beyond it. Neither call adds or changes a record, as
  // the size check shows.
  ferrow::backup::copyDiskStatus(*doc, Disk("complete", "X", "x/1"), 5);
  ferrow::backup::copyDiskStatus(*doc, Disk("complete", "X", "x/1"), 99);
  EXPECT_EQ(doc->Disks.size(), 5u);
  // Index 0 is replaced in place by the new record, whose read time of 5 is reset to 0.
  ferrow::backup::copyDiskStatus(*doc, Disk("complete", "X", "x/1"), 0);
  EXPECT_EQ(doc->Disks[0].SourceUuid, "X");
  EXPECT_EQ(doc->Disks[0].SrcReadTime, 0u);
}

TEST_F(MetadataTest, LoadRefusesWhatIsNotOneDocument) {
  // Key matching ignores case and a later key wins, so "status": "failed" overrides "STATUS"; the
  // unknown key is skipped.
  const std::string good = R"({"STATUS": "complete", "disks": [{"status": "complete", "sourceUuid": "A",
      "changeId": "a/1", "unknownKey": 1}], "status": "failed"})";
  // A NUL byte after the document, alone or followed by more text, is refused like any other
  // trailing data. 4294967296 is one more than the largest unsigned 32-bit value and is refused
  // for percentage.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"valid, keys of any case, later key wins", good, true},
      {"NUL after the document", good + std::string(1, '\0'), false},
      {"NUL after the document and more", good + std::string("\0 {}", 4), false},
      {"trailing data", good + " {}", false},
      {"number too large", R"({"percentage": 4294967296})", false},
      {"negative byte count", R"({"totalBytes": -1})", false},
      {"text for a number", R"({"disks": [{"totalBytes": "1"}]})", false},
      {"not JSON", "backup", false},
  };
  // The same file name is rewritten for each case. An error text is expected exactly when no
  // document comes back.
  for (const auto& c : cases) {
    testsupport::WriteFile(dir_.file("m.json"), c.text);
    auto [doc, err] = ferrow::backup::loadLastBackupMetadata(dir_.path(), dir_.file("m.json"));
    EXPECT_EQ(bool(doc), c.ok) << c.name << ": " << err;
    EXPECT_EQ(err.empty(), c.ok) << c.name;
    if (doc) {
      // Only the valid case gets here, and its later lowercase key decides the status.
      EXPECT_EQ(doc->Status, "failed");
      EXPECT_EQ(ferrow::backup::GetDiskChangedId(*doc, "A"), "a/1");
    }
  }
  // A missing file is an error carrying the system's text, not an empty document.
  auto [none, err] = ferrow::backup::loadLastBackupMetadata(dir_.path(), dir_.file("missing.json"));
  EXPECT_FALSE(none);
  EXPECT_THAT(err, HasSubstr("no such file or directory"));
}

TEST_F(MetadataTest, FileNamesItsMachine) {
  const std::string path = dir_.file("backupMetadata.json");
  auto current = Doc("failed", {Disk("failed", "A", "a/2")});
  // This run's machine and the previous run's differ only in datastore.
  current->VmxPath = "[ds2] n/n.vmx";
  auto last = Doc("complete", {Disk("complete", "A", "a/1")});
  last->VmxPath = "[ds1] n/n.vmx";
  // The status posts do not carry it; the file names this run's machine, also when
  // merged with a file that named the machine's earlier place.
  EXPECT_FALSE(current->ToJson().contains("vmxPath"));
  ferrow::backup::storeBackupMetadata(dir_.path(), path, current, last);
  // The path follows the disk list and comes from current, even though the merge takes disk A's
  // record from last.
  EXPECT_THAT(testsupport::ReadFile(path), testing::EndsWith("    ],\n    \"vmxPath\": \"[ds2] n/n.vmx\"\n}"));
  auto [back, err] = ferrow::backup::loadLastBackupMetadata(dir_.path(), path);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(back->VmxPath, "[ds2] n/n.vmx");
  // A's record came from last, as for any failed disk with an earlier complete record.
  EXPECT_EQ(ferrow::backup::GetDiskChangedId(*back, "A"), "a/1");
  // A copy of the loaded document keeps the vmx path.
  EXPECT_EQ(ferrow::backup::documentCopy(*back)->VmxPath, "[ds2] n/n.vmx");
  // A document that names no machine is stored as before, without the key.
  ferrow::backup::storeBackupMetadata(dir_.path(), path, Doc("complete", {}), nullptr);
  // An empty vmx path leaves the key out rather than writing "".
  EXPECT_THAT(testsupport::ReadFile(path), testing::Not(HasSubstr("vmxPath")));
}

// Whether a backup of a machine (its vmx path and its disks) may write into the
// machine folder n whose file was read as "last".
TEST_F(MetadataTest, MachineFolderOfOneMachine) {
  const std::string x = "[ds1] n/n.vmx";
  // A previous completed document naming the given vmx path and disks.
  auto file = [&](const std::string& vmxPath, std::vector<diskStatus> disks) {
    auto doc = Doc("complete", std::move(disks));
    doc->VmxPath = vmxPath;
    return doc;
  };
  // A per-disk file that names the source disk uuid.
  auto names = [](const std::string& uuid) { return "{\"label\": \"Hard disk 1\", \"sourceUuid\": \"" + uuid + "\"}"; };
  // The saved disk of one job disk: its descriptor below the storage folder, its
  // per-disk file's text ("": no file; "->F": a link to the file F; "->": the
  // folder a link to m) and whether the job reaches it through a second mount
  // folder of the export.
  struct Saved {
    std::string at, text;
    bool otherRoot = false;
  };
  struct Case {
    const char* name;
    std::shared_ptr<backupStatus> last;  // null: no file, or one that could not be read
    std::string vmxPath;
    std::vector<std::string> uuids;
    bool refused;
    std::vector<Saved> saved = {};  // one per uuid, in order; the rest have none
  } cases[] = {
      {"no file", nullptr, "[ds2] n/n.vmx", {"Y"}, false},
      {"a file from before files named their machine", file("", {Disk("complete", "X", "x/1")}), "[ds2] n/n.vmx",
       {"Y"}, false},
      {"the same machine, the same disk", file(x, {Disk("complete", "X", "x/1")}), x, {"X"}, false},
      {"the same machine, its other disk alone", file(x, {Disk("complete", "X", "x/1")}), x, {"X2"}, false},
      {"the same machine, no disk recorded", file(x, {}), x, {"X"}, false},
      {"moved to another datastore", file(x, {Disk("complete", "X2", "x/1"), Disk("complete", "X", "x/1")}),
       "[ds2] n/n.vmx", {"Y", "X"}, false},
      {"moved after a backup that failed", file(x, {Disk("failed", "X", "x/1")}), "[ds2] n/n.vmx", {"X"}, false},
      // The file records the last job's disks only; the copies of the others tell.
      {"moved, a disk alone that the file does not record, its copy names it",
       file(x, {Disk("complete", "X2", "x/1")}), "[ds2] n/n.vmx", {"X"}, false, {{"n/x.vmdk", names("X")}}},
      {"moved, two disks, the second's copy names it", file(x, {Disk("complete", "X3", "x/1")}), "[ds2] n/n.vmx",
       {"X2", "X"}, false, {{"n/x2.vmdk", ""}, {"n/x.vmdk", names("X")}}},
      {"moved, its copy names it and the file records no disk", file(x, {}), "[ds2] n/n.vmx", {"X"}, false,
       {{"n/x.vmdk", names("X")}}},
      {"moved, its copy in the folder spelt another way", file(x, {}), "[ds2] n/n.vmx", {"X"}, false,
       {{"./n//x.vmdk", names("X")}}},
      {"moved, its copy through another mount folder of the export", file(x, {}), "[ds2] n/n.vmx", {"X"}, false,
       {{"n/x.vmdk", names("X"), true}}},
      {"the same machine, its copy names another disk", file(x, {}), x, {"X"}, false, {{"n/x.vmdk", names("Y")}}},
      {"another machine", file(x, {Disk("complete", "X", "x/1")}), "[ds2] n/n.vmx", {"Y"}, true},
      {"another machine, whose backup failed", file(x, {Disk("failed", "X", "x/1")}), "[ds2] n/n.vmx", {"Y"}, true},
      {"another machine, no disk recorded", file(x, {}), "[ds2] n/n.vmx", {"Y"}, true},
      {"another machine, no uuids on either side", file(x, {Disk("complete", "", "x/1")}), "[ds2] n/n.vmx", {""},
       true},
      {"another machine without disks", file(x, {Disk("complete", "X", "x/1")}), "[ds2] n/n.vmx", {}, true},
      {"a path spelt in another case", file(x, {Disk("complete", "X", "x/1")}), "[ds1] n/N.vmx", {"Y"}, true},
      // Machines named alike: the other machine's copy, or none, in the folder.
      {"another machine, its saved disk holds another disk's copy", file(x, {Disk("complete", "X", "x/1")}),
       "[ds2] n/n.vmx", {"Y"}, true, {{"n/y.vmdk", names("X")}}},
      {"another machine, its saved disk has no per-disk file", file(x, {}), "[ds2] n/n.vmx", {"Y"}, true,
       {{"n/y.vmdk", ""}}},
      {"another machine, its per-disk file names no disk", file(x, {}), "[ds2] n/n.vmx", {"Y"}, true,
       {{"n/y.vmdk", "{}"}}},
      {"another machine, its per-disk file is not JSON", file(x, {}), "[ds2] n/n.vmx", {"Y"}, true,
       {{"n/y.vmdk", "not JSON"}}},
      {"another machine, no uuids, its per-disk file names none", file(x, {}), "[ds2] n/n.vmx", {""}, true,
       {{"n/y.vmdk", names("")}}},
      // A copy kept elsewhere says nothing of this folder.
      {"another machine, its copy in another folder", file(x, {}), "[ds2] n/n.vmx", {"Y"}, true,
       {{"m/y.vmdk", names("Y")}}},
      {"another machine, its per-disk file a link to its copy elsewhere", file(x, {}), "[ds2] n/n.vmx", {"Y"}, true,
       {{"n/y.vmdk", "->m/y.json"}}},
      {"another machine, the folder a link to its copy's folder", file(x, {}), "[ds2] n/n.vmx", {"Y"}, true,
       {{"l/y.vmdk", "->"}}},
  };
  // What the cases expect: no refusal when last is absent or names no path, when the vmx paths are
  // equal byte for byte, or when a job disk's uuid is recorded in last (whatever its status) or is
  // named by a per-disk file reached inside folder n. Empty uuids never match, and a job with no
  // disks is refused when the paths differ.
  for (const auto& c : cases) {
    // A fresh root per case, so links and files from one case never reach another.
    testsupport::TempDir root;
    std::filesystem::create_directories(root.file("n"));
    std::filesystem::create_directories(root.file("m"));
    // A copy naming Y, kept outside n, which is the target of the link cases.
    testsupport::WriteFile(root.file("m/y.json"), names("Y"));
    std::vector<ferrow::backup::MachineDisk> disks;
    for (std::size_t i = 0; i < c.uuids.size(); i++) {
      ferrow::backup::MachineDisk& d = disks.emplace_back();
      d.sourceUuid = c.uuids[i];
      // Job disks beyond the saved list get no root and no saved path.
      if (i >= c.saved.size()) continue;
      d.root = root.path();
      if (c.saved[i].otherRoot) {
        // The same root reached through a link named mount2, so the saved path spells folder n a
        // second way.
        d.root = root.file("mount2");
        std::filesystem::create_directory_symlink(root.path(), d.root);
      }
      d.savedPath = d.root + "/" + c.saved[i].at;
      // The per-disk file sits beside the descriptor with its last five characters, ".vmdk",
      // replaced by ".json". "n/x.vmdk" gives "n/x.json", and "./n//x.vmdk" gives "./n//x.json".
      const std::string json = root.file(c.saved[i].at.substr(0, c.saved[i].at.size() - 5) + ".json");
      const std::string& text = c.saved[i].text;
      // l becomes a link to folder m, so "l/y.vmdk" has its per-disk file at m/y.json, which names
      // Y.
      if (text == "->") {
        std::filesystem::create_directory_symlink(root.file("m"), root.file("l"));
      } else if (text.rfind("->", 0) == 0) {
        // json becomes a link to root/F; for example, n/y.json points at m/y.json.
        std::filesystem::create_symlink(root.file(text.substr(2)), json);
      } else if (!text.empty()) {
        testsupport::WriteFile(json, text);
      }
    }
    // The arguments are the previous document, the storage root, the machine folder, this job's
    // vmx path and its disks. A returned error means the write is refused.
    ferrow::err::Err e = ferrow::backup::refuseOtherMachine(c.last.get(), root.path(), root.file("n"), c.vmxPath, disks);
    EXPECT_EQ(bool(e), c.refused) << c.name;
  }
  // Neither path exists here. The call still refuses, and its code and full description are
  // checked.
  ferrow::err::Err e =
      ferrow::backup::refuseOtherMachine(file(x, {}).get(), "/morra", "/morra/n", "[ds2] n/n.vmx", {{"Y", "", ""}});
  ASSERT_TRUE(e);
  // The description names the folder, the previous machine's path and this job's path.
  EXPECT_EQ(e->Code(), "ebackup-destination-location");
  EXPECT_EQ(e->Desc(),
            "The machine folder (/morra/n) holds the copies of another machine ([ds1] n/n.vmx); machine "
            "([ds2] n/n.vmx) is not saved over them. To replace them, remove that folder's configuration copies and "
            "backupMetadata.json first.");
}

TEST_F(MetadataTest, StoreFailuresAreLoggedOnly) {
  mem_->Clear();
  // With an empty folder and path, nothing is written and not a single line is logged.
  ferrow::backup::storeBackupMetadata("", "", Doc("complete", {}), nullptr);
  EXPECT_EQ(mem_->Text(), "");

  const std::string path = dir_.file("no-such-folder/backupMetadata.json");
  ferrow::backup::storeBackupMetadata(dir_.path(), path, Doc("complete", {}), nullptr);
  // A failed open is logged with the path twice, the second time inside the system error, and no
  // success line follows.
  EXPECT_TRUE(mem_->Contains("[E] Problem in Creating file (" + path + "), reason (open " + path +
                             ": no such file or directory)"));
  EXPECT_FALSE(mem_->Contains("successfully"));

  // A folder in the file's place: the complete file cannot be renamed over it, and
  // the temporary file does not stay behind.
  std::filesystem::create_directory(dir_.file("taken.json"));
  // A non-empty directory stands where the file goes, so the final rename onto it fails after the
  // temporary file was written.
  std::filesystem::create_directory(dir_.file("taken.json/inside"));
  ferrow::backup::storeBackupMetadata(dir_.path(), dir_.file("taken.json"), Doc("complete", {}), nullptr);
  EXPECT_TRUE(
      mem_->Contains("[E] Problem in writing file (" + dir_.file("taken.json") + "), reason (rename "));
  // Only the directory remains, so the temporary file was removed after the failed rename.
  EXPECT_EQ(Entries(), std::vector<std::string>{"taken.json"});
}

// ---------------------------------------------------------------- per-disk file

DiskSpecExtended DiskRecord() {
  // A full per-disk record; its empty strings show that such values are written as "".
  DiskSpecExtended d;
  d.Label = "Hard disk 1";
  d.SourceDeviceKey = 2000;
  d.ChangeId = "52 aa/5";
  d.PrevChangeId = "*";
  d.SourceUuid = "src-uuid";
  d.DdbUuid = "60 00 c2 9a";
  d.DestinationUuid = "dst-uuid";
  d.SourcePath = "[ds1] vm/vm.vmdk";
  d.SnapshotPath = "[ds1] vm/vm-000001.vmdk";
  d.DestinationPath = "[ds1] vm/vm.vmdk";
  d.StoragePath = "";
  d.TotalBytes = 1048576;
  d.ChangedBytes = 131072;
  d.ChangedDataMD5 = "";
  d.NfsServer = "10.0.0.5";
  d.NfsShare = "/export";
  d.DsType = "nfs";
  // Two areas, built area by area, so the list is written as an array.
  d.ChangedAreas = Areas{{0, 65536}, {524288, 65536}};
  d.ChangedAreasOrigin = AreasOrigin::Built;
  // An empty list with origin Answer, which is written as [] rather than null.
  d.ChangedAreasAll = Areas{};
  d.ChangedAreasAllOrigin = AreasOrigin::Answer;
  return d;
}

TEST_F(MetadataTest, DiskFileLayoutAndReadBack) {
  const std::string dest = dir_.file("vm.vmdk");
  // The per-disk file is named from the destination disk path; here vm.vmdk gives vm.json.
  ferrow::backup::storeBackupMetadataDisk(DiskRecord(), dir_.path(), dest);
  const std::string path = dir_.file("vm.json");
  // Area entries use the capitalised keys Start and Length, and the origins are not written.
  const std::string want = R"({
    "label": "Hard disk 1",
    "sourceDeviceKey": 2000,
    "changeId": "52 aa/5",
    "prevChangeId": "*",
    "sourceUuid": "src-uuid",
    "ddbUuid": "60 00 c2 9a",
    "destinationUuid": "dst-uuid",
    "sourcePath": "[ds1] vm/vm.vmdk",
    "snapshotPath": "[ds1] vm/vm-000001.vmdk",
    "destinationPath": "[ds1] vm/vm.vmdk",
    "storagePath": "",
    "totalBytes": 1048576,
    "changedBytes": 131072,
    "changedDataMD5": "",
    "nfsServer": "10.0.0.5",
    "nfsShare": "/export",
    "dsType": "nfs",
    "changedAreas": [
        {
            "Start": 0,
            "Length": 65536
        },
        {
            "Start": 524288,
            "Length": 65536
        }
    ],
    "changedAreasAll": []
})";
  EXPECT_EQ(testsupport::ReadFile(path), want);
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_TRUE(mem_->Contains("[I] Disk backup metadata stored: (" + path + ")"));

  auto [back, err] = ferrow::backup::loadDiskBackupMetadata(dir_.path(), path);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(back->PrevChangeId, "*");
  EXPECT_EQ(back->NfsShare, "/export");
  EXPECT_EQ(back->ChangedAreas, (std::optional<Areas>(Areas{{0, 65536}, {524288, 65536}})));
  // The [] written for changedAreasAll reads back as a present, empty list, not as absent.
  ASSERT_TRUE(back->ChangedAreasAll);
  EXPECT_TRUE(back->ChangedAreasAll->empty());
  EXPECT_TRUE(mem_->Contains("[I] Disk backup metadata " + path + " loaded."));
}

// A missing list is null whatever its origin. An empty list is null only when its origin is Built,
// and [] when it is Answer. A list with areas is written as its areas.
TEST_F(MetadataTest, EmptyListIsNullOnlyWhenBuiltAreaByArea) {
  struct Case {
    std::optional<Areas> list;
    AreasOrigin origin;
    std::string json;
  } cases[] = {
      {std::nullopt, AreasOrigin::Answer, "null"},
      {std::nullopt, AreasOrigin::Built, "null"},
      {Areas{}, AreasOrigin::Built, "null"},
      {Areas{}, AreasOrigin::Answer, "[]"},
      {Areas{{512, 512}}, AreasOrigin::Built, R"([{"Start":512,"Length":512}])"},
  };
  for (const auto& c : cases) {
    DiskSpecExtended d = DiskRecord();
    d.ChangedAreas = c.list;
    d.ChangedAreasOrigin = c.origin;
    d.ChangedAreasAll = c.list;
    d.ChangedAreasAllOrigin = c.origin;
    // The compact JSON form, so dump() gives no spaces.
    auto j = ferrow::backup::ToJson(d);
    EXPECT_EQ(j["changedAreas"].dump(), c.json);
    EXPECT_EQ(j["changedAreasAll"].dump(), c.json);
  }
}

TEST_F(MetadataTest, DiskFileNameNeverReplacesTheDisk) {
  struct Case {
    std::string dest, want;
  } cases[] = {
      {"/morra/vm/disk.vmdk", "/morra/vm/disk.json"},
      {"/morra/x.vmdk/disk.vmdk", "/morra/x.vmdk/disk.json"},  // a folder's name never moves it
      {"/morra/vm/disk.vmdk.vmdk", "/morra/vm/disk.vmdk.json"},
      {"/morra/vm/disk-flat", "/morra/vm/disk-flat.json"},
      {"", ".json"},
  };
  // Only a final ".vmdk" on the file name is replaced; any other name gets ".json" appended, so
  // the disk itself is never the target. "" gives ".json".
  for (const auto& c : cases) EXPECT_EQ(ferrow::backup::diskMetadataPath(c.dest), c.want) << c.dest;

  const std::string disk = dir_.file("disk.img");
  testsupport::WriteFile(disk, "disk data");
  ferrow::backup::storeBackupMetadataDisk(DiskRecord(), dir_.path(), disk);
  // The disk's own content is untouched, and its record goes to disk.img.json beside it.
  EXPECT_EQ(testsupport::ReadFile(disk), "disk data");
  EXPECT_TRUE(testsupport::Exists(dir_.file("disk.img.json")));
}

// A copy found unchanged holds the new snapshot too: its record then names the
// new change id, made from the one found unchanged with no area copied, and
// keeps all else (the areas in use, null or [] as they were). A record that
// names another change id than the one found unchanged, or none there, is left
// as it lies; what a record says is read back as written.
TEST_F(MetadataTest, AnUnchangedCopysRecordNamesTheNewChangeId) {
  using ferrow::backup::readSavedCopyRecord;
  using ferrow::backup::restampBackupMetadataDisk;
  using ferrow::backup::storeBackupMetadataDisk;
  DiskSpecExtended nullLists = DiskRecord();
  // A different previous change id also tells the two runs apart in the trace.
  nullLists.PrevChangeId = "52 aa/4";
  // Empty and Built, so written as null; with ChangedAreasAll reset as well, both lists are null.
  nullLists.ChangedAreas = Areas{};  // built area by area: null
  nullLists.ChangedAreasAll.reset();
  // Runs once with DiskRecord's lists (areas and []) and once with both lists null.
  for (const DiskSpecExtended& rec : {DiskRecord(), nullLists}) {
    SCOPED_TRACE(rec.PrevChangeId);
    mem_->Clear();
    const std::string dest = dir_.file("vm.vmdk"), path = dir_.file("vm.json");
    storeBackupMetadataDisk(rec, dir_.path(), dest);
    // The record a restamp should yield: the new change id, the id found unchanged as previous, no
    // changed bytes, an empty list of areas written as [], and everything else kept.
    DiskSpecExtended now = rec;
    now.ChangeId = "52 aa/6";
    now.PrevChangeId = "52 aa/5";
    now.ChangedBytes = 0;
    now.ChangedAreas = Areas{};
    now.ChangedAreasOrigin = AreasOrigin::Answer;
    // Written under another name to get the expected text from the same writer, then removed so
    // that only vm.json is left in the folder.
    storeBackupMetadataDisk(now, dir_.path(), dir_.file("want.vmdk"));
    const std::string want = testsupport::ReadFile(dir_.file("want.json"));
    std::filesystem::remove(dir_.file("want.json"));
    // The stored record must differ from the expected one before the restamp, or the checks below
    // would prove nothing.
    ASSERT_NE(testsupport::ReadFile(path), want);

    // The arguments are the folder, the disk path, the source uuid, the change id found unchanged
    // and the new one. "" means the record was rewritten.
    EXPECT_EQ(restampBackupMetadataDisk(dir_.path(), dest, "src-uuid", "52 aa/5", "52 aa/6"), "");
    EXPECT_EQ(testsupport::ReadFile(path), want);
    EXPECT_EQ(Entries(), std::vector<std::string>{"vm.json"});
    const auto read = readSavedCopyRecord(dir_.path(), path);
    EXPECT_EQ(read.why, "");
    EXPECT_EQ(read.changeId, "52 aa/6");
    EXPECT_EQ(read.prevChangeId, "52 aa/5");
    EXPECT_EQ(read.sourceUuid, "src-uuid");
    auto [back, err] = ferrow::backup::loadDiskBackupMetadata(dir_.path(), path);
    ASSERT_TRUE(back) << err;
    // The all-areas list keeps whatever form it had, present and empty or absent.
    EXPECT_EQ(back->ChangedAreasAll, rec.ChangedAreasAll);

    // The same snapshot again: nothing to rewrite.
    mem_->Clear();
    // The record already names aa/6, so nothing is rewritten and nothing is logged as stored.
    EXPECT_EQ(restampBackupMetadataDisk(dir_.path(), dest, "src-uuid", "52 aa/6", "52 aa/6"), "");
    EXPECT_EQ(testsupport::ReadFile(path), want);
    EXPECT_FALSE(mem_->Contains("Disk backup metadata stored")) << mem_->Text();
    // Another copy than the one found unchanged, or one of another disk: left as it lies.
    EXPECT_EQ(restampBackupMetadataDisk(dir_.path(), dest, "src-uuid", "52 aa/3", "52 aa/7"),
              "holds change id (52 aa/6), not (52 aa/3)");
    // A different source uuid is refused even when the change id matches.
    EXPECT_THAT(restampBackupMetadataDisk(dir_.path(), dest, "other-uuid", "52 aa/6", "52 aa/7"),
                HasSubstr("is the copy of another source disk"));
    EXPECT_EQ(testsupport::ReadFile(path), want);
    // A refusal is logged with the new change id that could not be recorded.
    EXPECT_TRUE(mem_->Contains("[E] Could not record change id (52 aa/7) in (" + path + ")")) << mem_->Text();
    // Found unchanged again from the change id it was made from (its job ended
    // before its records were stored): rewritten for this run.
    EXPECT_EQ(restampBackupMetadataDisk(dir_.path(), dest, "src-uuid", "52 aa/5", "52 aa/8"), "");
    EXPECT_EQ(readSavedCopyRecord(dir_.path(), path).changeId, "52 aa/8");
    EXPECT_EQ(readSavedCopyRecord(dir_.path(), path).prevChangeId, "52 aa/5");
    // Removed so the next record starts from an empty folder.
    std::filesystem::remove(path);
  }
  // A missing per-disk file gives an error and is not created.
  EXPECT_THAT(restampBackupMetadataDisk(dir_.path(), dir_.file("gone.vmdk"), "src-uuid", "a", "b"),
              HasSubstr("no such file or directory"));
  EXPECT_FALSE(testsupport::Exists(dir_.file("gone.json")));
  EXPECT_THAT(readSavedCopyRecord(dir_.path(), dir_.file("gone.json")).why, HasSubstr("no such file or directory"));
}

// null and a missing key both read as absent lists; [] reads as present and empty, and list keys
// also ignore case.
TEST_F(MetadataTest, DiskFileReading) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    bool hasChanged, hasAll;
  } cases[] = {
      {"null lists are absent", R"({"changedAreas": null, "changedAreasAll": null})", true, false, false},
      {"missing lists are absent", R"({"label": "x"})", true, false, false},
      {"[] is present and empty", R"({"CHANGEDAREAS": [], "changedAreasAll": []})", true, true, true},
      {"NUL after the document", std::string(R"({"changedAreasAll": []})") + '\0', false, false, false},
      {"area of the wrong type", R"({"changedAreasAll": [{"Start": "0", "Length": 1}]})", false, false,
       false},
      {"lists of the wrong type", R"({"changedAreasAll": {}})", false, false, false},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(dir_.file("d.json"), c.text);
    auto [rec, err] = ferrow::backup::loadDiskBackupMetadata(dir_.path(), dir_.file("d.json"));
    // ASSERT ends the test at the first mismatch, so the checks below only ever see records of
    // valid cases.
    ASSERT_EQ(bool(rec), c.ok) << c.name << ": " << err;
    if (!rec) continue;
    EXPECT_EQ(bool(rec->ChangedAreas), c.hasChanged) << c.name;
    EXPECT_EQ(bool(rec->ChangedAreasAll), c.hasAll) << c.name;
  }
  auto [none, err] = ferrow::backup::loadDiskBackupMetadata(dir_.path(), dir_.file("missing.json"));
  EXPECT_FALSE(none);
  EXPECT_THAT(err, HasSubstr("no such file or directory"));
}

}  // namespace

// Every saved disk name the program accepts ("<name>-flat.vmdk" within the
// file-name limit) gets its per-disk file, however long: the temporary name it
// is written under fits the limit too.
TEST_F(MetadataTest, DiskFileOfTheLongestNames) {
  // Stems of 1, 235, 236 and 245 bytes, and one of 245 bytes made of 'x' and 122 two-byte
  // characters.
  struct Case {
    std::string stem;
  } cases[] = {{"d"}, {std::string(235, 'a')}, {std::string(236, 'b')}, {std::string(245, 'c')},
               // "é" is two bytes: a cut name stays valid UTF-8.
               {std::string(1, 'x') + [] {
                  std::string s;
                  // 122 times two bytes, plus the leading 'x', gives 245 bytes.
                  for (int i = 0; i < 122; ++i) s += "\xc3\xa9";
                  return s;
                }()}};
  for (const auto& c : cases) {
    // 245 plus the ten bytes of "-flat.vmdk" is 255, so 245 is the largest stem a case may use.
    ASSERT_LE((c.stem + "-flat.vmdk").size(), 255u);
    mem_->Clear();
    const std::string dest = dir_.file(c.stem + ".vmdk");
    ferrow::backup::storeBackupMetadataDisk(DiskRecord(), dir_.path(), dest);
    // The per-disk file is the stem plus ".json", at most 250 bytes here.
    const std::string path = dir_.file(c.stem + ".json");
    EXPECT_TRUE(testsupport::Exists(path)) << c.stem.size();
    EXPECT_TRUE(mem_->Contains("Disk backup metadata stored: (" + path + ")")) << c.stem.size();
    auto [rec, err] = ferrow::backup::loadDiskBackupMetadata(dir_.path(), path);
    // The record written for each long name loads without error.
    EXPECT_EQ(err, "") << c.stem.size();
    // Only the per-disk file remains, so no temporary name is left behind, whatever its length.
    EXPECT_EQ(Entries(), std::vector<std::string>{c.stem + ".json"}) << c.stem.size();
    // Removed so the next case's folder check sees only its own file.
    std::filesystem::remove(path);
  }
}
