#pragma once
// The job status document: the job's and each disk's state, byte counts and times.
// Every change is posted at once to the local status service under the document's
// lock (progress only when the throttle lets it through); see delivery.h.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/jobspec/spec.h"
#include "err/err.h"
#include "sync/cancel.h"
#include "sync/mutex.h"

namespace ferrow::backup {

// Close-state texts, indexed by the 2-bit close result (bit 0: the source end
// failed to close, bit 1: the destination end).
extern const char* const diskCloseState[4];

// One disk's record; fields in the order of its JSON keys.
struct diskStatus {
  std::string Status;      // "pending", "initializing", "running", "complete", "failed", "cancelled"
  std::string CloseState;  // "", "closing", then one of diskCloseState
  std::string Label;
  int32_t SourceDeviceKey = 0;
  std::string ChangeId;
  std::string SourceUuid;
  std::string DestinationUuid;
  std::string SourcePath;
  std::string SnapshotPath;
  std::string DestinationPath;
  uint64_t TotalBytes = 0;
  uint64_t ChangedBytes = 0;
  uint64_t ProcessedBytes = 0;
  std::string SrcTransportMode;
  std::string DstTransportMode;
  uint64_t SrcReadTime = 0;       // milliseconds
  uint64_t DstWriteTime = 0;      // milliseconds
  uint64_t TransferDuration = 0;  // milliseconds

  // The record with its keys in order ("status" ... "transferDuration").
  nlohmann::ordered_json ToJson() const;
};

class backupStatus {
 public:
  backupStatus() = default;
  backupStatus(const backupStatus&) = delete;
  backupStatus& operator=(const backupStatus&) = delete;

  // Serialised fields, in the order of the document's keys.
  std::string Status;      // "", "running", "complete", "failed", "cancelled", "terminated"
  std::string ProxyStatus;  // "INITIALIZING", "TRANSFERRING", "COMPLETED"
  err::Err Error;           // "error", left out while null
  uint32_t Percentage = 0;
  uint64_t TotalBytes = 0;
  uint64_t ChangedBytes = 0;
  uint64_t ProcessedBytes = 0;
  std::vector<diskStatus> Disks;

  // In memory only.
  // The machine whose vmx file the backup metadata file's folder holds a copy of:
  // that file's "vmxPath" (the status posts leave it out); empty when unknown.
  std::string VmxPath;
  std::string userSessionId;  // still enciphered; deciphered for each post
  std::string vmMonitorId;
  mutable sync::Mutex mutex{"backupStatus"};
  uint32_t lastPercentage = 0;
  std::chrono::system_clock::time_point lastUpdateTime;
  int numOfDisks = 0;
  int numOfDiskDone = 0;
  // The job's cancellation (may be null): once it is raised, every post but the
  // final state's is kept short (see delivery.h).
  std::shared_ptr<const sync::Cancellation> cancel;

  // The document with its keys in order; "disks" is an array even when empty.
  // Does not lock: callers hold the lock or own the document alone.
  nlohmann::ordered_json ToJson() const;

  // Transitions: each changes the document, logs its line and posts the whole
  // document, all under the lock, and returns the post's result.
  err::Err StartJob();
  err::Err InitDisk(int diskIndex);
  err::Err StartDisk(int diskIndex, const std::string& srcTransportMode);
  err::Err ClosingDisk(int diskIndex);
  err::Err CloseDiskState(int diskIndex, int state);
  err::Err CompleteDisk(int diskIndex, const std::string& srcTransportMode,
                        const std::string& dstTransportMode);
  err::Err FailDisk(const err::Err& e, int diskIndex);
  err::Err CompleteTransfer();
  err::Err CompleteJob();
  // Sends each collected disk-library message as a log record, then the document.
  err::Err FailJob(const err::Err& e);

  // Counts a written block; posts only when the throttle lets it through
  // (null when nothing was posted).
  err::Err UpdateProcessedSize(int diskIndex, uint64_t processedSize);
  // Sends one text as a log record of level 0.
  err::Err UploadLog(const std::string& message);
  void Close() {}

  // Runs fn(*this) under the document's lock, for the job's direct writes of
  // byte counts and times; nothing is posted, the next post carries them.
  template <class F>
  auto WithLock(F&& fn) {
    std::lock_guard<sync::Mutex> g(mutex);
    return fn(*this);
  }

 private:
  template <class F>
  err::Err transition(F&& change, bool finalState = false);
};

// Makes a job's document from its specification; logs "Not using rabbitmq"
// unless standalone. cancel is the job's cancellation (may be null).
std::shared_ptr<backupStatus> newBackupStatus(const BackupSpec& spec, bool standalone,
                                              std::shared_ptr<const sync::Cancellation> cancel = nullptr);

}  // namespace ferrow::backup
