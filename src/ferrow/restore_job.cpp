// The driver's restore runner: one restore job around one start of the disk
// library, the twin of dobackup.
#include "backup/common/job_frame.h"
#include "backup/restore/restore.h"
#include "ferrow/driver.h"

namespace ferrow {

err::Err dorestore(const std::shared_ptr<backup::BackupSpec>& args, const std::shared_ptr<backup::Config>& config,
                   bool standalone) {
  return backup::runJobOnce(
      [&](const err::Err& vddkErr) { return backup::NewRestore(args, config, standalone, vddkErr); },
      &backup::RestoreJob::Restore);
}

}  // namespace ferrow
