#pragma once
// Inside of the backup job: the job object, the state of one run, the signal
// queue and the planning rules (exposed for the unit tests).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/backup.h"
#include "backup/descriptor.h"
#include "backup/metadata.h"
#include "backup/mount.h"
#include "backup/status.h"
#include "backup/transfer.h"
#include "sync/channel.h"
#include "sync/mutex.h"
#include "vddk/vddk.h"
#include "vilib/vilib.h"

namespace ferrow::backup {

// Queues SIGINT and SIGTERM for one job. The handler only writes the signal's
// number into a pipe; a forwarding thread moves it into the queue and calls
// onQueued. Signals beyond the queue's room are lost. One at a time per process.
class signalQueue {
 public:
  signalQueue(std::size_t room, std::function<void()> onQueued);
  ~signalQueue();
  signalQueue(const signalQueue&) = delete;
  signalQueue& operator=(const signalQueue&) = delete;

  sync::Channel<int>& chan() { return chan_; }
  // Gives SIGINT and SIGTERM their default action again, ends the forwarding and
  // closes the queue. Later calls do nothing.
  void Stop();

 private:
  void forward();

  sync::Channel<int> chan_;
  std::function<void()> onQueued_;
  int stopPipe_[2] = {-1, -1};
  std::thread forwarder_;
  bool stopped_ = false;
};

// The signal's name as the system's signal text names it ("interrupt", "terminated").
std::string signalName(int signo);

// Where each area list of a disk came from (decides how an empty list is written).
struct areasOrigins {
  AreasOrigin changed = AreasOrigin::Answer;
  AreasOrigin all = AreasOrigin::Answer;
};

// Asks the vSphere session which areas of a disk changed since changeId ("*": every
// area in use). Returns the list, or no list and the error text.
using changedAreasQuery = std::function<std::pair<std::optional<std::vector<DiskChangeExtent>>, std::string>(
    const DiskSpec& disk, const std::string& changeId)>;

// Plans one disk: decides its effective prevChangeId, its ChangedAreas (and for a
// base copy ChangedAreasAll) and its changedBytes. last is the previous run's
// document or null.
void planDisk(DiskSpec& disk, areasOrigins& origins, const backupStatus* last, const changedAreasQuery& query);

// Narrows a disk's planned areas against its allocated ones once its source is
// open. Returns whether the disk's bytes must be counted anew, and the error of a
// failed narrowing (the job ends with it).
std::pair<bool, err::Err> narrowPlannedAreas(DiskSpec& disk, areasOrigins& origins, bool skipUsingAllocatedBlocks,
                                             const std::vector<DiskChangeExtent>& allocated,
                                             bool useAllocatedBlocksForIncremental, const changedAreasQuery& query);

class backupImpl : public BackupJob {
 public:
  backupImpl() = default;
  ~backupImpl() override;

  err::Err Backup() override;
  void Close() override;

  // Waits for waitDiskCount disk results or a queued signal, closing the disks of
  // each result taken. Returns the number of results not taken, whether a
  // destination disk failed to close, and the error that ends the wait.
  std::tuple<int, bool, err::Err> waitingForDisks(std::vector<diskHandle>& srcDisks,
                                                  std::vector<diskHandle>& dstDisks, int waitDiskCount,
                                                  doneQueue& done);
  // Wakes a waitingForDisks: call after sending on its done queue.
  void wake();

  std::shared_ptr<BackupSpec> backupSpec;
  std::shared_ptr<backupStatus> status;
  std::shared_ptr<Config> config;
  std::unique_ptr<signalQueue> cancelChan;
  std::string metadataPath;
  std::shared_ptr<backupStatus> lastBackupMetadata;

 private:
  // The state of one run of Backup, held by the main flow.
  struct run {
    int64_t concurrent = 0;
    std::unique_ptr<stopSignal> stop;
    std::unique_ptr<doneQueue> done;
    std::shared_ptr<vddk::Conn> srcConn, dstConn;
    std::vector<diskHandle> srcDisks, dstDisks;
    std::vector<std::optional<DiskMetadata>> srcDiskMetaDataArray;
    std::vector<areasOrigins> origins;
    MountPoints mountPoints;
    std::string mountCmd, umountCmd, mountpointCmd, hostid;
    uint32_t flag = 0;
    vddk::ConnParams srcParams;
    std::unique_ptr<vilib::VsphereClient> client;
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
  void endSteps(run& r);
  void planAll(run& r);
  void dispatchAll(run& r);
  // One disk's preparation and start; false when the job ends.
  bool dispatchDisk(run& r, int i);
  void reaccountDisk(int i, DiskSpec& disk);
  changedAreasQuery queryFor(run& r);
  // Closes both slots of a disk whose result was taken; returns its close state.
  int closeDiskSlots(std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks, int i);
  void storeDiskMetadata(const run& r, int i, const std::string& diskDestPath);

  sync::Mutex wakeMu_{"backupWake"};
  std::condition_variable_any wakeCv_;
  bool closed_ = false;
};

}  // namespace ferrow::backup
