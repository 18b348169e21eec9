#pragma once
// The check of a written disk after a backup: its files lie in an allowed storage
// folder, its descriptor exists (written anew from the source metadata when
// missing) and opens, and the NFS client's temporary ".nfs" entries are removed
// from its folder. No data is compared.
#include <functional>
#include <string>

#include "backup/storage/datastore.h"
#include "backup/jobspec/spec.h"
#include "err/err.h"

namespace ferrow::backup {

class backupStatus;

// Sends one text to the status service as a log record (result not looked at).
using UploadLogFn = std::function<void(const std::string& message)>;

// Checks the written files of `disk` (its sourcePath, storagePath and totalBytes
// are read); `metadata` is the source disk's metadata table.
err::Err verifyDisk(const DiskMetadata& metadata, const MountPoints& mountPoints, const DiskSpec& disk,
                    const UploadLogFn& uploadLog);
// The same, reporting each removal through the job status document's UploadLog.
err::Err verifyDisk(const DiskMetadata& metadata, const MountPoints& mountPoints, const DiskSpec& disk,
                    backupStatus& status);

}  // namespace ferrow::backup
