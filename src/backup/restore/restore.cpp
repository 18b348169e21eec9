// The restore job: the frame it shares with the backup (common/job_frame.h: status
// start, mounts and markers, the re-check, per-disk tasks with a done queue and
// a stop signal, signals, the common end) around a planning from the per-disk
// metadata files.
#include "backup/restore/restore.h"

#include <algorithm>

#include "backup/common/areas.h"
#include "backup/storage/datastore.h"
#include "backup/storage/partial.h"
#include "backup/storage/safefile.h"
#include "backup/transfer/diskopen.h"
#include "backup/common/disk_metadata.h"
#include "backup/restore/restore_impl.h"
#include "backup/jobspec/sizes.h"
#include "log/log.h"
#include "sync/clock.h"

namespace ferrow::backup {

namespace {

const char* const kBiosGeometryKeys[] = {"geometry.biosHeads", "geometry.biosSectors", "geometry.biosCylinders"};

std::string savedDiskFolder(const MountPoints& mountPoints, const DiskSpec& disk) {
  auto it = mountPoints.find(disk.SourceUuid);
  return it == mountPoints.end() ? "" : it->second;
}

err::Err incompleteCopy(const std::string& text) { return err::NewErr("ebackup-incomplete-copy", text); }

// A disk restored whole is written over what its saved disk holds, at most its own
// size. A disk grown after its last copy without a write since keeps its old size on
// the storage: the part past it is left as it is, as areas outside listed ones are,
// and the disk's byte counts are what is written.
err::Err wholeDiskWithinSaved(DiskSpec& disk, int i, vddk::ConnDisk& saved, backupStatus& status) {
  if (disk.ChangedAreas) return nullptr;
  auto [info, e] = saved.GetInfo();
  if (e) return e;
  if (info->Sectors >= disk.TotalBytes / vddk::SECTOR_SIZE) return nullptr;
  const uint64_t savedBytes = info->Sectors * vddk::SECTOR_SIZE;
  log::Info("The saved disk (%v) holds %v bytes, fewer than the %v bytes of the disk (%v): only those are restored, "
            "the rest stays as it is.",
            saved.GetPath(), savedBytes, disk.TotalBytes, disk.SourcePath);
  disk.ChangedAreas = std::vector<DiskChangeExtent>{{0, static_cast<int64_t>(savedBytes)}};
  const uint64_t planned = disk.ChangedBytes;
  disk.ChangedBytes = savedBytes;
  status.WithLock([&](backupStatus& doc) {
    doc.ChangedBytes = doc.ChangedBytes - planned + savedBytes;
    doc.Disks[i].ChangedBytes = savedBytes;
  });
  return nullptr;
}

}  // namespace

std::string savedDiskPath(const MountPoints& mountPoints, const DiskSpec& disk) {
  return JoinPath({savedDiskFolder(mountPoints, disk), disk.StoragePath});
}

std::string savedDiskRoot(const MountPoints& mountPoints, const DiskSpec& disk) {
  const std::string folder = savedDiskFolder(mountPoints, disk);
  return folder.empty() ? StorageRootOf(savedDiskPath(mountPoints, disk)) : folder;
}

err::Err checkSavedDiskPaths(const MountPoints& mountPoints, const DiskSpec& disk) {
  // The descriptor and every extent it names: the library opens them by path.
  return checkSavedDiskFiles(savedDiskFolder(mountPoints, disk), savedDiskPath(mountPoints, disk));
}

err::Err checkSavedDiskMetadataPath(const MountPoints& mountPoints, const DiskSpec& disk) {
  return checkStorageFile(savedDiskFolder(mountPoints, disk), diskMetadataPath(savedDiskPath(mountPoints, disk)));
}

err::Err checkSavedDiskWhole(const std::string& root, const std::string& diskDestPath) {
  auto [marked, why] = hasPartialMark(root, diskDestPath);
  if (!why.empty()) {
    return incompleteCopy(
        log::Sprintf("Could not tell whether the saved disk (%v) is whole: %v; it is not restored from.", diskDestPath, why));
  }
  if (marked) {
    return incompleteCopy(log::Sprintf(
        "The saved disk (%v) is being changed by a backup that did not complete; it is not restored from.",
        diskDestPath));
  }
  return nullptr;
}

void blankOutGeometryBiosMetadata(vddk::ConnDisk& srcDisk, const std::optional<DiskMetadata>& srcDiskMetaData) {
  if (!srcDiskMetaData) return;  // its metadata could not be read: nothing is known to blank
  for (const char* key : kBiosGeometryKeys) {
    auto it = srcDiskMetaData->find(key);
    if (it == srcDiskMetaData->end() || it->second.empty()) continue;
    if (err::Err e = srcDisk.WriteMetadata(key, "")) {
      log::Error("Error in writing metadata for disk (%v), reason (%v)", srcDisk.GetPath(), e);
    } else {
      log::Info("blanked out metadata for disk (%v): ddb.%v", srcDisk.GetPath(), key);
    }
  }
}

// ---------------------------------------------------------------- job object

std::pair<std::unique_ptr<RestoreJob>, err::Err> NewRestore(const std::shared_ptr<BackupSpec>& spec,
                                                            const std::shared_ptr<Config>& conf, bool standalone,
                                                            const err::Err& vddkErr) {
  return newJob<restoreImpl, RestoreJob>(spec, conf, standalone, vddkErr);
}

// ---------------------------------------------------------------- the run

err::Err restoreImpl::Restore() {
  // A signal cuts short every retry pause of the run, on every task.
  sync::CancelPauses pauses(ctx);
  run r;
  startSteps(r);
  endSteps(r);
  return r.ret;
}

void restoreImpl::startSteps(run& r) {
  BackupSpec& s = *backupSpec;
  Config& conf = *config;
  log::Info("Job Session ID: %v, VM (%v)", s.JobSessionId, s.Source.VmName);

  const int64_t nDisks = static_cast<int64_t>(disks().size());
  r.concurrent = s.Concurrent < 1 ? 1 : std::min<int64_t>(s.Concurrent, nDisks);
  log::Info("Number of concurrent vmdk disks is %v.", r.concurrent);

  prepareRun(r);

  if (err::Err e = status->StartJob()) {
    r.ret = e;
    return;
  }

  if (signalled(r)) return;
  // Unlike the backup, a restore cannot go on without the mount tools.
  if (!mountAndMark(r, true, config->AutoUnmount == 1)) return;

  if (signalled(r)) return;
  r.srcConParam = connParamsOf(s.Source, false, conf);
  auto [srcConn, srcErr] = vddk::NewConn(r.srcConParam, s.VMC);
  if (srcErr) {
    r.ret = srcErr;
    return;
  }
  r.srcConn = srcConn;

  if (signalled(r)) return;
  auto [dstConn, dstErr] = vddk::NewHostedConn(r.dstConParam);
  if (dstErr) {
    r.ret = dstErr;
    return;
  }
  r.dstConn = dstConn;

  if (signalled(r)) return;
  if (!recheckMounts(r)) return;

  r.flag = openFlagsFor(conf.CompressMethod, s.Source.EsxVersion);

  if (signalled(r)) return;
  if (!planDisks(r)) return;
  r.startTime = std::chrono::steady_clock::now();
  dispatchDisks(r);
}

bool restoreImpl::planDisks(run& r) {
  std::vector<DiskSpec>& all = disks();
  // Fails disk i and ends the job before anything is written, of any disk.
  auto failDisk = [&](std::size_t i, err::Err e) {
    r.ret = std::move(e);
    log::Error("Disk %v could not be restored. Error:%v", all[i], r.ret);
    status->FailDisk(r.ret, static_cast<int>(i));
    return false;
  };
  saved_.clear();
  saved_.resize(all.size());
  for (std::size_t i = 0; i < all.size(); i++) {
    DiskSpec& disk = all[i];
    const std::string diskDestPath = savedDiskPath(r.mountPoints, disk);
    const std::string folder = savedDiskFolder(r.mountPoints, disk);
    // The storage path comes from the job file: nothing outside the storage is
    // locked or read.
    if (err::Err e = checkStorageFile(folder, diskDestPath)) {
      r.ret = e;
      return false;
    }
    saved_[i] = std::make_unique<SavedDisk>(folder, diskDestPath);
    SavedDisk& saved = *saved_[i];
    const std::string& root = saved.root();
    // No backup may change the copy from before its first read to its last.
    if (err::Err e = saved.lock(StorageLock::Mode::Shared)) return failDisk(i, std::move(e));
    // What the saved disk is before anything of it is read: its area list below
    // and its data later must come from this one copy. Noting it checks its paths
    // too (checkSavedDiskPaths).
    if (err::Err e = saved.noteForRead()) {
      r.ret = e;
      return false;
    }
    // Checked before its metadata file is read, which the unfinished backup may have
    // written too; so a disk with nothing to write is refused as well.
    if (err::Err e = checkSavedDiskWhole(root, diskDestPath)) return failDisk(i, std::move(e));
    // A file missing would fail the open midway; a flat file cut short would read
    // as zeros where the copy's data was.
    if (std::string why = saved.notedNotWhole(); !why.empty()) {
      return failDisk(i, incompleteCopy(log::Sprintf("The saved disk (%v) is not whole: %s; it is not restored from.",
                                                     diskDestPath, why)));
    }
    const std::string metaPath = diskMetadataPath(diskDestPath);
    std::shared_ptr<DiskSpecExtended> meta;
    if (err::Err e = checkSavedDiskMetadataPath(r.mountPoints, disk)) {
      // A link or anything but a file there is no file of ours: it is not read.
      log::Warn("Disk backup metadata (%v) of the saved disk (%v) is not read (%v). Restore whole disk.", metaPath,
                diskDestPath, e);
    } else {
      auto [loaded, loadErr] = loadDiskBackupMetadata(root, metaPath);
      if (!loaded) log::Info("Could not get disk backup metadata. Restore whole disk. Error: %v.", loadErr);
      meta = std::move(loaded);
    }
    if (meta && !meta->SourceUuid.empty() && !disk.SourceUuid.empty() && meta->SourceUuid != disk.SourceUuid) {
      // Datastores may share an export folder: this copy is another disk's.
      return failDisk(i, err::NewErr("ebackup-destination-location",
                                     log::Sprintf("The saved disk (%v) holds the copy of disk (%v) (%v), not of disk (%v) "
                                                  "(%v); it is not restored from.",
                                                  diskDestPath, meta->SourcePath, meta->SourceUuid, disk.SourcePath,
                                                  disk.SourceUuid)));
    }
    std::string bad;
    if (meta && meta->ChangedAreasAll) bad = checkAreas(*meta->ChangedAreasAll, disk.TotalBytes);
    if (!bad.empty()) {
      // Writing such a list would reach past the areas it names; nothing is written.
      const std::string desc = log::Sprintf("Invalid changedAreasAll in disk backup metadata (%s): %s", metaPath, bad);
      return failDisk(i, err::NewErr("ebackup-invalid-areas", desc));
    }
    if (!meta) {
      disk.ChangedBytes = disk.TotalBytes;
      disk.ChangedAreas.reset();
    } else if (meta->ChangedAreasAll) {
      // Only the used areas matter: a restore writes back everything the disk held.
      disk.ChangedAreas = mergeAreas(*meta->ChangedAreasAll);
      disk.ChangedBytes = getChangedBytes(disk.ChangedAreas);
    } else {
      log::Info("Invalid disk backup metadata - backupMetadataDisk.ChangedAreasAll is nil. Restore whole disk.");
      disk.ChangedBytes = disk.TotalBytes;
      disk.ChangedAreas.reset();
    }
    status->WithLock([&](backupStatus& doc) {
      doc.Disks[i].ChangedBytes = disk.ChangedBytes;
      doc.ChangedBytes += disk.ChangedBytes;
    });
  }
  return true;
}

void restoreImpl::dispatchDisks(run& r) {
  dispatchAndWait(r, [&](int i) { return dispatchDisk(r, i); },
                  [&](int i) { return closeDiskPair(r.srcDisks, r.dstDisks, r.srcDiskMetaDataArray, i); });
}

bool restoreImpl::dispatchDisk(run& r, int i) {
  const Config& conf = *config;
  DiskSpec& disk = disks()[i];
  auto endJob = [&](err::Err e) {
    r.ret = std::move(e);
    return false;
  };

  status->InitDisk(i);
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
    if (signalled(r)) return false;
    log::Error("Error in opening source disk (%v)", srcErr);
    return endJob(srcErr);
  }
  r.srcDisks[i] = src;

  auto [meta, metaErr] = src->GetMetadata();
  if (metaErr) {
    log::Error("Error in getting metadata for disk (%v), reason (%v)", src->GetPath(), metaErr);
  } else {
    log::Info("Metadata for disk (%v): (%v)", src->GetPath(), meta);
    r.srcDiskMetaDataArray[i] = meta;
  }

  const std::string diskDestPath = savedDiskPath(r.mountPoints, disk);
  log::Info("opening dest disk: diskDestPath: %v", diskDestPath);
  // The library opens the saved disk by path: its files are checked around every
  // open, and once it is open they must still be the copy planning found.
  SavedDisk& saved = *saved_[static_cast<std::size_t>(i)];
  const openCheck around{[&] { return saved.beforeOpen(); },
                         [&]() -> err::Err {
                           if (err::Err e = saved.afterOpen()) return e;
                           return changedWhileRead(i);
                         }};
  auto [dst, dstErr] = openDiskWithRetry(r.dstConn, diskDestPath, r.flag | vddk::FLAG_OPEN_READ_ONLY,
                                         conf.DiskOpenRetryTimes, conf.DiskOpenRetryInterval, false, &around);
  if (dstErr) {
    if (signalled(r)) return false;
    log::Error("Failed to open destination disk (%v), reason (%v)", diskDestPath, dstErr);
    return endJob(dstErr);
  }
  r.dstDisks[i] = dst;
  if (err::Err e = wholeDiskWithinSaved(disk, i, *dst, *status)) {
    log::Error("Error in getting the capacity of destination disk (%v), reason (%v)", diskDestPath, e);
    return endJob(e);
  }

  return startTransfer(
      r, i, [&r, src = src, dst = dst, &disk, i] { restoreDisk(r.xfer, src, dst, disk, i, *r.stop, *r.done); },
      [&](int k) { return closeDiskPair(r.srcDisks, r.dstDisks, r.srcDiskMetaDataArray, k); });
}

err::Err restoreImpl::finishCopy(int i) { return changedWhileRead(i); }

err::Err restoreImpl::changedWhileRead(int i) {
  const auto at = static_cast<std::size_t>(i);
  if (at >= saved_.size() || !saved_[at]) return nullptr;
  const SavedDisk& saved = *saved_[at];
  std::string changed = saved.changedSinceNoted();
  if (changed.empty() && checkSavedDiskWhole(saved.root(), saved.path())) changed = partialMarkPath(saved.path());
  if (changed.empty()) return nullptr;
  return incompleteCopy(log::Sprintf(
      "The saved disk (%v) changed while it was restored (%v); the disk (%v) may hold parts of two copies.", saved.path(),
      changed, disks()[i].SourcePath));
}

int restoreImpl::closeDiskPair(std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks,
                               std::vector<std::optional<DiskMetadata>>& srcDiskMetaDataArray, int i) {
  if (srcDisks[i]) blankOutGeometryBiosMetadata(*srcDisks[i], srcDiskMetaDataArray[i]);
  return closeDiskSlots(srcDisks, dstDisks, i, disks()[i].SourcePath);
}

std::tuple<int, bool, err::Err> restoreImpl::waitingForDisks(
    std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks,
    std::vector<std::optional<DiskMetadata>>& srcDiskMetaDataArray, int waitDiskCount, doneQueue& done) {
  return waitForDisks(waitDiskCount, done,
                      [&](int i) { return closeDiskPair(srcDisks, dstDisks, srcDiskMetaDataArray, i); });
}

void restoreImpl::endSteps(run& r) {
  BackupSpec& s = *backupSpec;
  status->CompleteTransfer();
  if (r.startTime) r.duration = std::chrono::steady_clock::now() - *r.startTime;
  if (r.stop) r.stop->Close();

  closeAllDisks(r, [&](int i) { return closeDiskPair(r.srcDisks, r.dstDisks, r.srcDiskMetaDataArray, i); });
  // The last read is done: backups may change the saved disks again.
  for (const auto& saved : saved_) {
    if (saved) saved->release();
  }

  if (r.closeFailed) r.ret = err::NewErr("ebackup-close-file", "close() failed for one or more disks.");

  postOutcome(r);

  // Once per key, as the markers were made.
  for (const auto& [key, folder] : r.mountPoints) touchFile(folder, s.Source.VmMoId, r.hostid, s.JobSessionId, "done");

  if (config->AutoUnmount == 1) unmountNfs(r.umountCmd, r.hostid, s.JobSessionId, r.mountPoints);
}

}  // namespace ferrow::backup
