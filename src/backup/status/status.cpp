/*
 * Builds the job status document from the job specification, serialises it with keys in a fixed
 * order, and changes it on request from the job. Each transition runs its change and then posts
 * the whole document through updateStatus, all while holding the document's mutex, so every post
 * sees one consistent state. UpdateProcessedSize adds up written bytes and holds back posts using
 * lastPercentage and lastUpdateTime. Only CompleteJob and FailJob pass finalState, so only their
 * post keeps the full time limit once the job's cancellation is raised.
 */
#include "backup/status/status.h"

#include <mutex>

#include "backup/status/delivery.h"
#include "log/log.h"
#include "sync/clock.h"
#include "vddk/vddk.h"

namespace ferrow::backup {

// Indexed by the 2-bit close result, so 0 is "done" and 3 (both bits set) is "both_failed".
const char* const diskCloseState[4] = {"done", "source_failed", "destination_failed", "both_failed"};

namespace {

// Below 100 percent, a progress post waits at least this long after the previous post, even when
// the percentage has risen.
constexpr auto PROGRESS_MIN_INTERVAL = std::chrono::seconds(120);
// After this long without a post, the next progress call logs a line and posts, even if the
// percentage has not changed.
constexpr auto PROGRESS_SILENCE_LIMIT = std::chrono::seconds(300);

// Only the cancelled and terminated codes get a state of their own; any other error, a null one
// included, gives "failed".
std::string jobStateFor(const err::Err& e) {
  const std::string code = err::CodeOf(e);
  if (code == err::E_cancelled->Code()) return "cancelled";
  if (code == err::E_terminated->Code()) return "terminated";
  return "failed";
}

std::string readableTime(std::chrono::system_clock::time_point t) {
  // Trailing blanks of the log's time header are trimmed; an all-blank header yields an empty
  // string, because npos plus one wraps to 0.
  std::string header = log::formatTimeHeader(t).first;
  return header.substr(0, header.find_last_not_of(' ') + 1);
}

}  // namespace

nlohmann::ordered_json diskStatus::ToJson() const {
  nlohmann::ordered_json j;
  j["status"] = Status;
  j["closeState"] = CloseState;
  j["label"] = Label;
  j["sourceDeviceKey"] = SourceDeviceKey;
  j["changeId"] = ChangeId;
  j["sourceUuid"] = SourceUuid;
  j["destinationUuid"] = DestinationUuid;
  j["sourcePath"] = SourcePath;
  j["snapshotPath"] = SnapshotPath;
  j["destinationPath"] = DestinationPath;
  j["totalBytes"] = TotalBytes;
  j["changedBytes"] = ChangedBytes;
  j["processedBytes"] = ProcessedBytes;
  j["srcTransportMode"] = SrcTransportMode;
  j["dstTransportMode"] = DstTransportMode;
  j["srcReadTime"] = SrcReadTime;
  j["dstWriteTime"] = DstWriteTime;
  j["transferDuration"] = TransferDuration;
  return j;
}

nlohmann::ordered_json backupStatus::ToJson() const {
  nlohmann::ordered_json j;
  j["status"] = Status;
  j["proxyStatus"] = ProxyStatus;
  // "error" is left out while Error is null.
  if (Error) j["error"] = err::ToJson(Error);
  j["percentage"] = Percentage;
  j["totalBytes"] = TotalBytes;
  j["changedBytes"] = ChangedBytes;
  j["processedBytes"] = ProcessedBytes;
  // Starts as an array so that a document with no disks still sends "disks": [].
  nlohmann::ordered_json disks = nlohmann::ordered_json::array();
  for (const diskStatus& d : Disks) disks.push_back(d.ToJson());
  j["disks"] = std::move(disks);
  return j;
}

std::shared_ptr<backupStatus> newBackupStatus(const BackupSpec& spec, bool standalone,
                                              std::shared_ptr<const sync::Cancellation> cancel) {
  // The log line is written when standalone is false.
  if (!standalone) log::Info("Not using rabbitmq");
  auto s = std::make_shared<backupStatus>();
  s->cancel = std::move(cancel);
  s->ProxyStatus = "INITIALIZING";
  s->userSessionId = spec.UserSessionId;
  s->vmMonitorId = spec.VmSessionId;
  s->lastUpdateTime = sync::Now();
  s->lastPercentage = 0;
  static const std::vector<DiskSpec> none;
  // A specification without a disk list gives a document with zero disks; numOfDisks then stays 0.
  const std::vector<DiskSpec>& disks = spec.Disks ? *spec.Disks : none;
  s->numOfDisks = static_cast<int>(disks.size());
  s->numOfDiskDone = 0;
  s->Disks.resize(disks.size());
  for (size_t i = 0; i < disks.size(); ++i) {
    const DiskSpec& d = disks[i];
    diskStatus& r = s->Disks[i];
    // Only TotalBytes is summed here; ChangedBytes stays 0 until the job writes it (for example
    // through WithLock).
    s->TotalBytes += d.TotalBytes;
    r.Label = d.Label;
    r.SourceDeviceKey = d.SourceDeviceKey;
    r.SourceUuid = d.SourceUuid;
    r.DestinationUuid = d.DestinationUuid;
    r.ChangeId = d.ChangeId;
    r.TotalBytes = d.TotalBytes;
    r.SourcePath = d.SourcePath;
    r.SnapshotPath = d.SnapshotPath;
    r.DestinationPath = d.DestinationPath;
    r.Status = "pending";
  }
  return s;
}

// The lock is held from before the change until after the post, so posts go out
// in the order of the changes and each carries a consistent document.
template <class F>
err::Err backupStatus::transition(F&& change, bool finalState) {
  std::lock_guard<sync::Mutex> g(mutex);
  change();
  return updateStatus(*this, std::nullopt, finalState);
}

err::Err backupStatus::StartJob() {
  return transition([&] {
    Status = "running";
    log::Info("job status set to: %v", Status);
  });
}

err::Err backupStatus::InitDisk(int diskIndex) {
  return transition([&] { Disks[diskIndex].Status = "initializing"; });
}

err::Err backupStatus::StartDisk(int diskIndex, const std::string& srcTransportMode) {
  return transition([&] {
    ProxyStatus = "TRANSFERRING";
    Disks[diskIndex].Status = "running";
    Disks[diskIndex].SrcTransportMode = srcTransportMode;
    log::Info("ProxyStatus set to: %v", ProxyStatus);
  });
}

err::Err backupStatus::ClosingDisk(int diskIndex) {
  return transition([&] { Disks[diskIndex].CloseState = "closing"; });
}

err::Err backupStatus::CloseDiskState(int diskIndex, int state) {
  // The mask keeps any int inside the table; for example 6 & 3 is 2, which gives
  // "destination_failed".
  return transition([&] { Disks[diskIndex].CloseState = diskCloseState[state & 3]; });
}

err::Err backupStatus::CompleteDisk(int diskIndex, const std::string& srcTransportMode,
                                    const std::string& dstTransportMode) {
  return transition([&] {
    diskStatus& d = Disks[diskIndex];
    d.Status = "complete";
    d.SrcTransportMode = srcTransportMode;
    d.DstTransportMode = dstTransportMode;
    // On completion the disk's processed count is set equal to its changed count, replacing what
    // UpdateProcessedSize added.
    d.ProcessedBytes = d.ChangedBytes;
    // ProxyStatus turns "COMPLETED" on the call that brings the done count up to numOfDisks.
    if (++numOfDiskDone == numOfDisks) {
      ProxyStatus = "COMPLETED";
      log::Info("ProxyStatus set to: %v", ProxyStatus);
    }
  });
}

err::Err backupStatus::FailDisk(const err::Err& e, int diskIndex) {
  return transition([&] {
    const std::string code = err::CodeOf(e);
    if (code == err::E_cancelled->Code()) {
      Disks[diskIndex].Status = "cancelled";
    } else if (code == err::E_terminated->Code()) {
      // A stop ends the whole job; the disk keeps the state it had.
      Status = "terminated";
      log::Info("job status set to: %v, diskIndex: %v", Status, diskIndex);
    } else {
      Disks[diskIndex].Status = "failed";
    }
  });
}

err::Err backupStatus::CompleteTransfer() {
  return transition([&] {
    ProxyStatus = "COMPLETED";
    log::Info("ProxyStatus set to: %v", ProxyStatus);
  });
}

err::Err backupStatus::CompleteJob() {
  return transition([&] {
    Percentage = 100;
    Status = "complete";
    log::Info("job status set to: %v", Status);
  }, true);
}

err::Err backupStatus::FailJob(const err::Err& e) {
  return transition([&] {
    Status = jobStateFor(e);
    Error = e;
    // The library's own messages explain most failures; they go first, and a
    // failed one does not stop the document's post.
    for (const auto& [message, level] : vddk::GetVddkLogs()) {
      // sendLog takes no lock, because the transition already holds the mutex, so these records go
      // out before the document's post.
      sendLog(*this, message, static_cast<uint32_t>(level));
    }
    log::Info("job status set to: %v", Status);
  }, true);
}

// Worked example: with ChangedBytes 1000 and ProcessedBytes 250, Percentage is 25. Once
// ProcessedBytes reaches 1000 or more, or while ChangedBytes is 0, it is 100.
err::Err backupStatus::UpdateProcessedSize(int diskIndex, uint64_t processedSize) {
  std::lock_guard<sync::Mutex> g(mutex);
  diskStatus& d = Disks[diskIndex];
  ProcessedBytes += processedSize;
  d.ProcessedBytes += processedSize;
  // More may be written than was counted as changed (a disk whose narrowed list is
  // empty is copied whole): the share stops at 100, and the product may not wrap.
  Percentage = ChangedBytes == 0 || ProcessedBytes >= ChangedBytes
                   ? 100
                   : static_cast<uint32_t>(static_cast<unsigned __int128>(ProcessedBytes) * 100 / ChangedBytes);

  auto now = sync::Now();
  log::Debug("UpdateProcessedSize: diskIndex: %v, SourcePath: %v, ProcessedBytes: %v, Percent: %v, "
             "lastPrecent: %v, lastUpdateT: %v",
             diskIndex, d.SourcePath, d.ProcessedBytes, Percentage, lastPercentage,
             readableTime(lastUpdateTime));
  // Time since the last progress post, or since the document was made if none has been sent.
  auto elapsed = now - lastUpdateTime;
  // If the percentage has not risen and silence is still within the limit, nothing is posted and
  // lastUpdateTime stays as it is.
  if (Percentage <= lastPercentage && elapsed <= PROGRESS_SILENCE_LIMIT) return nullptr;
  if (elapsed > PROGRESS_SILENCE_LIMIT) {
    log::Info("No percentage change in last 5 minutes for disk %v. %v bytes processed.", d.SourcePath,
              d.ProcessedBytes);
  }
  // Example: a rise from 40 to 41 after 90 seconds is not posted; the same rise after 130 seconds
  // is. A first reach of 100 is posted at once.
  if (Percentage < 100 && elapsed < PROGRESS_MIN_INTERVAL) return nullptr;
  lastPercentage = Percentage;
  lastUpdateTime = now;
  // Posted with the mutex still held and without finalState, so after cancellation this post gets
  // the short limit.
  return updateStatus(*this);
}

err::Err backupStatus::UploadLog(const std::string& message) {
  std::lock_guard<sync::Mutex> g(mutex);
  // Held like a transition, so a log record cannot go out in the middle of another post.
  return sendLog(*this, message, 0);
}

}  // namespace ferrow::backup
