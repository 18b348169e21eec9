// The restore job in-process on stand-in disks, for what the scenarios cannot
// set up: the byte count of listed areas and a metadata file with a trailing NUL,
// a saved disk that fails to close after its disk failed, the blanking's choice
// of keys and its failures, the interrupt line, the saved disk's path and the
// refusal of one outside the storage or being changed by a backup, and a
// per-disk file named outside the storage.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/restore/restore_impl.h"
#include "backup/storage/partial.h"
#include "log/log.h"
#include "standin_disk.h"
#include "status_fixture.h"
#include "task_refusal.h"
#include "test_support.h"
#include "vddk/vddk.h"

namespace ferrow::backup {
namespace {

using testsupport::CreateFlatDisk;
using testsupport::ReadFlatSectors;
using testsupport::WriteFlatSectors;

// The library session of the test program: server paths "[ds1] vm/x.vmdk" live at
// <root>/ds1/vm/x.vmdk; fault rules go to FaultFile() and apply from the next connect.
class StandinEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    root = dir_->path();
    faultFile = dir_->file("faults.json");
    testsupport::WriteFaultRules(faultFile, nlohmann::json::array());
    testsupport::UseStandin(testsupport::WriteStandinConfig(root, {root, "", "", faultFile}));
    ASSERT_EQ(vddk::Initialize(), nullptr);
  }
  void TearDown() override {
    vddk::Shutdown();
    dir_.reset();
  }
  static inline std::string root, faultFile;

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
};
[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new StandinEnv);

void SetFaults(const nlohmann::json& rules) { testsupport::WriteFaultRules(StandinEnv::faultFile, rules); }

std::string Pattern(size_t n, char c) { return std::string(n, c); }

// A restore job of machine vm-1 whose disks are d<i> of `sectors` sectors each:
// the machine's disk "[ds1] vm/d<i>.vmdk" filled with 'v', its saved copy
// <saved>/d<i>.vmdk filled with 's', and the saved copy's metadata file as given.
// Status posts go to the lab's status service.
struct restoreFixture : statustest::StatusServiceTest {
  void SetUp() override {
    StatusServiceTest::SetUp();
    // The saved disks lie in a place of the storage (<root>/morra/saved).
    useStorageBase(storageRoot.path());
    SetFaults(nlohmann::json::array());
    mem = std::make_shared<log::MemoryOutput>();
    log::Get().AddOutput(mem);
  }
  void TearDown() override {
    if (job) job->Close();
    log::Get().RemoveOutput(mem);
    for (const std::string& f : made) std::filesystem::remove(f);
    SetStorageRootForTest("");
    StatusServiceTest::TearDown();
  }

  std::string vmDir() const { return StandinEnv::root + "/ds1/vm"; }
  std::string savedDir() const { return storageBase + "/morra/saved"; }
  std::string savedDisk(int i) const { return savedDir() + "/d" + std::to_string(i) + ".vmdk"; }
  void useStorageBase(const std::string& base) {
    storageBase = base;
    SetStorageRootForTest(base);
  }

  // metadataJson empty: no metadata file.
  void addDisk(uint64_t sectors, const std::string& metadataJson) {
    const std::string name = "d" + std::to_string(disks.size());
    auto vm = CreateFlatDisk(vmDir(), name, sectors);
    WriteFlatSectors(vm.flat, 0, Pattern(sectors * 512, 'v'));
    made.push_back(vm.descriptor);
    made.push_back(vm.flat);
    auto sv = CreateFlatDisk(savedDir(), name, sectors);
    WriteFlatSectors(sv.flat, 0, Pattern(sectors * 512, 's'));
    if (!metadataJson.empty()) testsupport::WriteFile(savedDir() + "/" + name + ".json", metadataJson);
    DiskSpec d;
    d.SourcePath = "[ds1] vm/" + name + ".vmdk";
    d.SourceUuid = "uuid-" + name;
    d.StoragePath = sv.descriptor;  // no mount table entry: the path alone
    d.DestinationPath = "[saved] " + name + ".vmdk";
    d.TotalBytes = sectors * 512;
    disks.push_back(d);
    vmFlats.push_back(vm.flat);
  }

  err::Err run(int concurrent = 2) {
    auto spec = std::make_shared<BackupSpec>();
    spec->Type = "restore";
    spec->JobSessionId = 9;
    spec->UserSessionId = statustest::Encipher(statustest::kKey, statustest::kSession);
    spec->VmSessionId = statustest::kVm;
    spec->Concurrent = concurrent;
    spec->Source.Server = "127.0.0.1";
    spec->Source.VmMoId = "vm-1";
    spec->Source.VmName = "vm";
    spec->Source.EsxVersion = "7.0.3";
    spec->Disks = disks;
    auto conf = std::make_shared<Config>();
    conf->DiskOpenRetryTimes = 0;
    auto [j, e] = NewRestore(spec, conf, true, nullptr);
    EXPECT_EQ(e, nullptr);
    job.reset(static_cast<restoreImpl*>(j.release()));
    return job->Restore();
  }

  const diskStatus& diskDoc(int i) const { return job->status->Disks[i]; }

  testsupport::TempDir storageRoot;
  std::string storageBase;
  std::vector<DiskSpec> disks;
  std::vector<std::string> vmFlats, made;
  std::unique_ptr<restoreImpl> job;
  std::shared_ptr<log::MemoryOutput> mem;
};

TEST_F(restoreFixture, AreasAndBytesComeFromTheMetadataFiles) {
  // Two areas: bytes 0-1023 and 4096-4607, 1536 bytes.
  addDisk(16, R"({"changedAreas": null, "changedAreasAll": [{"Start": 0, "Length": 1024},
                                                          {"Start": 4096, "Length": 512}]})");
  // A NUL after the document makes the file unreadable: the whole disk.
  addDisk(8, std::string(R"({"changedAreasAll": [{"Start": 0, "Length": 512}]})") + '\0');
  // Nothing used: completed without being opened.
  addDisk(8, R"({"changedAreasAll": []})");

  ASSERT_EQ(run(), nullptr) << mem->Text();
  EXPECT_EQ(diskDoc(0).ChangedBytes, 1536u);
  EXPECT_EQ(diskDoc(1).ChangedBytes, 8u * 512);
  EXPECT_EQ(diskDoc(2).ChangedBytes, 0u);
  EXPECT_EQ(job->status->ChangedBytes, 1536u + 8 * 512);
  EXPECT_EQ(job->status->ProcessedBytes, 1536u + 8 * 512);

  EXPECT_EQ(ReadFlatSectors(vmFlats[0], 0, 16),
            Pattern(1024, 's') + Pattern(3072, 'v') + Pattern(512, 's') + Pattern(7 * 512, 'v'));
  EXPECT_EQ(ReadFlatSectors(vmFlats[1], 0, 8), Pattern(8 * 512, 's'));
  EXPECT_EQ(ReadFlatSectors(vmFlats[2], 0, 8), Pattern(8 * 512, 'v'));
  EXPECT_TRUE(mem->Contains("[I] Could not get disk backup metadata. Restore whole disk. Error: ")) << mem->Text();
  EXPECT_TRUE(mem->Contains("[I] Skip empty disk ([ds1] vm/d2.vmdk (Changed 0 B, Total 4.00 KB))"));
  EXPECT_FALSE(mem->Contains("Opening source disk ([ds1] vm/d2.vmdk)"));
  EXPECT_EQ(diskDoc(2).Status, "complete");
  EXPECT_EQ(diskDoc(2).SrcTransportMode, "n/a");
  EXPECT_EQ(diskDoc(2).CloseState, "");
}

// A list that names bytes more than once (repeated or overlapping areas) writes
// and counts each byte once.
TEST_F(restoreFixture, RepeatedAreasAreWrittenAndCountedOnce) {
  addDisk(16, R"({"changedAreasAll": [{"Start": 4096, "Length": 512}, {"Start": 0, "Length": 1024},
                                     {"Start": 0, "Length": 1024}, {"Start": 512, "Length": 1024}]})");
  ASSERT_EQ(run(), nullptr) << mem->Text();
  EXPECT_EQ(diskDoc(0).ChangedBytes, 2048u);
  EXPECT_EQ(job->status->ChangedBytes, 2048u);
  EXPECT_EQ(job->status->ProcessedBytes, 2048u);
  EXPECT_EQ(ReadFlatSectors(vmFlats[0], 0, 16),
            Pattern(1536, 's') + Pattern(2560, 'v') + Pattern(512, 's') + Pattern(7 * 512, 'v'));
}

TEST_F(restoreFixture, SavedDisksOutsideTheStorageAreNotRead) {
  // A disk with data of its own and a metadata file beside it, outside /morra/.
  const std::string outside = storageRoot.path() + "/e.vmdk";
  WriteFlatSectors(CreateFlatDisk(storageRoot.path(), "e", 8).flat, 0, Pattern(8 * 512, 'x'));
  testsupport::WriteFile(storageRoot.path() + "/e.json", R"({"changedAreasAll": [{"Start": 0, "Length": 4096}]})");
  for (const std::string& storagePath : {outside, savedDir() + "/../../e.vmdk", std::string("e.vmdk")}) {
    mem->Clear();
    disks.clear();
    addDisk(8, "");
    disks[0].StoragePath = storagePath;
    err::Err e = run();
    ASSERT_NE(e, nullptr) << storagePath;
    EXPECT_EQ(e->Code(), "ebackup-destination-location") << storagePath;
    const std::string shown = storagePath == "e.vmdk" ? "e.vmdk" : outside;
    EXPECT_EQ(e->Desc(), "Destination location (" + shown + ") should be morra mount point.");
    EXPECT_EQ(ReadFlatSectors(vmFlats.back(), 0, 8), Pattern(8 * 512, 'v')) << storagePath;
    EXPECT_FALSE(mem->Contains("Disk backup metadata")) << mem->Text();
    EXPECT_FALSE(mem->Contains("opening dest disk")) << mem->Text();
    EXPECT_EQ(job->status->Status, "failed");
  }
}

// A saved disk that carries the mark of a backup changing it is not restored
// from, also when its metadata file lists nothing to write: that disk fails, no
// machine disk is opened or written, and once the mark is gone it restores.
TEST_F(restoreFixture, ASavedDiskBeingChangedIsNotRestoredFrom) {
  addDisk(8, "");
  addDisk(8, R"({"changedAreasAll": []})");
  for (int marked : {0, 1}) {
    mem->Clear();
    testsupport::WriteFile(partialMarkPath(savedDisk(marked)), "");
    err::Err e = run();
    ASSERT_NE(e, nullptr) << marked;
    EXPECT_EQ(e->Error(), "The saved disk (" + savedDisk(marked) +
                              ") is being changed by a backup that did not complete; it is not restored from. "
                              "(ebackup-incomplete-copy)");
    EXPECT_TRUE(mem->Contains("[E] Disk [ds1] vm/d" + std::to_string(marked) +
                              ".vmdk (Changed 0 B, Total 4.00 KB) could not be restored. Error:The saved disk ("))
        << mem->Text();
    EXPECT_FALSE(mem->Contains("Opening source disk")) << mem->Text();
    EXPECT_FALSE(mem->Contains("Skip empty disk")) << mem->Text();
    for (const std::string& flat : vmFlats) EXPECT_EQ(ReadFlatSectors(flat, 0, 8), Pattern(8 * 512, 'v')) << marked;
    EXPECT_EQ(diskDoc(marked).Status, "failed");
    EXPECT_EQ(job->status->Status, "failed");
    std::filesystem::remove(partialMarkPath(savedDisk(marked)));
  }
  ASSERT_EQ(run(), nullptr) << mem->Text();
  EXPECT_EQ(ReadFlatSectors(vmFlats[0], 0, 8), Pattern(8 * 512, 's'));
  EXPECT_EQ(ReadFlatSectors(vmFlats[1], 0, 8), Pattern(8 * 512, 'v'));
}

// A ".vmdk" in a folder above the saved disk never sends its per-disk file
// elsewhere: the file beside the disk decides, the place a folder named ".json"
// would give is never read.
TEST_F(restoreFixture, AVmdkFolderNameKeepsTheMetadataFileBesideTheDisk) {
  useStorageBase(storageRoot.path() + "/s.vmdk");
  addDisk(8, R"({"changedAreasAll": [{"Start": 512, "Length": 512}]})");
  const std::string planted = storageRoot.path() + "/s.json/morra/saved/d0.vmdk";
  const std::string plantedText = R"({"changedAreasAll": [{"Start": 0, "Length": 4096}]})";
  std::filesystem::create_directories(storageRoot.path() + "/s.json/morra/saved");
  testsupport::WriteFile(planted, plantedText);
  ASSERT_EQ(run(), nullptr) << mem->Text();
  EXPECT_EQ(ReadFlatSectors(vmFlats[0], 0, 1), Pattern(512, 'v'));
  EXPECT_EQ(ReadFlatSectors(vmFlats[0], 1, 1), Pattern(512, 's'));
  EXPECT_EQ(ReadFlatSectors(vmFlats[0], 2, 6), Pattern(6 * 512, 'v'));
  EXPECT_EQ(diskDoc(0).ChangedBytes, 512u);
  EXPECT_FALSE(mem->Contains("is not read")) << mem->Text();
  EXPECT_FALSE(mem->Contains("Disk backup metadata " + planted + " loaded")) << mem->Text();
  EXPECT_EQ(testsupport::ReadFile(planted), plantedText);
  std::filesystem::remove_all(storageRoot.path() + "/s.json");
}

TEST_F(restoreFixture, AJobWithoutDisksCompletes) {
  ASSERT_EQ(run(3), nullptr) << mem->Text();
  EXPECT_EQ(job->status->Status, "complete");
  EXPECT_TRUE(mem->Contains("[I] Number of concurrent vmdk disks is 0.")) << mem->Text();
  EXPECT_TRUE(mem->Contains("[I] The restore completed successfully. Total bytes transferred 0 B in "));
}

TEST_F(restoreFixture, SavedDiskCloseFailureReplacesTheDiskError) {
  addDisk(8, "");
  SetFaults({{{"op", "write"}, {"path", "vm/d0.vmdk"}, {"times", -1}, {"error", 7}},
             {{"op", "close"}, {"path", savedDir() + "/d0.vmdk"}, {"error", 7}}});
  err::Err e = run();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-close-file");
  EXPECT_EQ(e->Error(), "close() failed for one or more disks. (ebackup-close-file)");
  EXPECT_EQ(diskDoc(0).Status, "failed");
  EXPECT_EQ(diskDoc(0).CloseState, "destination_failed");
  EXPECT_TRUE(mem->Contains("[E] Failed to close destination disk [saved] d0.vmdk.")) << mem->Text();
  EXPECT_TRUE(mem->Contains("[E] The restore job failed. Error:close() failed for one or more disks."));
}

// A per-disk file whose list reaches outside its disk fails that disk before
// anything is written, of any disk: the error names the file, nothing is
// opened, and the end steps still report the job.
TEST_F(restoreFixture, InvalidAreaListFailsTheDiskBeforeAnythingIsWritten) {
  addDisk(8, R"({"changedAreasAll": [{"Start": 0, "Length": 4096}]})");
  addDisk(8, R"({"changedAreasAll": [{"Start": 0, "Length": 512}, {"Start": 1024, "Length": -512}]})");
  const std::string metaPath = savedDir() + "/d1.json";
  err::Err e = run();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "Invalid changedAreasAll in disk backup metadata (" + metaPath +
                            "): area 1 {Start:1024 Length:-512} has a negative length (ebackup-invalid-areas)");
  EXPECT_EQ(ReadFlatSectors(vmFlats[0], 0, 8), Pattern(8 * 512, 'v'));
  EXPECT_EQ(ReadFlatSectors(vmFlats[1], 0, 8), Pattern(8 * 512, 'v'));
  EXPECT_FALSE(mem->Contains("Opening source disk")) << mem->Text();
  EXPECT_EQ(diskDoc(0).Status, "pending");
  EXPECT_EQ(diskDoc(1).Status, "failed");
  EXPECT_EQ(diskDoc(1).ChangedBytes, 0u);
  EXPECT_EQ(job->status->Status, "failed");
  EXPECT_EQ(job->status->ProxyStatus, "COMPLETED");
  EXPECT_TRUE(mem->Contains("[E] The restore job failed. Error:Invalid changedAreasAll in disk backup metadata (" +
                            metaPath + ")"))
      << mem->Text();
}

// The system has no thread for a disk's task: that disk fails with the reason,
// both of its disks are closed, and the job ends through its end steps.
TEST_F(restoreFixture, ADiskTaskThatCannotStartFailsTheDisk) {
  addDisk(8, "");
  err::Err e;
  {
    // The job's first task is its signal forwarder; the second is the disk's.
    testsupport::RefuseTaskStart refuse(2);
    e = run();
  }
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(),
            "Could not start a transfer task for disk ([ds1] vm/d0.vmdk): Resource temporarily unavailable "
            "(ebackup-task-start)");
  EXPECT_TRUE(mem->Contains("[E] Could not start the transfer of disk [ds1] vm/d0.vmdk (")) << mem->Text();
  EXPECT_EQ(ReadFlatSectors(vmFlats[0], 0, 8), Pattern(8 * 512, 'v'));
  EXPECT_EQ(diskDoc(0).Status, "failed");
  EXPECT_EQ(diskDoc(0).CloseState, "done");
  EXPECT_FALSE(std::filesystem::exists(vmDir() + "/d0.vmdk.lck")) << "the machine's disk stayed open";
  EXPECT_EQ(job->status->Status, "failed");
  EXPECT_TRUE(mem->Contains("[E] The restore job failed. Error:Could not start a transfer task")) << mem->Text();
}

TEST_F(restoreFixture, InterruptAndTerminateEndTheWait) {
  addDisk(8, "");
  auto spec = std::make_shared<BackupSpec>();
  spec->Disks = disks;
  auto [j, e] = NewRestore(spec, std::make_shared<Config>(), true, nullptr);
  ASSERT_EQ(e, nullptr);
  job.reset(static_cast<restoreImpl*>(j.release()));
  std::vector<diskHandle> src(1), dst(1);
  std::vector<std::optional<DiskMetadata>> meta(1);
  doneQueue done(1, "done");
  for (auto [signo, line] : {std::pair{SIGINT, "[I] Linux signal interrupt was received, let's cancel the restore job."},
                             std::pair{SIGTERM, "[I] A SIGTERM signal was received, let's terminate the restore job."}}) {
    mem->Clear();
    ASSERT_EQ(::raise(signo), 0);
    auto [left, closeFailed, werr] = job->waitingForDisks(src, dst, meta, 1, done);
    EXPECT_EQ(left, 1);
    EXPECT_FALSE(closeFailed);
    ASSERT_NE(werr, nullptr);
    EXPECT_EQ(werr->Code(), "ebackup-terminated");
    EXPECT_TRUE(mem->Contains(line)) << mem->Text();
  }
}

TEST(RestoreJob, SavedDiskPathAndItsPlace) {
  const std::string m = "/helvorkelpra/helvorkelpra__share_nfs_9";
  // A share path holding ".vmdk" keeps the metadata file of a disk beside it.
  const std::string mv = "/helvorkelpra/helvorkelpra__a.vmdk_nfs_9";
  const MountPoints table = {{"uuid-a", m}, {"uuid-v", mv}, {"uuid-root", "/"}};
  struct pathCase {
    std::string uuid, storagePath, want;
    std::string refused;  // the path that the location error shows, "" when the saved disk passes
    bool metadataInPlace = true;  // its per-disk file passes the same rule
  };
  for (const pathCase& c : std::vector<pathCase>{
           {"uuid-a", "vm/disk.vmdk", m + "/vm/disk.vmdk", ""},
           {"uuid-a", "/vm//./x/../disk.vmdk", m + "/vm/disk.vmdk", ""},
           {"uuid-b", "/morra/vm//disk.vmdk", "/morra/vm/disk.vmdk", ""},
           {"uuid-a", "../../../etc/x.vmdk", "/etc/x.vmdk", "/etc/x.vmdk"},
           {"uuid-a", "vm/../../helvorkelpra__other_9/d.vmdk", "/helvorkelpra/helvorkelpra__other_9/d.vmdk",
            "/helvorkelpra/helvorkelpra__other_9/d.vmdk"},
           {"uuid-a", ".", m, m},
           {"uuid-v", "d.vmdk", mv + "/d.vmdk", ""},
           {"uuid-b", "/morra/a.vmdk/d.vmdk", "/morra/a.vmdk/d.vmdk", ""},
           {"uuid-root", "etc/x.vmdk", "/etc/x.vmdk", "/"},
           {"uuid-b", "/morra/../etc/x.vmdk", "/etc/x.vmdk", "/etc/x.vmdk"},
           {"uuid-b", "/etc/x.vmdk", "/etc/x.vmdk", "/etc/x.vmdk"},
           {"uuid-b", "x.vmdk", "x.vmdk", "x.vmdk"},
       }) {
    DiskSpec d;
    d.SourceUuid = c.uuid;
    d.StoragePath = c.storagePath;
    EXPECT_EQ(savedDiskPath(table, d), c.want) << c.storagePath;
    err::Err e = checkSavedDiskPaths(table, d);
    if (c.refused.empty()) {
      EXPECT_EQ(e, nullptr) << c.storagePath;
      EXPECT_EQ(checkSavedDiskMetadataPath(table, d) == nullptr, c.metadataInPlace) << c.storagePath;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.storagePath;
    EXPECT_EQ(e->Error(), "Destination location (" + c.refused +
                              ") should be morra mount point. (ebackup-destination-location)")
        << c.uuid << " " << c.storagePath;
  }
}

// The blanking on a disk of its own, opened read-write through a local connection.
struct blankingFixture : ::testing::Test {
  void SetUp() override {
    SetFaults(nlohmann::json::array());
    auto ddb = testsupport::DefaultDdb();
    ddb.push_back({"geometry.biosHeads", "255"});
    ddb.push_back({"geometry.biosSectors", "63"});
    ddb.push_back({"geometry.biosCylinders", "1023"});
    desc = CreateFlatDisk(dir.path(), "m", 8, ddb).descriptor;
    mem = std::make_shared<log::MemoryOutput>();
    log::Get().AddOutput(mem);
  }
  void TearDown() override { log::Get().RemoveOutput(mem); }

  // Blanks with the table, closes the disk and returns the keys' values afterwards.
  std::map<std::string, std::string> blank(const std::optional<DiskMetadata>& table) {
    auto [conn, ce] = vddk::NewHostedConn(vddk::ConnParams{});
    EXPECT_EQ(ce, nullptr);
    auto [disk, oe] = conn->Open(desc, 0);
    EXPECT_EQ(oe, nullptr);
    blankOutGeometryBiosMetadata(*disk, table);
    EXPECT_EQ(disk->Close(), nullptr);
    auto [reopened, re] = conn->Open(desc, vddk::FLAG_OPEN_READ_ONLY);
    EXPECT_EQ(re, nullptr);
    auto [meta, me] = reopened->GetMetadata();
    EXPECT_EQ(me, nullptr);
    reopened->Close();
    conn->Close();
    return meta;
  }

  testsupport::TempDir dir;
  std::string desc;
  std::shared_ptr<log::MemoryOutput> mem;
};

TEST_F(blankingFixture, OnlyNonEmptyKeysOfTheCapturedTableAreWritten) {
  // The captured table decides, not the disk: an empty value is not written.
  auto after = blank(DiskMetadata{{"geometry.biosHeads", "255"}, {"geometry.biosCylinders", ""}});
  EXPECT_EQ(after["geometry.biosHeads"], "");
  EXPECT_EQ(after["geometry.biosSectors"], "63");
  EXPECT_EQ(after["geometry.biosCylinders"], "1023");
  EXPECT_EQ(after["geometry.heads"], "255");
  EXPECT_TRUE(mem->Contains("[I] blanked out metadata for disk (" + desc + "): ddb.geometry.biosHeads"));
  EXPECT_FALSE(mem->Contains("ddb.geometry.biosCylinders"));
  EXPECT_FALSE(mem->Contains("ddb.geometry.biosSectors"));

  mem->Clear();
  after = blank(std::nullopt);  // the metadata read failed: nothing to blank
  EXPECT_EQ(after["geometry.biosSectors"], "63");
  EXPECT_FALSE(mem->Contains("blanked out"));
}

TEST_F(blankingFixture, AFailedWriteIsLoggedAndTheOtherKeysStillBlanked) {
  SetFaults({{{"op", "writeMetadata"}, {"key", "geometry.biosHeads"}, {"error", 7}}});
  auto after = blank(DiskMetadata{
      {"geometry.biosHeads", "255"}, {"geometry.biosSectors", "63"}, {"geometry.biosCylinders", "1023"}});
  EXPECT_EQ(after["geometry.biosHeads"], "255");
  EXPECT_EQ(after["geometry.biosSectors"], "");
  EXPECT_EQ(after["geometry.biosCylinders"], "");
  EXPECT_TRUE(mem->Contains("[E] Error in writing metadata for disk (" + desc + "), reason (")) << mem->Text();
  EXPECT_TRUE(mem->Contains("[I] blanked out metadata for disk (" + desc + "): ddb.geometry.biosCylinders"));
}

}  // namespace
}  // namespace ferrow::backup
