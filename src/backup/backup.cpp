// The backup job's start steps up to dispatch and the end steps that every run
// goes through, however far its start got, on the frame it shares with the
// restore job (common/job_frame.h).
#include "backup/backup.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "backup/common/areas.h"
#include "backup/backup_impl.h"
#include "backup/storage/configcopy.h"
#include "backup/storage/datastore.h"
#include "backup/storage/random.h"
#include "backup/jobspec/sizes.h"
#include "backup/storage/verify.h"
#include "log/log.h"
#include "sync/clock.h"

namespace ferrow::backup {

// ---------------------------------------------------------------- job object

std::pair<std::unique_ptr<BackupJob>, err::Err> NewBackup(const std::shared_ptr<BackupSpec>& spec,
                                                          const std::shared_ptr<Config>& conf, bool standalone,
                                                          const err::Err& vddkErr) {
  return newJob<backupImpl, BackupJob>(spec, conf, standalone, vddkErr);
}

// ---------------------------------------------------------------- the run

err::Err backupImpl::Backup() {
  // A signal cuts short every retry pause of the run, on every task.
  sync::CancelPauses pauses(ctx);
  run r;
  startSteps(r);
  endSteps(r);
  // The vSphere session ends last, after the job's outcome is stored.
  if (r.client) vilib::Close(*r.client);
  return r.ret;
}

void backupImpl::startSteps(run& r) {
  BackupSpec& s = *backupSpec;
  Config& conf = *config;
  if (s.LocalMount) {
    log::Info("Job Session ID: %v, PolicyName: %v, VM (%v)", s.JobSessionId, s.PolicyName, s.Source.VmName);
  } else {
    log::Info("Start to back up virtual machine %v@%v(%v) to %v@%v(%v).", s.Source.VmMoId, s.Source.Server,
              s.Source.VmName, s.Destination.VmMoId, s.Destination.Server, s.Destination.VmName);
  }
  logHelvorTimestamp(s.Timestamp);

  const int64_t nDisks = static_cast<int64_t>(disks().size());
  r.concurrent = s.Concurrent < 1 ? 1 : std::min<int64_t>(s.Concurrent, nDisks);
  log::Info("Number of concurrent vmdk disks to back up is %v.", r.concurrent);

  prepareRun(r);
  r.origins.assign(nDisks, areasOrigins{});

  if (err::Err e = status->StartJob()) {
    r.ret = e;
    return;
  }

  if (s.BackupSpecVer > 0) {
    log::Info("BackupSpecVersion: %v", s.BackupSpecVer);
    if (s.Storage.empty()) {
      r.ret = err::NewErr("ebackup-invalid-spec",
                          log::Sprintf("No Storage found in backupSpec. backupSpecVersion: (%v).", s.BackupSpecVer));
      return;
    }
  } else if (!s.Storage.empty()) {
    r.ret = err::NewErr("ebackup-invalid-spec",
                        log::Sprintf("Unexpected Storage found in backupSpec. backupSpecVersion: (%v).", s.BackupSpecVer));
    return;
  }

  if (signalled(r)) return;
  // Only a backup onto mounted storage needs the mount tools.
  if (!mountAndMark(r, s.LocalMount, s.LocalMount && config->AutoUnmount == 1)) return;

  if (signalled(r)) return;
  r.srcParams = connParamsOf(s.Source, true, conf);
  auto [srcConn, srcErr] = vddk::NewConn(r.srcParams, s.VMC);
  if (srcErr) {
    r.ret = srcErr;
    return;
  }
  r.srcConn = srcConn;

  if (signalled(r)) return;
  std::pair<std::shared_ptr<vddk::Conn>, err::Err> dst;
  if (s.LocalMount) {
    dst = vddk::NewHostedConn(vddk::ConnParams{});
  } else {
    dst = vddk::NewConn(connParamsOf(s.Destination, false, conf), s.VMC);
  }
  if (dst.second) {
    r.ret = dst.second;
    return;
  }
  r.dstConn = dst.first;

  if (signalled(r)) return;
  if (!recheckMounts(r)) return;

  if (signalled(r)) return;
  if (s.LocalMount) {
    auto it = s.Storage.find("vmxStoragePath");
    const std::string vmxOverride = it == s.Storage.end() ? "" : it->second;
    auto [vmxPath, vmxErr] = parseDatastorePath(r.mountPoints, s.VmxPath, vmxOverride);
    if (vmxErr) {
      log::Error("Problem in parsing DatastorePath (%v)", vmxErr);
      r.ret = vmxErr;
      return;
    }
    const std::string vmxMount = r.mountPoints[vmxPath.dsName];
    const std::string vmxMetadataPath = JoinPath({vmxMount, vmxPath.dirpath, BACKUP_METADATA_FILE});
    // The vmx path comes from the job file: the metadata file beside it is neither
    // read nor written unless it lies inside the storage.
    if (err::Err e = checkStorageFile(vmxMount, vmxMetadataPath)) {
      r.ret = e;
      return;
    }
    // No other job may change what this one reads and writes from here on.
    if (!holdStorage(r, vmxMount, vmxMetadataPath)) return;

    // Checked under the metadata file's lock, which is also the lock of a per-disk
    // file at that name: a disk's file found there stays that disk's.
    if (const SavedDiskOwner owner = diskFileAtMetadata(vmxMount, vmxMetadataPath); !owner.sourceUuid.empty()) {
      r.ret = err::NewErr("ebackup-destination-location",
                          log::Sprintf("The backup metadata file (%v) of the machine folder (%v) is the per-disk file "
                                       "of the saved disk of disk (%v); machine (%v) is not saved there. Rename that "
                                       "disk, or move it to another folder.",
                                       vmxMetadataPath, DirPath(vmxMetadataPath), owner.sourcePath, s.VmxPath));
      return;
    }
    auto [last, lastErr] = loadLastBackupMetadata(vmxMount, vmxMetadataPath);
    if (!lastErr.empty()) log::Info("Could not get last backup metadata. Error: %v.", lastErr);
    // Checked under the metadata file's lock and the saved disks' locks, before
    // this job stores anything in the folder: a refused job leaves the other
    // machine's file as it is.
    std::vector<MachineDisk> machineDisks;
    for (std::size_t i = 0; i < disks().size(); i++) {
      const SavedDisk* saved = savedDisk(static_cast<int>(i));
      machineDisks.push_back({disks()[i].SourceUuid, saved ? saved->root() : "", saved ? saved->path() : ""});
    }
    if (err::Err e = refuseOtherMachine(last.get(), vmxMount, DirPath(vmxMetadataPath), s.VmxPath, machineDisks)) {
      r.ret = e;
      return;
    }
    metadataRoot = vmxMount;
    metadataPath = vmxMetadataPath;
    lastBackupMetadata = last;
    // Every file this job stores names its machine.
    status->WithLock([&](backupStatus& doc) { doc.VmxPath = s.VmxPath; });

    if (err::Err e = _backupVmFile("Vmx", vmxMount, vmxPath, s.VmxData)) {
      r.ret = e;
      return;
    }
    if (!s.VmxfPath.empty()) {
      if (err::Err e = backupVmFile("Vmxf", r.mountPoints, s.VmxfPath, s.Storage, s.VmxfData)) {
        r.ret = e;
        return;
      }
    }
    if (!s.NvramPath.empty()) {
      if (err::Err e = backupVmFile("Nvram", r.mountPoints, s.NvramPath, s.Storage, s.NvramData)) {
        r.ret = e;
        return;
      }
    }
  }

  r.flag = openFlagsFor(conf.CompressMethod, s.Source.EsxVersion);

  if (signalled(r)) return;
  vilib::Context session;
  session.Cancel = ctx;
  auto [client, clientErr] = vilib::NewClient(session, r.srcParams.ServerName, r.srcParams.UserName,
                                              r.srcParams.Password, r.srcParams.Port, s.Source.UseSsl());
  if (!clientErr.empty()) {
    if (signalled(r)) return;
    log::Error("Error in connecting to source server (%v)", clientErr);
    r.ret = err::NewErr("Connecting to source server failed", clientErr);
    return;
  }
  r.client = std::move(client);

  if (!planAll(r)) return;
  r.startTime = std::chrono::steady_clock::now();
  dispatchAll(r);
}

int backupImpl::closeDiskSlots(std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks, int i) {
  return jobFrame::closeDiskSlots(srcDisks, dstDisks, i, disks()[i].SnapshotPath);
}

std::tuple<int, bool, err::Err> backupImpl::waitingForDisks(std::vector<diskHandle>& srcDisks,
                                                            std::vector<diskHandle>& dstDisks, int waitDiskCount,
                                                            doneQueue& done) {
  return waitForDisks(waitDiskCount, done, [&](int i) { return closeDiskSlots(srcDisks, dstDisks, i); });
}

void backupImpl::endSteps(run& r) {
  BackupSpec& s = *backupSpec;
  std::vector<DiskSpec>& all = disks();
  status->CompleteTransfer();
  if (r.startTime) r.duration = std::chrono::steady_clock::now() - *r.startTime;
  if (r.stop) r.stop->Close();

  closeAllDisks(r, [&](int i) { return closeDiskSlots(r.srcDisks, r.dstDisks, i); });

  if (r.closeFailed) r.ret = err::NewErr("ebackup-close-file", "close() failed for one or more disks.");

  if (!r.ret && s.EnableDataVerification) {
    log::Info("Data verification is enabled.");
    SeedRandom(static_cast<int64_t>(std::time(nullptr)));
    for (std::size_t i = 0; i < all.size(); i++) {
      const DiskSpec& disk = all[i];
      const std::optional<DiskMetadata>& meta =
          i < r.srcDiskMetaDataArray.size() ? r.srcDiskMetaDataArray[i] : std::nullopt;
      if ((disk.ChangedAreas && disk.ChangedAreas->empty()) || !meta) {
        log::Info("Disk %v has not changed. Skip verifying it.", disk);
        continue;
      }
      if (err::Err e = verifyDisk(*meta, r.mountPoints, disk, *status)) {
        r.ret = err::NewErr("verifyDisk() failed", e->Error());
        break;
      }
    }
  }

  postOutcome(r);

  status->WithLock([&](backupStatus&) { storeBackupMetadata(metadataRoot, metadataPath, status, lastBackupMetadata); });
  // The last step in the storage is done: other jobs may take the saved disks.
  releaseStorage();

  std::set<std::string> folders;
  for (const auto& [key, folder] : r.mountPoints) folders.insert(folder);
  for (const std::string& folder : folders) touchFile(folder, s.Source.VmMoId, r.hostid, s.JobSessionId, "done");

  if (s.LocalMount && config->AutoUnmount == 1) unmountNfs(r.umountCmd, r.hostid, s.JobSessionId, r.mountPoints);
}

// ---------------------------------------------------------------- server timestamp

std::string helvorTimestampText(const std::string& helvorTimestamp, int64_t nowMsec, const std::string& zone) {
  std::string text = "HELVOR timestamp: " + helvorTimestamp;
  std::istringstream in(helvorTimestamp);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() != 3) return text;
  int64_t serverMsec = 0;
  {
    const std::string& f = fields[2];
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(f.c_str(), &end, 10);
    // Only a whole decimal number that fits counts; anything else reads as 0.
    const bool digits = !f.empty() && f.find_first_not_of("+-0123456789") == std::string::npos;
    if (digits && end && *end == '\0' && errno == 0) serverMsec = v;
  }
  // Wrapping subtraction: a timestamp near the 64-bit limits must not overflow.
  const int64_t delta = static_cast<int64_t>(static_cast<uint64_t>(nowMsec) - static_cast<uint64_t>(serverMsec)) / 1000;
  return text + ". Proxy timezone: " + zone + ",  time delta Porxy-HELVOR (sec): " + std::to_string(delta);
}

void logHelvorTimestamp(const std::string& helvorTimestamp) {
  const auto now = std::chrono::system_clock::now();
  const int64_t msec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 1000000;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const std::string zone = local.tm_zone ? local.tm_zone : "";
  log::Info("%v", helvorTimestampText(helvorTimestamp, msec, zone));
}

}  // namespace ferrow::backup
