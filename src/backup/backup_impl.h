#pragma once
// Inside of the backup job: the job object, the state of one run and the
// planning rules (exposed for the unit tests).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/backup.h"
#include "backup/common/disk_metadata.h"
#include "backup/storage/datastore.h"
#include "backup/storage/descriptor.h"
#include "backup/common/job_frame.h"
#include "backup/metadata.h"
#include "backup/storage/mount.h"
#include "backup/storage/partial.h"
#include "backup/storage/saved_disk.h"
#include "backup/status/status.h"
#include "backup/transfer/transfer.h"
#include "vddk/vddk.h"
#include "vilib/vilib.h"

namespace ferrow::backup {

// Where each area list of a disk came from (decides how an empty list is written).
struct areasOrigins {
  AreasOrigin changed = AreasOrigin::Answer;
  AreasOrigin all = AreasOrigin::Answer;
};

// Asks the vSphere session which areas of a disk changed since changeId ("*": every
// area in use). Returns the list, or no list and the error text.
using changedAreasQuery = std::function<std::pair<std::optional<std::vector<DiskChangeExtent>>, std::string>(
    const DiskSpec& disk, const std::string& changeId)>;

// The query with its answers checked against the disk (checkAreas): an answer
// that cannot describe the disk is a failed query.
changedAreasQuery checkedQuery(changedAreasQuery query);

// Plans one disk: decides its effective prevChangeId, its ChangedAreas (and for a
// base copy ChangedAreasAll) and its changedBytes. last is the previous run's
// document or null; mark is what lies at the saved disk's mark (null: nothing
// known). A marked saved disk gets an incremental copy only from the change id
// its mark names, else a base copy. copy is the verdict on the saved copy at the
// place this job saves the disk (SavedDisk::verdict): one that is not there and
// whole, or not in this program's form, gets a base copy too, and so does one
// whose own record (null: nothing known) does not hold the change id an
// incremental would start from (copyNotHolding).
void planDisk(DiskSpec& disk, areasOrigins& origins, const backupStatus* last, const changedAreasQuery& query,
              const PartialMark* mark = nullptr, const CopyVerdict& copy = {},
              const SavedCopyRecord* record = nullptr);

// The file of the saved disk with this descriptor below root (its descriptor,
// flat file, per-disk file or mark) that would be a machine folder's backup
// metadata file, "" when none: the job's own, whose place (storagePlaceOf) is
// ownMetadataPlace ("" for none), or another machine's that lies there now (a
// regular file named BACKUP_METADATA_FILE that is neither the per-disk file of
// the disk sourceUuid nor a saved disk's descriptor). Files are replaced by
// rename and never reached through a link, so a name that lies elsewhere is no
// metadata file.
std::string machineMetadataFileOf(const std::string& root, const std::string& descriptorPath,
                                  const std::string& sourceUuid, const std::string& ownMetadataPlace);

// The other side of the same meeting: the disk whose saved copy keeps its
// per-disk file at a machine folder's metadata file (a disk backupMetadata.vmdk
// saved in a folder before a machine used it), as that file names it; empty when
// the file is no per-disk file. The machine's metadata is never stored over it.
SavedDiskOwner diskFileAtMetadata(const std::string& root, const std::string& metadataPath);

// Narrows a disk's planned areas against its allocated ones once its source is
// open. Returns whether the disk's bytes must be counted anew, and the error of a
// failed narrowing (the job ends with it).
std::pair<bool, err::Err> narrowPlannedAreas(DiskSpec& disk, areasOrigins& origins, bool skipUsingAllocatedBlocks,
                                             const std::vector<DiskChangeExtent>& allocated,
                                             bool useAllocatedBlocksForIncremental, const changedAreasQuery& query);

class backupImpl : public BackupJob, public jobFrame {
 public:
  backupImpl() : jobFrame("backup", "backupWake", 2) {}

  err::Err Backup() override;
  void Close() override { closeFrame(); }

  // Waits for waitDiskCount disk results or a queued signal, closing the disks of
  // each result taken. Returns the number of results not taken, whether a
  // destination disk failed to close, and the error that ends the wait.
  std::tuple<int, bool, err::Err> waitingForDisks(std::vector<diskHandle>& srcDisks,
                                                  std::vector<diskHandle>& dstDisks, int waitDiskCount,
                                                  doneQueue& done);

 private:
  // The state of one run of Backup, held by the main flow.
  struct run : jobRun {
    std::vector<areasOrigins> origins;
    vddk::ConnParams srcParams;
    std::unique_ptr<vilib::VsphereClient> client;
  };

  void startSteps(run& r);
  void endSteps(run& r);
  // Before the job's first step in the storage: refuses two disks saved to one
  // file, takes the locks of the machine's metadata file (metadataPath below
  // metaRoot) and of every saved disk, and refuses a saved disk that holds the
  // copy of another disk or would take a file of another saved disk. False when
  // the job ends (r.ret), with nothing changed.
  bool holdStorage(run& r, const std::string& metaRoot, const std::string& metaPath);
  // Releases what holdStorage took, once the job's last storage step is done.
  void releaseStorage();
  // Plans every disk; false when a signal ended the job before a disk's planning.
  bool planAll(run& r);
  void dispatchAll(run& r);
  // One disk's preparation and start; false when the job ends.
  bool dispatchDisk(run& r, int i);
  void reaccountDisk(int i, DiskSpec& disk);
  changedAreasQuery queryFor(run& r);
  // Closes both slots of a disk whose result was taken; returns its close state.
  int closeDiskSlots(std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks, int i);
  // Stores disk i's metadata file; returns the failure ("" when stored). unchanged
  // says whether a failed store left the file as it was.
  std::string storeDiskMetadata(const run& r, int i, const std::string& diskDestPath, bool* unchanged = nullptr);
  // The saved disk of disk i on the storage (null: the job writes none there, or
  // its path is refused and dispatch fails the disk).
  SavedDisk* savedDisk(int i) const;
  // Marks the saved copy of disk i as being changed by a copy from changeId, right
  // before a first change to it (SavedDisk::markChanging); returns the failure.
  std::string markChanging(int i, const std::string& changeId);
  // Stores disk i's metadata file right after its mark; a store that left the file
  // as it was takes back a mark made for it alone. Returns the failure.
  err::Err storeMarkedDiskMetadata(const run& r, int i, const std::string& diskDestPath);
  err::Err finishCopy(int diskIndex) override;
  void abandonCopy(int diskIndex) override;
  // Called before the saved copy of disk i is deleted or made anew: the backup
  // metadata file must no longer record a completed copy of the disk, so that
  // however this run ends (a failure, a kill, a power loss) the next one makes a
  // base copy. Returns the failure of that store ("" when stored or not needed).
  std::string forgetCompleteDisk(int i);

  // Names this job in the marks it makes.
  const std::string jobToken_ = newJobToken();
  // What this job holds of each disk's saved copy, and the metadata file's lock.
  std::vector<std::unique_ptr<SavedDisk>> saved_;
  StorageLock metadataLock_;
};

}  // namespace ferrow::backup
