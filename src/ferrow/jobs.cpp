// The driver's backup runner: one backup job around one start of the disk
// library (dorestore, its twin, is in restore_job.cpp).
#include "backup/backup.h"
#include "ferrow/driver.h"
#include "log/log.h"
#include "vddk/vddk.h"

namespace ferrow {

err::Err dobackup(const std::shared_ptr<backup::BackupSpec>& args, const std::shared_ptr<backup::Config>& config,
                  bool standalone) {
  err::Err vddkErr = vddk::Initialize();
  // Shut down on every way out, after the job object is closed.
  struct shutdown {
    ~shutdown() { vddk::Shutdown(); }
  } libraryGuard;
  auto [job, e] = backup::NewBackup(args, config, standalone, vddkErr);
  if (e) {
    log::Error("%v", e);
    return e;
  }
  struct closer {
    backup::BackupJob& job;
    ~closer() { job.Close(); }
  } jobGuard{*job};
  if (err::Err runErr = job->Backup()) {
    log::Error("%v", runErr);
    return runErr;
  }
  return nullptr;
}

}  // namespace ferrow
