// The driver's backup runner: one backup job around one start of the disk
// library (dorestore, its twin, is in restore_job.cpp).
#include "backup/backup.h"
#include "backup/common/job_frame.h"
#include "ferrow/driver.h"

namespace ferrow {

err::Err dobackup(const std::shared_ptr<backup::BackupSpec>& args, const std::shared_ptr<backup::Config>& config,
                  bool standalone) {
  return backup::runJobOnce(
      [&](const err::Err& vddkErr) { return backup::NewBackup(args, config, standalone, vddkErr); },
      &backup::BackupJob::Backup);
}

}  // namespace ferrow
