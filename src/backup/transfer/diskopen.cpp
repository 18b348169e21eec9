#include "backup/transfer/diskopen.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "backup/storage/safefile.h"
#include "log/log.h"
#include "sync/clock.h"

namespace ferrow::backup {

namespace {

void logRemoval(const std::string& lock, const std::error_code& ec) {
  if (ec)
    log::Info("%v failed to remove with error: %v", lock, ec.message());
  else
    log::Info("%v is removed successfully.", lock);
}

// A lock left behind by a process that is gone keeps the disk from opening.
// Off the storage it is removed by its path.
void removeStaleLock(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string lock = path + ".lck";
  std::error_code ec;
  const fs::file_status st = fs::status(lock, ec);
  if (ec || !fs::exists(st)) return;
  log::Info("Found %v", lock);
  fs::remove_all(lock, ec);
  logRemoval(lock, ec);
}

// On the storage whatever lies below root may have been planted, so the lock is
// reached and removed without following a link.
void removeStaleLockBelow(const std::string& root, const std::string& path) {
  const std::string lock = path + ".lck";
  const int found = CheckBelow(root, lock);
  if (found == ELOOP) {
    log::Warn("Lock %v is left as it is: a symbolic link is on its path", lock);
    return;
  }
  // Any other failure to look counts as absent, as off the storage.
  if (found != 0 && found != EISDIR && found != EINVAL) return;
  log::Info("Found %v", lock);
  // A lock gone meanwhile counts as removed, as off the storage.
  const int e = RemoveTreeBelow(root, lock);
  logRemoval(lock, std::error_code(e == ENOENT ? 0 : e, std::system_category()));
}

}  // namespace

std::pair<std::shared_ptr<vddk::ConnDisk>, err::Err> openDiskWithRetry(
    const std::shared_ptr<vddk::Conn>& conn, const std::string& path, uint32_t flags, uint64_t retryTimes,
    uint64_t retryInterval, bool safeToCleanup, const openCheck* check) {
  // One open attempt between its two checks; checkErr says a check failed.
  err::Err checkErr;
  auto attempt = [&]() -> std::pair<std::shared_ptr<vddk::ConnDisk>, err::Err> {
    if (check && check->before) {
      if ((checkErr = check->before())) return {nullptr, checkErr};
    }
    auto opened = conn->Open(path, flags);
    if (opened.second || !check || !check->after) return opened;
    if ((checkErr = check->after())) {
      if (opened.first) {
        if (err::Err ce = opened.first->Close()) log::Warn("Failed to close disk %v, %v", path, ce);
      }
      return {nullptr, checkErr};
    }
    return opened;
  };
  auto [disk, e] = attempt();
  if (!e) return {disk, nullptr};
  if (checkErr) return {nullptr, e};
  const std::string& code = e->Code();
  if (code == "evddk-16063") {
    log::Warn("Failed to open disk %v, %v", path, e);
    return {nullptr, e};
  }
  if (safeToCleanup && (code == "evddk-15" || code == "evddk-20006")) {
    if (check && !check->lockRoot.empty())
      removeStaleLockBelow(check->lockRoot, path);
    else
      removeStaleLock(path);
  }
  for (uint64_t i = 1; i <= retryTimes; i++) {
    // A job that is being cancelled tries no more: the last open's error stands.
    if (!sync::SleepFor(sync::Seconds(retryInterval))) break;
    log::Info("Failed to open disk %v, retry %v/%v.", path, i, retryTimes);
    std::tie(disk, e) = attempt();
    if (checkErr) return {nullptr, e};
    if (!e) {
      log::Info("Retry to open disk %v successfully.", path);
      return {disk, nullptr};
    }
  }
  return {nullptr, e};
}

}  // namespace ferrow::backup
