// Allocated areas of an open disk, asked of the library in whole chunks.
#include "log/log.h"
#include "vddk/internal.h"

namespace ferrow::vddk {

namespace {

// The blocks of one query, gathered over its requests.
struct BlockList {
  // The sum of the counts the library reported, shown in the log form.
  uint32_t numBlocks = 0;
  std::vector<Block> blocks;

  // Copies each offset/length pair before the caller frees the reply; the reply must hold
  // numBlocks entries.
  void add(const VixDiskLibBlockList* reply) {
    numBlocks += reply->numBlocks;
    for (uint32_t i = 0; i < reply->numBlocks; ++i)
      blocks.push_back({reply->blocks[i].offset, reply->blocks[i].length});
  }
  std::string FmtV(bool) const { return log::Sprintf("numBlocks(%v),blocks(%v)", numBlocks, blocks); }
};

}  // namespace

Err connDiskImpl::QueryAllocatedBlocks(uint64_t chunkSize, std::vector<Block>& allocatedBlocks) {
  if (Err e = checkVDDKState()) return e;
  // Zero selects the library's smallest chunk size.
  if (chunkSize == 0) chunkSize = VIXDISKLIB_MIN_CHUNK_SIZE;
  auto [info, infoErr] = GetInfo();
  if (infoErr) return infoErr;
  const uint64_t totalSectors = info->Sectors;
  const uint64_t totalSizeLogical = totalSectors * info->LogicalSectorSize;
  const uint64_t totalSizePhysical = totalSectors * info->PhysicalSectorSize;
  // Only whole chunks are queried. For example, 1000 sectors with a 128-sector chunk give 7 chunks
  // (896 sectors) and a 104-sector tail that is added after the loop.
  const uint64_t wholeChunks = totalSectors / chunkSize;
  log::Info("QueryAllocatedBlocks for disk %v, totalSectors:%v, chunkSize:%v, numChunk: %v", path_,
            totalSectors, chunkSize, wholeChunks);

  BlockList list;
  uint64_t startSector = 0;
  for (uint64_t numChunk = wholeChunks; numChunk > 0;) {
    // Each request covers at most VIXDISKLIB_MAX_CHUNK_NUMBER chunks, and startSector moves
    // forward until every whole chunk has been asked about.
    uint64_t n = std::min<uint64_t>(numChunk, VIXDISKLIB_MAX_CHUNK_NUMBER);
    uint64_t numSectors = n * chunkSize;
    VixDiskLibBlockList* reply = nullptr;
    if (Err e = NewErrVDDK(
            VixDiskLib_QueryAllocatedBlocks(lowHandle_, startSector, numSectors, chunkSize, &reply))) {
      log::Error(
          "QueryAllocatedBlocks failed for disk %v. startSector:%v, numSectors:%v, chunkSize:%v. Error:%v",
          String(), startSector, numSectors, chunkSize, e);
      // A failed request appends nothing to allocatedBlocks, not even blocks gathered by earlier
      // requests.
      return e;
    }
    list.add(reply);
    VixDiskLib_FreeBlockList(reply);
    startSector += numSectors;
    numChunk -= n;
  }
  // Appends, so blocks already in the caller's vector are kept and are also counted in
  // allocatedSectors below.
  allocatedBlocks.insert(allocatedBlocks.end(), list.blocks.begin(), list.blocks.end());

  // The tail shorter than a chunk is never asked about: it always counts as allocated.
  uint64_t extra = totalSectors % chunkSize;
  if (extra > 0) {
    uint64_t tailStart = wholeChunks * chunkSize;
    allocatedBlocks.push_back({tailStart, extra});
    log::Info("Unaligned part for disk %v: startSector:%v, numSectors:%v", String(), tailStart, extra);
  }
  uint64_t allocatedSectors = 0;
  for (const Block& b : allocatedBlocks) allocatedSectors += b.Length;
  double percent = static_cast<double>(allocatedSectors) * 100 / static_cast<double>(totalSectors);
  log::Info(
      "Disk %v allocatedSectors:%v, totalSectors:%v, %.1f%%. totalSizeLogical: %v, totalSizePhysical: %v",
      String(), allocatedSectors, totalSectors, percent, totalSizeLogical, totalSizePhysical);
  return nullptr;
}

}  // namespace ferrow::vddk
