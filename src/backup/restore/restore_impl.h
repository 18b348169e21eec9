#pragma once
// Inside of the restore job: the job object and the state of one run (exposed
// for the unit tests).
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "backup/common/job_frame.h"
#include "backup/storage/datastore.h"
#include "backup/storage/mount.h"
#include "backup/storage/saved_disk.h"
#include "backup/restore/restore.h"
#include "backup/transfer/transfer.h"
#include "vddk/vddk.h"

namespace ferrow::backup {

// The saved disk of a job disk: the mount folder of its sourceUuid joined with its
// storagePath (the storagePath alone when the table has no such key).
std::string savedDiskPath(const MountPoints& mountPoints, const DiskSpec& disk);
// The trusted storage folder of that path: the mount folder, or for a disk without
// one, the place of the storage its path lies in.
std::string savedDiskRoot(const MountPoints& mountPoints, const DiskSpec& disk);
// The location error when the saved disk lies outside that folder, or (without a
// folder) outside the places of the storage.
err::Err checkSavedDiskPaths(const MountPoints& mountPoints, const DiskSpec& disk);
// The same for its per-disk metadata file; the restore then restores the whole
// disk without reading that file.
err::Err checkSavedDiskMetadataPath(const MountPoints& mountPoints, const DiskSpec& disk);
// "ebackup-incomplete-copy" when the saved disk carries the mark of a backup
// that is changing it, or when that cannot be told.
err::Err checkSavedDiskWhole(const std::string& root, const std::string& diskDestPath);

class restoreImpl : public RestoreJob, public jobFrame {
 public:
  restoreImpl() : jobFrame("restore", "restoreWake", 1) {}

  void Close() override { closeFrame(); }
  err::Err Restore() override;

  // Waits for waitDiskCount disk results or a queued signal; for each result taken
  // blanks the BIOS geometry of the virtual machine's disk and closes both disks.
  // Returns the number of results not taken, whether a saved disk failed to close,
  // and the error that ends the wait.
  std::tuple<int, bool, err::Err> waitingForDisks(std::vector<diskHandle>& srcDisks,
                                                  std::vector<diskHandle>& dstDisks,
                                                  std::vector<std::optional<DiskMetadata>>& srcDiskMetaDataArray,
                                                  int waitDiskCount, doneQueue& done);

 private:
  // The state of one run of Restore, held by the job's task.
  struct run : jobRun {
    vddk::ConnParams srcConParam, dstConParam;
  };

  void startSteps(run& r);
  // Plans every disk: checks its saved paths and mark, and reads its per-disk
  // metadata file; false when the job ends (r.ret): a saved disk outside the
  // storage, or (that disk is failed) a saved disk being changed by a backup or an
  // area list that cannot be used.
  bool planDisks(run& r);
  void dispatchDisks(run& r);
  // One disk's opening and start; false when the job ends.
  bool dispatchDisk(run& r, int i);
  void endSteps(run& r);
  // A copy that ended and closed: "ebackup-incomplete-copy" when the saved disk
  // changed (or was marked) while it was read.
  err::Err finishCopy(int diskIndex) override;
  // "ebackup-incomplete-copy" when disk i's saved disk is no longer the copy that
  // planning found (device, inode, size, modification time), or carries the mark.
  err::Err changedWhileRead(int diskIndex);
  // Blanks and closes the virtual machine's disk and closes the saved disk of
  // disk i, emptying both slots; returns the close state (bit 0 source, bit 1 saved).
  int closeDiskPair(std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks,
                    std::vector<std::optional<DiskMetadata>>& srcDiskMetaDataArray, int i);

  // Per disk: the saved disk being read, its lock and what identified it before
  // its first read.
  std::vector<std::unique_ptr<SavedDisk>> saved_;
};

}  // namespace ferrow::backup
