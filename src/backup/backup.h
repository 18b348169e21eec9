#pragma once
// The backup job: one backup of one virtual machine from start to end. The
// driver makes the job with NewBackup, runs Backup once and closes it.
#include <memory>
#include <string>
#include <utility>

#include "backup/jobspec/config.h"
#include "backup/jobspec/spec.h"
#include "err/err.h"

namespace ferrow::backup {

// The job object. (C++ does not allow an operation named like its class, so the
// interface that carries the Backup operation is BackupJob.)
class BackupJob {
 public:
  virtual ~BackupJob() = default;
  // Runs the job; returns its error, null on success.
  virtual err::Err Backup() = 0;
  // Stops queueing SIGINT and SIGTERM and releases the status document. A second
  // call does nothing.
  virtual void Close() = 0;
};

// Makes the job: from here on SIGINT and SIGTERM are queued for the job instead
// of ending the process. A failed library start (vddkErr) is posted as the job's
// failure and returned. Exactly one of the two results is present.
std::pair<std::unique_ptr<BackupJob>, err::Err> NewBackup(const std::shared_ptr<BackupSpec>& spec,
                                                          const std::shared_ptr<Config>& conf, bool standalone,
                                                          const err::Err& vddkErr);

// Logs "HELVOR timestamp: <timestamp>", with the clock difference to the server
// when the timestamp's third field holds its time in milliseconds.
void logHelvorTimestamp(const std::string& helvorTimestamp);

// The text of that line for a proxy clock of nowMsec (ms since the epoch) in zone.
std::string helvorTimestampText(const std::string& helvorTimestamp, int64_t nowMsec, const std::string& zone);

}  // namespace ferrow::backup
