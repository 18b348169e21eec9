// The backup job's frame: making and closing the job object, the start steps
// up to dispatch, the wait for disk results, and the end steps that every run
// goes through, however far its start got.
#include "backup/backup.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "aes/aes.h"
#include "backup/areas.h"
#include "backup/backup_impl.h"
#include "backup/configcopy.h"
#include "backup/datastore.h"
#include "backup/random.h"
#include "backup/sizes.h"
#include "backup/verify.h"
#include "log/log.h"
#include "sync/profile.h"

namespace ferrow::backup {

namespace {

constexpr std::size_t SIGNAL_QUEUE_ROOM = 1000;

// The connection parameters of one side of the job; the password is deciphered here.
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

}  // namespace

// ---------------------------------------------------------------- job object

std::pair<std::unique_ptr<BackupJob>, err::Err> NewBackup(const std::shared_ptr<BackupSpec>& spec,
                                                          const std::shared_ptr<Config>& conf, bool standalone,
                                                          const err::Err& vddkErr) {
  if (!spec) return {nullptr, err::E_invalidSpec};
  auto b = std::make_unique<backupImpl>();
  b->backupSpec = spec;
  b->config = conf ? conf : std::make_shared<Config>();
  backupImpl* self = b.get();
  b->cancelChan = std::make_unique<signalQueue>(SIGNAL_QUEUE_ROOM, [self] { self->wake(); });
  b->status = newBackupStatus(*spec, standalone);
  if (vddkErr) {
    b->status->FailJob(vddkErr);
    return {nullptr, vddkErr};
  }
  return {std::move(b), nullptr};
}

backupImpl::~backupImpl() { Close(); }

void backupImpl::Close() {
  if (cancelChan) {
    cancelChan->Stop();
    cancelChan.reset();
  }
  if (status) {
    status->Close();
    status.reset();
  }
}

void backupImpl::wake() {
  std::lock_guard<sync::Mutex> g(wakeMu_);
  wakeCv_.notify_all();
}

std::vector<DiskSpec>& backupImpl::disks() {
  if (!backupSpec->Disks) backupSpec->Disks.emplace();
  return *backupSpec->Disks;
}

// ---------------------------------------------------------------- the run

err::Err backupImpl::Backup() {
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

  r.stop = std::make_unique<stopSignal>(1, "stop");
  r.done = std::make_unique<doneQueue>(static_cast<std::size_t>(r.concurrent), "done");
  r.srcDisks.assign(nDisks, nullptr);
  r.dstDisks.assign(nDisks, nullptr);
  r.srcDiskMetaDataArray.assign(nDisks, std::nullopt);
  r.origins.assign(nDisks, areasOrigins{});
  r.xfer = TransferJobOf(s, conf, *status);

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

  auto [cmds, cmdErr] = findMountCommandPaths();
  r.mountCmd = cmds.mountCmd;
  r.umountCmd = cmds.umountCmd;
  r.mountpointCmd = cmds.mountpointCmd;
  if (s.LocalMount && !cmdErr.empty()) {
    r.ret = err::NewErr("Couldn't find mount or umount commands", cmdErr);
    return;
  }

  const uint64_t nfsBlockSize = conf.NfsBlockSizeInKB * 1024;
  auto [mounted, mountErr] =
      mountNfs(r.mountCmd, r.mountpointCmd, s.JobSessionId, s.NfsInfo, nfsBlockSize, s.NfsVersion, "");
  if (!mountErr.empty()) {
    r.ret = err::NewErr("Mounting failed", mountErr);
    return;
  }
  r.mountPoints = std::move(mounted);

  r.hostid = getHostid().first;
  log::Info("Proxy server hostid: %v", r.hostid);
  for (const auto& [key, folder] : r.mountPoints) {
    std::string e = touchFile(folder, s.Source.VmMoId, r.hostid, s.JobSessionId, "");
    if (!e.empty()) log::Error("touch mountpoint %v failed with error: %v", folder, e);
  }

  if (!s.XportModes.empty()) {
    log::Info("overwriting configured transport modes with: %v", s.XportModes);
    conf.TransportModes = s.XportModes;
  }

  r.srcParams = connParamsOf(s.Source, true, conf);
  auto [srcConn, srcErr] = vddk::NewConn(r.srcParams, s.VMC);
  if (srcErr) {
    r.ret = srcErr;
    return;
  }
  r.srcConn = srcConn;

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

  std::string recheck = recheckMountPoints(r.mountPoints, s.Source.VmMoId, r.hostid, r.mountCmd, r.mountpointCmd,
                                           s.JobSessionId, s.NfsInfo, nfsBlockSize, s.NfsVersion);
  if (!recheck.empty()) {
    r.ret = err::NewErr("recheckMountPoints failed.", recheck);
    return;
  }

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
    metadataPath = JoinPath({vmxMount, vmxPath.dirpath, BACKUP_METADATA_FILE});

    auto [last, lastErr] = loadLastBackupMetadata(metadataPath);
    if (!lastErr.empty()) {
      log::Info("Could not get last backup metadata. Error: %v.", lastErr);
      lastBackupMetadata = nullptr;
    } else {
      lastBackupMetadata = last;
    }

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

  auto [client, clientErr] = vilib::NewClient(vilib::Context{}, r.srcParams.ServerName, r.srcParams.UserName,
                                              r.srcParams.Password, r.srcParams.Port, s.Source.UseSsl());
  if (!clientErr.empty()) {
    log::Error("Error in connecting to source server (%v)", clientErr);
    r.ret = err::NewErr("Connecting to source server failed", clientErr);
    return;
  }
  r.client = std::move(client);

  planAll(r);
  r.startTime = std::chrono::steady_clock::now();
  dispatchAll(r);
}

int backupImpl::closeDiskSlots(std::vector<diskHandle>& srcDisks, std::vector<diskHandle>& dstDisks, int i) {
  const DiskSpec& disk = disks()[i];
  int closeState = 0;
  if (srcDisks[i]) {
    if (srcDisks[i]->Close()) {
      log::Warn("Failed to close source disk %v.", disk.SnapshotPath);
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

std::tuple<int, bool, err::Err> backupImpl::waitingForDisks(std::vector<diskHandle>& srcDisks,
                                                            std::vector<diskHandle>& dstDisks, int waitDiskCount,
                                                            doneQueue& done) {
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
    if (signals) {
      if (std::optional<int> sig = signals->TryRecv()) {
        if (*sig == SIGTERM) {
          log::Info("A SIGTERM signal was received, let's terminate the backup job.");
        } else {
          log::Info("Linux signal %v was received, let's cancel the backup job.", signalName(*sig));
        }
        return {waitDiskCount, false, err::E_terminated};
      }
    }
    std::optional<diskBackupResult> res = done.TryRecv();
    if (!res) continue;
    waitDiskCount--;
    const int i = res->diskIndex;
    status->ClosingDisk(i);
    const int closeState = closeDiskSlots(srcDisks, dstDisks, i);
    status->CloseDiskState(i, closeState);
    if (closeState & 2) return {waitDiskCount, true, nullptr};
    if (res->err) return {waitDiskCount, false, res->err};
  }
  return {0, false, nullptr};
}

void backupImpl::endSteps(run& r) {
  BackupSpec& s = *backupSpec;
  std::vector<DiskSpec>& all = disks();
  status->CompleteTransfer();
  if (r.startTime) r.duration = std::chrono::steady_clock::now() - *r.startTime;
  if (r.stop) r.stop->Close();

  // Sources whose transfer never started.
  for (std::size_t i = 0; i < r.srcDisks.size(); i++) {
    if (!r.srcDisks[i] || r.dstDisks[i]) continue;
    const int idx = static_cast<int>(i);
    status->ClosingDisk(idx);
    status->CloseDiskState(idx, closeDiskSlots(r.srcDisks, r.dstDisks, idx));
  }

  while (r.ongoing > 0) {
    std::optional<diskBackupResult> res = r.done->Recv();
    if (!res) break;
    const int i = res->diskIndex;
    status->ClosingDisk(i);
    const int closeState = closeDiskSlots(r.srcDisks, r.dstDisks, i);
    if (closeState & 2) r.closeFailed = true;
    status->CloseDiskState(i, closeState);
    r.ongoing--;
  }
  for (std::thread& t : r.tasks) t.join();
  r.tasks.clear();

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

  if (r.srcConn) r.srcConn->Close();
  if (r.dstConn) r.dstConn->Close();
  if (r.done) r.done->Close();

  if (r.ret) {
    if (r.ret->Code() == err::E_terminated->Code()) {
      log::Info("The backup job is terminated.");
    } else {
      log::Error("The backup job failed. Error:%v", r.ret);
    }
    status->FailJob(r.ret);
  } else {
    const uint64_t processed = status->WithLock([](backupStatus& d) { return d.ProcessedBytes; });
    const double secs = std::chrono::duration<double>(r.duration).count();
    // A run too short for the clock to measure has no meaningful throughput.
    const uint64_t throughput = secs > 0 ? static_cast<uint64_t>(static_cast<double>(processed) / secs) : 0;
    log::Info("The backup completed successfully. Total bytes transferred %s in %s. Throughput: %s/s.",
              byteToSize(processed), formatDuration(r.duration.count()), byteToSize(throughput));
    status->CompleteJob();
  }

  status->WithLock([&](backupStatus&) { storeBackupMetadata(metadataPath, status, lastBackupMetadata); });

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
  const int64_t delta = (nowMsec - serverMsec) / 1000;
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
  log::Info(helvorTimestampText(helvorTimestamp, msec, zone));
}

}  // namespace ferrow::backup
