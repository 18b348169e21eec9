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
#include "backup/storage/datastore.h"
#include "backup/storage/descriptor.h"
#include "backup/common/job_frame.h"
#include "backup/metadata.h"
#include "backup/storage/mount.h"
#include "backup/storage/partial.h"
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
// its mark names, else a base copy.
void planDisk(DiskSpec& disk, areasOrigins& origins, const backupStatus* last, const changedAreasQuery& query,
              const PartialMark* mark = nullptr);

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
    // Per disk: the saved disk's mark as planning found it.
    std::vector<PartialMark> plannedMarks;
    vddk::ConnParams srcParams;
    std::unique_ptr<vilib::VsphereClient> client;
  };

  void startSteps(run& r);
  void endSteps(run& r);
  // Plans every disk; false when a signal ended the job before a disk's planning.
  bool planAll(run& r);
  void dispatchAll(run& r);
  // One disk's preparation and start; false when the job ends.
  bool dispatchDisk(run& r, int i);
  void reaccountDisk(int i, DiskSpec& disk);
  changedAreasQuery queryFor(run& r);
  // Closes both slots of a disk whose result was taken; returns its close state.
  int closeDiskSlots(std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks, int i);
  // Stores disk i's metadata file; returns the failure ("" when stored).
  std::string storeDiskMetadata(const run& r, int i, const std::string& diskDestPath);
  // The saved disk's mark of disk i as planning finds it (nothing when the job
  // writes no saved disk or its path is refused: dispatch fails such a disk).
  PartialMark plannedMark(run& r, const DiskSpec& disk);
  // Marks the saved copy of disk i as being changed by a copy from changeId, right
  // before a first change to it (a copy made anew in this run stays marked "*");
  // returns the failure. Before a delete or re-make the backup metadata file is
  // stored without a completed record of the disk (forgetCompleteDisk).
  std::string markBeingChanged(const run& r, int i, const std::string& changeId);
  // Removes the mark of a copy of disk i that is whole; returns the failure.
  std::string unmarkWhole(int i);
  err::Err finishCopy(int diskIndex) override;
  // Called before the saved copy of disk i is deleted or made anew: the backup
  // metadata file must no longer record a completed copy of the disk, so that
  // however this run ends (a failure, a kill, a power loss) the next one makes a
  // base copy. Returns the failure of that store ("" when stored or not needed).
  std::string forgetCompleteDisk(int i);

  // Per disk: where its saved disk lies and the mark this run made on it.
  struct markState {
    std::string root;  // the storage folder ("": the job writes no saved disk)
    DatastorePath diskPath;
    std::string saved;     // the saved disk's descriptor path
    bool made = false;     // this run's mark is on stable storage
    std::string changeId;  // what it names
  };
  std::vector<markState> marks_;
};

}  // namespace ferrow::backup
