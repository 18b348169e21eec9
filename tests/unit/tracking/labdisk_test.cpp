// The lab's disks as the program meets them: a snapshot disk made by labctl opens
// through the disk library binding on the stand-in, its allocated areas agree with
// the simulator's answer for "*", and labctl compare sees what was written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/common/areas.h"
#include "log/log.h"
#include "sim_fixture.h"
#include "standin_disk.h"
#include "test_support.h"
#include "vddk/vddk.h"
#include "vilib/vilib.h"

namespace {

TEST(LabDisk, SnapshotOpensInTheStandinAndMatchesTheSimulator) {
  trackingtest::Lab lab;
  lab.Ctl("write", {"--vm", "vm-7", "--disk", "2000", "--area", "1000:10", "--area", "1M:70K"});
  auto snap = lab.Ctl("snapshot", {"--vm", "vm-7"});
  const std::string snapPath = snap["disks"][0]["snapshotPath"];
  const std::string snapLocal = snap["disks"][0]["snapshotLocalPath"];
  const std::string basePath = snap["disks"][0]["path"];

  // What the simulator answers for every area in use.
  trackingtest::Sim sim(lab.Folder());
  auto [client, err] = ferrow::vilib::NewClient({}, "127.0.0.1", trackingtest::kUser, trackingtest::kPassword,
                                                sim.Port(), false);
  ASSERT_TRUE(client) << err;
  auto [inUse, qerr] =
      ferrow::vilib::QueryChangedDiskAreas(*client, "vm-7", snap["snapshotId"], "*", 2000, 4 << 20);
  ASSERT_TRUE(inUse) << qerr;

  testsupport::TempDir tmp;
  testsupport::UseStandin(testsupport::WriteStandinConfig(tmp.path(), {lab.Root(), "", "", ""}));
  ASSERT_EQ(ferrow::vddk::Initialize(), nullptr);
  {
    ferrow::vddk::ConnParams p;
    p.VmMoId = "vm-7";
    p.ServerName = "127.0.0.1";
    p.UserName = trackingtest::kUser;
    p.Password = trackingtest::kPassword;
    p.ReadOnly = true;
    auto [conn, cerr] = ferrow::vddk::NewConn(p, false);
    ASSERT_TRUE(conn) << ferrow::err::CodeOf(cerr);
    auto [disk, oerr] = conn->Open(snapPath, ferrow::vddk::FLAG_OPEN_READ_ONLY);
    ASSERT_TRUE(disk) << ferrow::err::CodeOf(oerr);

    auto [meta, merr] = disk->GetMetadata();
    ASSERT_EQ(merr, nullptr);
    EXPECT_EQ(meta["adapterType"], "lsilogic");
    EXPECT_EQ(meta["virtualHWVersion"], "14");
    EXPECT_EQ(meta["geometry.heads"], "255");
    EXPECT_EQ(meta["geometry.sectors"], "63");
    EXPECT_FALSE(meta["geometry.cylinders"].empty());
    EXPECT_THAT(meta["uuid"],
                testing::MatchesRegex("([0-9a-f]{2} ){7}[0-9a-f]{2}-([0-9a-f]{2} ){7}[0-9a-f]{2}"));

    std::vector<ferrow::vddk::Block> blocks;
    ASSERT_EQ(disk->QueryAllocatedBlocks(128, blocks), nullptr);
    auto allocated = ferrow::backup::allocatedAreas(blocks);
    // Blocks come back in sectors and allocatedAreas turns them into bytes, so they must equal the
    // simulator's byte areas for "*". Narrowing one list by an equal list then returns it
    // unchanged.
    EXPECT_EQ(allocated, ferrow::backup::areasFromQuery(*inUse));
    auto [narrowed, nerr] =
        ferrow::backup::getAllocatedChangedAreas(ferrow::backup::areasFromQuery(*inUse), allocated);
    EXPECT_EQ(nerr, nullptr);
    EXPECT_EQ(narrowed, allocated);

    std::vector<uint8_t> data(512);
    // Sector 2048 starts at byte 2048 × 512 = 1048576, where the 1M:70K area was written. So it
    // must match the flat file's bytes and not be all zeros.
    ASSERT_EQ(disk->ReadSector(2048, 1, data, 0, 0), nullptr);
    EXPECT_EQ(std::string(data.begin(), data.end()),
              testsupport::ReadFlatSectors(lab.Root() + "/ds1/db01/db01-flat.vmdk", 2048, 1));
    EXPECT_NE(std::string(data.begin(), data.end()), std::string(512, '\0'));
    EXPECT_EQ(disk->Close(), nullptr);
    EXPECT_EQ(conn->Close(), nullptr);
  }
  ferrow::vddk::Shutdown();

  // The snapshot holds what the disk held; a later write is only in the disk.
  const std::string base = lab.Root() + "/ds1/db01/db01.vmdk";
  auto compare = [&] {
    return testsupport::RunProcess({"/usr/bin/env", trackingtest::Python(),
                                    std::string(FERROW_SOURCE_DIR) + "/lab/labctl.py", "compare", base,
                                    snapLocal});
  };
  auto same = compare();
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  // This write at 3M reaches only the base disk, so compare exits 1 and names byte 3 × 1048576 =
  // 3145728.
  lab.Ctl("write", {"--vm", "vm-7", "--disk", "2000", "--area", "3M:1"});
  auto differ = compare();
  EXPECT_EQ(differ.status, 1);
  EXPECT_THAT(differ.out, testing::HasSubstr("data differs at byte 3145728"));
  // The snapshot reports its base in datastore form, naming the same db01 file that was compared
  // above.
  EXPECT_EQ(basePath, "[ds1] db01/db01.vmdk");
}

}  // namespace
