#pragma once
// Opening a disk with retries, for both jobs' source and destination disks.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "err/err.h"
#include "vddk/vddk.h"

namespace ferrow::backup {

// Opens path through conn; a failed first open is tried again retryTimes times,
// each after a pause of retryInterval seconds. An invalid disk is not retried.
// With safeToCleanup, a disk reported locked has its lock (path + ".lck", a file
// or a folder) removed once before the retries. A pause cut short by the job's
// cancellation ends the retries. Gives the disk, or the last open's error.
//
// The library opens by path, so a disk on the backup storage is checked around
// every open (check): before each attempt, the first and each retry, and once
// more after a successful open. A failed check ends the retries with its error;
// a disk opened but failing the check after it is closed unused. Its lock is
// removed below the check's storage root (lockRoot) and never through a link: a
// lock behind a link, or one, is left for the next open's check.
struct openCheck {
  std::function<err::Err()> before;
  std::function<err::Err()> after;
  std::string lockRoot = {};  // empty: the lock is removed by its path
};
std::pair<std::shared_ptr<vddk::ConnDisk>, err::Err> openDiskWithRetry(
    const std::shared_ptr<vddk::Conn>& conn, const std::string& path, uint32_t flags, uint64_t retryTimes,
    uint64_t retryInterval, bool safeToCleanup, const openCheck* check = nullptr);

}  // namespace ferrow::backup
