// Several tasks reading and writing several disks at once, with the library
// logging from its own threads meanwhile.
#include <thread>

#include "vddk_fixture.h"

namespace vddktest {
namespace {

using ferrow::vddk::FLAG_OPEN_READ_ONLY;

// Gives the expected byte at offset i of a sector. The disk number enters the formula, so data
// copied from the wrong disk would not match; the cast wraps the value to 0..255.
uint8_t pattern(int disk, uint64_t sector, size_t i) {
  return static_cast<uint8_t>(disk * 31 + sector * 7 + i);
}

TEST_F(VddkTest, ParallelReadsAndWritesOfSeveralDisks) {
  constexpr int kDisks = 4;
  constexpr uint64_t kSectors = 4096, kBlock = 64;
  std::vector<std::string> srcPaths, dstPaths;
  for (int i = 0; i < kDisks; ++i) {
    // Each source disk is filled with its own pattern in one write of all 4096 sectors.
    auto [sp, sf] = ServerDisk("src" + std::to_string(i), kSectors);
    std::string bytes(kSectors * 512, '\0');
    for (uint64_t s = 0; s < kSectors; ++s) {
      for (size_t b = 0; b < 512; ++b) bytes[s * 512 + b] = static_cast<char>(pattern(i, s, b));
    }
    testsupport::WriteFlatSectors(sf.flat, 0, bytes);
    srcPaths.push_back(sp);
    // Destination disks have the same size and start empty.
    dstPaths.push_back(ServerDisk("dst" + std::to_string(i), kSectors).first);
  }
  // From the fifth read on, three reads log a "slow read" warning from a thread other than the
  // caller's.
  Faults(json::array({{{"op", "read"},
                       {"nth", 5},
                       {"times", 3},
                       {"log", "warning"},
                       {"text", "slow read"},
                       {"thread", "other"}}}));
  ConnParams rp = ServerParams();
  // Sources go through a read-only connection and are opened read-only.
  rp.ReadOnly = true;
  auto src = Server(rp);
  auto dst = Server();
  std::vector<std::shared_ptr<ConnDisk>> in, out;
  for (int i = 0; i < kDisks; ++i) {
    in.push_back(Open(src, srcPaths[i], FLAG_OPEN_READ_ONLY));
    out.push_back(Open(dst, dstPaths[i]));
  }

  // Each disk copies itself with its own reader and writer task, all at once.
  std::vector<std::thread> tasks;
  // Atomic because eight threads, two per disk, may increment it at once.
  std::atomic<int> failures{0};
  for (int i = 0; i < kDisks; ++i) {
    tasks.emplace_back([&, i] {
      std::vector<uint8_t> buf(kBlock * 512);
      for (uint64_t s = 0; s < kSectors; s += kBlock) {
        // Copies forward in 64-sector blocks. A non-null error from either the read or the write
        // counts as a failure.
        if (in[i]->ReadSector(s, kBlock, buf, 0, 0) || out[i]->WriteSector(s, kBlock, buf, 0, 0)) ++failures;
      }
    });
    tasks.emplace_back([&, i] {  // a second reader of the same source, checking bytes as it goes
      std::vector<uint8_t> buf(kBlock * 512);
      // Walks backwards: s is the end of the block and s - kBlock its start. 4096 is a multiple of
      // 64, so s reaches exactly 0.
      for (uint64_t s = kSectors; s > 0; s -= kBlock) {
        if (in[i]->ReadSector(s - kBlock, kBlock, buf, 0, 0)) ++failures;
        for (size_t b = 0; b < buf.size(); ++b) {
          // b / 512 picks the sector within the block and b % 512 the byte within that sector. One
          // mismatch per block is enough, hence the break.
          if (buf[b] != pattern(i, s - kBlock + b / 512, b % 512)) {
            ++failures;
            break;
          }
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The count is taken after every join, so all three warnings from the library's thread are in.
  EXPECT_EQ(Count("[W] <VDDK> slow read"), 3);

  for (int i = 0; i < kDisks; ++i) {
    std::vector<uint8_t> buf(kSectors * 512);
    ASSERT_EQ(out[i]->ReadSector(0, kSectors, buf, 0, 0), nullptr);
    size_t bad = 0;
    // The whole destination is read back and compared, which shows that every block arrived at the
    // right place.
    for (size_t b = 0; b < buf.size(); ++b) bad += buf[b] != pattern(i, b / 512, b % 512);
    EXPECT_EQ(bad, 0u) << "disk " << i;
    EXPECT_EQ(in[i]->Close(), nullptr);
    EXPECT_EQ(out[i]->Close(), nullptr);
  }
  EXPECT_EQ(src->Close(), nullptr);
  EXPECT_EQ(dst->Close(), nullptr);
}

}  // namespace
}  // namespace vddktest
