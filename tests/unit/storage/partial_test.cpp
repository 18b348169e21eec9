#include "backup/storage/partial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "storage_fixture.h"

TEST(PartialMark, PathBesideTheSavedDisk) {
  struct Case {
    std::string disk, mark;
  } cases[] = {
      {"/m/vm/disk.vmdk", "/m/vm/disk.partial"},
      {"/m/a.vmdk/disk.vmdk", "/m/a.vmdk/disk.partial"},  // only the file's own name counts
      {"/m/vm/disk", "/m/vm/disk.partial"},
      {"/m/vm/.vmdk", "/m/vm/.vmdk.partial"},
      {"disk.vmdk", "disk.partial"},
  };
  for (const auto& c : cases) EXPECT_EQ(fb::partialMarkPath(c.disk), c.mark) << c.disk;
  // The mark's name is never longer than the flat file's.
  const std::string stem(245, 'd');
  EXPECT_LE(fb::partialMarkPath("/m/" + stem + ".vmdk").size(), ("/m/" + stem + "-flat.vmdk").size());
}

TEST(PartialMark, MadeFoundAndRemoved) {
  testsupport::TempDir dir;
  const std::string disk = dir.path() + "/disk.vmdk";
  EXPECT_EQ(fb::hasPartialMark(disk), std::make_pair(false, std::string()));
  EXPECT_EQ(fb::removePartialMark(disk), "");  // no mark is no failure
  ASSERT_EQ(fb::makePartialMark(disk), "");
  EXPECT_EQ(fb::makePartialMark(disk), "");  // a mark left by a killed run is kept
  EXPECT_EQ(fb::hasPartialMark(disk), std::make_pair(true, std::string()));
  EXPECT_EQ(fb::removePartialMark(disk), "");
  EXPECT_EQ(fb::hasPartialMark(disk).first, false);
}

TEST(PartialMark, EntriesThatAreNoFileOfOurs) {
  testsupport::TempDir dir;
  const std::string disk = dir.path() + "/disk.vmdk";
  const std::string mark = fb::partialMarkPath(disk);
  const std::string outside = dir.path() + "/outside";
  // A dangling link: making the mark never creates its target, yet it counts as a mark.
  ASSERT_EQ(::symlink(outside.c_str(), mark.c_str()), 0);
  EXPECT_NE(fb::makePartialMark(disk), "");
  struct stat st {};
  EXPECT_NE(::lstat(outside.c_str(), &st), 0);
  EXPECT_TRUE(fb::hasPartialMark(disk).first);
  ASSERT_EQ(::unlink(mark.c_str()), 0);
  // A FIFO neither holds the job nor passes for a mark made.
  ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
  EXPECT_NE(fb::makePartialMark(disk), "");
  EXPECT_TRUE(fb::hasPartialMark(disk).first);
}
