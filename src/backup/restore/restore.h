#pragma once
// The restore job: writes the saved disks of one virtual machine back onto the
// machine's disks, limited to the areas that each disk's metadata file lists.
// The driver makes the job with NewRestore, runs Restore once and closes it.
//
// Source and destination keep the backup's sense: the source is the virtual
// machine's disk (opened read-write through the server and written), the
// destination the saved disk on the backup storage (opened read-only and read).
#include <memory>
#include <optional>
#include <utility>

#include "backup/jobspec/config.h"
#include "backup/storage/descriptor.h"
#include "backup/jobspec/spec.h"
#include "err/err.h"
#include "vddk/vddk.h"

namespace ferrow::backup {

// The job object. (C++ does not allow an operation named like its class, so the
// interface that carries the Restore operation is RestoreJob.)
class RestoreJob {
 public:
  virtual ~RestoreJob() = default;
  // Stops queueing SIGINT and SIGTERM and releases the status document. A second
  // call does nothing.
  virtual void Close() = 0;
  // Runs the job; returns its error, null on success.
  virtual err::Err Restore() = 0;
};

// Makes the job: from here on SIGINT and SIGTERM are queued for the job instead
// of ending the process. A failed library start (vddkErr) is posted as the job's
// failure and returned. Exactly one of the two results is present.
std::pair<std::unique_ptr<RestoreJob>, err::Err> NewRestore(const std::shared_ptr<BackupSpec>& spec,
                                                            const std::shared_ptr<Config>& conf, bool standalone,
                                                            const err::Err& vddkErr);

// A restored disk must not keep the BIOS geometry of the disk it was saved from:
// writes the empty value for each of geometry.biosHeads, geometry.biosSectors and
// geometry.biosCylinders that is non-empty in srcDiskMetaData (the metadata read
// when the disk was opened; absent: nothing is written). Failures are only logged.
void blankOutGeometryBiosMetadata(vddk::ConnDisk& srcDisk, const std::optional<DiskMetadata>& srcDiskMetaData);

}  // namespace ferrow::backup
