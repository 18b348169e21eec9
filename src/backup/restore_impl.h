#pragma once
// Inside of the restore job: the job object and the state of one run (exposed
// for the unit tests).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backup/backup_impl.h"
#include "backup/mount.h"
#include "backup/restore.h"
#include "backup/status.h"
#include "backup/transfer.h"
#include "sync/mutex.h"
#include "vddk/vddk.h"

namespace ferrow::backup {

// The saved disk of a job disk: the mount folder of its sourceUuid joined with its
// storagePath (the storagePath alone when the table has no such key).
std::string savedDiskPath(const MountPoints& mountPoints, const DiskSpec& disk);

class restoreImpl : public RestoreJob {
 public:
  restoreImpl() = default;
  ~restoreImpl() override;

  void Close() override;
  err::Err Restore() override;

  // Waits for waitDiskCount disk results or a queued signal; for each result taken
  // blanks the BIOS geometry of the virtual machine's disk and closes both disks.
  // Returns the number of results not taken, whether a saved disk failed to close,
  // and the error that ends the wait.
  std::tuple<int, bool, err::Err> waitingForDisks(std::vector<diskHandle>& srcDisks,
                                                  std::vector<diskHandle>& dstDisks,
                                                  std::vector<std::optional<DiskMetadata>>& srcDiskMetaDataArray,
                                                  int waitDiskCount, doneQueue& done);
  // Wakes a waitingForDisks: call after sending on its done queue.
  void wake();

  // The fields of the backup's job object; the restore uses the first four.
  std::shared_ptr<BackupSpec> backupSpec;
  std::shared_ptr<backupStatus> status;
  std::shared_ptr<Config> config;
  std::unique_ptr<signalQueue> cancelChan;
  std::string metadataPath;
  std::shared_ptr<backupStatus> lastBackupMetadata;

 private:
  // The state of one run of Restore, held by the job's task.
  struct run {
    int64_t concurrent = 0;
    std::unique_ptr<stopSignal> stop;
    std::unique_ptr<doneQueue> done;
    vddk::ConnParams srcConParam, dstConParam;
    std::shared_ptr<vddk::Conn> srcConn, dstConn;
    std::vector<diskHandle> srcDisks, dstDisks;
    std::vector<std::optional<DiskMetadata>> srcDiskMetaDataArray;
    MountPoints mountPoints;
    std::string mountCmd, umountCmd, mountpointCmd, hostid;
    uint32_t flag = 0;
    int64_t ongoing = 0;
    bool closeFailed = false;
    std::optional<std::chrono::steady_clock::time_point> startTime;
    std::chrono::nanoseconds duration{0};
    err::Err ret;
    transferJob xfer;
    std::vector<std::thread> tasks;
  };

  std::vector<DiskSpec>& disks();
  void startSteps(run& r);
  void planDisks(run& r);
  void dispatchDisks(run& r);
  // One disk's opening and start; false when the job ends.
  bool dispatchDisk(run& r, int i);
  void endSteps(run& r);
  // Blanks and closes the virtual machine's disk and closes the saved disk of
  // disk i, emptying both slots; returns the close state (bit 0 source, bit 1 saved).
  int closeDiskPair(std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks,
                    std::vector<std::optional<DiskMetadata>>& srcDiskMetaDataArray, int i);

  sync::Mutex wakeMu_{"restoreWake"};
  std::condition_variable_any wakeCv_;
};

}  // namespace ferrow::backup
