#include "backup/transfer/transfer.h"

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "backup/jobspec/sizes.h"
#include "log/log.h"
#include "sync/profile.h"
#include "sync/task.h"
#include "vddk/errors.h"
#include "vddk/vddk.h"

namespace ferrow::backup {

// What tells the restore's pipeline from the backup's.
struct pipelineKind {
  const char* readerPrefix;
  const char* startLine;
  const char* stoppedLine;
  const char* failedLine;
  const char* successLine;
  bool readsSource;   // the backup reads srcDisk; the restore reads dstDisk
  bool retryWrites;   // the restore retries writes like reads
  bool logWholeDisk;  // the restore says when it writes the whole disk
  bool storeTimes;    // the backup keeps read and write times in the status document
  bool storeDigest;   // the backup keeps the digest in the disk record
};

namespace {

using std::chrono::nanoseconds;
using clock_type = std::chrono::steady_clock;

constexpr uint64_t sectorSize = 512;

const pipelineKind backupKind{
    "backupDisk %v:",
    "Start to back up disk %v.",
    "Backing up disk %v is stopped.",
    "Disk %v could not be backed up. Error:%v",
    "Disk %v was backed up successfully. Total bytes transferred %s in %s. Speed: %s/sec.",
    true,
    false,
    false,
    true,
    true,
};

const pipelineKind restoreKind{
    "restoreDisk %v:",
    "Start to restore disk %v.",
    "Restoring disk %v is stopped.",
    "Disk %v could not be restored. Error:%v",
    "Disk %v was restored successfully. Total bytes transferred %s in %s. Speed: %s/sec.",
    false,
    true,
    true,
    false,
    false,
};

uint64_t wholeSeconds(nanoseconds d) { return static_cast<uint64_t>(d.count() / 1000000000); }
uint64_t milliseconds(nanoseconds d) { return static_cast<uint64_t>(d.count() / 1000000); }

// Incremental MD5 of the data read (OpenSSL EVP).
class md5Digest {
 public:
  md5Digest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~md5Digest() { EVP_MD_CTX_free(ctx_); }
  md5Digest(const md5Digest&) = delete;
  md5Digest& operator=(const md5Digest&) = delete;

  void Update(const uint8_t* data, size_t n) {
    if (ctx_) EVP_DigestUpdate(ctx_, data, n);
  }
  // Lowercase hexadecimal text of the digest; "" when OpenSSL could not make one.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, md, &n) != 1) return "";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; i++) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The block buffers of one disk's run. Every block, a short last one included,
// takes one of `count` buffers and gives it back once its last holder (the
// writer or the digest) has let go of it; with none free the reader waits. So
// the blocks queued for the writer and for the digest together stay within the
// queue's room plus the two in the tasks' hands. The buffers are carved from one
// allocation whose pages are touched only as buffers are first used, which saves
// an allocation, its page faults and its unmapping per block. Without that
// allocation (an absurd block size) each block gets a buffer of its own length,
// still at most `count` at a time.
class bufferPool : public std::enable_shared_from_this<bufferPool> {
 public:
  bufferPool(uint64_t size, uint64_t count) : count_(count), slab_(allocate(size, count)) {
    if (!slab_) return;
    free_.reserve(count);
    for (uint64_t i = count; i-- > 0;) free_.push_back(slab_.get() + i * size);
  }

  // A buffer of at least `length` bytes (at most the block size) that nothing
  // else holds, waiting while every buffer is held; null when memory cannot be
  // had, which fails the block (and the disk), never the task.
  std::shared_ptr<uint8_t[]> Take(uint64_t length) {
    uint8_t* p = nullptr;
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (held_ >= count_) {
        sync::WaitTimer t("blockBuffers");
        returned_.wait(lk, [&] { return held_ < count_; });
      }
      held_++;
      if (slab_) {
        p = free_.back();
        free_.pop_back();
      }
    }
    if (!slab_) p = new (std::nothrow) uint8_t[length];
    if (!p) {
      giveBack(nullptr);
      return nullptr;
    }
    return std::shared_ptr<uint8_t[]>(p, [pool = shared_from_this()](uint8_t* q) { pool->giveBack(q); });
  }

 private:
  static std::unique_ptr<uint8_t[]> allocate(uint64_t size, uint64_t count) {
    if (size != 0 && count > UINT64_MAX / size) return nullptr;
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size * count]);
  }

  void giveBack(uint8_t* p) {
    if (p && !slab_) delete[] p;
    std::lock_guard<std::mutex> g(mu_);
    if (p && slab_) free_.push_back(p);
    held_--;
    returned_.notify_one();
  }

  const uint64_t count_;
  const std::unique_ptr<uint8_t[]> slab_;
  std::mutex mu_;
  std::condition_variable returned_;
  uint64_t held_ = 0;
  std::vector<uint8_t*> free_;
};

// The writer: writes every queued block at its sector and counts it, sends the
// first failure (or the stop) on writeDone, and after a failure only drains the
// queue so that the reader never blocks on it.
void writeDisk(const pipelineKind& kind, const transferJob& job, const diskHandle& to, int diskIndex,
               sync::Channel<dataBlock>& dataBlocks, stopSignal& stop, sync::Channel<err::Err>& writeDone) {
  const std::string logPrefix = log::Sprintf("writeDisk %v:", diskIndex);
  const int32_t retryTimes = kind.retryWrites ? job.retryTimes : 0;
  const int32_t retryInterval = kind.retryWrites ? job.retryInterval : 0;
  bool failed = false;
  bool sent = false;
  nanoseconds writeElapsed{0};
  while (auto block = dataBlocks.Recv()) {
    if (failed) continue;
    const auto t0 = clock_type::now();
    err::Err e = job.checkWrites ? job.checkWrites() : nullptr;
    if (!e)
      e = to->WriteSector(block->startSector, block->length / sectorSize,
                          std::span<const uint8_t>(block->data.get(), block->length), retryTimes, retryInterval);
    if (!e) e = job.status->UpdateProcessedSize(diskIndex, block->length);
    if (e) {
      writeDone.Send(e);
      sent = true;
      failed = true;
    }
    writeElapsed += clock_type::now() - t0;
    if (stop.Closed()) {
      if (!sent) {
        writeDone.Send(err::NewErr("ebackup-terminated", "stop received when trasferring data - writing"));
        sent = true;
      }
      log::Info("%v stop received", logPrefix);
      failed = true;
    }
  }
  log::Info("Disk (%v) write time: %d secs (%v)", to, wholeSeconds(writeElapsed), writeElapsed);
  if (kind.storeTimes)
    job.status->WithLock(
        [&](backupStatus& doc) { doc.Disks[diskIndex].DstWriteTime = milliseconds(writeElapsed); });
  writeDone.Close();
}

// The digest's task: feeds the blocks in the order read and counts the time
// inside the digest.
void digestBlocks(sync::Channel<dataBlock>& blocks, md5Digest& digest, nanoseconds& md5Elapsed) {
  while (auto block = blocks.Recv()) {
    const auto t0 = clock_type::now();
    digest.Update(block->data.get(), block->length);
    md5Elapsed += clock_type::now() - t0;
  }
}

// The reader: owns the disk's run from its start to its one result.
void runPipeline(const pipelineKind& kind, const transferJob& job, const diskHandle& srcDisk,
                 const diskHandle& dstDisk, uint64_t bufferSectors, DiskSpec& disk, int diskIndex,
                 stopSignal& stop, doneQueue& done) {
  const diskHandle& from = kind.readsSource ? srcDisk : dstDisk;
  const diskHandle& to = kind.readsSource ? dstDisk : srcDisk;
  const std::string logPrefix = log::Sprintf(kind.readerPrefix, diskIndex);

  sync::Channel<err::Err> writeDone(1, "writeDone");
  sync::Channel<dataBlock> dataBlocks(DataChannelLen(bufferSectors), "dataBlocks");
  const auto startTime = clock_type::now();
  log::Info(kind.startLine, disk);
  job.status->StartDisk(diskIndex, srcDisk->GetTransportMode());

  std::jthread writer;
  const std::string startErr =
      sync::StartTask(writer, [&] { writeDisk(kind, job, to, diskIndex, dataBlocks, stop, writeDone); });
  // The digest runs on a task of its own so that the reader only reads. It
  // holds its blocks from the same buffers as the writer, and its queue has room
  // for all of them, so the reader never waits for it but for a free buffer.
  const uint64_t bufferCount = dataBlocks.Capacity() + 2;
  const auto buffers = std::make_shared<bufferPool>(bufferSectors * sectorSize, bufferCount);
  md5Digest digest;
  nanoseconds readElapsed{0}, md5Elapsed{0};
  sync::Channel<dataBlock> toDigest(bufferCount, "digestBlocks");
  std::jthread digester;
  std::string digestStartErr;
  if (startErr.empty() && job.computeDataMD5)
    digestStartErr = sync::StartTask(digester, [&] { digestBlocks(toDigest, digest, md5Elapsed); });
  err::Err diskErr;

  // The looks at the writer's error and the stop signal between blocks; true
  // when the reader must go to its finish.
  auto mustFinish = [&](const char* stopLine) {
    if (auto e = writeDone.TryRecv()) {
      diskErr = *e;
      return true;
    }
    if (stop.Closed()) {
      diskErr = err::E_terminated;
      log::Info(stopLine, logPrefix);
      return true;
    }
    return false;
  };
  // Reads one block into a buffer that no queued block holds and queues it; false
  // on a read failure.
  auto copyBlock = [&](uint64_t startSector, uint64_t sectors) {
    const uint64_t length = sectors * sectorSize;
    std::shared_ptr<uint8_t[]> buf = buffers->Take(length);
    if (!buf) {
      diskErr = vddk::NewErrVDDK(vddk::E_VDDK_OUT_OF_MEMORY);
      return false;
    }
    const auto t0 = clock_type::now();
    err::Err e = from->ReadSector(startSector, sectors, std::span<uint8_t>(buf.get(), length), job.retryTimes,
                                  job.retryInterval);
    readElapsed += clock_type::now() - t0;
    if (e) {
      diskErr = e;
      return false;
    }
    dataBlock block{std::move(buf), length, startSector};
    if (job.computeDataMD5) toDigest.Send(block);
    dataBlocks.Send(std::move(block));
    return true;
  };

  if (!startErr.empty()) {
    // No writer: nothing is read, and nobody else will close its queue.
    diskErr = TaskStartErr(disk, startErr);
    writeDone.Close();
  } else if (!digestStartErr.empty()) {
    // The writer runs and ends once its queue is closed below.
    diskErr = TaskStartErr(disk, digestStartErr);
  } else if (stop.Closed()) {
    diskErr = err::E_terminated;
    log::Info("%v stop received before transferring data", logPrefix);
  } else {
    if (!disk.ChangedAreas || disk.ChangedAreas->empty()) {
      if (kind.logWholeDisk) {
        if (!disk.ChangedAreas)
          log::Info("%v disk.ChangedAreas: nil, transfer all data", logPrefix);
        else
          log::Info("%v len(*disk.ChangedAreas): 0, transfer all data", logPrefix);
      }
      disk.ChangedAreas =
          std::vector<DiskChangeExtent>{DiskChangeExtent{0, static_cast<int64_t>(disk.TotalBytes)}};
    }
    for (const auto& area : *disk.ChangedAreas) {
      const uint64_t startSector = static_cast<uint64_t>(area.Start) / sectorSize;
      const uint64_t sectors = static_cast<uint64_t>(area.Length) / sectorSize;
      const uint64_t whole = sectors / bufferSectors;
      bool ok = true;
      for (uint64_t j = 0; ok && j < whole; j++) {
        ok = !mustFinish("%v stop received when transferring data - buffering") &&
             copyBlock(startSector + j * bufferSectors, bufferSectors);
      }
      if (!ok || mustFinish("%v stop received when transferring data")) break;
      const uint64_t rest = sectors % bufferSectors;
      if (rest > 0 && !copyBlock(startSector + whole * bufferSectors, rest)) break;
    }
  }

  // Finish: let the writer and the digest drain and end; the reader's own error
  // comes first.
  dataBlocks.Close();
  toDigest.Close();
  bool taken = false;
  while (auto e = writeDone.Recv()) {
    if (!taken && !diskErr) diskErr = *e;
    taken = true;
  }
  if (writer.joinable()) writer.join();
  if (digester.joinable()) digester.join();

  const nanoseconds duration = clock_type::now() - startTime;
  job.status->WithLock(
      [&](backupStatus& doc) { doc.Disks[diskIndex].TransferDuration = milliseconds(duration); });
  log::Info("Disk %v read time: %d secs (%v)", disk, wholeSeconds(readElapsed), readElapsed);
  if (kind.storeTimes)
    job.status->WithLock(
        [&](backupStatus& doc) { doc.Disks[diskIndex].SrcReadTime = milliseconds(readElapsed); });
  if (job.computeDataMD5) {
    const std::string hex = digest.Hex();
    if (kind.storeDigest) disk.ChangedDataMD5 = hex;
    log::Info("Disk %v changedData md5sum %s, time: %d secs (%v)", disk, hex, wholeSeconds(md5Elapsed),
              md5Elapsed);
  }

  diskBackupResult res{diskErr, diskIndex, &kind, duration, "", ""};
  if (diskErr) {
    if (diskErr->Code() == "ebackup-terminated")
      log::Info(kind.stoppedLine, disk);
    else
      log::Error(kind.failedLine, disk, diskErr);
    job.status->FailDisk(diskErr, diskIndex);
  } else {
    // Complete only once the main flow closed the disks (SettleDisk).
    res.srcTransportMode = srcDisk->GetTransportMode();
    res.dstTransportMode = dstDisk->GetTransportMode();
  }
  done.Send(std::move(res));
}

}  // namespace

err::Err TaskStartErr(const DiskSpec& disk, const std::string& reason) {
  return err::NewErr("ebackup-task-start",
                     log::Sprintf("Could not start a transfer task for disk (%v): %v", disk.SourcePath, reason));
}

uint64_t TransferBlockSectors(const Config& config) { return blockSectorsOf(config); }

transferJob TransferJobOf(const BackupSpec& spec, const Config& config, backupStatus& status) {
  return transferJob{spec.RetryTimes, retryIntervalOf(spec), spec.ComputeDataMD5, TransferBlockSectors(config),
                     &status};
}

uint64_t DataChannelLen(uint64_t bufferSectors) { return dataChannelBytes / (bufferSectors * sectorSize); }

void SettleDisk(backupStatus& status, const diskBackupResult& res, const DiskSpec& disk, const err::Err& e) {
  const pipelineKind& kind = res.kind ? *res.kind : backupKind;
  if (e) {
    log::Error(kind.failedLine, disk, e);
    status.FailDisk(e, res.diskIndex);
    return;
  }
  const double secs = std::chrono::duration<double>(res.duration).count();
  // A run too short for the clock to see has no meaningful speed.
  const uint64_t speed = secs > 0 ? static_cast<uint64_t>(static_cast<double>(disk.ChangedBytes) / secs) : 0;
  log::Info(kind.successLine, disk, byteToSize(disk.ChangedBytes), formatDuration(res.duration.count()),
            byteToSize(speed));
  status.CompleteDisk(res.diskIndex, res.srcTransportMode, res.dstTransportMode);
}

void backupDisk(const transferJob& job, const diskHandle& srcDisk, const diskHandle& dstDisk,
                uint64_t bufferSectors, DiskSpec& disk, int diskIndex, stopSignal& stop, doneQueue& done) {
  runPipeline(backupKind, job, srcDisk, dstDisk, bufferSectors, disk, diskIndex, stop, done);
}

void restoreDisk(const transferJob& job, const diskHandle& srcDisk, const diskHandle& dstDisk, DiskSpec& disk,
                 int diskIndex, stopSignal& stop, doneQueue& done) {
  runPipeline(restoreKind, job, srcDisk, dstDisk, job.bufferSectors, disk, diskIndex, stop, done);
}

}  // namespace ferrow::backup
