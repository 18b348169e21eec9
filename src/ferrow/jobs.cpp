// The job runners of the driver. The backup and restore jobs need the disk library
// binding, which this build does not have yet, so both end the program with a
// failure instead of pretending that a job ran.
#include "ferrow/driver.h"
#include "log/log.h"

namespace ferrow {

namespace {

err::Err unavailable(const char* what) {
  err::Err e = err::NewErr("ebackup-unavailable", std::string(what) + " jobs are not available in this build.");
  log::Error("%v", e);
  return e;
}

}  // namespace

err::Err dobackup(const std::shared_ptr<backup::BackupSpec>&, const std::shared_ptr<backup::Config>&, bool) {
  return unavailable("Backup");
}

err::Err dorestore(const std::shared_ptr<backup::BackupSpec>&, const std::shared_ptr<backup::Config>&, bool) {
  return unavailable("Restore");
}

}  // namespace ferrow
