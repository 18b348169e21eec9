// The backup's planning rules (base or incremental, which areas, which change id)
// and the narrowing against the allocated areas, with a scripted change query.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../storage/storage_fixture.h"
#include "backup/backup_impl.h"
#include "backup/storage/saved_disk.h"
#include "log/log.h"
#include "test_support.h"

namespace ferrow::backup {
namespace {

using Areas = std::vector<DiskChangeExtent>;
using OptAreas = std::optional<Areas>;

constexpr uint64_t kTotal = 1 << 20;

// Answers per change id; an id without an answer fails. Records every id asked.
struct scriptedQuery {
  std::map<std::string, Areas> answers;
  std::vector<std::string> asked;
  changedAreasQuery fn() {
    return [this](const DiskSpec&, const std::string& id) -> std::pair<OptAreas, std::string> {
      asked.push_back(id);
      auto it = answers.find(id);
      if (it == answers.end()) return {std::nullopt, "FileFault"};
      return {it->second, ""};
    };
  }
};

std::shared_ptr<backupStatus> previousRun(const std::string& state, const std::string& changeId) {
  auto doc = std::make_shared<backupStatus>();
  diskStatus other;
  other.SourceUuid = "uuid-other";
  other.Status = "complete";
  other.ChangeId = "other/9";
  diskStatus d;
  d.SourceUuid = "uuid-1";
  d.Status = state;
  d.ChangeId = changeId;
  doc->Disks = {other, d};
  return doc;
}

struct planCase {
  const char* name;
  std::string prevChangeId;
  uint64_t changedBytes;                 // as the job file gives it
  std::shared_ptr<backupStatus> last;    // previous run's document, or null
  std::vector<std::string> wantAsked;    // change ids queried
  std::string wantPrev;                  // effective prevChangeId
  OptAreas wantChanged;
  OptAreas wantAll;
  uint64_t wantBytes;
  std::string wantLine;                  // a log line that must be there
  PartialMark mark{};                    // what lies at the saved disk's mark
  CopyVerdict copy{};                    // the verdict on the saved copy
  std::optional<SavedCopyRecord> record{};  // the copy's own record (none: not known)
};

// A record of a copy of the planned disk holding changeId, made from prevChangeId.
SavedCopyRecord holding(const std::string& changeId, const std::string& prevChangeId = "c/1") {
  SavedCopyRecord r;
  r.sourceUuid = "uuid-1";
  r.changeId = changeId;
  r.prevChangeId = prevChangeId;
  return r;
}

// The verdict on a whole saved copy whose one extent begins 100 sectors into its flat file.
CopyVerdict offsetCopyVerdict() {
  storagetest::StorageRoot storage;
  const std::string mount = storage.mountFolder("share_nfs1_7");
  std::filesystem::create_directories(mount + "/vm");
  testsupport::WriteFile(mount + "/vm/d.vmdk", "# Disk DescriptorFile\nRW 8 FLAT \"d-flat.vmdk\" 100\n");
  testsupport::WriteFile(mount + "/vm/d-flat.vmdk", std::string(55296, 'x'));
  return SavedDisk(mount, mount + "/vm/d.vmdk").verdict();
}

TEST(BackupPlanning, ChoosesTheCopyAndItsAreas) {
  const Areas used = {{0, 65536}, {524288, 131072}};
  const Areas since5 = {{524288, 65536}};
  const Areas whole = {{0, static_cast<int64_t>(kTotal)}};
  const CopyVerdict offsetCopy = offsetCopyVerdict();
  ASSERT_EQ(offsetCopy.notWhole, "");
  ASSERT_NE(offsetCopy.otherForm, "");
  SavedCopyRecord noRecord;
  noRecord.why = "open d.json: No such file or directory";
  const std::vector<planCase> cases = {
      {"base as requested", "*", 0, nullptr, {"*"}, "*", used, used, 196608,
       "Will do base backup for disk ([ds1] a/a.vmdk) as requested."},
      {"no change id and no metadata", "", 0, nullptr, {"*"}, "*", used, used, 196608,
       "No PrevChangeId found for disk ([ds1] a/a.vmdk), do base backup."},
      {"incremental from the given id", "c/5", 0, nullptr, {"c/5"}, "c/5", since5, std::nullopt, 65536,
       "Effective prevChangeId is (c/5) for disk ([ds1] a/a.vmdk)."},
      {"metadata's completed id wins", "stale", 0, previousRun("complete", "c/5"), {"c/5"}, "c/5", since5,
       std::nullopt, 65536, "Effective prevChangeId is (c/5) for disk ([ds1] a/a.vmdk)."},
      {"failed disk in metadata: base", "c/5", 0, previousRun("failed", "c/5"), {"*"}, "*", used, used, 196608,
       "backup metadata has no info, or disk status is not complete, for disk [ds1] a/a.vmdk. do base backup."},
      {"completed record without id: base", "c/5", 0, previousRun("complete", ""), {"*"}, "*", used, used,
       196608, "No PrevChangeId found for disk ([ds1] a/a.vmdk), do base backup."},
      {"whole disk asked: no query, id kept", "", kTotal, previousRun("complete", "c/5"), {}, "", whole,
       std::nullopt, kTotal, "ChangedAreas is null, Backup whole disk for disk ([ds1] a/a.vmdk)."},
      {"failed query: whole disk", "c/7", 0, nullptr, {"c/7"}, "c/7", whole, std::nullopt, kTotal,
       "[W] Query changed disk areas failed (FileFault), transfer all disk data."},
      {"empty answer stays empty", "c/6", 0, nullptr, {"c/6"}, "c/6", Areas{}, std::nullopt, 0,
       "Effective prevChangeId is (c/6)"},
      // A copy that did not complete left the mark: only a copy from the change id
      // it names builds on what it left.
      {"marked from the same id: incremental", "stale", 0, previousRun("complete", "c/5"), {"c/5"}, "c/5", since5,
       std::nullopt, 65536, "carries the mark of an incremental copy from (c/5) that did not complete",
       PartialMark{true, "c/5", ""}},
      {"marked by a copy made anew: base", "stale", 0, previousRun("complete", "c/5"), {"*"}, "*", used, used, 196608,
       "carries the mark of a backup that did not complete (it was left by a copy made anew), do base backup.",
       PartialMark{true, "*", ""}},
      {"marked from another id: base", "c/5", 0, nullptr, {"*"}, "*", used, used, 196608,
       "did not complete (it names change id c/4, not c/5), do base backup.", PartialMark{true, "c/4", ""}},
      {"marked without an id: base", "c/5", 0, nullptr, {"*"}, "*", used, used, 196608,
       "did not complete (it names no change id), do base backup.", PartialMark{true, "", ""}},
      {"unreadable mark: base", "c/5", 0, nullptr, {"*"}, "*", used, used, 196608,
       "did not complete (it cannot be read: open x: Invalid argument), do base backup.",
       PartialMark{true, "", "open x: Invalid argument"}},
      {"whole disk asked on a marked copy: base", "c/5", kTotal, nullptr, {}, "*", whole, std::nullopt, kTotal,
       "did not complete (it names no change id), do base backup.", PartialMark{true, "", ""}},
      {"base asked on a marked copy", "*", 0, nullptr, {"*"}, "*", used, used, 196608,
       "Will do base backup for disk ([ds1] a/a.vmdk) as requested.", PartialMark{true, "c/5", ""}},
      // A copy that is not whole is built on by no copy: it is made anew.
      {"cut copy: base", "stale", 0, previousRun("complete", "c/5"), {"*"}, "*", used, used, 196608,
       "[W] The saved copy of disk ([ds1] a/a.vmdk) is not whole: its flat file (f) holds 1 bytes, fewer than the "
       "2 bytes its descriptor gives; do base backup.",
       PartialMark{}, {"its flat file (f) holds 1 bytes, fewer than the 2 bytes its descriptor gives", ""}},
      {"cut copy marked from the same id: base", "stale", 0, previousRun("complete", "c/5"), {"*"}, "*", used, used,
       196608, "is not whole: cut; do base backup.", PartialMark{true, "c/5", ""}, {"cut", ""}},
      {"whole disk asked on a cut copy: base", "c/5", kTotal, nullptr, {}, "*", whole, std::nullopt, kTotal,
       "is not whole: cut; do base backup.", PartialMark{}, {"cut", ""}},
      {"base asked on a cut copy", "*", 0, nullptr, {"*"}, "*", used, used, 196608,
       "Will do base backup for disk ([ds1] a/a.vmdk) as requested.", PartialMark{}, {"cut", ""}},
      // Records that call a copy complete do not make it there: an incremental
      // builds on the copy at the place this job saves the disk, changed or not.
      {"copy gone, records complete: base", "stale", 0, previousRun("complete", "c/6"), {"*"}, "*", used, used,
       196608, "[W] The saved copy of disk ([ds1] a/a.vmdk) is not whole: its descriptor (d) is not there; do base "
       "backup.", PartialMark{}, {"its descriptor (d) is not there", ""}},
      // A whole copy in another form (an extent at an offset) is not rewritten in place.
      {"copy in another form: base", "stale", 0, previousRun("complete", "c/5"), {"*"}, "*", used, used, 196608,
       "[W] The saved copy of disk ([ds1] a/a.vmdk) is not in the form this program builds on: " +
           offsetCopy.otherForm + "; do base backup.",
       PartialMark{}, offsetCopy},
      // The copy built on is the one the records speak of: its own record holds
      // the change id the incremental starts from, wherever that id came from.
      {"copy holds the recorded id: incremental", "stale", 0, previousRun("complete", "c/5"), {"c/5"}, "c/5", since5,
       std::nullopt, 65536, "Effective prevChangeId is (c/5) for disk ([ds1] a/a.vmdk).", PartialMark{}, {},
       holding("c/5")},
      {"older copy than the records: base", "stale", 0, previousRun("complete", "c/5"), {"*"}, "*", used, used,
       196608, "[W] The saved copy of disk ([ds1] a/a.vmdk) holds change id (c/4), not (c/5); do base backup.",
       PartialMark{}, {}, holding("c/4")},
      {"older copy than the job file's id: base", "c/5", 0, nullptr, {"*"}, "*", used, used, 196608,
       "[W] The saved copy of disk ([ds1] a/a.vmdk) holds change id (c/4), not (c/5); do base backup.",
       PartialMark{}, {}, holding("c/4")},
      {"no record beside the copy: base", "stale", 0, previousRun("complete", "c/5"), {"*"}, "*", used, used, 196608,
       "[W] The saved copy of disk ([ds1] a/a.vmdk) has no readable record of the change id it holds (open d.json: "
       "No such file or directory); do base backup.",
       PartialMark{}, {}, noRecord},
      {"unfinished copy from the id replaced the record: incremental", "stale", 0, previousRun("complete", "c/5"),
       {"c/5"}, "c/5", since5, std::nullopt, 65536,
       "carries the mark of an incremental copy from (c/5) that did not complete", PartialMark{true, "c/5", ""}, {},
       holding("c/6", "c/5")},
      // A copy from the id that completed while its job ended before the records did.
      {"a newer copy made from the id: incremental", "stale", 0, previousRun("complete", "c/5"), {"c/5"}, "c/5",
       since5, std::nullopt, 65536, "Effective prevChangeId is (c/5) for disk ([ds1] a/a.vmdk).", PartialMark{}, {},
       holding("c/6", "c/5")},
      {"a newer copy made from another id: base", "stale", 0, previousRun("complete", "c/5"), {"*"}, "*", used, used,
       196608, "holds change id (c/6), not (c/5); do base backup.", PartialMark{}, {}, holding("c/6", "c/4")},
      {"marked from another id: the mark's refusal", "c/5", 0, nullptr, {"*"}, "*", used, used, 196608,
       "did not complete (it names change id c/4, not c/5), do base backup.", PartialMark{true, "c/4", ""}, {},
       holding("c/4")},
      // A whole disk rewrites every area a restore reads: it builds on no change id.
      {"whole disk asked on an older copy: no record asked", "c/5", kTotal, nullptr, {}, "c/5", whole, std::nullopt,
       kTotal, "ChangedAreas is null, Backup whole disk for disk ([ds1] a/a.vmdk).", PartialMark{}, {},
       holding("c/4")},
      {"whole disk asked without an id: no record asked", "", kTotal, nullptr, {}, "", whole, std::nullopt, kTotal,
       "ChangedAreas is null, Backup whole disk for disk ([ds1] a/a.vmdk).", PartialMark{}, {}, holding("c/4")},
      {"base asked over an older copy", "*", 0, nullptr, {"*"}, "*", used, used, 196608,
       "Will do base backup for disk ([ds1] a/a.vmdk) as requested.", PartialMark{}, {}, holding("c/4")},
  };
  for (const planCase& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedQuery q;
    q.answers = {{"*", used}, {"c/5", since5}, {"c/6", {}}};
    DiskSpec disk;
    disk.SourcePath = "[ds1] a/a.vmdk";
    disk.SourceUuid = "uuid-1";
    disk.TotalBytes = kTotal;
    disk.ChangedBytes = c.changedBytes;
    disk.PrevChangeId = c.prevChangeId;
    areasOrigins origins;
    auto mem = std::make_shared<log::MemoryOutput>();
    log::Get().AddOutput(mem);
    planDisk(disk, origins, c.last.get(), q.fn(), &c.mark, c.copy, c.record ? &*c.record : nullptr);
    log::Get().RemoveOutput(mem);
    EXPECT_EQ(q.asked, c.wantAsked);
    EXPECT_EQ(disk.PrevChangeId, c.wantPrev);
    EXPECT_EQ(disk.ChangedAreas, c.wantChanged);
    EXPECT_EQ(disk.ChangedAreasAll, c.wantAll);
    EXPECT_EQ(disk.ChangedBytes, c.wantBytes);
    EXPECT_TRUE(mem->Contains(c.wantLine)) << mem->Text();
  }
}

// A disk's file lies where a machine folder's backup metadata file lies: this
// job's own (by place, however spelled), or another machine's that is there now.
// What the disk's own copy left there, a name that only looks alike and a folder
// no machine uses are no such file.
TEST(BackupPlanning, ADiskFileAtAMachinesMetadataFile) {
  testsupport::TempDir tmp;
  const std::string m = tmp.path();
  std::filesystem::create_directories(m + "/n");
  std::filesystem::create_directories(m + "/own");
  std::filesystem::create_directory_symlink(m + "/own", m + "/own-link");
  testsupport::WriteFile(m + "/n/backupMetadata.json", "{\"status\": \"complete\", \"disks\": []}\n");
  testsupport::WriteFile(m + "/n/x.vmdk", "RW 8 VMFS \"x-flat.vmdk\" 0\n");
  testsupport::WriteFile(m + "/n/x.json", "{\"sourceUuid\": \"u-1\"}\n");
  std::filesystem::create_directories(m + "/mine");
  testsupport::WriteFile(m + "/mine/backupMetadata.json", "{\"sourceUuid\": \"u-1\"}\n");
  std::filesystem::create_directories(m + "/d");
  testsupport::WriteFile(m + "/d/backupMetadata.json", "RW 8 VMFS \"backupMetadata-flat.json\" 0\n");
  // This job's metadata file, reached through another mount folder of the export.
  const std::string own = storagePlaceOf(m + "/own-link", m + "/own-link/backupMetadata.json");
  const struct {
    std::string descriptor;
    std::string want;
  } cases[] = {
      {m + "/n/backupMetadata.vmdk", m + "/n/backupMetadata.json"},  // another machine's, there now
      {m + "/n/./backupMetadata", m + "/n/backupMetadata.json"},
      {m + "/n/backupMetadata.json", m + "/n/backupMetadata.json"},  // as the descriptor
      {m + "/own/backupMetadata.vmdk", m + "/own/backupMetadata.json"},  // this job's, not made yet
      {m + "/own/backupMetadata.json", m + "/own/backupMetadata.json"},
      {m + "/mine/backupMetadata.vmdk", ""},  // the disk's own per-disk file
      {m + "/d/backupMetadata.json", ""},     // the disk's own descriptor
      {m + "/m/backupMetadata.vmdk", ""},     // no machine's folder
      {m + "/n/backupMetadata_1.vmdk", ""},
      {m + "/n/backupmetadata.vmdk", ""},
      {m + "/n/backupMetadata.vmdk.vmdk", ""},
      {m + "/n/x.vmdk", ""},
      {m + "/own/x.vmdk", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(machineMetadataFileOf(m, c.descriptor, "u-1", own), c.want) << c.descriptor;
  // Another disk's per-disk file there is no file of this one's copy either.
  EXPECT_EQ(machineMetadataFileOf(m, m + "/mine/backupMetadata.vmdk", "u-2", own), m + "/mine/backupMetadata.json");
  // Without a metadata file of its own (no mounted storage) only what lies there counts.
  EXPECT_EQ(machineMetadataFileOf(m, m + "/own/backupMetadata.vmdk", "u-1", ""), "");
}

// An answer that cannot describe the disk is a failed query: the disk is copied
// whole, and no byte count is made from it.
TEST(BackupPlanning, InvalidAnswerIsAFailedQuery) {
  const int64_t total = kTotal;
  const std::pair<Areas, std::string> cases[] = {
      {{{0, 65536}, {131072, -512}}, "area 1 {Start:131072 Length:-512} has a negative length"},
      {{{-512, 1024}}, "area 0 {Start:-512 Length:1024} has a negative start"},
      {{{65536, std::numeric_limits<int64_t>::max()}}, "area 0 {Start:65536 Length:9223372036854775807} ends past the 64-bit range"},
      {{{total - 65536, 65537}}, "area 0 {Start:983040 Length:65537} ends past the disk's capacity of 1048576 bytes"},
  };
  for (const std::string prev : {"*", "c/8"}) {
    for (const auto& [answer, fault] : cases) {
      SCOPED_TRACE(prev + ": " + fault);
      scriptedQuery q;
      q.answers = {{prev, answer}};
      DiskSpec disk;
      disk.SourcePath = "[ds1] a/a.vmdk";
      disk.TotalBytes = kTotal;
      disk.PrevChangeId = prev;
      areasOrigins origins;
      auto mem = std::make_shared<log::MemoryOutput>();
      log::Get().AddOutput(mem);
      planDisk(disk, origins, nullptr, checkedQuery(q.fn()));
      log::Get().RemoveOutput(mem);
      EXPECT_EQ(disk.ChangedAreas, (Areas{{0, total}}));
      EXPECT_EQ(disk.ChangedAreasAll, std::nullopt);
      EXPECT_EQ(disk.ChangedBytes, kTotal);
      EXPECT_TRUE(mem->Contains("[W] Query changed disk areas failed (invalid changed areas in the answer: " + fault +
                                "), transfer all disk data."))
          << mem->Text();
    }
  }
  // Areas up to the disk's end, empty ones and an empty answer pass unchanged.
  for (const Areas& answer : {Areas{{0, 0}, {total - 512, 512}, {total, 0}}, Areas{}}) {
    scriptedQuery q;
    q.answers = {{"c/9", answer}};
    DiskSpec disk;
    disk.TotalBytes = kTotal;
    auto [areas, e] = checkedQuery(q.fn())(disk, "c/9");
    EXPECT_EQ(e, "");
    EXPECT_EQ(areas, answer);
  }
}

struct narrowCase {
  const char* name;
  std::string prevChangeId;
  bool skip;          // the allocated-block query failed and that is tolerated
  bool forIncremental;
  bool usedQueryFails;
  bool wantReaccount;
  OptAreas wantChanged;
  OptAreas wantAll;
  AreasOrigin wantChangedOrigin;
  AreasOrigin wantAllOrigin;
};

TEST(BackupPlanning, NarrowsToTheAllocatedAreas) {
  const Areas planned = {{0, 65536}, {1048576, 65536}};
  const Areas allocated = {{0, 131072}, {262144, 131072}};
  const Areas used = {{0, 393216}};
  using O = AreasOrigin;
  const std::vector<narrowCase> cases = {
      {"base copies the allocated areas", "*", false, true, false, true, allocated, allocated, O::Built, O::Built},
      {"incremental narrowed", "c/5", false, true, false, true, Areas{{0, 65536}}, allocated, O::Built, O::Built},
      {"incremental kept without the setting", "c/5", false, false, false, false, planned, allocated, O::Answer,
       O::Built},
      {"no allocated blocks: used areas asked", "c/5", true, true, false, false, planned, used, O::Answer,
       O::Answer},
      {"no allocated blocks, query fails", "c/5", true, true, true, false, planned, std::nullopt, O::Answer,
       O::Answer},
  };
  for (const narrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedQuery q;
    if (!c.usedQueryFails) q.answers["*"] = used;
    DiskSpec disk;
    disk.PrevChangeId = c.prevChangeId;
    disk.TotalBytes = kTotal;
    disk.ChangedAreas = planned;
    areasOrigins origins;
    auto [reaccount, e] = narrowPlannedAreas(disk, origins, c.skip, c.skip ? Areas{} : allocated,
                                             c.forIncremental, q.fn());
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(reaccount, c.wantReaccount);
    EXPECT_EQ(disk.ChangedAreas, c.wantChanged);
    EXPECT_EQ(disk.ChangedAreasAll, c.wantAll);
    EXPECT_EQ(origins.changed, c.wantChangedOrigin);
    EXPECT_EQ(origins.all, c.wantAllOrigin);
  }
}

TEST(BackupPlanning, NarrowingWithoutOverlapIsAnEmptyBuiltList) {
  scriptedQuery q;
  DiskSpec disk;
  disk.PrevChangeId = "c/5";
  disk.ChangedAreas = Areas{{1048576, 65536}};
  areasOrigins origins;
  auto [reaccount, e] = narrowPlannedAreas(disk, origins, false, Areas{{0, 131072}}, true, q.fn());
  ASSERT_EQ(e, nullptr);
  EXPECT_TRUE(reaccount);
  ASSERT_TRUE(disk.ChangedAreas);
  EXPECT_TRUE(disk.ChangedAreas->empty());
  // Written as null, so that a restore does not take it for "nothing to write".
  EXPECT_EQ(origins.changed, AreasOrigin::Built);
}

TEST(BackupPlanning, OutOfSequenceAreasEndTheJob) {
  scriptedQuery q;
  DiskSpec disk;
  disk.SourcePath = "[ds1] a/a.vmdk";
  disk.PrevChangeId = "c/5";
  disk.ChangedAreas = Areas{{1048576, 65536}, {0, 65536}};
  areasOrigins origins;
  auto mem = std::make_shared<log::MemoryOutput>();
  log::Get().AddOutput(mem);
  auto [reaccount, e] = narrowPlannedAreas(disk, origins, false, Areas{{0, 2097152}}, true, q.fn());
  log::Get().RemoveOutput(mem);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(reaccount);
  EXPECT_TRUE(mem->Contains("[E] Error in getAllocatedChangedAreas for disk ([ds1] a/a.vmdk), reason ("))
      << mem->Text();
}

}  // namespace
}  // namespace ferrow::backup
