// Planning of the backup's disks (base or incremental, which areas) and their
// dispatch: each disk is prepared on the main flow while earlier transfers run,
// with at most `concurrent` transfers in flight.
#include <utility>

#include "backup/common/areas.h"
#include "backup/backup_impl.h"
#include "backup/storage/datastore.h"
#include "backup/storage/partial.h"
#include "backup/storage/safefile.h"
#include "backup/transfer/diskopen.h"
#include "log/log.h"

namespace ferrow::backup {

namespace {

std::vector<DiskChangeExtent> wholeDisk(const DiskSpec& disk) {
  return {DiskChangeExtent{0, static_cast<int64_t>(disk.TotalBytes)}};
}

// The disk's used areas from a "*" query; none, logged with warnLine, when it fails.
std::optional<std::vector<DiskChangeExtent>> queryUsedAreas(const DiskSpec& disk, const changedAreasQuery& query,
                                                            const char* warnLine) {
  auto [areas, queryErr] = query(disk, "*");
  if (!queryErr.empty()) {
    log::Warn(warnLine, queryErr);
    return std::nullopt;
  }
  return areas;
}

// Why a saved disk that carries mark gets no incremental copy from changeId.
std::string markRefusal(const PartialMark& mark, const std::string& changeId) {
  if (!mark.why.empty()) return "it cannot be read: " + mark.why;
  if (mark.changeId.empty()) return "it names no change id";
  if (mark.changeId == "*") return "it was left by a copy made anew";
  return "it names change id " + mark.changeId + ", not " + changeId;
}

// A saved disk being changed by a copy that did not complete holds what that copy
// wrote: only a copy from the same change id rewrites every area it may have
// touched, so any other copy is a base copy. A copy that is not there and whole
// (files removed, a flat file cut short, a datastore now saved to another
// export) gets a base copy whatever its mark or records: an incremental one
// would build on nothing, or leave zeros where the cut data was. So does one in
// another form than this program writes, which an incremental would rewrite,
// and one whose own record does not hold the change id the incremental starts
// from (copyNotHolding: an older copy at an export used again, whose areas
// outside the changes would be older than the snapshot).
void heedMark(DiskSpec& disk, const PartialMark* mark, const CopyVerdict& copy, const SavedCopyRecord* record) {
  if (disk.PrevChangeId == "*") return;
  if (!copy.notWhole.empty() || !copy.otherForm.empty()) {
    if (!copy.notWhole.empty()) {
      log::Warn("The saved copy of disk (%v) is not whole: %s; do base backup.", disk.SourcePath, copy.notWhole);
    } else {
      log::Warn("The saved copy of disk (%v) is not in the form this program builds on: %s; do base backup.",
                disk.SourcePath, copy.otherForm);
    }
    disk.PrevChangeId = std::string(1, '*');
    return;
  }
  const bool marked = mark && mark->present;
  if (marked && !incrementalAllowed(*mark, disk.PrevChangeId)) {
    log::Info("The saved copy of disk (%v) carries the mark of a backup that did not complete (%v), do base backup.",
              disk.SourcePath, markRefusal(*mark, disk.PrevChangeId));
    disk.PrevChangeId = std::string(1, '*');
    return;
  }
  if (record) {
    if (std::string why = copyNotHolding(*record, disk.SourceUuid, disk.PrevChangeId); !why.empty()) {
      log::Warn("The saved copy of disk (%v) %s; do base backup.", disk.SourcePath, why);
      disk.PrevChangeId = std::string(1, '*');
      return;
    }
  }
  if (marked) {
    log::Info("The saved copy of disk (%v) carries the mark of an incremental copy from (%v) that did not complete; "
              "this copy from the same change id rewrites what that one changed.",
              disk.SourcePath, disk.PrevChangeId);
  }
}

}  // namespace

std::string machineMetadataFileOf(const std::string& root, const std::string& descriptorPath,
                                  const std::string& sourceUuid, const std::string& ownMetadataPlace) {
  const std::string desc = CleanPath(descriptorPath);
  for (const std::string& file :
       {desc, flatPathOf(desc), CleanPath(diskMetadataPath(desc)), CleanPath(partialMarkPath(desc))}) {
    if (!ownMetadataPlace.empty() && storagePlaceOf(root, file) == ownMetadataPlace) return file;
    if (BasePath(file) != BACKUP_METADATA_FILE || CheckBelow(root, file) != 0) continue;
    // What this disk's own copy left there is no machine's file.
    const SavedDiskOwner owner = readSavedDiskOwner(root, file);
    if (!owner.sourceUuid.empty() && owner.sourceUuid == sourceUuid) continue;
    std::string text;
    if (file == desc && ReadDescriptorBelow(root, file, text) == 0 && isSavedDiskDescriptor(file, text)) continue;
    return file;
  }
  return "";
}

SavedDiskOwner diskFileAtMetadata(const std::string& root, const std::string& metadataPath) {
  // A machine's own file names no source disk of its own at its top.
  return readSavedDiskOwner(root, metadataPath);
}

void planDisk(DiskSpec& disk, areasOrigins& origins, const backupStatus* last, const changedAreasQuery& query,
              const PartialMark* mark, const CopyVerdict& copy, const SavedCopyRecord* record) {
  disk.ChangedAreas.reset();
  disk.ChangedAreasAll.reset();
  origins = areasOrigins{};
  if (disk.PrevChangeId == "*") log::Info("Will do base backup for disk (%v) as requested.", disk.SourcePath);

  if (disk.ChangedBytes == disk.TotalBytes) {
    // The whole disk was asked for: no query, and the change id stays as given.
    log::Info("Backup whole disk for disk (%v).", disk.SourcePath);
    // It rewrites every area a restore reads: it builds on no change id.
    heedMark(disk, mark, copy, nullptr);
  } else {
    if (disk.PrevChangeId != "*" && last) {
      disk.PrevChangeId = GetDiskChangedId(*last, disk.SourceUuid);
      if (disk.PrevChangeId == "*") {
        log::Info("backup metadata has no info, or disk status is not %v, for disk %v. do base backup.",
                  "complete", disk.SourcePath);
      }
    }
    if (disk.PrevChangeId.empty()) {
      disk.PrevChangeId = std::string(1, '*');  // (a literal trips a false -Wrestrict of GCC 12)
      log::Info("No PrevChangeId found for disk (%v), do base backup.", disk.SourcePath);
    }
    heedMark(disk, mark, copy, record);
    log::Info("Effective prevChangeId is (%s) for disk (%v).", disk.PrevChangeId, disk.SourcePath);
    auto [areas, queryErr] = query(disk, disk.PrevChangeId);
    if (!queryErr.empty()) {
      log::Warn("Query changed disk areas failed (%v), transfer all disk data.", queryErr);
    } else {
      disk.ChangedAreas = std::move(areas);
      if (disk.PrevChangeId == "*") disk.ChangedAreasAll = disk.ChangedAreas;
    }
  }

  if (disk.ChangedAreas) {
    disk.ChangedBytes = getChangedBytes(disk.ChangedAreas);
  } else {
    disk.ChangedAreas = wholeDisk(disk);
    disk.ChangedBytes = disk.TotalBytes;
    log::Info("ChangedAreas is null, Backup whole disk for disk (%v).", disk.SourcePath);
  }
}

std::pair<bool, err::Err> narrowPlannedAreas(DiskSpec& disk, areasOrigins& origins, bool skipUsingAllocatedBlocks,
                                             const std::vector<DiskChangeExtent>& allocated,
                                             bool useAllocatedBlocksForIncremental, const changedAreasQuery& query) {
  if (skipUsingAllocatedBlocks) {
    disk.ChangedAreasAll = queryUsedAreas(
        disk, query, "Query all changed disk areas failed (%v), changedAreaAll not recorded for restore.");
    origins.all = AreasOrigin::Answer;
    return {false, nullptr};
  }
  disk.ChangedAreasAll = allocated;
  origins.all = AreasOrigin::Built;
  if (disk.PrevChangeId == "*") {
    disk.ChangedAreas = allocated;
    origins.changed = AreasOrigin::Built;
    return {true, nullptr};
  }
  if (!useAllocatedBlocksForIncremental) return {false, nullptr};
  auto [narrowed, e] = getAllocatedChangedAreas(*disk.ChangedAreas, allocated);
  if (e) {
    log::Error("Error in getAllocatedChangedAreas for disk (%v), reason (%v)", disk.SourcePath, e);
    return {false, e};
  }
  disk.ChangedAreas = std::move(narrowed);
  origins.changed = AreasOrigin::Built;
  return {true, nullptr};
}

changedAreasQuery checkedQuery(changedAreasQuery query) {
  return [query = std::move(query)](const DiskSpec& disk, const std::string& changeId)
             -> std::pair<std::optional<std::vector<DiskChangeExtent>>, std::string> {
    auto answer = query(disk, changeId);
    if (!answer.second.empty() || !answer.first) return answer;
    if (std::string bad = checkAreas(*answer.first, disk.TotalBytes); !bad.empty()) {
      return {std::nullopt, "invalid changed areas in the answer: " + bad};
    }
    // A server may name an area twice: it is copied and counted once.
    answer.first = mergeAreas(std::move(*answer.first));
    return answer;
  };
}

changedAreasQuery backupImpl::queryFor(run& r) {
  return checkedQuery([this, &r](const DiskSpec& disk, const std::string& changeId)
                          -> std::pair<std::optional<std::vector<DiskChangeExtent>>, std::string> {
    auto [answer, e] = vilib::QueryChangedDiskAreas(*r.client, backupSpec->Source.VmMoId, backupSpec->Source.SnapshotId,
                                                    changeId, disk.SourceDeviceKey, disk.TotalBytes);
    if (!e.empty() || !answer) return {std::nullopt, e.empty() ? "no answer" : e};
    return {areasFromQuery(*answer), ""};
  });
}

void backupImpl::reaccountDisk(int i, DiskSpec& disk) {
  const uint64_t old = disk.ChangedBytes;
  disk.ChangedBytes = getChangedBytes(disk.ChangedAreas);
  status->WithLock([&](backupStatus& doc) {
    doc.ChangedBytes -= old;
    doc.Disks[i].ChangedBytes = disk.ChangedBytes;
    doc.ChangedBytes += disk.ChangedBytes;
  });
}

SavedDisk* backupImpl::savedDisk(int i) const {
  const auto at = static_cast<std::size_t>(i);
  return at < saved_.size() ? saved_[at].get() : nullptr;
}

bool backupImpl::holdStorage(run& r, const std::string& metaRoot, const std::string& metaPath) {
  const std::vector<DiskSpec>& all = disks();
  saved_.clear();
  saved_.resize(all.size());
  // A disk's file at the place of a machine folder's metadata file would replace it
  // (or be replaced by it): this machine's, or another's there now.
  const std::string ownMetadataPlace = storagePlaceOf(metaRoot, metaPath);
  auto refuseMachineFile = [&](std::size_t i, const std::string& root, const std::string& descriptor) {
    const std::string file = machineMetadataFileOf(root, descriptor, all[i].SourceUuid, ownMetadataPlace);
    if (file.empty()) return true;
    r.ret = err::NewErr("ebackup-destination-location",
                        log::Sprintf("The file (%v) of the saved disk (%v) would be the backup metadata file of the "
                                     "machine folder (%v); disk (%v) is not saved there. Rename the disk, or move it "
                                     "to another folder.",
                                     file, descriptor, DirPath(file), all[i].SourcePath));
    status->FailDisk(r.ret, static_cast<int>(i));
    return false;
  };
  // Each disk's saved files, with where each lies (none: dispatch refuses the disk's path).
  std::vector<std::vector<std::pair<std::string, std::string>>> files(all.size());
  for (std::size_t i = 0; i < all.size(); i++) {
    const DiskSpec& disk = all[i];
    auto [diskPath, pathErr] = parseDatastorePath(r.mountPoints, disk.SourcePath, disk.StoragePath, true);
    if (pathErr) continue;
    const std::string& mountPoint = r.mountPoints[diskPath.dsName];
    auto [dest, destErr] = destFilesBelow(mountPoint, diskPath);
    if (destErr) continue;
    // Before any lock file is made: the disk's own lock would be the metadata file's.
    if (!refuseMachineFile(i, mountPoint, dest.disk)) return false;
    for (const std::string& file : savedDiskFiles(dest.disk))
      files[i].emplace_back(file, storagePlaceOf(mountPoint, file));
    saved_[i] = std::make_unique<SavedDisk>(mountPoint, dest.disk, jobToken_);
  }
  // Datastores may share an export, reached by one or two mount folders ("/backup"
  // and "/backup/"): two disks whose saved files meet would overwrite each other's copy.
  for (std::size_t i = 0; i < all.size(); i++) {
    for (std::size_t j = i + 1; j < all.size(); j++) {
      for (const auto& [mine, place] : files[i]) {
        for (const auto& theirs : files[j]) {
          if (place != theirs.second) continue;
          r.ret = err::NewErr("ebackup-destination-location",
                              log::Sprintf("Disks (%v) and (%v) would both be saved to (%v).", all[i].SourcePath,
                                           all[j].SourcePath, mine));
          return false;
        }
      }
    }
  }
  if (int e = metadataLock_.take(metaRoot, metaPath, StorageLock::Mode::Exclusive)) {
    r.ret = inUseErr("this machine's metadata", metaPath, e);
    return false;
  }
  for (const auto& saved : saved_) {
    if (!saved) continue;
    if (err::Err e = saved->lock(StorageLock::Mode::Exclusive)) {
      r.ret = e;
      return false;
    }
  }
  // A saved disk holds the copy of one source disk: never one of another, and no
  // file of another saved disk or machine (the locks keep other jobs from making
  // one now).
  for (std::size_t i = 0; i < all.size(); i++) {
    if (!saved_[i]) continue;
    if (!refuseMachineFile(i, saved_[i]->root(), saved_[i]->path())) return false;
    const DiskSpec& disk = all[i];
    // Read once, under the locks: planning builds on what it says.
    const SavedCopyRecord& owner = saved_[i]->readPlannedRecord();
    if (owner.blocked) {
      // Neither told nor surely replaced: a base copy would delete the copy it
      // may describe before its own record failed to be stored.
      r.ret = err::NewErr("ebackup-destination-location",
                          log::Sprintf("The per-disk file (%v) of the saved disk (%v) cannot be read (%v); disk (%v) is "
                                       "not saved over it.",
                                       diskMetadataPath(saved_[i]->path()), saved_[i]->path(), owner.why,
                                       disk.SourcePath));
    } else if (!owner.sourceUuid.empty() && !disk.SourceUuid.empty() && owner.sourceUuid != disk.SourceUuid) {
      r.ret = err::NewErr("ebackup-destination-location",
                          log::Sprintf("The saved disk (%v) holds the copy of another disk (%v) (%v); disk (%v) (%v) is "
                                       "not saved over it. To replace that copy, remove the saved disk's files first.",
                                       saved_[i]->path(), owner.sourcePath, owner.sourceUuid, disk.SourcePath,
                                       disk.SourceUuid));
    } else if (const auto [file, other] = saved_[i]->fileOfAnotherDisk(); !file.empty()) {
      r.ret = err::NewErr("ebackup-destination-location",
                          log::Sprintf("The file (%v) is a file of the saved disk (%v); disk (%v) is not saved over it.",
                                       file, other, disk.SourcePath));
    } else {
      continue;
    }
    status->FailDisk(r.ret, static_cast<int>(i));
    return false;
  }
  return true;
}

void backupImpl::releaseStorage() {
  for (const auto& saved : saved_) {
    if (saved) saved->release();
  }
  metadataLock_.release();
}

bool backupImpl::planAll(run& r) {
  std::vector<DiskSpec>& all = disks();
  const changedAreasQuery query = queryFor(r);
  for (std::size_t i = 0; i < all.size(); i++) {
    if (signalled(r)) return false;
    DiskSpec& disk = all[i];
    SavedDisk* saved = savedDisk(static_cast<int>(i));
    // Under this job's locks: what planning finds is what the copy builds on.
    planDisk(disk, r.origins[i], lastBackupMetadata.get(), query, saved ? &saved->readPlannedMark() : nullptr,
             saved ? saved->verdict() : CopyVerdict{}, saved ? &saved->plannedRecord() : nullptr);
    status->WithLock([&](backupStatus& doc) {
      doc.Disks[i].ChangedBytes = disk.ChangedBytes;
      doc.ChangedBytes += disk.ChangedBytes;
    });
  }
  return !signalled(r);
}

std::string backupImpl::storeDiskMetadata(const run& r, int i, const std::string& diskDestPath, bool* unchanged) {
  // Without mounted storage the destination path names a disk on another server;
  // the file is written only where destination files may go, never at a path
  // that the job file could point anywhere on this host. Such a copy has no file
  // (a saved disk on the storage always passes), so this is no failure of it.
  const std::string metaPath = diskMetadataPath(diskDestPath);
  const SavedDisk* saved = savedDisk(i);
  if (!saved) {
    err::Err e = checkDestinationLocation(DirPath(metaPath) + "/");
    // A saved disk's own are refused before the job's first change (holdStorage).
    const std::string root = StorageRootOf(metaPath);
    if (!e && machineMetadataFileOf(root, diskDestPath, disks()[i].SourceUuid, "") == CleanPath(metaPath))
      e = err::NewErr("ebackup-destination-location",
                      log::Sprintf("The file (%v) would replace the backup metadata file of the machine folder (%v).",
                                   metaPath, DirPath(metaPath)));
    if (e) {
      log::Error("Problem in Creating file (%s), reason (%v)", metaPath, e);
      return "";
    }
  }
  DiskSpecExtended ext;
  static_cast<DiskSpec&>(ext) = disks()[i];
  ext.ChangedAreasOrigin = r.origins[i].changed;
  ext.ChangedAreasAllOrigin = r.origins[i].all;
  return storeBackupMetadataDisk(ext, saved ? saved->root() : StorageRootOf(metaPath), diskDestPath, unchanged);
}

std::string backupImpl::markChanging(int i, const std::string& changeId) {
  SavedDisk* saved = savedDisk(i);
  if (!saved) return "";
  return saved->markChanging(changeId, [this, i] { return forgetCompleteDisk(i); });
}

err::Err backupImpl::storeMarkedDiskMetadata(const run& r, int i, const std::string& diskDestPath) {
  const DiskSpec& disk = disks()[i];
  if (std::string why = markChanging(i, disk.PrevChangeId); !why.empty())
    return err::NewErr(log::Sprintf("Error in create or resize of destination disk for (%v)", disk.SourcePath), why);
  bool unchanged = false;
  const std::string why = storeDiskMetadata(r, i, diskDestPath, &unchanged);
  if (why.empty()) return nullptr;
  // The saved copy is as it was: it keeps the mark it had, or none.
  if (SavedDisk* saved = savedDisk(i); saved && unchanged) {
    if (std::string undo = saved->unmarkUnchanged(); !undo.empty())
      log::Error("Could not take back the partial mark of destination disk for (%v), reason (%v)", disk.SourcePath,
                 undo);
  }
  return err::NewErr(log::Sprintf("Error in storing disk backup metadata for (%v)", disk.SourcePath), why);
}

err::Err backupImpl::finishCopy(int i) {
  SavedDisk* saved = savedDisk(i);
  if (!saved) return nullptr;
  std::string why;
  if (err::Err e = saved->completeCopy(why, [this, i] { return forgetCompleteDisk(i); })) return e;
  if (why.empty()) return nullptr;
  return err::NewErr(log::Sprintf("Error in removing the partial mark of destination disk for (%v)",
                                  disks()[i].SourcePath),
                     why);
}

void backupImpl::abandonCopy(int i) {
  if (SavedDisk* saved = savedDisk(i)) saved->abandonCopy([this, i] { return forgetCompleteDisk(i); });
}

std::string backupImpl::forgetCompleteDisk(int i) {
  if (metadataPath.empty()) return "";
  const DiskSpec& disk = disks()[i];
  std::shared_ptr<backupStatus> doc;
  if (lastBackupMetadata) {
    const diskStatus now = status->WithLock([&](backupStatus& d) { return d.Disks[i]; });
    doc = withoutCompleteDisk(*lastBackupMetadata, disk.SourceUuid, now);
    if (!doc) return "";
  } else {
    // No readable file: a run that ends before its end step must still leave one
    // that records no completed copy of the disk, or the next run would build on
    // the change id of its job file. This run's document records none.
    doc = status->WithLock([](backupStatus& d) { return documentCopy(d); });
  }
  log::Info("Backup metadata no longer records disk (%v) as complete: its saved copy is made anew.", disk.SourcePath);
  if (std::string why = writeBackupMetadata(metadataRoot, metadataPath, *doc); !why.empty()) return why;
  // The store at the end merges from what the file holds now.
  lastBackupMetadata = doc;
  return "";
}

void backupImpl::dispatchAll(run& r) {
  dispatchAndWait(r, [&](int i) { return dispatchDisk(r, i); },
                  [&](int i) { return closeDiskSlots(r.srcDisks, r.dstDisks, i); });
}

bool backupImpl::dispatchDisk(run& r, int i) {
  const BackupSpec& s = *backupSpec;
  const Config& conf = *config;
  DiskSpec& disk = disks()[i];
  const changedAreasQuery query = queryFor(r);
  // A marked saved disk is settled by this copy even when nothing changed.
  SavedDisk* const saved = savedDisk(i);
  const bool marked = saved && saved->plannedMark().present;
  auto endJob = [&](err::Err e) {
    r.ret = std::move(e);
    return false;
  };

  status->InitDisk(i);
  if (disk.ChangedAreas && disk.ChangedAreas->empty() && disk.PrevChangeId != "*" && !marked) {
    log::Info("Disk %v has not been changed - incremental.", disk);
    // Nothing is written, but the copy recorded complete must still be there and whole.
    if (err::Err e = finishCopy(i)) {
      status->FailDisk(e, i);
      return endJob(e);
    }
    // It holds this run's snapshot too, as the records will say: its own record
    // says so as well, or the next incremental would not build on it. A record
    // not rewritten costs that disk a base copy next time, nothing more.
    if (saved)
      restampBackupMetadataDisk(saved->root(), saved->path(), disk.SourceUuid, disk.PrevChangeId, disk.ChangeId);
    status->CompleteDisk(i, "", "");
    return true;
  }

  auto [diskPath, pathErr] = parseDatastorePath(r.mountPoints, disk.SourcePath, disk.StoragePath);
  if (pathErr) {
    log::Error("Error in parseDatastorePath for disk (%v), reason (%v)", disk.SourcePath, pathErr);
    return endJob(pathErr);
  }

  log::Info("Opening source disk (%v)", disk.SnapshotPath);
  auto [src, srcErr] = openDiskWithRetry(r.srcConn, disk.SnapshotPath, r.flag | vddk::FLAG_OPEN_READ_ONLY,
                                         conf.DiskOpenRetryTimes, conf.DiskOpenRetryInterval, false);
  if (srcErr) {
    if (signalled(r)) return false;
    log::Error("Error in opening source disk (%v)", srcErr);
    return endJob(srcErr);
  }
  r.srcDisks[i] = src;

  const uint64_t bufferSectors = TransferBlockSectors(conf);
  std::vector<vddk::Block> blocks;
  bool skipUsingAllocatedBlocks = false;
  if (err::Err e = src->QueryAllocatedBlocks(bufferSectors, blocks)) {
    if (!conf.UseAllocatedBlocksAsOptional) return endJob(e);
    log::Info("Error in QueryAllocatedBlocks (%v). Skip using allocatedBlocks for disk %v", e, disk);
    skipUsingAllocatedBlocks = true;
    blocks.clear();
  }
  const std::vector<DiskChangeExtent> allocated = allocatedAreas(blocks);

  auto [reaccount, narrowErr] = narrowPlannedAreas(disk, r.origins[i], skipUsingAllocatedBlocks, allocated,
                                                   conf.UseAllocatedBlocksForIncremental, query);
  if (narrowErr) return endJob(narrowErr);
  if (reaccount) reaccountDisk(i, disk);

  auto [meta, metaErr] = src->GetMetadata();
  if (metaErr) {
    log::Error("Error in getting metadata for disk (%v), reason (%v)", src->GetPath(), metaErr);
    return endJob(metaErr);
  }
  log::Info("Metadata for disk (%v): (%v)", src->GetPath(), meta);
  r.srcDiskMetaDataArray[i] = meta;

  const std::string mountPoint = r.mountPoints[diskPath.dsName];
  std::string diskDestPath;
  // Each first change to the saved copy (a delete, re-make or resize, the
  // replacement of its per-disk file, the first write) comes after its mark.
  auto markFor = [&](const std::string& changeId) { return [this, i, changeId] { return markChanging(i, changeId); }; };
  auto changeFailed = [&](const std::string& why) {
    return err::NewErr(log::Sprintf("Error in create or resize of destination disk for (%v)", disk.SourcePath), why);
  };
  if (s.LocalMount) {
    auto [destPath, destErr] = createOrResizeDestDisk(meta, mountPoint, diskPath, disk, markFor(disk.PrevChangeId));
    if (!destErr.empty()) return endJob(changeFailed(destErr));
    diskDestPath = destPath;
  } else {
    diskDestPath = disk.DestinationPath;
  }

  if (disk.ChangedAreas && disk.ChangedAreas->empty() && (disk.PrevChangeId == "*" || marked)) {
    if (disk.PrevChangeId == "*") {
      log::Info("Disk %v has not been changed - base.", disk);
    } else {
      log::Info("Disk %v has not been changed - incremental.", disk);
    }
    if (src->Close()) log::Warn("Failed to close srouce disk %v.", disk.SnapshotPath);
    r.srcDisks[i] = nullptr;
    r.dstDisks[i] = nullptr;
    err::Err e = storeMarkedDiskMetadata(r, i, diskDestPath);
    if (!e) e = finishCopy(i);
    if (e) {
      status->FailDisk(e, i);
      return endJob(e);
    }
    status->CompleteDisk(i, "", "");
    return true;
  }

  auto openDest = [&] {
    // The library opens the saved disk by path: its files are checked around every
    // open, and what was opened is what the copy must complete over.
    const openCheck around{[&] { return saved->beforeOpen(); }, [&] { return saved->afterOpen(); }, mountPoint};
    return openDiskWithRetry(r.dstConn, diskDestPath, r.flag, conf.DiskOpenRetryTimes, conf.DiskOpenRetryInterval,
                             s.SafeToCleanup, saved ? &around : nullptr);
  };
  auto [dst, dstErr] = openDest();
  if (dstErr && dstErr->Code() == "evddk-16063") {
    // The library finds the destination invalid: make it anew.
    auto recreateFailed = [&](const std::string& why) {
      return endJob(err::NewErr(log::Sprintf("Error in recreate of destination disk for (%v)", disk.SourcePath), why));
    };
    auto [newPath, recreateErr] = recreateDestDisk(meta, mountPoint, diskPath, disk, markFor("*"));
    if (!recreateErr.empty()) return recreateFailed(recreateErr);
    diskDestPath = newPath;
    if (disk.PrevChangeId != "*") {
      // A new destination holds no data, so the incremental copy becomes a full one.
      if (skipUsingAllocatedBlocks) {
        disk.ChangedAreas =
            queryUsedAreas(disk, query, "Query changed disk areas failed (%v), transfer all disk data.");
        r.origins[i].changed = AreasOrigin::Answer;
      } else {
        disk.ChangedAreas = disk.ChangedAreasAll;
        r.origins[i].changed = r.origins[i].all;
      }
      if (!disk.ChangedAreas) disk.ChangedAreas = wholeDisk(disk);
      reaccountDisk(i, disk);
    }
    std::tie(dst, dstErr) = openDest();
  }
  if (dstErr) {
    if (signalled(r)) return false;
    log::Error("Failed to open destination disk (%v), reason (%v)", diskDestPath, dstErr);
    return endJob(dstErr);
  }
  r.dstDisks[i] = dst;

  auto closeUnstarted = [&](err::Err e) {
    // A copy without its metadata file is never complete: the disk fails unstarted.
    status->FailDisk(e, i);
    if (closeRecorded(i, [&](int k) { return closeDiskSlots(r.srcDisks, r.dstDisks, k); }) & 2)
      r.closeFailed = true;
    return endJob(e);
  };
  if (err::Err e = storeMarkedDiskMetadata(r, i, diskDestPath)) return closeUnstarted(e);

  // Block by block the copy must still reach the end of its extent: a file cut
  // short meanwhile would grow back with zeros where the cut data was.
  transferJob xfer = r.xfer;
  if (saved) {
    saved->watchWrites();
    xfer.checkWrites = [saved] { return saved->checkWhileWriting(); };
  }
  return startTransfer(
      r, i, [&r, xfer = std::move(xfer), src = src, dst = dst, bufferSectors, &disk, i] {
        backupDisk(xfer, src, dst, bufferSectors, disk, i, *r.stop, *r.done);
      },
      [&](int k) { return closeDiskSlots(r.srcDisks, r.dstDisks, k); });
}

}  // namespace ferrow::backup
