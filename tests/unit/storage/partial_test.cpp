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
  const std::string root = dir.path();
  const std::string disk = dir.path() + "/disk.vmdk";
  EXPECT_EQ(fb::hasPartialMark(root, disk), std::make_pair(false, std::string()));
  EXPECT_FALSE(fb::readPartialMark(root, disk).present);
  EXPECT_EQ(fb::removePartialMark(root, disk), "");  // no mark is no failure
  ASSERT_EQ(fb::makePartialMark(root, disk, "52 3c a1/17"), "");
  EXPECT_EQ(fb::hasPartialMark(root, disk), std::make_pair(true, std::string()));
  fb::PartialMark m = fb::readPartialMark(root, disk);
  EXPECT_TRUE(m.present);
  EXPECT_EQ(m.changeId, "52 3c a1/17");
  EXPECT_EQ(m.why, "");
  // A later mark names the later copy.
  ASSERT_EQ(fb::makePartialMark(root, disk, "*"), "");
  EXPECT_EQ(fb::readPartialMark(root, disk).changeId, "*");
  EXPECT_EQ(fb::removePartialMark(root, disk), "");
  EXPECT_FALSE(fb::hasPartialMark(root, disk).first);
  EXPECT_FALSE(fb::readPartialMark(root, disk).present);
}

TEST(PartialMark, TextNamesItsChangeId) {
  struct Case {
    std::string text, id;
  } cases[] = {
      {fb::partialMarkText("52 3c a1/17"), "52 3c a1/17"},
      {fb::partialMarkText("*"), "*"},
      // A mark of the earlier version holds no change id.
      {"This saved disk is being changed by a backup that has not completed; it must not be restored from.\n", ""},
      {"", ""},
      // Cut before the line ends: no change id can be trusted.
      {fb::partialMarkText("52 3c a1/17").substr(0, fb::partialMarkText("52 3c a1/17").size() - 3), ""},
      {"changeId=x\n", ""},  // not a line of the mark's text
  };
  for (const auto& c : cases) EXPECT_EQ(fb::partialMarkChangeId(c.text), c.id) << c.text;
}

TEST(PartialMark, OnlyTheSameChangeIdBuildsOnAMarkedCopy) {
  auto mark = [](bool present, const std::string& id, const std::string& why = "") {
    return fb::PartialMark{present, id, why};
  };
  struct Case {
    fb::PartialMark mark;
    std::string changeId;
    bool incremental;
  } cases[] = {
      {mark(false, ""), "52/1", true},          // no mark: as asked
      {mark(false, ""), "*", false},
      {mark(true, "52/1"), "52/1", true},       // the interrupted copy started from the same change id
      {mark(true, "52/1"), "52/2", false},      // another one
      {mark(true, "*"), "52/1", false},         // the flat file was being made anew
      {mark(true, ""), "52/1", false},          // a mark that names no change id
      {mark(true, "", "open: Too many levels of symbolic links"), "52/1", false},  // one that cannot be read
      {mark(true, "52/1", "read: File too large"), "52/1", false},
      {mark(true, "*"), "*", false},
      {mark(true, ""), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fb::incrementalAllowed(c.mark, c.changeId), c.incremental)
        << c.mark.present << " '" << c.mark.changeId << "' " << c.mark.why << " / " << c.changeId;
  }
}

TEST(PartialMark, EntriesThatAreNoFileOfOurs) {
  testsupport::TempDir dir;
  const std::string root = dir.path();
  const std::string disk = dir.path() + "/disk.vmdk";
  const std::string mark = fb::partialMarkPath(disk);
  const std::string outside = dir.path() + "/outside";
  // A dangling link counts as a mark, names no change id, and making the mark
  // replaces it without ever creating its target.
  ASSERT_EQ(::symlink(outside.c_str(), mark.c_str()), 0);
  EXPECT_TRUE(fb::hasPartialMark(root, disk).first);
  fb::PartialMark m = fb::readPartialMark(root, disk);
  EXPECT_TRUE(m.present);
  EXPECT_FALSE(fb::incrementalAllowed(m, "52/1"));
  ASSERT_EQ(fb::makePartialMark(root, disk, "52/1"), "");
  struct stat st {};
  EXPECT_NE(::lstat(outside.c_str(), &st), 0);
  ASSERT_EQ(::lstat(mark.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(fb::readPartialMark(root, disk).changeId, "52/1");
  ASSERT_EQ(::unlink(mark.c_str()), 0);
  // A FIFO never holds the job: it counts as a mark that cannot be read.
  ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
  EXPECT_TRUE(fb::hasPartialMark(root, disk).first);
  m = fb::readPartialMark(root, disk);
  EXPECT_TRUE(m.present);
  EXPECT_NE(m.why, "");
  ASSERT_EQ(::unlink(mark.c_str()), 0);
  // A folder at the mark's name is no mark that can be made.
  ASSERT_EQ(::mkdir(mark.c_str(), 0755), 0);
  EXPECT_TRUE(fb::hasPartialMark(root, disk).first);
  EXPECT_NE(fb::makePartialMark(root, disk, "*"), "");
  // A mark through a linked folder below the root is never made.
  const std::string linked = dir.path() + "/vm";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
  EXPECT_NE(fb::makePartialMark(root, linked + "/disk.vmdk", "*"), "");
  EXPECT_TRUE(fb::hasPartialMark(root, linked + "/disk.vmdk").first);  // refused, never read as "no mark"
  EXPECT_NE(::lstat((outside + "/disk.partial").c_str(), &st), 0);
}
