// The restore job: the backup's frame (status start, mounts and markers, two
// connections, the re-check, per-disk tasks with a done queue and a stop signal,
// signals, the same end) around a planning from the per-disk metadata files.
#include "backup/restore.h"

#include <signal.h>

#include <algorithm>

#include "aes/aes.h"
#include "backup/areas.h"
#include "backup/datastore.h"
#include "backup/diskopen.h"
#include "backup/metadata.h"
#include "backup/restore_impl.h"
#include "backup/sizes.h"
#include "log/log.h"
#include "sync/profile.h"

namespace ferrow::backup {

namespace {

// This is the room given to the queue that carries received signals to waitingForDisks.
constexpr std::size_t SIGNAL_QUEUE_ROOM = 1000;

// The server connection's parameters; the password is deciphered here.
vddk::ConnParams serverConnParams(const VMConnParam& side, const Config& config) {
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
  // The connection is writable because in a restore the source machine's disks are the ones being
  // written.
  p.ReadOnly = false;
  // The configured modes replace the defaults only when they are set. startSteps has already put
  // the job's own modes into config before this is called.
  if (!config.TransportModes.empty()) p.TransportModes = config.TransportModes;
  return p;
}

// These are the three geometry keys that blankOutGeometryBiosMetadata clears.
const char* const kBiosGeometryKeys[] = {"geometry.biosHeads", "geometry.biosSectors", "geometry.biosCylinders"};

}  // namespace

std::string savedDiskPath(const MountPoints& mountPoints, const DiskSpec& disk) {
  auto it = mountPoints.find(disk.SourceUuid);
  // A disk whose uuid has no mount point gets an empty folder part before StoragePath.
  const std::string folder = it == mountPoints.end() ? "" : it->second;
  return JoinPath({folder, disk.StoragePath});
}

void blankOutGeometryBiosMetadata(vddk::ConnDisk& srcDisk, const std::optional<DiskMetadata>& srcDiskMetaData) {
  if (!srcDiskMetaData) return;  // its metadata could not be read: nothing is known to blank
  for (const char* key : kBiosGeometryKeys) {
    auto it = srcDiskMetaData->find(key);
    // Only keys that were present with a non-empty value when the disk was opened are written. A
    // failed write is logged and the loop goes on with the next key.
    if (it == srcDiskMetaData->end() || it->second.empty()) continue;
    if (err::Err e = srcDisk.WriteMetadata(key, "")) {
      log::Error("Error in writing metadata for disk (%v), reason (%v)", srcDisk.GetPath(), e);
    } else {
      log::Info(log::Sprintf("blanked out metadata for disk (%v): ddb.", srcDisk.GetPath()) + key);
    }
  }
}

// ---------------------------------------------------------------- job object

std::pair<std::unique_ptr<RestoreJob>, err::Err> NewRestore(const std::shared_ptr<BackupSpec>& spec,
                                                            const std::shared_ptr<Config>& conf, bool standalone,
                                                            const err::Err& vddkErr) {
  // A null spec is refused before anything is allocated.
  if (!spec) return {nullptr, err::E_invalidSpec};
  auto r = std::make_unique<restoreImpl>();
  r->backupSpec = spec;
  // A missing config is replaced by a default one.
  r->config = conf ? conf : std::make_shared<Config>();
  restoreImpl* self = r.get();
  // The queue calls wake through a raw pointer to the job. Close stops the queue before the job
  // object is destroyed, which keeps that pointer valid while the queue can call it.
  r->cancelChan = std::make_unique<signalQueue>(SIGNAL_QUEUE_ROOM, [self] { self->wake(); });
  r->status = newBackupStatus(*spec, standalone);
  // The status is created first so that the library's failure is recorded as the job's failure.
  // The job object is then dropped, and its destructor closes the queue and the status.
  if (vddkErr) {
    r->status->FailJob(vddkErr);
    return {nullptr, vddkErr};
  }
  return {std::move(r), nullptr};
}

restoreImpl::~restoreImpl() { Close(); }

void restoreImpl::Close() {
  // Each member is reset after it is stopped, so Close can run twice, once by hand and once from
  // the destructor.
  if (cancelChan) {
    cancelChan->Stop();
    cancelChan.reset();
  }
  if (status) {
    status->Close();
    status.reset();
  }
}

void restoreImpl::wake() {
  std::lock_guard<sync::Mutex> g(wakeMu_);
  wakeCv_.notify_all();
}

std::vector<DiskSpec>& restoreImpl::disks() {
  // This creates an empty list when the spec has none, so callers can index into it without a
  // check; it changes backupSpec.
  if (!backupSpec->Disks) backupSpec->Disks.emplace();
  return *backupSpec->Disks;
}

// ---------------------------------------------------------------- the run

err::Err restoreImpl::Restore() {
  run r;
  // endSteps runs even when startSteps returned early, so status, connections, markers and mounts
  // are ended in every case.
  startSteps(r);
  endSteps(r);
  return r.ret;
}

void restoreImpl::startSteps(run& r) {
  BackupSpec& s = *backupSpec;
  Config& conf = *config;
  log::Info("Job Session ID: %v, VM (%v)", s.JobSessionId, s.Source.VmName);

  const int64_t nDisks = static_cast<int64_t>(disks().size());
  // A Concurrent value below 1 means one disk at a time; otherwise it is capped at the disk count.
  // For example, Concurrent 4 with 2 disks gives 2.
  r.concurrent = s.Concurrent < 1 ? 1 : std::min<int64_t>(s.Concurrent, nDisks);
  log::Info("Number of concurrent vmdk disks is %v.", r.concurrent);

  r.stop = std::make_unique<stopSignal>(1, "stop");
  // The done queue has room for one result from each task that runs at the same time.
  r.done = std::make_unique<doneQueue>(static_cast<std::size_t>(r.concurrent), "done");
  // The per-disk slots stay null or empty until a disk is opened, and closeDiskPair relies on
  // that.
  r.srcDisks.assign(nDisks, nullptr);
  r.dstDisks.assign(nDisks, nullptr);
  r.srcDiskMetaDataArray.assign(nDisks, std::nullopt);
  r.xfer = TransferJobOf(s, conf, *status);

  // Every early return stores its error in r.ret, which endSteps reports.
  if (err::Err e = status->StartJob()) {
    r.ret = e;
    return;
  }

  // Unlike the backup, a restore cannot go on without the mount tools.
  auto [cmds, cmdErr] = findMountCommandPaths();
  r.mountCmd = cmds.mountCmd;
  r.umountCmd = cmds.umountCmd;
  r.mountpointCmd = cmds.mountpointCmd;
  if (!cmdErr.empty()) {
    r.ret = err::NewErr("Couldn't find mount or umount commands", cmdErr);
    return;
  }

  // The setting is in KiB, so 1024 gives 1048576 bytes.
  const uint64_t nfsBlockSize = conf.NfsBlockSizeInKB * 1024;
  auto [mounted, mountErr] =
      mountNfs(r.mountCmd, r.mountpointCmd, s.JobSessionId, s.NfsInfo, nfsBlockSize, s.NfsVersion, "");
  if (!mountErr.empty()) {
    r.ret = err::NewErr("Mounting failed", mountErr);
    return;
  }
  r.mountPoints = std::move(mounted);

  // Only the hostid value is used; any error from getHostid is not checked.
  r.hostid = getHostid().first;
  log::Info("Proxy server hostid: %v", r.hostid);
  // Once per key: a folder that two disks share is touched twice.
  for (const auto& [key, folder] : r.mountPoints) {
    std::string e = touchFile(folder, s.Source.VmMoId, r.hostid, s.JobSessionId, "");
    if (!e.empty()) log::Error("touch mountpoint %v failed with error: %v", folder, e);
  }

  // This must happen before serverConnParams, so that the job's modes win over the configured
  // ones.
  if (!s.XportModes.empty()) {
    log::Info("overwriting configured transport modes with: %v", s.XportModes);
    conf.TransportModes = s.XportModes;
  }

  r.srcConParam = serverConnParams(s.Source, conf);
  auto [srcConn, srcErr] = vddk::NewConn(r.srcConParam, s.VMC);
  if (srcErr) {
    r.ret = srcErr;
    return;
  }
  r.srcConn = srcConn;

  auto [dstConn, dstErr] = vddk::NewHostedConn(r.dstConParam);
  if (dstErr) {
    r.ret = dstErr;
    return;
  }
  r.dstConn = dstConn;

  // The mount points are checked again after both connections are open and before any disk is
  // opened.
  std::string recheck = recheckMountPoints(r.mountPoints, s.Source.VmMoId, r.hostid, r.mountCmd, r.mountpointCmd,
                                           s.JobSessionId, s.NfsInfo, nfsBlockSize, s.NfsVersion);
  if (!recheck.empty()) {
    r.ret = err::NewErr("recheckMountPoints failed.", recheck);
    return;
  }

  r.flag = openFlagsFor(conf.CompressMethod, s.Source.EsxVersion);

  // Planning comes before startTime, so the measured duration and the throughput cover the
  // transfer alone.
  planDisks(r);
  r.startTime = std::chrono::steady_clock::now();
  dispatchDisks(r);
}

void restoreImpl::planDisks(run& r) {
  std::vector<DiskSpec>& all = disks();
  for (std::size_t i = 0; i < all.size(); i++) {
    DiskSpec& disk = all[i];
    // The plan comes from the per-disk metadata file beside the saved disk.
    auto [meta, loadErr] = loadDiskBackupMetadata(diskMetadataPath(savedDiskPath(r.mountPoints, disk)));
    if (!meta) {
      log::Info("Could not get disk backup metadata. Restore whole disk. Error: %v.", loadErr);
      // Without usable metadata the whole disk size counts as changed and no area list is given.
      disk.ChangedBytes = disk.TotalBytes;
      disk.ChangedAreas.reset();
    } else if (meta->ChangedAreasAll) {
      // Only the used areas matter: a restore writes back everything the disk held.
      disk.ChangedAreas = meta->ChangedAreasAll;
      // For example, areas of 4096 and 8192 bytes give ChangedBytes 12288.
      disk.ChangedBytes = getChangedBytes(disk.ChangedAreas);
    } else {
      log::Info("Invalid disk backup metadata - backupMetadataDisk.ChangedAreasAll is nil. Restore whole disk.");
      disk.ChangedBytes = disk.TotalBytes;
      disk.ChangedAreas.reset();
    }
    // The status document is changed under its lock. It must already hold a record at index i for
    // each disk.
    status->WithLock([&](backupStatus& doc) {
      doc.Disks[i].ChangedBytes = disk.ChangedBytes;
      doc.ChangedBytes += disk.ChangedBytes;
    });
  }
}

void restoreImpl::dispatchDisks(run& r) {
  const int n = static_cast<int>(disks().size());
  for (int i = 0; i < n; i++) {
    // Dispatch stops at the first failure; the tasks still running are then waited for by
    // endSteps, not here.
    if (!dispatchDisk(r, i)) return;
  }
  auto [remaining, closeFailed, e] =
      waitingForDisks(r.srcDisks, r.dstDisks, r.srcDiskMetaDataArray, static_cast<int>(r.ongoing), *r.done);
  r.ongoing = remaining;
  r.closeFailed = closeFailed;
  r.ret = e;
}

bool restoreImpl::dispatchDisk(run& r, int i) {
  const Config& conf = *config;
  DiskSpec& disk = disks()[i];
  // endJob stores the error and returns false, which ends the dispatch loop.
  auto endJob = [&](err::Err e) {
    r.ret = std::move(e);
    return false;
  };

  status->InitDisk(i);
  // A disk with nothing to restore is completed without being opened.
  if (disk.ChangedBytes == 0) {
    log::Info("Skip empty disk (%v)", disk);
    status->CompleteDisk(i, "n/a", "n/a");
    return true;
  }

  log::Info("Opening source disk (%v)", disk.SourcePath);
  // Lock clean-up is for a backup's own destination files, never for a machine's disk.
  auto [src, srcErr] = openDiskWithRetry(r.srcConn, disk.SourcePath, r.flag, conf.DiskOpenRetryTimes,
                                         conf.DiskOpenRetryInterval, false);
  if (srcErr) {
    log::Error("Error in opening source disk (%v)", srcErr);
    return endJob(srcErr);
  }
  r.srcDisks[i] = src;

  auto [meta, metaErr] = src->GetMetadata();
  // A metadata failure is only logged; its slot stays empty, so blanking is skipped when the disk
  // is closed.
  if (metaErr) {
    log::Error("Error in getting metadata for disk (%v), reason (%v)", src->GetPath(), metaErr);
  } else {
    log::Info("Metadata for disk (%v): (%v)", src->GetPath(), meta);
    r.srcDiskMetaDataArray[i] = meta;
  }

  const std::string diskDestPath = savedDiskPath(r.mountPoints, disk);
  log::Info("opening dest disk: diskDestPath: %v", diskDestPath);
  // The saved copy is the data source of the restore, so it is opened read-only.
  auto [dst, dstErr] = openDiskWithRetry(r.dstConn, diskDestPath, r.flag | vddk::FLAG_OPEN_READ_ONLY,
                                         conf.DiskOpenRetryTimes, conf.DiskOpenRetryInterval, false);
  if (dstErr) {
    log::Error("Failed to open destination disk (%v), reason (%v)", diskDestPath, dstErr);
    return endJob(dstErr);
  }
  r.dstDisks[i] = dst;

  // The task holds r by reference; endSteps joins every task before Restore returns, so r outlives
  // them. wake runs after the result is posted, so the waiter sees it.
  r.tasks.emplace_back([this, &r, src = src, dst = dst, &disk, i] {
    restoreDisk(r.xfer, src, dst, disk, i, *r.stop, *r.done);
    wake();
  });
  r.ongoing++;

  // Once the limit is reached, the loop waits for one task to finish. remaining 0 means one did;
  // after a signal remaining stays 1 and ongoing is not lowered.
  if (r.ongoing == r.concurrent) {
    auto [remaining, closeFailed, e] = waitingForDisks(r.srcDisks, r.dstDisks, r.srcDiskMetaDataArray, 1, *r.done);
    r.closeFailed = closeFailed;
    r.ret = e;
    if (remaining == 0) r.ongoing--;
    if (closeFailed || e) return false;
  }
  return true;
}

int restoreImpl::closeDiskPair(std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks,
                               std::vector<std::optional<DiskMetadata>>& srcDiskMetaDataArray, int i) {
  const DiskSpec& disk = disks()[i];
  // Bit 1 marks a failed source close and bit 2 a failed destination close, so a value of 3 means
  // both failed. The slots are nulled so that a pair is closed at most once.
  int closeState = 0;
  if (srcDisks[i]) {
    // The geometry keys are blanked before the source disk is closed, while it is still open for
    // writing.
    blankOutGeometryBiosMetadata(*srcDisks[i], srcDiskMetaDataArray[i]);
    if (srcDisks[i]->Close()) {
      log::Warn("Failed to close source disk %v.", disk.SourcePath);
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

std::tuple<int, bool, err::Err> restoreImpl::waitingForDisks(
    std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks,
    std::vector<std::optional<DiskMetadata>>& srcDiskMetaDataArray, int waitDiskCount, doneQueue& done) {
  // There are no signals to watch once Close has dropped the queue.
  sync::Channel<int>* signals = cancelChan ? &cancelChan->chan() : nullptr;
  while (waitDiskCount > 0) {
    {
      std::unique_lock<sync::Mutex> lk(wakeMu_);
      // Producers post first and then call wake, which takes wakeMu_, so a result posted after
      // this check still ends the wait.
      auto ready = [&] { return done.Size() > 0 || (signals && signals->Size() > 0); };
      if (!ready()) {
        sync::WaitTimer t("waitingForDisks");  // the blocking profile records this wait
        wakeCv_.wait(lk, ready);
      }
    }
    if (signals) {
      // A signal ends the wait at once with E_terminated and the count still awaited; the disks
      // still running are drained in endSteps.
      if (std::optional<int> sig = signals->TryRecv()) {
        if (*sig == SIGTERM) {
          log::Info("A SIGTERM signal was received, let's terminate the restore job.");
        } else {
          log::Info("Linux signal %v was received, let's cancel the restore job.", signalName(*sig));
        }
        return {waitDiskCount, false, err::E_terminated};
      }
    }
    std::optional<diskBackupResult> res = done.TryRecv();
    // A wake with nothing in the done queue, such as one from a signal already taken, just loops
    // again.
    if (!res) continue;
    waitDiskCount--;
    const int i = res->diskIndex;
    status->ClosingDisk(i);
    const int closeState = closeDiskPair(srcDisks, dstDisks, srcDiskMetaDataArray, i);
    status->CloseDiskState(i, closeState);
    // A failed destination close is reported before the task's own error, and it comes back as a
    // close failure with no error.
    if (closeState & 2) return {waitDiskCount, true, nullptr};
    if (res->err) return {waitDiskCount, false, res->err};
  }
  return {0, false, nullptr};
}

void restoreImpl::endSteps(run& r) {
  BackupSpec& s = *backupSpec;
  status->CompleteTransfer();
  // startTime is set only when dispatch began, so a job that failed early keeps a zero duration.
  if (r.startTime) r.duration = std::chrono::steady_clock::now() - *r.startTime;
  if (r.stop) r.stop->Close();

  // Machine disks whose transfer never started.
  for (std::size_t i = 0; i < r.srcDisks.size(); i++) {
    // This catches disks whose source opened but whose destination did not. They have no task, so
    // they are closed here.
    if (!r.srcDisks[i] || r.dstDisks[i]) continue;
    const int idx = static_cast<int>(i);
    status->ClosingDisk(idx);
    status->CloseDiskState(idx, closeDiskPair(r.srcDisks, r.dstDisks, r.srcDiskMetaDataArray, idx));
  }

  while (r.ongoing > 0) {
    // Recv blocks until a task posts its result; a null result ends the draining.
    std::optional<diskBackupResult> res = r.done->Recv();
    if (!res) break;
    r.ongoing--;
    const int i = res->diskIndex;
    status->ClosingDisk(i);
    const int closeState = closeDiskPair(r.srcDisks, r.dstDisks, r.srcDiskMetaDataArray, i);
    if (closeState & 2) r.closeFailed = true;
    status->CloseDiskState(i, closeState);
  }
  // Joining comes after every result has been drained, so no thread still touches r.
  for (std::thread& t : r.tasks) t.join();
  r.tasks.clear();

  // A close failure replaces any earlier error.
  if (r.closeFailed) r.ret = err::NewErr("ebackup-close-file", "close() failed for one or more disks.");

  if (r.srcConn) r.srcConn->Close();
  if (r.dstConn) r.dstConn->Close();
  if (r.done) r.done->Close();

  if (r.ret) {
    // Termination is told apart by its error code and logged as information, not as a failure.
    if (r.ret->Code() == err::E_terminated->Code()) {
      log::Info("The restore job is terminated.");
    } else {
      log::Error("The restore job failed. Error:%v", r.ret);
    }
    status->FailJob(r.ret);
  } else {
    const uint64_t processed = status->WithLock([](backupStatus& d) { return d.ProcessedBytes; });
    const double secs = std::chrono::duration<double>(r.duration).count();
    // A run too short for the clock to measure has no meaningful throughput.
    const uint64_t throughput = secs > 0 ? static_cast<uint64_t>(static_cast<double>(processed) / secs) : 0;
    log::Info("The restore completed successfully. Total bytes transferred %s in %s. Throughput: %s/s.",
              byteToSize(processed), formatDuration(r.duration.count()), byteToSize(throughput));
    status->CompleteJob();
  }

  // Once per key, as the markers were made.
  for (const auto& [key, folder] : r.mountPoints) touchFile(folder, s.Source.VmMoId, r.hostid, s.JobSessionId, "done");

  // The mounts are undone only when AutoUnmount is exactly 1.
  if (config->AutoUnmount == 1) unmountNfs(r.umountCmd, r.hostid, s.JobSessionId, r.mountPoints);
}

}  // namespace ferrow::backup
