// Throughput driver for the disk transfer pipeline: copies the listed areas of a
// disk on a server connection (stand-in datastore) to a local disk through the
// backup's reader and writer tasks, closes both disks (the written one's close
// flushes it to stable storage), and prints the bytes, the wall time of the copy
// and of the closes, and the process's peak resident memory.
//
//   transfer_bench --src "[ds] vm/src.vmdk" --dst /path/dst.vmdk --areas FILE
//                  [--block SECTORS] [--md5] [--log]
// --log keeps the informational lines (the disk's read, digest and write times).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "backup/transfer/diskopen.h"
#include "backup/jobspec/spec.h"
#include "backup/status/status.h"
#include "backup/transfer/transfer.h"
#include "log/log.h"
#include "vddk/vddk.h"

namespace fb = ferrow::backup;
namespace fv = ferrow::vddk;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: transfer_bench --src DATASTORE_PATH --dst LOCAL_PATH --areas FILE [--block SECTORS] "
               "[--md5] [--log]\n");
  return 2;
}

int fail(const char* what, const ferrow::err::Err& e) {
  std::fprintf(stderr, "%s: %s\n", what, e ? e->Error().c_str() : "failed");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string src, dst, areasFile;
  uint64_t block = 256;
  bool md5 = false;
  bool verbose = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--md5") {
      md5 = true;
    } else if (a == "--log") {
      verbose = true;
    } else if (i + 1 < argc && a == "--src") {
      src = argv[++i];
    } else if (i + 1 < argc && a == "--dst") {
      dst = argv[++i];
    } else if (i + 1 < argc && a == "--areas") {
      areasFile = argv[++i];
    } else if (i + 1 < argc && a == "--block") {
      block = std::strtoull(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (src.empty() || dst.empty() || areasFile.empty() || block == 0) return usage();
  ferrow::log::Get().SetLevel(verbose ? ferrow::log::LevelInformational : ferrow::log::LevelWarning);

  fb::DiskSpec disk;
  disk.SourcePath = src;
  disk.ChangedAreas.emplace();
  std::ifstream in(areasFile);
  for (int64_t start, length; in >> start >> length;) {
    disk.ChangedAreas->push_back(fb::DiskChangeExtent{start, length});
    disk.ChangedBytes += static_cast<uint64_t>(length);
  }

  if (auto e = fv::Initialize()) return fail("library start", e);
  fv::ConnParams sp;
  sp.VmMoId = "vm-bench";
  sp.ServerName = "bench.invalid";
  sp.ReadOnly = true;
  auto [srcConn, e1] = fv::NewConn(sp, false);
  if (e1) return fail("server connection", e1);
  auto [dstConn, e2] = fv::NewHostedConn(fv::ConnParams{});
  if (e2) return fail("local connection", e2);
  auto [srcDisk, e3] = fb::openDiskWithRetry(srcConn, src, fv::FLAG_OPEN_READ_ONLY, 0, 0, false);
  if (e3) return fail("source open", e3);
  auto [dstDisk, e4] = fb::openDiskWithRetry(dstConn, dst, 0, 0, 0, false);
  if (e4) return fail("destination open", e4);

  fb::BackupSpec spec;
  spec.ComputeDataMD5 = md5;
  spec.Disks.emplace().push_back(disk);
  auto status = fb::newBackupStatus(spec, true);
  // No status service here: plan twice the bytes so that the progress throttle
  // never posts during the run.
  status->ChangedBytes = 2 * disk.ChangedBytes + 1;
  status->lastUpdateTime = std::chrono::system_clock::now();

  fb::stopSignal stop(1, "stop");
  fb::doneQueue done(1, "done");
  const fb::transferJob job = fb::TransferJobOf(spec, fb::Config{}, *status);
  const auto t0 = std::chrono::steady_clock::now();
  fb::backupDisk(job, srcDisk, dstDisk, block, (*spec.Disks)[0], 0, stop, done);
  const auto t1 = std::chrono::steady_clock::now();
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const fb::diskBackupResult r = *done.Recv();

  srcDisk->Close();
  const ferrow::err::Err closed = dstDisk->Close();
  const double closeSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  srcConn->Close();
  dstConn->Close();
  fv::Shutdown();
  if (r.err) return fail("transfer", r.err);
  if (closed) return fail("destination close", closed);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("bytes %llu seconds %.6f close_seconds %.6f MBps %.1f max_rss_kib %ld md5 %s\n",
              static_cast<unsigned long long>(disk.ChangedBytes), secs, closeSecs,
              static_cast<double>(disk.ChangedBytes) / secs / 1e6, ru.ru_maxrss,
              (*spec.Disks)[0].ChangedDataMD5.c_str());
  return 0;
}
