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
// touched, so any other copy is a base copy.
void heedMark(DiskSpec& disk, const PartialMark* mark) {
  if (!mark || !mark->present || disk.PrevChangeId == "*") return;
  if (incrementalAllowed(*mark, disk.PrevChangeId)) {
    log::Info("The saved copy of disk (%v) carries the mark of an incremental copy from (%v) that did not complete; "
              "this copy from the same change id rewrites what that one changed.",
              disk.SourcePath, disk.PrevChangeId);
    return;
  }
  log::Info("The saved copy of disk (%v) carries the mark of a backup that did not complete (%v), do base backup.",
            disk.SourcePath, markRefusal(*mark, disk.PrevChangeId));
  disk.PrevChangeId = std::string(1, '*');
}

}  // namespace

void planDisk(DiskSpec& disk, areasOrigins& origins, const backupStatus* last, const changedAreasQuery& query,
              const PartialMark* mark) {
  disk.ChangedAreas.reset();
  disk.ChangedAreasAll.reset();
  origins = areasOrigins{};
  if (disk.PrevChangeId == "*") log::Info("Will do base backup for disk (%v) as requested.", disk.SourcePath);

  if (disk.ChangedBytes == disk.TotalBytes) {
    // The whole disk was asked for: no query, and the change id stays as given.
    log::Info("Backup whole disk for disk (%v).", disk.SourcePath);
    heedMark(disk, mark);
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
    heedMark(disk, mark);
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

PartialMark backupImpl::plannedMark(run& r, const DiskSpec& disk) {
  if (!backupSpec->LocalMount) return {};
  auto [diskPath, pathErr] = parseDatastorePath(r.mountPoints, disk.SourcePath, disk.StoragePath, true);
  if (pathErr) return {};
  const std::string& mountPoint = r.mountPoints[diskPath.dsName];
  const std::string saved = diskDestPathOf(mountPoint, diskPath);
  if (checkDestinationLocation(mountPoint) || checkInsideFolder(mountPoint, saved, false)) return {};
  return readPartialMark(mountPoint, saved);
}

bool backupImpl::planAll(run& r) {
  std::vector<DiskSpec>& all = disks();
  const changedAreasQuery query = queryFor(r);
  r.plannedMarks.assign(all.size(), PartialMark{});
  for (std::size_t i = 0; i < all.size(); i++) {
    if (signalled(r)) return false;
    DiskSpec& disk = all[i];
    r.plannedMarks[i] = plannedMark(r, disk);
    planDisk(disk, r.origins[i], lastBackupMetadata.get(), query, &r.plannedMarks[i]);
    status->WithLock([&](backupStatus& doc) {
      doc.Disks[i].ChangedBytes = disk.ChangedBytes;
      doc.ChangedBytes += disk.ChangedBytes;
    });
  }
  return !signalled(r);
}

std::string backupImpl::storeDiskMetadata(const run& r, int i, const std::string& diskDestPath) {
  // Without mounted storage the destination path names a disk on another server;
  // the file is written only where destination files may go, never at a path
  // that the job file could point anywhere on this host. Such a copy has no file
  // (a saved disk on the storage always passes), so this is no failure of it.
  const std::string metaPath = diskMetadataPath(diskDestPath);
  const markState& m = marks_[static_cast<std::size_t>(i)];
  if (m.root.empty()) {
    if (err::Err e = checkDestinationLocation(DirPath(metaPath) + "/")) {
      log::Error("Problem in Creating file (%s), reason (%v)", metaPath, e);
      return "";
    }
  }
  DiskSpecExtended ext;
  static_cast<DiskSpec&>(ext) = disks()[i];
  ext.ChangedAreasOrigin = r.origins[i].changed;
  ext.ChangedAreasAllOrigin = r.origins[i].all;
  return storeBackupMetadataDisk(ext, m.root.empty() ? StorageRootOf(metaPath) : m.root, diskDestPath);
}

std::string backupImpl::markBeingChanged(const run& r, int i, const std::string& changeId) {
  const auto at = static_cast<std::size_t>(i);
  markState& m = marks_[at];
  if (m.root.empty()) return "";
  // A copy made anew in this run stays guarded as one, whatever it copies next.
  const std::string id = m.made && m.changeId == "*" ? m.changeId : changeId;
  if (m.made && m.changeId == id) return "";
  if (id == "*") {
    if (std::string why = forgetCompleteDisk(i); !why.empty()) return why;
  }
  if (!m.made) {
    // Planning chose the copy from the mark it found; another one now means
    // another job is at this saved disk since.
    const PartialMark& planned = r.plannedMarks[at];
    const PartialMark now = readPartialMark(m.root, m.saved);
    if (now.present != planned.present || now.changeId != planned.changeId || now.why.empty() != planned.why.empty())
      return log::Sprintf("the mark of the saved disk (%v) changed since the copy was planned", m.saved);
    // A first copy's folder is made here, as the copy would make it.
    auto [saved, why] = makeDestFolder(m.root, m.diskPath);
    if (!why.empty()) return why;
  }
  if (std::string why = makePartialMark(m.root, m.saved, id); !why.empty()) return why;
  m.made = true;
  m.changeId = id;
  return "";
}

std::string backupImpl::unmarkWhole(int i) {
  const auto at = static_cast<std::size_t>(i);
  if (at >= marks_.size() || !marks_[at].made) return "";
  markState& m = marks_[at];
  if (std::string why = removePartialMark(m.root, m.saved); !why.empty()) return why;
  m.made = false;
  return "";
}

err::Err backupImpl::finishCopy(int i) {
  std::string why = unmarkWhole(i);
  if (why.empty()) return nullptr;
  return err::NewErr(log::Sprintf("Error in removing the partial mark of destination disk for (%v)",
                                  disks()[i].SourcePath),
                     why);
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
  marks_.assign(disks().size(), markState{});
  dispatchAndWait(r, [&](int i) { return dispatchDisk(r, i); },
                  [&](int i) { return closeDiskSlots(r.srcDisks, r.dstDisks, i); });
}

bool backupImpl::dispatchDisk(run& r, int i) {
  const BackupSpec& s = *backupSpec;
  const Config& conf = *config;
  DiskSpec& disk = disks()[i];
  const changedAreasQuery query = queryFor(r);
  // A marked saved disk is settled by this copy even when nothing changed.
  const bool marked = r.plannedMarks[i].present;
  auto endJob = [&](err::Err e) {
    r.ret = std::move(e);
    return false;
  };
  auto metadataFailed = [&](const std::string& why) -> err::Err {
    if (why.empty()) return nullptr;
    return err::NewErr(log::Sprintf("Error in storing disk backup metadata for (%v)", disk.SourcePath), why);
  };

  status->InitDisk(i);
  if (disk.ChangedAreas && disk.ChangedAreas->empty() && disk.PrevChangeId != "*" && !marked) {
    log::Info("Disk %v has not been changed - incremental.", disk);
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
  auto markFor = [&](const std::string& changeId) {
    return [&r, this, i, changeId] { return markBeingChanged(r, i, changeId); };
  };
  auto changeFailed = [&](const std::string& why) {
    return err::NewErr(log::Sprintf("Error in create or resize of destination disk for (%v)", disk.SourcePath), why);
  };
  if (s.LocalMount) {
    marks_[i] = markState{mountPoint, diskPath, diskDestPathOf(mountPoint, diskPath), false, ""};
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
    err::Err e;
    if (std::string why = markBeingChanged(r, i, disk.PrevChangeId); !why.empty()) e = changeFailed(why);
    if (!e) e = metadataFailed(storeDiskMetadata(r, i, diskDestPath));
    if (!e) e = finishCopy(i);
    if (e) {
      status->FailDisk(e, i);
      return endJob(e);
    }
    status->CompleteDisk(i, "", "");
    return true;
  }

  auto openDest = [&] {
    // The library opens the saved disk by path: its files are checked around every open.
    SavedDiskCheck check(mountPoint, diskDestPath);
    const openCheck around{[&] { return check.beforeOpen(); }, [&] { return check.afterOpen(); }};
    return openDiskWithRetry(r.dstConn, diskDestPath, r.flag, conf.DiskOpenRetryTimes, conf.DiskOpenRetryInterval,
                             s.SafeToCleanup, s.LocalMount ? &around : nullptr);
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
  if (std::string why = markBeingChanged(r, i, disk.PrevChangeId); !why.empty()) return closeUnstarted(changeFailed(why));
  if (err::Err e = metadataFailed(storeDiskMetadata(r, i, diskDestPath))) return closeUnstarted(e);

  return startTransfer(
      r, i, [&r, src = src, dst = dst, bufferSectors, &disk, i] {
        backupDisk(r.xfer, src, dst, bufferSectors, disk, i, *r.stop, *r.done);
      },
      [&](int k) { return closeDiskSlots(r.srcDisks, r.dstDisks, k); });
}

}  // namespace ferrow::backup
