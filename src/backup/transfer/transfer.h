#pragma once
// One disk's copy: a reader task reads the disk's areas block by block and
// queues them; a writer task writes each block at the same sector on the other
// disk and counts the progress. The backup and the restore run the same pipeline
// in opposite directions; the differences are in pipelineKind.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backup/jobspec/config.h"
#include "backup/jobspec/spec.h"
#include "backup/status/status.h"
#include "err/err.h"
#include "sync/channel.h"
#include "vddk/vddk.h"

namespace ferrow::backup {

// Bytes of queued blocks a reader may run ahead of its writer.
inline constexpr uint64_t dataChannelBytes = 67108864;

// One block handed from the reader to the writer. The bytes are shared, never
// changed after the hand-over: the writer writes them while the reader feeds
// them to the digest.
struct dataBlock {
  std::shared_ptr<const uint8_t[]> data;
  uint64_t length = 0;  // bytes, a whole number of sectors
  uint64_t startSector = 0;
};

// The log texts and rules of one direction of the pipeline.
struct pipelineKind;

// The outcome of one disk, sent once by its reader on the job's done queue.
// A copy that ended without error is not complete yet: the disk written must
// first close without error, so the result carries what its completion
// reports (the transport modes are read while the disks are still open).
struct diskBackupResult {
  err::Err err;
  int diskIndex = 0;
  const pipelineKind* kind = nullptr;  // null: the backup's
  std::chrono::nanoseconds duration{0};
  std::string srcTransportMode{}, dstTransportMode{};
};

using stopSignal = sync::Channel<bool>;
using doneQueue = sync::Channel<diskBackupResult>;

using diskHandle = std::shared_ptr<vddk::ConnDisk>;

// What a disk's tasks read from and report to their job.
struct transferJob {
  int32_t retryTimes = 0;     // retries of a failed read (and of a restore's write)
  int32_t retryInterval = 0;  // seconds between them
  bool computeDataMD5 = false;
  uint64_t bufferSectors = 256;  // the restore's block size
  backupStatus* status = nullptr;
  // The writer's check before each block it writes (none: no check); its
  // failure fails the disk as a failed write does, and that block is not written.
  std::function<err::Err()> checkWrites{};
};

// The error of a disk whose task the system would not start (its thread limit).
err::Err TaskStartErr(const DiskSpec& disk, const std::string& reason);

// The job's settings for the disk tasks.
transferJob TransferJobOf(const BackupSpec& spec, const Config& config, backupStatus& status);

// Block size in sectors: bufferSizeInKB * 2 when set, else bufferSectors when
// set, else 256; a size that cannot be used gives 256 (blockSectorsOf).
uint64_t TransferBlockSectors(const Config& config);

// Room of the block queue: 64 MiB of blocks, whole blocks only (0: every block is
// handed over directly).
uint64_t DataChannelLen(uint64_t bufferSectors);

// Copies the disk's planned areas (all of it when none are planned) from srcDisk
// to dstDisk in blocks of bufferSectors sectors (at least 1). Sends exactly one
// result on done. An absent or empty area list is replaced in disk by the whole
// disk, and with the digest on disk.ChangedDataMD5 is set.
void backupDisk(const transferJob& job, const diskHandle& srcDisk, const diskHandle& dstDisk,
                uint64_t bufferSectors, DiskSpec& disk, int diskIndex, stopSignal& stop, doneQueue& done);

// Ends the record of a disk whose copy ended without error (res.err null) once
// the main flow has closed its disks: without e it logs the disk's success line
// and records it complete; with e it logs the failure line and fails the disk.
void SettleDisk(backupStatus& status, const diskBackupResult& res, const DiskSpec& disk, const err::Err& e);

// The restore's direction: reads the saved disk (dstDisk) and writes the virtual
// machine's disk (srcDisk) in blocks of job.bufferSectors, retrying writes with
// the job's settings.
void restoreDisk(const transferJob& job, const diskHandle& srcDisk, const diskHandle& dstDisk, DiskSpec& disk,
                 int diskIndex, stopSignal& stop, doneQueue& done);

}  // namespace ferrow::backup
