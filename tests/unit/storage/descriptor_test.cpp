/*
 * Tests the writing of a disk descriptor file and the reading of its extent lines.
 * createDiskDescriptorFile turns metadata, a capacity in bytes and a flat file name into a
 * twenty-line text. Its geometry falls back to 255 heads and 63 sectors when a value does not
 * parse, and it draws a fresh random CID each time. expectedDescriptor builds the text that is
 * expected, and nextCid predicts the CID by replaying the shared random sequence. Further tests
 * check the error codes for failed opens and writes, check that the written file opens in the disk
 * library, and check the byte ranges that descriptorExtents derives from flat extents.
 */
#include "backup/storage/descriptor.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <vector>

#include "backup/storage/datastore.h"
#include "backup/storage/random.h"
#include "log/format.h"
#include "standin_disk.h"
#include "storage_fixture.h"
#include "vddk/vddk.h"


namespace {

// Builds the exact text the writer must produce. The sector count and geometry are passed already
// worked out, so each test states its own arithmetic.
std::string expectedDescriptor(const std::string& cid, int64_t sectors, const std::string& flat,
                               const std::string& adapter, int64_t cyl, int64_t heads, int64_t secs,
                               const std::string& uuid, const std::string& hw) {
  return ferrow::log::Sprintf(
      "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%s\nparentCID=ffffffff\n"
      "isNativeSnapshot=\"no\"\ncreateType=\"vmfs\"\n\n# Extent description\nRW %d VMFS \"%s\" 0\n\n"
      "# The Disk Data Base\n#DDB\n\nddb.adapterType = \"%s\"\nddb.geometry.cylinders = \"%d\"\n"
      "ddb.geometry.heads = \"%d\"\nddb.geometry.sectors = \"%d\"\nddb.uuid = \"%s\"\n"
      "ddb.virtualHWVersion = \"%s\"\n",
      cid, sectors, flat, adapter, cyl, heads, secs, uuid, hw);
}

// The CID that the next descriptor gets after seeding with `seed`.
std::string nextCid(int64_t seed) {
  fb::SeedRandom(seed);
  // The CID is the first draw after seeding, printed as lowercase hex without padding.
  std::string cid = ferrow::log::Sprintf("%x", fb::RandomInt31());
  // Reseeding puts the sequence back, so the call under test draws the same first value this
  // function printed.
  fb::SeedRandom(seed);
  return cid;
}

}  // namespace

TEST(DiskDescriptor, TwentyLinesFromMetadata) {
  TempDir dir;
  const std::string path = dir.file("disk.vmdk");
  // No geometry keys are given, so the writer logs a parse error for both and uses 255 heads and
  // 63 sectors.
  fb::DiskMetadata meta{{"adapterType", "lsilogic"}, {"uuid", "60 00 C2 9b"}, {"virtualHWVersion", "13"}};
  std::string cid = nextCid(42);
  LogCapture log;
  ASSERT_EQ(fb::createDiskDescriptorFile(meta, path, int64_t(10) << 30, "disk-flat.vmdk"), nullptr);
  std::string text = ReadFile(path);
  // 10 GiB is 10<<30 / 512 = 20971520 sectors, that is 20<<20. Cylinders are 20971520 / (255 × 63
  // = 16065) = 1305.4, rounded down to 1305.
  EXPECT_EQ(text, expectedDescriptor(cid, 20 << 20, "disk-flat.vmdk", "lsilogic", 1305, 255, 63, "60 00 C2 9b", "13"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
  EXPECT_TRUE(log.Contains("Creating descriptor file for disk (" + path + ")"));
  EXPECT_TRUE(log.Contains("Disk (" + path + ") geometry.heads parse error, use default"));
  EXPECT_TRUE(log.Contains("Disk (" + path + ") geometry.sectors parse error, use default"));
  // The defaults taken after a parse error are not reported as non-default.
  EXPECT_FALSE(log.Contains("non-default geometry"));
  EXPECT_TRUE(log.Contains("Disk descriptor file (" + path + ") created"));
}

TEST(DiskDescriptor, GeometryAndCapacityCases) {
  struct Case {
    std::string heads, sectors;  // "-" for a missing key
    int64_t capacity;
    int64_t wantSectors, wantCyl, wantHeads, wantSecs;
    bool nonDefault;
  } cases[] = {
      {"16", "63", 1 << 30, 2097152, 2080, 16, 63, true},
      {"255", "63", 1000, 1, 0, 255, 63, false},
      {"-", "-", 511, 0, 0, 255, 63, false},
      {" 16", "63 ", 1 << 20, 2048, 0, 255, 63, false},  // blanks make no number
      {"+16", "-1", 1 << 20, 2048, -128, 16, -1, true},
      {"99999999999999999999", "x", 1 << 20, 2048, 0, 255, 63, false},
      {"0", "63", 1 << 20, 2048, 0, 0, 63, true},  // no divisor: 0 cylinders
  };
  TempDir dir;
  for (const auto& c : cases) {
    fb::DiskMetadata meta;
    if (c.heads != "-") meta["geometry.heads"] = c.heads;
    if (c.sectors != "-") meta["geometry.sectors"] = c.sectors;
    const std::string path = dir.file("g.vmdk");
    // Each case reseeds, so the CID it expects does not depend on earlier cases.
    std::string cid = nextCid(1);
    LogCapture log;
    ASSERT_EQ(fb::createDiskDescriptorFile(meta, path, c.capacity, "g-flat.vmdk"), nullptr);
    EXPECT_EQ(ReadFile(path),
              expectedDescriptor(cid, c.wantSectors, "g-flat.vmdk", "", c.wantCyl, c.wantHeads, c.wantSecs, "", ""))
        << c.heads << "/" << c.sectors;
    EXPECT_EQ(log.Contains(ferrow::log::Sprintf("Disk (%v) has non-default geometry: heads=%d, sectors=%d", path,
                                                c.wantHeads, c.wantSecs)),
              c.nonDefault)
        << c.heads << "/" << c.sectors;
  }
}

TEST(DiskDescriptor, CidIsDrawnAnewEachTime) {
  TempDir dir;
  // A single seed for all four calls: each call draws the next value of one sequence.
  fb::SeedRandom(5);
  std::vector<std::string> cids;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(fb::createDiskDescriptorFile({}, dir.file("c.vmdk"), 512, "c-flat.vmdk"), nullptr);
    std::string t = ReadFile(dir.file("c.vmdk"));
    cids.push_back(t.substr(t.find("CID=") + 4, t.find('\n', t.find("CID=")) - t.find("CID=") - 4));
    EXPECT_EQ(cids.back().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(cids.back()[0], '0');
  }
  std::sort(cids.begin(), cids.end());
  // After sorting, unique returns end() only when no two neighbours are equal, so all four CIDs
  // differ.
  EXPECT_EQ(std::unique(cids.begin(), cids.end()), cids.end());
}

TEST(DiskDescriptor, OpenAndWriteFailures) {
  TempDir dir;
  // The parent folder does not exist, so the open fails with ENOENT.
  ferrow::err::Err e = fb::createDiskDescriptorFile({}, dir.file("missing/d.vmdk"), 512, "d-flat.vmdk");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-open-file");
  EXPECT_EQ(e->Desc(), "Open of (" + dir.file("missing/d.vmdk") + ") failed, reason (No such file or directory)");

  // A device is never opened (opening one may act on it).
  e = fb::createDiskDescriptorFile({}, "/dev/full", 512, "d-flat.vmdk");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-open-file");
  EXPECT_EQ(e->Desc(), "Open of (/dev/full) failed, reason (Invalid argument)");

  // A write that fails (the file-size limit) is reported, not taken for success.
  LogCapture log;
  const std::string path = dir.file("d.vmdk");
  struct rlimit old {};
  // The old limit is kept so it can be put back after the call.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored, so writing past the limit fails with EFBIG instead of ending the test
  // process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  e = fb::createDiskDescriptorFile({}, path, 512, "d-flat.vmdk");
  // The limit and the handler are restored before any ASSERT. A failing ASSERT returns at once and
  // would otherwise leave writes blocked for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-write-file");
  EXPECT_EQ(e->Desc(), "Writing data to file (" + path + ") failed, reason (File too large)");
  // A failed write must not also log that the file was created.
  EXPECT_FALSE(log.Contains("Disk descriptor file (" + path + ") created"));
}

// What the program writes must open in the disk library, as a restore reads it.
TEST(DiskDescriptor, OpensInTheDiskLibrary) {
  TempDir dir;
  testsupport::UseStandin(testsupport::WriteStandinConfig(dir.path(), {}));
  ASSERT_EQ(ferrow::vddk::Initialize(), nullptr);

  storagetest::StorageRoot root;
  const std::string folder = root.morra("ds1");
  auto [p, perr] = fb::parseDatastorePath({{"ds1", folder}}, "[ds1] vm1/disk.vmdk", "");
  ASSERT_EQ(perr, nullptr);
  fb::DiskMetadata meta{{"adapterType", "lsilogic"},
                        {"geometry.heads", "16"},
                        {"geometry.sectors", "63"},
                        {"uuid", "60 00 C2 91 2a 3b 4c 5d-6e 7f 80 91 a2 b3 c4 d5"},
                        {"virtualHWVersion", "13"}};
  fb::DiskSpec spec;
  spec.PrevChangeId = "*";
  spec.TotalBytes = 4 << 20;
  auto [descPath, err] = fb::createOrResizeDestDisk(meta, folder, p, spec, [] { return std::string(); });
  ASSERT_EQ(err, "");

  auto [conn, cerr] = ferrow::vddk::NewHostedConn({});
  ASSERT_EQ(cerr, nullptr) << cerr->Error();
  auto [disk, oerr] = conn->Open(descPath, 0);
  ASSERT_EQ(oerr, nullptr) << oerr->Error();
  auto [info, ierr] = disk->GetInfo();
  ASSERT_EQ(ierr, nullptr);
  EXPECT_EQ(info->Sectors, 8192u);
  auto [md, merr] = disk->GetMetadata();
  ASSERT_EQ(merr, nullptr);
  EXPECT_EQ(md["uuid"], meta["uuid"]);
  EXPECT_EQ(md["geometry.heads"], "16");
  EXPECT_EQ(md["geometry.cylinders"], "8");

  // Data written through the library lands in the flat file at its own offset.
  std::vector<uint8_t> block(512, 0xab);
  // Sector 100 must land at byte 100 × 512 of disk-flat.vmdk. The flat file is read back directly
  // after both handles are closed.
  ASSERT_EQ(disk->WriteSector(100, 1, block, 0, 0), nullptr);
  EXPECT_EQ(disk->Close(), nullptr);
  EXPECT_EQ(conn->Close(), nullptr);
  EXPECT_EQ(testsupport::ReadFlatSectors(folder + "/vm1/disk-flat.vmdk", 100, 1), std::string(512, '\xab'));
}

// Each extent line's file, and for a flat extent the bytes its file must hold for
// the copy to be whole: up to the extent's end, (offset + sectors) x 512. Other
// types, or a count or offset that is no number, give none; the file is still named.
// A flat extent's bytes begin at its offset x 512.
TEST(DiskDescriptor, ExtentsAndTheBytesOfFlatOnes) {
  struct Case {
    std::string line;
    std::string file;
    int64_t flatBytes;
    // For a flat extent this equals offset × 512, and flatBytes is offsetBytes plus sectors × 512.
    int64_t offsetBytes;  // where the extent's bytes begin in its file
  } cases[] = {
      {"RW 4096 VMFS \"a-flat.vmdk\" 0", "a-flat.vmdk", 4096 * 512, 0},
      {"  RDONLY 8 FLAT \"b.dat\" 0", "b.dat", 8 * 512, 0},
      {"NOACCESS\t2\tFLAT\t\"c.dat\"", "c.dat", 2 * 512, 0},
      {"RW 8 SPARSE \"d-s001.vmdk\"", "d-s001.vmdk", 0, 0},
      {"RW x8 VMFS \"e-flat.vmdk\" 0", "e-flat.vmdk", 0, 0},
      {"RW 99999999999999999 VMFS \"f-flat.vmdk\" 0", "f-flat.vmdk", 0, 0},
      {"RW 8 FLAT \"b\" 100", "b", (100 + 8) * 512, 100 * 512},
      {"RW 8 VMFS \"g-flat.vmdk\"\t16 ", "g-flat.vmdk", (16 + 8) * 512, 16 * 512},
      {"RW 8 FLAT \"h.dat\" x", "h.dat", 0, 0},
      {"RW 8 FLAT \"i.dat\" -1", "i.dat", 0, 0},
      {"RW 8 FLAT \"j.dat\" 18014398509481976", "j.dat", 0, 0},  // the end past the 64-bit range
      {"RW 8 FLAT \"k.dat\" 18014398509481975", "k.dat", INT64_MAX / 512 * 512, 18014398509481975LL * 512},
      {"RW 8 FLAT \"l.dat\" 100\r", "l.dat", (100 + 8) * 512, 100 * 512},  // CRLF line ends
      {"RW 8 FLAT \"m.dat\"\r", "m.dat", 8 * 512, 0},
  };
  for (const auto& c : cases) {
    // The header comment and the ddb line, whose value starts like an extent, must not be counted,
    // so exactly one extent is expected.
    const auto extents = fb::descriptorExtents("# Disk DescriptorFile\n" + c.line + "\nddb.uuid = \"RW 1\"\n");
    ASSERT_EQ(extents.size(), 1u) << c.line;
    EXPECT_EQ(extents[0].file, c.file) << c.line;
    EXPECT_EQ(extents[0].flatBytes, c.flatBytes) << c.line;
    EXPECT_EQ(extents[0].offsetBytes, c.offsetBytes) << c.line;
    // The plain file list comes from the bare line alone and names the file whatever its type or
    // numbers.
    EXPECT_EQ(fb::descriptorExtentFiles(c.line), std::vector<std::string>{c.file}) << c.line;
  }
}
