// Allocated blocks of sparse flat disks: requests in whole chunks, the unaligned tail.
#include "vddk_fixture.h"

namespace vddktest {
namespace {

using ferrow::err::CodeOf;
using ferrow::vddk::Block;
using ferrow::vddk::FLAG_OPEN_READ_ONLY;

// Fixture for allocated-block tests. It adds a query-counting log rule on top of the shared VDDK
// fixture.
class Blocks : public VddkTest {
 protected:
  // Counts the library's requests through a log rule.
  void CountQueries(json more = json::array()) {
    // Every library query logs "query call" at info level. With times -1 the rule keeps firing;
    // the 2 TiB test relies on this to count 64 queries.
    json rules = json::array({{{"op", "query"}, {"times", -1}, {"log", "info"}, {"text", "query call"}}});
    // Extra rules go after the counting rule, so a test can also inject an error on a chosen query
    // without losing the count.
    for (auto& r : more) rules.push_back(r);
    Faults(rules);
  }
  // The library's own lines carry the "<VDDK>" tag, so this counts only its query calls and not
  // the wrapper's log lines.
  int Queries() { return Count("[I] <VDDK> query call"); }
};

// One full sector of 'd' bytes, written to mark that sector as allocated in the flat extent.
const std::string kSector(512, 'd');

TEST_F(Blocks, WholeChunksThenUnalignedTail) {
  // 1,000,000 sectors in 256-sector chunks: 3906 whole chunks cover 999,936 sectors, which leaves
  // a 64-sector tail.
  auto disk = testsupport::CreateFlatDisk(tmp.path(), "a", 1000000);
  // Sectors 0 and 300 fall in chunks 0 and 1, which merge into {0, 512}. Sector 5000 is in chunk
  // 19, starting at 19*256 = 4864. Sector 999990 lies in the tail.
  for (uint64_t s : {0, 300, 5000, 999990}) testsupport::WriteFlatSectors(disk.flat, s, kSector);
  CountQueries();
  auto c = Hosted();
  auto d = Open(c, disk.descriptor, FLAG_OPEN_READ_ONLY);
  // Clearing the memory log leaves only the lines from QueryAllocatedBlocks for the checks below.
  mem->Clear();
  std::vector<Block> blocks;
  ASSERT_EQ(d->QueryAllocatedBlocks(256, blocks), nullptr);
  // Adjacent chunks merge; the tail (last 64 sectors) is never asked about and always counts.
  EXPECT_EQ(blocks, (std::vector<Block>{{0, 512}, {4864, 256}, {999936, 64}}));
  // 3906 chunks are far below the per-request chunk limit, so a single library request covers all
  // whole chunks.
  EXPECT_EQ(Queries(), 1);
  // numChunk counts whole chunks only: 1000000 / 256 = 3906.
  EXPECT_TRUE(mem->Contains("[I] QueryAllocatedBlocks for disk " + disk.descriptor +
                            ", totalSectors:1000000, chunkSize:256, numChunk: 3906"));
  EXPECT_TRUE(
      mem->Contains("[I] Unaligned part for disk " + d->String() + ": startSector:999936, numSectors:64"));
  // 512 + 256 + 64 = 832 allocated sectors; 832 / 1000000 is 0.0832%, printed as 0.1%. Both sizes
  // are 1000000 * 512 bytes.
  EXPECT_TRUE(mem->Contains("[I] Disk " + d->String() +
                            " allocatedSectors:832, totalSectors:1000000, 0.1%. totalSizeLogical: 512000000, "
                            "totalSizePhysical: 512000000"));
}

TEST_F(Blocks, TwoTebibytesInRequestsOfAtMostMaxChunks) {
  // 2^32 sectors of 512 bytes is 2^41 bytes.
  const uint64_t sectors = uint64_t{1} << 32;  // 2 TiB
  auto disk = testsupport::CreateFlatDisk(tmp.path(), "big", sectors);
  // Sector 2^31 is exactly the start of a 128-sector chunk, so it reports as {2^31, 128}.
  testsupport::WriteFlatSectors(disk.flat, uint64_t{1} << 31, kSector);
  // The last sector belongs to the final chunk, which starts at sectors - 128.
  testsupport::WriteFlatSectors(disk.flat, sectors - 1, kSector);
  CountQueries();
  auto c = Hosted();
  auto d = Open(c, disk.descriptor, FLAG_OPEN_READ_ONLY);
  mem->Clear();
  std::vector<Block> blocks;
  ASSERT_EQ(d->QueryAllocatedBlocks(0, blocks), nullptr);  // 0 means 128
  EXPECT_EQ(blocks, (std::vector<Block>{{uint64_t{1} << 31, 128}, {sectors - 128, 128}}));
  // 2^32 / 128 = 33,554,432 chunks. At 524,288 chunks per request, the most the library accepts,
  // that takes 64 requests.
  EXPECT_EQ(Queries(), 64);
  EXPECT_TRUE(mem->Contains("[I] QueryAllocatedBlocks for disk " + disk.descriptor +
                            ", totalSectors:4294967296, chunkSize:128, numChunk: 33554432"));
  // 2^32 is a multiple of 128, so there is no tail and no tail log line.
  EXPECT_EQ(CountContaining("Unaligned part"), 0);
  // 256 of 2^32 sectors rounds to 0.0%. The size is 2^32 * 512 = 2,199,023,255,552 bytes.
  EXPECT_TRUE(
      mem->Contains("allocatedSectors:256, totalSectors:4294967296, 0.0%. totalSizeLogical: 2199023255552, "
                    "totalSizePhysical: 2199023255552"));
}

TEST_F(Blocks, FailureOnSecondRequestLeavesTheListAlone) {
  const uint64_t sectors = uint64_t{1} << 32;
  auto disk = testsupport::CreateFlatDisk(tmp.path(), "big", sectors);
  testsupport::WriteFlatSectors(disk.flat, 0, kSector);
  // The first query succeeds and finds sector 0. The second returns library error 16002.
  CountQueries(json::array({{{"op", "query"}, {"nth", 2}, {"error", 16002}}}));
  auto c = Hosted();
  auto d = Open(c, disk.descriptor, FLAG_OPEN_READ_ONLY);
  // A pre-filled list shows that blocks found before the failure are not appended.
  std::vector<Block> blocks = {{1, 1}};
  auto e = d->QueryAllocatedBlocks(128, blocks);
  EXPECT_EQ(CodeOf(e), "evddk-16002");
  EXPECT_EQ(blocks, (std::vector<Block>{{1, 1}}));
  EXPECT_EQ(Queries(), 2);
  // The failing request starts right after one full request: 524288 * 128 = 67,108,864 sectors in,
  // and it is just as long.
  EXPECT_TRUE(
      mem->Contains("[E] QueryAllocatedBlocks failed for disk " + d->String() +
                    ". startSector:67108864, numSectors:67108864, chunkSize:128. Error:" + e->Error()));
  // After a failure no statistics line is logged.
  EXPECT_EQ(CountContaining("allocatedSectors:"), 0);
}

TEST_F(Blocks, SmallerThanOneChunkAndExistingList) {
  // 100 sectors is smaller than one 128-sector chunk, so the whole disk is tail.
  auto tiny = testsupport::CreateFlatDisk(tmp.path(), "tiny", 100);
  auto kib = testsupport::CreateFlatDisk(tmp.path(), "kib", 1024);
  testsupport::WriteFlatSectors(kib.flat, 0, kSector);
  CountQueries();
  auto c = Hosted();

  auto dt = Open(c, tiny.descriptor, FLAG_OPEN_READ_ONLY);
  std::vector<Block> blocks;
  ASSERT_EQ(dt->QueryAllocatedBlocks(128, blocks), nullptr);
  EXPECT_EQ(blocks, (std::vector<Block>{{0, 100}}));
  // With no whole chunk there is no library query; the tail counts as allocated unasked.
  EXPECT_EQ(Queries(), 0);
  // 100 of 100 sectors is 100.0%, and 100 * 512 = 51200 bytes.
  EXPECT_TRUE(mem->Contains("[I] Disk " + dt->String() +
                            " allocatedSectors:100, totalSectors:100, 100.0%. "
                            "totalSizeLogical: 51200, totalSizePhysical: 51200"));

  // Blocks already in the list stay first and count in the statistics.
  auto dk = Open(c, kib.descriptor, FLAG_OPEN_READ_ONLY);
  blocks = {{7, 3}};
  ASSERT_EQ(dk->QueryAllocatedBlocks(256, blocks), nullptr);
  // 1024 / 256 = 4 chunks and only chunk 0 was written. New blocks are appended after the existing
  // {7, 3}.
  EXPECT_EQ(blocks, (std::vector<Block>{{7, 3}, {0, 256}}));
  // 3 + 256 = 259 sectors; 259 / 1024 is 25.29%, printed as 25.3%. 1024 * 512 = 524288 bytes.
  EXPECT_TRUE(mem->Contains("[I] Disk " + dk->String() +
                            " allocatedSectors:259, totalSectors:1024, 25.3%."
                            " totalSizeLogical: 524288, totalSizePhysical: 524288"));
}

// The library's own limits on one request.
TEST_F(Blocks, LibraryRefusesBadRequests) {
  // The raw library API is called directly here, so these limits are checked without the wrapper
  // splitting requests.
  auto disk = testsupport::CreateFlatDisk(tmp.path(), "lim", uint64_t{1} << 32);
  VixDiskLibConnectParams* p = VixDiskLib_AllocateConnectParams();
  VixDiskLibConnection conn = nullptr;
  ASSERT_EQ(VixDiskLib_ConnectEx(p, 0, nullptr, nullptr, &conn), VIX_OK);
  VixDiskLibHandle h = nullptr;
  ASSERT_EQ(VixDiskLib_Open(conn, disk.descriptor.c_str(), VIXDISKLIB_FLAG_OPEN_READ_ONLY, &h), VIX_OK);
  struct Case {
    uint64_t start, num, chunk;
    VixError want;
  };
  // 524288 chunks of 128 is the largest accepted request, and one chunk more is refused. Chunk
  // size 64 is refused. A start or length that is not a multiple of the chunk size is refused. A
  // range past the disk end is out of range.
  for (const Case& tc : std::vector<Case>{{0, 128 * 524288, 128, VIX_OK},
                                          {0, 128 * 524289, 128, VIX_E_INVALID_ARG},
                                          {0, 64 * 100, 64, VIX_E_INVALID_ARG},
                                          {100, 128, 128, VIX_E_INVALID_ARG},
                                          {0, 200, 128, VIX_E_INVALID_ARG},
                                          {(uint64_t{1} << 32) - 128, 256, 128, VIX_E_DISK_OUTOFRANGE}}) {
    VixDiskLibBlockList* list = nullptr;
    EXPECT_EQ(VixDiskLib_QueryAllocatedBlocks(h, tc.start, tc.num, tc.chunk, &list), tc.want)
        << tc.start << " " << tc.num << " " << tc.chunk;
    // The disk has no written sectors, so any list that comes back must be empty. It is freed with
    // the library's own free call.
    if (list) {
      EXPECT_EQ(list->numBlocks, 0u);
      VixDiskLib_FreeBlockList(list);
    }
  }
  // The handle is closed before the connection it belongs to, and the params are freed last.
  EXPECT_EQ(VixDiskLib_Close(h), VIX_OK);
  EXPECT_EQ(VixDiskLib_Disconnect(conn), VIX_OK);
  VixDiskLib_FreeConnectParams(p);
}

}  // namespace
}  // namespace vddktest
