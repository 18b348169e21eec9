#pragma once
// What the backup and the restore job share: the signal queue, the job object's
// fields and life, the state of one run, the start steps both take in the same
// order, the wait for disk results and the common end of a run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/jobspec/config.h"
#include "backup/storage/descriptor.h"
#include "backup/storage/mount.h"
#include "backup/jobspec/spec.h"
#include "backup/status/status.h"
#include "backup/transfer/transfer.h"
#include "err/err.h"
#include "log/log.h"
#include "sync/cancel.h"
#include "sync/channel.h"
#include "sync/mutex.h"
#include "vddk/vddk.h"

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

inline constexpr std::size_t SIGNAL_QUEUE_ROOM = 1000;

// The connection parameters of one server side of a job; the password is deciphered here.
vddk::ConnParams connParamsOf(const VMConnParam& side, bool readOnly, const Config& config);

// The state of one run that both jobs keep; each job's run adds its own fields.
struct jobRun {
  int64_t concurrent = 0;
  std::unique_ptr<stopSignal> stop;
  std::unique_ptr<doneQueue> done;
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

// The job object's fields and the frame of a run. jobName ("backup", "restore")
// names the job in its log lines; wakeName names the wait's lock; writtenBit is
// the close-state bit of the disk the job writes (the backup's destination, the
// restore's source: the machine's disk), whose failed close leaves its copy not whole.
class jobFrame {
 public:
  jobFrame(const char* jobName, const char* wakeName, int writtenBit)
      : jobName_(jobName), writtenBit_(writtenBit), wakeMu_(wakeName) {}
  virtual ~jobFrame() { closeFrame(); }
  jobFrame(const jobFrame&) = delete;
  jobFrame& operator=(const jobFrame&) = delete;

  // Wakes a waitingForDisks: call after sending on its done queue.
  void wake();
  // Called by the signal queue for each signal it queued: cancels the job's
  // context and wakes a waitingForDisks.
  void signalQueued();

  // The job's context: the signal queue cancels it, which ends the requests of
  // the vSphere session and, while the job runs, every retry pause.
  std::shared_ptr<sync::Cancellation> ctx = std::make_shared<sync::Cancellation>();
  std::shared_ptr<BackupSpec> backupSpec;
  std::shared_ptr<backupStatus> status;
  std::shared_ptr<Config> config;
  std::unique_ptr<signalQueue> cancelChan;
  // The backup's alone: where its metadata document is kept (below the storage
  // folder metadataRoot), and the last run's.
  std::string metadataRoot, metadataPath;
  std::shared_ptr<backupStatus> lastBackupMetadata;

 protected:
  // Closes one disk's slots, emptying them; returns its close state (bit 0
  // source, bit 1 destination).
  using diskCloser = std::function<int(int diskIndex)>;

  // The last step of a copy of disk i that ended and closed without error,
  // before the disk is reported complete; its failure fails the disk.
  virtual err::Err finishCopy(int /*diskIndex*/) { return nullptr; }
  // The copy of disk i ended with a failure (after its disks closed).
  virtual void abandonCopy(int /*diskIndex*/) {}

  // Stops queueing signals and releases the status document. Later calls do nothing.
  void closeFrame();
  std::vector<DiskSpec>& disks();

  // The queues, the disk slots and the transfer settings of a run of r.concurrent disks.
  void prepareRun(jobRun& r);
  // Finds the mount tools (their absence ends the job when mountToolsRequired),
  // mounts the storage, reads the host id, leaves a marker in each mount folder
  // and applies the spec's transport modes. False when the job ends (r.ret); a
  // failed mount then releases what it mounted only when unmountsAtEnd (the
  // job's end steps unmount).
  bool mountAndMark(jobRun& r, bool mountToolsRequired, bool unmountsAtEnd);
  // Checks the mounts again once the connections are made. False when the job ends.
  bool recheckMounts(jobRun& r);
  // The one reader of the signal queue. Before the final state is posted: takes a
  // queued signal as the wait does (its log line) and gives E_terminated; none when
  // no signal is queued. Once it is posted: logs each queued signal as one that
  // leaves the job's outcome as it is, and gives none.
  err::Err takeSignal();
  // A queued signal ends the job (r.ret = E_terminated): the steps look here
  // before each next step, and before a failure of a step that the signal may
  // have cut short. True when it did.
  bool signalled(jobRun& r);
  // Closes both slots of disk i; srcPath names the source in the warning.
  int closeDiskSlots(std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks, int i,
                     const std::string& srcPath);
  // Closes disk i with closeDisk, recording the closing and its state in the status
  // document; returns the close state. With the result of its transfer, a copy
  // that ended without error is then completed (finishCopy, SettleDisk) or, when
  // the disk written failed to close or finishCopy failed, failed: res->err then
  // holds that failure. One that ended with a failure is abandoned (abandonCopy).
  int closeRecorded(int i, const diskCloser& closeDisk, diskBackupResult* res = nullptr);
  // Waits for waitDiskCount disk results or a queued signal, closing the disks of
  // each result taken. Returns the number of results not taken, whether a
  // destination disk failed to close, and the error that ends the wait.
  std::tuple<int, bool, err::Err> waitForDisks(int waitDiskCount, doneQueue& done, const diskCloser& closeDisk);
  // Dispatches every disk in turn with dispatchDisk (false: the job ends), then
  // waits for the results still to come.
  void dispatchAndWait(jobRun& r, const std::function<bool(int diskIndex)>& dispatchDisk,
                       const diskCloser& closeDisk);
  // Runs disk i's transfer on a task of its own that wakes the wait when it ends;
  // with r.concurrent tasks running, waits for one result. A task that cannot be
  // started fails the disk, whose disks are then closed. False when the job ends.
  bool startTransfer(jobRun& r, int diskIndex, std::function<void()> transfer, const diskCloser& closeDisk);
  // First end step: closes the sources whose transfer never started and the disks
  // of every result still to come, and joins the tasks.
  void closeAllDisks(jobRun& r, const diskCloser& closeDisk);
  // Closes the connections and the done queue, and posts the job's outcome: a
  // signal queued by then ends a job without an error as terminated; from here on
  // signals are only logged.
  void postOutcome(jobRun& r);

 private:
  // A close state that fails the job: the destination's, or the disk written.
  bool closeFails(int closeState) const { return (closeState & (2 | writtenBit_)) != 0; }

  const char* jobName_;
  const int writtenBit_;
  // Set once the final state is decided, before it is posted.
  std::atomic<bool> finalPosted_{false};
  sync::Mutex wakeMu_;
  std::condition_variable_any wakeCv_;
};

// Makes a job object: from here on SIGINT and SIGTERM are queued for the job
// instead of ending the process. A failed library start (vddkErr) is posted as the
// job's failure and returned. Exactly one of the two results is present.
template <class Impl, class Job>
std::pair<std::unique_ptr<Job>, err::Err> newJob(const std::shared_ptr<BackupSpec>& spec,
                                                 const std::shared_ptr<Config>& conf, bool standalone,
                                                 const err::Err& vddkErr) {
  if (!spec) return {nullptr, err::E_invalidSpec};
  auto j = std::make_unique<Impl>();
  j->backupSpec = spec;
  j->config = conf ? conf : std::make_shared<Config>();
  Impl* self = j.get();
  j->cancelChan = std::make_unique<signalQueue>(SIGNAL_QUEUE_ROOM, [self] { self->signalQueued(); });
  j->status = newBackupStatus(*spec, standalone, j->ctx);
  if (vddkErr) {
    j->status->FailJob(vddkErr);
    return {nullptr, vddkErr};
  }
  return {std::move(j), nullptr};
}

// Runs one job around one start of the disk library: makes it with make(vddkErr),
// runs op once, logs and returns its error. The library is shut down on every way
// out, after the job object is closed.
template <class Job, class Make>
err::Err runJobOnce(Make make, err::Err (Job::*op)()) {
  err::Err vddkErr = vddk::Initialize();
  struct shutdown {
    ~shutdown() { vddk::Shutdown(); }
  } libraryGuard;
  auto [job, e] = make(vddkErr);
  if (e) {
    log::Error("%v", e);
    return e;
  }
  struct closer {
    Job& job;
    ~closer() { job.Close(); }
  } jobGuard{*job};
  if (err::Err runErr = ((*job).*op)()) {
    log::Error("%v", runErr);
    return runErr;
  }
  return nullptr;
}

}  // namespace ferrow::backup
