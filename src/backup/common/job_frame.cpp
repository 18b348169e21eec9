// The frame the backup and the restore job share. A signal handler may only do
// async-signal-safe work, so it writes the signal's number into a pipe and a
// thread does the rest.
#include "backup/common/job_frame.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "aes/aes.h"
#include "backup/storage/datastore.h"
#include "backup/jobspec/sizes.h"
#include "sync/profile.h"
#include "sync/task.h"

namespace ferrow::backup {

namespace {

// The process-wide pipe of the handler; made once and never closed, so that a
// handler running late on another thread never writes into a reused descriptor.
int g_signalPipe[2] = {-1, -1};
std::once_flag g_pipeOnce;
bool g_pipeOk = false;

void onSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  ssize_t n = ::write(g_signalPipe[1], &b, 1);
  (void)n;  // a full pipe loses the signal, as a full queue would
  errno = saved;
}

void makePipe() {
  g_pipeOk = ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0;
  if (!g_pipeOk) log::Error("Could not make the signal pipe: %v", std::strerror(errno));
}

// Empties the pipe of signal numbers that no queue will read.
void drainPipe() {
  unsigned char buf[256];
  while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
  }
}

void setAction(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

std::string signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signo);
  }
}

signalQueue::signalQueue(std::size_t room, std::function<void()> onQueued)
    : chan_(room, "cancelChan"), onQueued_(std::move(onQueued)) {
  std::call_once(g_pipeOnce, makePipe);
  if (!g_pipeOk || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    log::Error("Signals cannot be queued for this job: %v", std::strerror(errno));
    stopped_ = true;
    return;
  }
  drainPipe();
  if (std::string why = sync::StartTask(forwarder_, [this] { forward(); }); !why.empty()) {
    log::Error("Signals cannot be queued for this job: %v", why);
    stopped_ = true;
    return;
  }
  setAction(onSignal);
}

signalQueue::~signalQueue() {
  Stop();
  for (int& fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void signalQueue::forward() {
  pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      unsigned char buf[64];
      ssize_t n = ::read(g_signalPipe[0], buf, sizeof buf);
      for (ssize_t k = 0; k < n; k++) {
        if (chan_.TrySend(buf[k])) onQueued_();
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) return;
  }
}

void signalQueue::Stop() {
  if (stopped_) {
    chan_.Close();
    return;
  }
  stopped_ = true;
  setAction(SIG_DFL);
  ::close(stopPipe_[1]);
  stopPipe_[1] = -1;
  forwarder_.join();
  drainPipe();
  chan_.Close();
}

// ---------------------------------------------------------------- connections

vddk::ConnParams connParamsOf(const VMConnParam& side, bool readOnly, const Config& config) {
  vddk::ConnParams p;
  p.ServerName = side.Server;
  p.Port = side.ServerPort;
  p.ThumbPrint = side.ServerThumbPrint;
  p.UserName = side.Username;
  // A password that does not decipher is used as the empty text it gives.
  p.Password = aes::Decrypt(aes::CredentialKey(), side.Password).first;
  p.VmMoId = side.VmMoId;
  p.VmName = side.VmName;
  p.SnapshotRef = side.SnapshotId;
  p.ReadOnly = readOnly;
  if (!config.TransportModes.empty()) p.TransportModes = config.TransportModes;
  return p;
}

// ---------------------------------------------------------------- job object

void jobFrame::closeFrame() {
  if (cancelChan) {
    cancelChan->Stop();
    cancelChan.reset();
  }
  if (status) {
    status->Close();
    status.reset();
  }
}

void jobFrame::wake() {
  std::lock_guard<sync::Mutex> g(wakeMu_);
  wakeCv_.notify_all();
}

void jobFrame::signalQueued() {
  ctx->Cancel();
  wake();
  // Once the final state is posted no step looks at the queue any more.
  if (finalPosted_) takeSignal();
}

std::vector<DiskSpec>& jobFrame::disks() {
  if (!backupSpec->Disks) backupSpec->Disks.emplace();
  return *backupSpec->Disks;
}

// ---------------------------------------------------------------- start steps

void jobFrame::prepareRun(jobRun& r) {
  const std::size_t nDisks = disks().size();
  r.stop = std::make_unique<stopSignal>(1, "stop");
  r.done = std::make_unique<doneQueue>(static_cast<std::size_t>(r.concurrent), "done");
  r.srcDisks.assign(nDisks, nullptr);
  r.dstDisks.assign(nDisks, nullptr);
  r.srcDiskMetaDataArray.assign(nDisks, std::nullopt);
  r.xfer = TransferJobOf(*backupSpec, *config, *status);
}

bool jobFrame::mountAndMark(jobRun& r, bool mountToolsRequired, bool unmountsAtEnd) {
  BackupSpec& s = *backupSpec;
  Config& conf = *config;
  auto [cmds, cmdErr] = findMountCommandPaths();
  r.mountCmd = cmds.mountCmd;
  r.umountCmd = cmds.umountCmd;
  r.mountpointCmd = cmds.mountpointCmd;
  if (mountToolsRequired && !cmdErr.empty()) {
    r.ret = err::NewErr("Couldn't find mount or umount commands", cmdErr);
    return false;
  }

  // Read before anything is mounted: a failed mount step counts the markers by it
  // to release what it mounted, and once the job is signalled no program starts.
  r.hostid = getHostid().first;
  if (signalled(r)) return false;

  const uint64_t nfsBlockSize = conf.NfsBlockSizeInKB * 1024;
  auto [mounted, mountErr] =
      mountNfs(r.mountCmd, r.mountpointCmd, s.JobSessionId, s.NfsInfo, nfsBlockSize, s.NfsVersion, "");
  err::Err e = mountErr.empty() ? nullptr : err::NewErr("Mounting failed", mountErr);
  // An export used in place is a folder that the job file names: it must be a place
  // of the storage before any marker is made in it.
  for (auto it = mounted.begin(); !e && it != mounted.end(); ++it) e = checkDestinationLocation(it->second);
  if (e) {
    // Nothing is marked yet and the table stays empty: release what this call
    // mounted, as the end steps would (only where the job's settings unmount), and
    // not where a marker of another process of the job holds it.
    if (unmountsAtEnd) {
      MountPoints mountedHere;  // an export used in place was never mounted here
      for (const auto& [key, folder] : mounted) {
        auto it = s.NfsInfo.find(key);
        if (it == s.NfsInfo.end() || it->second.SharePath != folder) mountedHere[key] = folder;
      }
      unmountNfs(r.umountCmd, r.hostid, s.JobSessionId, mountedHere);
    }
    if (!mountErr.empty() && signalled(r)) return false;
    r.ret = e;
    return false;
  }
  r.mountPoints = std::move(mounted);

  log::Info("Proxy server hostid: %v", r.hostid);
  // Once per key: a folder that two disks share is touched twice.
  for (const auto& [key, folder] : r.mountPoints) {
    std::string e = touchFile(folder, s.Source.VmMoId, r.hostid, s.JobSessionId, "");
    if (!e.empty()) log::Error("touch mountpoint %v failed with error: %v", folder, e);
  }

  if (!s.XportModes.empty()) {
    log::Info("overwriting configured transport modes with: %v", s.XportModes);
    conf.TransportModes = s.XportModes;
  }
  return true;
}

bool jobFrame::recheckMounts(jobRun& r) {
  const BackupSpec& s = *backupSpec;
  const uint64_t nfsBlockSize = config->NfsBlockSizeInKB * 1024;
  std::string otherShare;
  ShareFault fault = ShareFault::None;
  std::string recheck = recheckMountPoints(r.mountPoints, s.Source.VmMoId, r.hostid, r.mountCmd, r.mountpointCmd,
                                           s.JobSessionId, s.NfsInfo, nfsBlockSize, s.NfsVersion, &otherShare, &fault);
  if (!otherShare.empty()) {
    // The folder holds another share now, which another job uses: this run's
    // marker goes where it was made, and the end steps leave the folder alone.
    releaseMarker(otherShare, s.Source.VmMoId, r.hostid, s.JobSessionId);
    std::erase_if(r.mountPoints, [&](const auto& entry) { return entry.second == otherShare; });
  }
  if (!recheck.empty()) {
    if (signalled(r)) return false;
    // Found mounted from another (or an unknown) share, as the mount step reports it.
    r.ret = err::NewErr(fault == ShareFault::None ? "recheckMountPoints failed." : "Mounting failed", recheck);
    return false;
  }
  return true;
}

err::Err jobFrame::takeSignal() {
  if (!cancelChan) return nullptr;
  for (;;) {
    std::optional<int> sig = cancelChan->chan().TryRecv();
    if (!sig) return nullptr;
    if (finalPosted_) {
      log::Info("Linux signal %v was received after the final state of the %s job was posted; "
                "its outcome stays as it is.",
                signalName(*sig), jobName_);
      continue;
    }
    if (*sig == SIGTERM) {
      log::Info("A SIGTERM signal was received, let's terminate the %s job.", jobName_);
    } else {
      log::Info("Linux signal %v was received, let's cancel the %s job.", signalName(*sig), jobName_);
    }
    return err::E_terminated;
  }
}

bool jobFrame::signalled(jobRun& r) {
  err::Err e = takeSignal();
  if (!e) return false;
  r.ret = std::move(e);
  return true;
}

// ---------------------------------------------------------------- disk results

int jobFrame::closeDiskSlots(std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks, int i,
                             const std::string& srcPath) {
  const DiskSpec& disk = disks()[i];
  int closeState = 0;
  if (srcDisks[i]) {
    if (srcDisks[i]->Close()) {
      log::Warn("Failed to close source disk %v.", srcPath);
      closeState |= 1;
    }
    srcDisks[i] = nullptr;
  }
  if (dstDisks[i]) {
    if (dstDisks[i]->Close()) {
      log::Error("Failed to close destination disk %v.", disk.DestinationPath);
      closeState |= 2;
    }
    dstDisks[i] = nullptr;
  }
  return closeState;
}

int jobFrame::closeRecorded(int i, const diskCloser& closeDisk, diskBackupResult* res) {
  status->ClosingDisk(i);
  const int closeState = closeDisk(i);
  status->CloseDiskState(i, closeState);
  if (res && res->err) abandonCopy(i);
  if (res && !res->err) {
    const DiskSpec& disk = disks()[i];
    if (closeState & writtenBit_) {
      res->err = err::NewErr("ebackup-close-file", log::Sprintf("close() failed for disk (%v)", disk.SourcePath));
    } else {
      res->err = finishCopy(i);
    }
    SettleDisk(*status, *res, disk, res->err);
  }
  return closeState;
}

std::tuple<int, bool, err::Err> jobFrame::waitForDisks(int waitDiskCount, doneQueue& done,
                                                       const diskCloser& closeDisk) {
  sync::Channel<int>* signals = cancelChan ? &cancelChan->chan() : nullptr;
  while (waitDiskCount > 0) {
    {
      std::unique_lock<sync::Mutex> lk(wakeMu_);
      auto ready = [&] { return done.Size() > 0 || (signals && signals->Size() > 0); };
      if (!ready()) {
        sync::WaitTimer t("waitingForDisks");  // the blocking profile records this wait
        wakeCv_.wait(lk, ready);
      }
    }
    if (err::Err e = takeSignal()) return {waitDiskCount, false, e};
    std::optional<diskBackupResult> res = done.TryRecv();
    if (!res) continue;
    waitDiskCount--;
    const int closeState = closeRecorded(res->diskIndex, closeDisk, &*res);
    if (closeFails(closeState)) return {waitDiskCount, true, nullptr};
    if (res->err) return {waitDiskCount, false, res->err};
  }
  return {0, false, nullptr};
}

// ---------------------------------------------------------------- dispatch

void jobFrame::dispatchAndWait(jobRun& r, const std::function<bool(int diskIndex)>& dispatchDisk,
                               const diskCloser& closeDisk) {
  const int n = static_cast<int>(disks().size());
  for (int i = 0; i < n; i++) {
    if (signalled(r) || !dispatchDisk(i)) return;
  }
  auto [remaining, closeFailed, e] = waitForDisks(static_cast<int>(r.ongoing), *r.done, closeDisk);
  r.ongoing = remaining;
  r.closeFailed = closeFailed;
  r.ret = e;
}

bool jobFrame::startTransfer(jobRun& r, int diskIndex, std::function<void()> transfer,
                             const diskCloser& closeDisk) {
  std::thread task;
  const std::string startErr = sync::StartTask(task, [this, transfer = std::move(transfer)] {
    transfer();
    wake();
  });
  if (!startErr.empty()) {
    // The disk fails as if its task had sent that result at once.
    const DiskSpec& disk = disks()[diskIndex];
    r.ret = TaskStartErr(disk, startErr);
    log::Error("Could not start the transfer of disk %v. Error:%v", disk, r.ret);
    status->FailDisk(r.ret, diskIndex);
    if (closeFails(closeRecorded(diskIndex, closeDisk))) r.closeFailed = true;
    return false;
  }
  r.tasks.push_back(std::move(task));
  r.ongoing++;

  if (r.ongoing == r.concurrent) {
    auto [remaining, closeFailed, e] = waitForDisks(1, *r.done, closeDisk);
    if (remaining == 0) r.ongoing--;
    r.closeFailed = closeFailed;
    r.ret = e;
    if (closeFailed || e) return false;
  }
  return true;
}

// ---------------------------------------------------------------- end steps

void jobFrame::closeAllDisks(jobRun& r, const diskCloser& closeDisk) {
  // Sources whose transfer never started.
  for (std::size_t i = 0; i < r.srcDisks.size(); i++) {
    if (!r.srcDisks[i] || r.dstDisks[i]) continue;
    closeRecorded(static_cast<int>(i), closeDisk);
  }

  while (r.ongoing > 0) {
    std::optional<diskBackupResult> res = r.done->Recv();
    if (!res) break;
    if (closeFails(closeRecorded(res->diskIndex, closeDisk, &*res))) r.closeFailed = true;
    // A copy that fails only at its end fails the job as a failed transfer would.
    if (res->err && !r.ret) r.ret = res->err;
    r.ongoing--;
  }
  for (std::thread& t : r.tasks) t.join();
  r.tasks.clear();
}

void jobFrame::postOutcome(jobRun& r) {
  if (r.srcConn) r.srcConn->Close();
  if (r.dstConn) r.dstConn->Close();
  if (r.done) r.done->Close();

  // A signal ends the job up to its final state, also one that came during the
  // end steps; one that comes later leaves it as it is and is only logged.
  while (err::Err e = takeSignal()) {
    if (!r.ret) r.ret = e;
  }
  finalPosted_ = true;
  takeSignal();

  if (r.ret) {
    if (r.ret->Code() == err::E_terminated->Code()) {
      log::Info("The %s job is terminated.", jobName_);
    } else {
      log::Error("The %s job failed. Error:%v", jobName_, r.ret);
    }
    status->FailJob(r.ret);
  } else {
    const uint64_t processed = status->WithLock([](backupStatus& d) { return d.ProcessedBytes; });
    const double secs = std::chrono::duration<double>(r.duration).count();
    // A run too short for the clock to measure has no meaningful throughput.
    const uint64_t throughput = secs > 0 ? static_cast<uint64_t>(static_cast<double>(processed) / secs) : 0;
    log::Info("The %s completed successfully. Total bytes transferred %s in %s. Throughput: %s/s.", jobName_,
              byteToSize(processed), formatDuration(r.duration.count()), byteToSize(throughput));
    status->CompleteJob();
  }
}

}  // namespace ferrow::backup
