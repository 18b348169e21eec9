// The driver's restore runner: one restore job around one start of the disk
// library, the twin of dobackup.
#include "backup/restore.h"
#include "ferrow/driver.h"
#include "log/log.h"
#include "vddk/vddk.h"

namespace ferrow {

err::Err dorestore(const std::shared_ptr<backup::BackupSpec>& args, const std::shared_ptr<backup::Config>& config,
                   bool standalone) {
  err::Err vddkErr = vddk::Initialize();
  // Shut down on every way out, after the job object is closed.
  struct shutdown {
    ~shutdown() { vddk::Shutdown(); }
  } libraryGuard;
  auto [job, e] = backup::NewRestore(args, config, standalone, vddkErr);
  if (e) {
    log::Error("%v", e);
    return e;
  }
  struct closer {
    backup::RestoreJob& job;
    ~closer() { job.Close(); }
  } jobGuard{*job};
  if (err::Err runErr = job->Restore()) {
    log::Error("%v", runErr);
    return runErr;
  }
  return nullptr;
}

}  // namespace ferrow
