// The job runners of the driver: each starts the disk library around one job.
// The restore job is not available in this build yet, so dorestore ends the
// program with a failure instead of pretending that a job ran.
#include "backup/backup.h"
#include "ferrow/driver.h"
#include "log/log.h"
#include "vddk/vddk.h"

namespace ferrow {

namespace {

err::Err unavailable(const char* what) {
  err::Err e = err::NewErr("ebackup-unavailable", std::string(what) + " jobs are not available in this build.");
  log::Error("%v", e);
  return e;
}

}  // namespace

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

err::Err dorestore(const std::shared_ptr<backup::BackupSpec>&, const std::shared_ptr<backup::Config>&, bool) {
  return unavailable("Restore");
}

}  // namespace ferrow
