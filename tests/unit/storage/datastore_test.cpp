/*
 * Tests the datastore path helpers and the functions that build destination disks: lexical path
 * cleaning and joining, parsing "[name] path" strings against a mount-point map, building the
 * descriptor, flat-file and folder paths from the parsed result, and the location and containment
 * rules. parseDatastorePath produces the DatastorePath that every later call takes together with a
 * storage folder. DestDiskTest gives each disk call fixed metadata, a path parsed under a
 * temporary morra folder, and a beforeChange hook that counts its calls and returns the refuse
 * string. Those tests check that the hook runs before any file changes and that a non-empty return
 * stops the call. A base copy (PrevChangeId "*") must run before an incremental, which needs the
 * flat file to exist.
 */
#include "backup/storage/datastore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backup/storage/random.h"
#include "storage_fixture.h"


namespace {

// Returns -1 when stat fails, so a missing file never equals a real size.
int64_t fileSize(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// b + 4 skips the four characters of "CID=", and the length runs to the next newline; "CID=ab12\n"
// gives "ab12".
std::string cidOf(const std::string& descriptor) {
  auto b = descriptor.find("CID=");
  return descriptor.substr(b + 4, descriptor.find('\n', b) - b - 4);
}

}  // namespace

// Cleaning is lexical: ".." removes the element before it, "/../a" becomes "/a" because nothing
// lies above the root, but the relative "../a" keeps its "..".
TEST(PathOps, LexicalCleanJoinDirBase) {
  struct Case {
    std::string in, clean, dir, base;
  } cases[] = {
      {"", ".", ".", "."},
      {"disk.vmdk", "disk.vmdk", ".", "disk.vmdk"},
      {"vm1//disk.vmdk", "vm1/disk.vmdk", "vm1", "disk.vmdk"},
      {"./vm1/./x/", "vm1/x", "vm1/x", "x"},
      {"a/b/../c", "a/c", "a/b/..", "c"},
      {"../a", "../a", "..", "a"},
      {"/../a", "/a", "/..", "a"},
      {"/", "/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fb::CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(fb::BasePath(c.in), c.base) << c.in;
  }
  // The folder part is cleaned too.
  EXPECT_EQ(fb::DirPath("a/b/../c"), "a");
  EXPECT_EQ(fb::DirPath("a/b/.."), "a/b");
  EXPECT_EQ(fb::DirPath("disk.vmdk"), ".");
  EXPECT_EQ(fb::DirPath("/x"), "/");
  // Empty elements are skipped, and a later element with a leading slash does not restart at the
  // root, yet ".." can still climb: "/m" plus "../x" gives "/x".
  EXPECT_EQ(fb::JoinPath({"/m", "", "vm1", "d.vmdk"}), "/m/vm1/d.vmdk");
  EXPECT_EQ(fb::JoinPath({"/m/", "."}), "/m");
  EXPECT_EQ(fb::JoinPath({"/m", "/etc/x"}), "/m/etc/x");
  EXPECT_EQ(fb::JoinPath({"/m", "../x"}), "/x");
  EXPECT_EQ(fb::JoinPath({"", ""}), "");
}

TEST(ParseDatastorePath, Cases) {
  // A name with blanks and an empty name both resolve, while "empty" maps to an empty folder and
  // is reported as not found.
  fb::MountPoints mp = {{"ds1", "/morra/ds1"}, {" ds1 ", "/morra/b"}, {"", "/morra/e"}, {"empty", ""}};
  struct Case {
    std::string full, storage;
    std::string ds, file, dir, ext, fname;
  } ok[] = {
      {"[ds1] vm1/disk.vmdk", "", "ds1", "vm1/disk.vmdk", "vm1", ".vmdk", "disk"},
      {"[ds1]vm1/disk.vmdk", "", "ds1", "vm1/disk.vmdk", "vm1", ".vmdk", "disk"},
      {"[ ds1 ] vm1/disk.vmdk", "", " ds1 ", "vm1/disk.vmdk", "vm1", ".vmdk", "disk"},
      {"[ds1] disk.vmdk", "", "ds1", "disk.vmdk", ".", ".vmdk", "disk"},
      {"[ds1] vm1/disk.x.vmdk", "", "ds1", "vm1/disk.x.vmdk", "vm1", ".vmdk", "disk.x"},
      {"[ds1] vm1/disk", "", "ds1", "vm1/disk", "vm1", "", "disk"},
      {"[ds1]  \tvm1/d.vmdk  ", "", "ds1", "\tvm1/d.vmdk", "\tvm1", ".vmdk", "d"},  // only blanks trimmed
      {"[ds1] vm1/disk.vmdk", "other/s.vmdk", "ds1", "other/s.vmdk", "other", ".vmdk", "s"},
      {"[ds1]", "x/y.vmdk", "ds1", "x/y.vmdk", "x", ".vmdk", "y"},
      {"[] a.vmdk", "", "", "a.vmdk", ".", ".vmdk", "a"},
  };
  // A blank after "]" is optional and the name keeps its inner blanks. Only spaces are trimmed, so
  // the tab stays. A non-empty storage argument replaces the file path entirely, which is why
  // "[ds1]" alone parses. The extension runs from the last dot, so "disk.x.vmdk" gives "disk.x".
  for (const auto& c : ok) {
    auto [p, e] = fb::parseDatastorePath(mp, c.full, c.storage);
    ASSERT_EQ(e, nullptr) << c.full << ": " << e->Error();
    EXPECT_EQ(p.fullPath, c.full);
    EXPECT_EQ(p.dsName, c.ds) << c.full;
    EXPECT_EQ(p.filePath, c.file) << c.full;
    EXPECT_EQ(p.dirpath, c.dir) << c.full;
    EXPECT_EQ(p.ext, c.ext) << c.full;
    EXPECT_EQ(p.fnameNoExt, c.fname) << c.full;
  }
  // The string must open with "[" and close the name with a later "]"; "x]y [ds1] a.vmdk" fails
  // because it does not open with "[".
  struct Bad {
    std::string full, desc;
  } bad[] = {
      {"ds1 vm1/disk.vmdk", "Datastore path (ds1 vm1/disk.vmdk) doesn't contain datastore name"},
      {"[ds1 vm1/disk.vmdk", "Datastore path ([ds1 vm1/disk.vmdk) doesn't contain datastore name"},
      {"ds1] vm1/disk.vmdk", "Datastore path (ds1] vm1/disk.vmdk) doesn't contain datastore name"},
      {"]ds1[ x.vmdk", "Datastore path (]ds1[ x.vmdk) doesn't contain datastore name"},
      {"x]y [ds1] a.vmdk", "Datastore path (x]y [ds1] a.vmdk) doesn't contain datastore name"},
      {"[ds2] x.vmdk", "Can not find datastore (ds2) in nfsInfo."},
      {"[empty] x.vmdk", "Can not find datastore (empty) in nfsInfo."},
  };
  for (const auto& c : bad) {
    auto [p, e] = fb::parseDatastorePath(mp, c.full, "");
    ASSERT_NE(e, nullptr) << c.full;
    // Unparseable paths and unknown names share one code and differ only in Desc.
    EXPECT_EQ(e->Code(), "ebackup-no-datastore");
    EXPECT_EQ(e->Desc(), c.desc);
  }
}

// The log line lists the four parts parsed from the full path.
TEST(ParseDatastorePath, LogsItsParts) {
  LogCapture log;
  fb::parseDatastorePath({{"ds1", "/morra/a"}}, "[ds1] vm1/disk.vmdk", "");
  EXPECT_TRUE(log.Contains(
      "Datastore Path ([ds1] vm1/disk.vmdk), Datastore (ds1), File path (vm1/disk.vmdk), Dir path (vm1)"));
}

// The flat name is fnameNoExt + "-flat" + ext, so "disk.x.vmdk" gives "disk.x-flat.vmdk" and a
// path without an extension gives "disk-flat".
TEST(DestinationPaths, DescriptorFlatAndFolder) {
  auto p = fb::parseDatastorePath({{"d", "F"}}, "[d] vm1/disk.vmdk", "").first;
  EXPECT_EQ(fb::diskDestPathOf("F", p), "F/vm1/disk.vmdk");
  EXPECT_EQ(fb::flatDestPathOf("F", p), "F/vm1/disk-flat.vmdk");
  EXPECT_EQ(fb::destDirOf("F", p), "F/vm1");
  p = fb::parseDatastorePath({{"d", "F"}}, "[d] disk.vmdk", "").first;
  EXPECT_EQ(fb::diskDestPathOf("F", p), "F/disk.vmdk");
  EXPECT_EQ(fb::flatDestPathOf("F", p), "F/disk-flat.vmdk");
  p = fb::parseDatastorePath({{"d", "F"}}, "[d] vm1/disk.x.vmdk", "").first;
  EXPECT_EQ(fb::flatDestPathOf("F", p), "F/vm1/disk.x-flat.vmdk");
  p = fb::parseDatastorePath({{"d", "F"}}, "[d] vm1/disk", "").first;
  EXPECT_EQ(fb::flatDestPathOf("F", p), "F/vm1/disk-flat");
}

// The folder must begin with "/morra/" or "/helvorkelpra/helvorkelpra_" after cleaning. "/morra"
// fails for lack of the closing slash, "/morra/.." cleans to "/" and fails, and "/morra/x/../y"
// cleans to "/morra/y" and passes.
TEST(LocationRule, Prefixes) {
  struct Case {
    std::string folder;
    bool ok;
  } cases[] = {
      {"/morra/x", true},
      {"/morra/", true},
      {"/helvorkelpra/helvorkelpra__exports_fs1_10.0.0.5_42", true},
      {"/helvorkelpra/helvorkelpra_", true},
      {"/morra", false},
      {"/data/x", false},
      {"/exports/fs1", false},
      {"/helvorkelpra/other", false},
      {"morra/x", false},
      // Places that only look like they lie under an allowed one.
      {"/morra/..", false},
      {"/morra/../etc", false},
      {"/helvorkelpra/helvorkelpra_x/../../etc", false},
      {"/morra/x/../y", true},
  };
  for (const auto& c : cases) {
    ferrow::err::Err e = fb::checkDestinationLocation(c.folder);
    if (c.ok) {
      EXPECT_EQ(e, nullptr) << c.folder;
    } else {
      ASSERT_NE(e, nullptr) << c.folder;
      EXPECT_EQ(e->Code(), "ebackup-destination-location");
      // Desc quotes the folder as it was given, not its cleaned form.
      EXPECT_EQ(e->Desc(), "Destination location (" + c.folder + ") should be morra mount point.");
    }
  }
}

// Containment compares whole elements, so "/morra/ab/x" is outside "/morra/a" although the strings
// share a prefix. The folder itself passes only when allowSelf is set.
TEST(Containment, InsideFolder) {
  struct Case {
    std::string folder, path;
    bool allowSelf, ok;
  } cases[] = {
      {"/morra/a", "/morra/a/x", false, true},
      {"/morra/a/", "/morra/a/x/y", false, true},
      {"/morra/a", "/morra/a", false, false},
      {"/morra/a", "/morra/a", true, true},
      {"/morra/a", "/morra/ab/x", false, false},
      {"/morra/a", "/morra/b/x", false, false},
      {"/morra/a", "/etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    ferrow::err::Err e = fb::checkInsideFolder(c.folder, c.path, c.allowSelf);
    EXPECT_EQ(e == nullptr, c.ok) << c.folder << " " << c.path;
    if (e) {
      EXPECT_EQ(e->Code(), "ebackup-destination-location");
    }
  }
}

class DestDiskTest : public ::testing::Test {
 protected:
  StorageRoot root;
  // Metadata handed unchanged to every disk call in these tests.
  fb::DiskMetadata meta{{"adapterType", "lsilogic"}, {"uuid", "60 00 c2 9a"}, {"virtualHWVersion", "14"}};

  // Parses against a one-entry map pointing at the fixture's folder; EXPECT rather than ASSERT
  // lets the helper still return a value.
  fb::DatastorePath path(const std::string& full, const std::string& storage = "") {
    auto [p, e] = fb::parseDatastorePath({{"ds1", folder()}}, full, storage);
    EXPECT_EQ(e, nullptr);
    return p;
  }
  std::string folder() { return root.morra("ds1"); }
  // Counts the calls before a first change; refuses them once refuse is set.
  int changes = 0;
  std::string refuse;
  // An empty return lets the disk function go on; any other text is handed back as its error, as
  // NothingChangesBeforeTheHookAllowsIt shows with "refused".
  std::function<std::string()> beforeChange = [this] {
    ++changes;
    return refuse;
  };

  // PrevChangeId "*" marks a base copy, any other value an incremental; TotalBytes is the disk
  // size in bytes.
  fb::DiskSpec disk(const std::string& prev, uint64_t total) {
    fb::DiskSpec d;
    d.PrevChangeId = prev;
    d.TotalBytes = total;
    return d;
  }
};

TEST_F(DestDiskTest, BaseBackupCreatesFlatAndDescriptor) {
  LogCapture log;
  // 10 << 20 is 10485760 bytes, which is 20480 sectors of 512 bytes, the count the extent line
  // must show.
  auto [desc, err] = fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm1/disk.vmdk"), disk("*", 10 << 20), beforeChange);
  ASSERT_EQ(err, "");
  EXPECT_EQ(desc, folder() + "/vm1/disk.vmdk");
  EXPECT_EQ(fileSize(folder() + "/vm1/disk-flat.vmdk"), 10 << 20);
  std::string text = ReadFile(desc);
  EXPECT_NE(text.find("RW 20480 VMFS \"disk-flat.vmdk\" 0\n"), std::string::npos);
  EXPECT_TRUE(log.Contains("createOrResizeDestDisk for backing up: vm1/disk.vmdk"));
  EXPECT_TRUE(log.Contains("Destination Flat Disk path: " + folder() + "/vm1/disk-flat.vmdk"));
  EXPECT_FALSE(log.Contains("Deleted ("));  // no old flat file
  EXPECT_TRUE(log.Contains("flat file (" + folder() + "/vm1/disk-flat.vmdk) created"));

  // A second base backup throws the old data away: the flat file is made empty again.
  WriteFile(folder() + "/vm1/disk-flat.vmdk", std::string(4096, 'x'));
  // The second base copy deletes the 4096-byte flat file and makes a new one of 8192 zero bytes.
  auto [desc2, err2] = fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm1/disk.vmdk"), disk("*", 8192), beforeChange);
  ASSERT_EQ(err2, "");
  EXPECT_TRUE(log.Contains("Deleted (" + folder() + "/vm1/disk-flat.vmdk) for base backup"));
  EXPECT_EQ(ReadFile(folder() + "/vm1/disk-flat.vmdk"), std::string(8192, '\0'));
}

TEST_F(DestDiskTest, IncrementalNeedsFlatFileAndResizesOnlyOnChange) {
  // Only the exact "*" is a base copy: "**", " *", the empty string and a change id are
  // incrementals, and they fail with the system's error text because no flat file exists yet.
  for (const char* prev : {"**", " *", "", "52 3e/17"}) {
    auto [desc, err] = fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm2/d.vmdk"), disk(prev, 4096), beforeChange);
    EXPECT_EQ(desc, "") << prev;
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  }
  ASSERT_EQ(fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm2/d.vmdk"), disk("*", 4096), beforeChange).second, "");
  const std::string descPath = folder() + "/vm2/d.vmdk";
  const std::string flat = folder() + "/vm2/d-flat.vmdk";
  // Filling the flat file with 'a' lets later checks see which bytes a resize keeps.
  WriteFile(flat.substr(0, flat.size()), std::string(4096, 'a'));
  std::string before = ReadFile(descPath);

  // Same size: nothing is written, the descriptor keeps its CID.
  auto same = fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm2/d.vmdk"), disk("c1", 4096), beforeChange);
  EXPECT_EQ(same.first, descPath);
  EXPECT_EQ(ReadFile(descPath), before);
  EXPECT_EQ(ReadFile(flat), std::string(4096, 'a'));

  // Grown disk: longer flat file with its data kept, a new descriptor with the new size and a new CID.
  LogCapture log;
  // Seeding makes the CIDs repeatable; up to three tries allow for a new CID that happens to match
  // the old one.
  fb::SeedRandom(7);
  std::string oldCid = cidOf(before);
  std::string newText;
  for (int i = 0; i < 3; ++i) {  // a CID equal by chance would not prove anything
    auto grown = fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm2/d.vmdk"), disk("c2", 1 << 20), beforeChange);
    ASSERT_EQ(grown.second, "");
    newText = ReadFile(descPath);
    if (cidOf(newText) != oldCid) break;
  }
  // 1 << 20 is 1048576 bytes, or 2048 sectors, the count the new extent line shows.
  EXPECT_TRUE(log.Contains("Need to resize disk, current size: 4096, new size: 1048576"));
  EXPECT_TRUE(log.Contains("Resizing flat file (" + flat + ") to 1048576 bytes"));
  EXPECT_NE(cidOf(newText), oldCid);
  EXPECT_NE(newText.find("RW 2048 VMFS \"d-flat.vmdk\" 0\n"), std::string::npos);
  std::string data = ReadFile(flat);
  EXPECT_EQ(data.size(), 1u << 20);
  EXPECT_EQ(data.substr(0, 4096), std::string(4096, 'a'));
  EXPECT_EQ(data.substr(4096), std::string((1 << 20) - 4096, '\0'));

  // Shrunk disk: the end is cut.
  ASSERT_EQ(fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm2/d.vmdk"), disk("c3", 1024), beforeChange).second, "");
  // 1024 bytes keep the first 1024 'a's and give 2 sectors in the extent.
  EXPECT_EQ(ReadFile(flat), std::string(1024, 'a'));
  EXPECT_NE(ReadFile(descPath).find("RW 2 VMFS"), std::string::npos);
}

// An incremental copy builds on the extent its descriptor gives, not on the
// file's length: a file longer than its extent grows with zeros past the extent,
// and a copy not in this program's form (an extent at an offset) or not whole
// is refused before anything changes.
TEST_F(DestDiskTest, AnIncrementalResizesByTheExtentItBuildsOn) {
  const std::string desc = folder() + "/vm5/d.vmdk", flat = folder() + "/vm5/d-flat.vmdk";
  ASSERT_EQ(fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm5/d.vmdk"), disk("*", 4096), beforeChange).second, "");
  // The extent says 8 sectors (4096 bytes) while the file holds 8192, so the resize starts from
  // 4096. The 'b' bytes past the extent are replaced by zeros, leaving 4096 'a's and then 12288
  // zeros up to 16384.
  WriteFile(flat, std::string(4096, 'a') + std::string(4096, 'b'));  // longer than its 8 sectors
  LogCapture log;
  changes = 0;
  ASSERT_EQ(fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm5/d.vmdk"), disk("c1", 16384), beforeChange).second, "");
  // The resize calls the hook once.
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(log.Contains("Need to resize disk, current size: 4096, new size: 16384"));
  EXPECT_EQ(ReadFile(flat), std::string(4096, 'a') + std::string(12288, '\0'));
  EXPECT_NE(ReadFile(desc).find("RW 32 VMFS \"d-flat.vmdk\" 0\n"), std::string::npos);

  // A size that is no whole number of sectors: the extent counts the whole ones,
  // so the same size again changes nothing.
  ASSERT_EQ(fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm6/d.vmdk"), disk("*", 4100), beforeChange).second, "");
  changes = 0;
  ASSERT_EQ(fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm6/d.vmdk"), disk("c1", 4100), beforeChange).second, "");
  EXPECT_EQ(changes, 0);

  // The vm5 descriptor, now with a 32-sector extent, serves as the template that each case
  // rewrites.
  const std::string text = ReadFile(desc);
  const struct {
    std::string from, to;  // the descriptor's extent line, rewritten
    std::string why;
  } cases[] = {
      {"RW 32 VMFS \"d-flat.vmdk\" 0", "RW 16 VMFS \"d-flat.vmdk\" 16",
       "its extent begins 8192 bytes into its flat file (" + flat + ")"},
      {"RW 32 VMFS \"d-flat.vmdk\" 0", "RW 64 VMFS \"d-flat.vmdk\" 0",
       "it is not whole: its flat file (" + flat + ") holds 16384 bytes, fewer than the 32768 bytes its descriptor gives"},
  };
  // An offset of 16 sectors is 8192 bytes into the file, and 64 sectors would need 32768 bytes
  // where the file holds 16384. Both are refused before the hook runs, leaving descriptor and flat
  // file as they were.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::string changed = text;
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    WriteFile(desc, changed);
    changes = 0;
    auto [d, why] = fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm5/d.vmdk"), disk("c2", 16384), beforeChange);
    EXPECT_EQ(d, "");
    EXPECT_EQ(why, "The saved copy (" + desc + ") is not built on: " + c.why);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(ReadFile(desc), changed);
    EXPECT_EQ(ReadFile(flat).size(), 16384u);
  }
}

TEST_F(DestDiskTest, RecreateReplacesFlatAndDescriptor) {
  LogCapture log;
  // The "Deleted" line is logged even on this first call, when no flat file existed yet.
  auto [desc, err] = fb::recreateDestDisk(meta, folder(), path("[ds1] disk.vmdk"), disk("c9", 2048), beforeChange);
  ASSERT_EQ(err, "");
  EXPECT_EQ(desc, folder() + "/disk.vmdk");
  EXPECT_TRUE(log.Contains("Deleted (" + folder() + "/disk-flat.vmdk) for recreation"));
  WriteFile(folder() + "/disk-flat.vmdk", "old data");
  WriteFile(desc, "garbage");
  // Recreation replaces both a corrupt descriptor and the old flat data, leaving 2048 zero bytes
  // and a fresh descriptor header.
  ASSERT_EQ(fb::recreateDestDisk(meta, folder(), path("[ds1] disk.vmdk"), disk("c9", 2048), beforeChange).second, "");
  EXPECT_EQ(ReadFile(folder() + "/disk-flat.vmdk"), std::string(2048, '\0'));
  EXPECT_EQ(ReadFile(desc).rfind("# Disk DescriptorFile\n", 0), 0u);
}

TEST_F(DestDiskTest, LocationRuleBeforeAnyFile) {
  // The location rule runs before any folder is made, and both functions return the same text:
  // Desc followed by the code in parentheses. root + "/morra" fails for lack of the closing slash.
  for (const std::string& f : {root.root() + "/morra", root.root() + "/data/x", std::string("/data/backup")}) {
    auto p = fb::parseDatastorePath({{"ds1", f}}, "[ds1] vm/d.vmdk", "").first;
    auto [d1, e1] = fb::createOrResizeDestDisk(meta, f, p, disk("*", 512), beforeChange);
    EXPECT_EQ(d1, "");
    EXPECT_EQ(e1, "Destination location (" + f + ") should be morra mount point. (ebackup-destination-location)");
    auto [d2, e2] = fb::recreateDestDisk(meta, f, p, disk("*", 512), beforeChange);
    EXPECT_EQ(e2, e1);
    EXPECT_FALSE(Exists(f + "/vm"));
  }
  // The in-place mount folder prefix passes.
  const std::string mf = root.mountFolder("_exports_fs1_h_1");
  // A folder under the helvorkelpra prefix made by mountFolder passes the rule.
  EXPECT_EQ(fb::createOrResizeDestDisk(meta, mf, path("[ds1] vm/d.vmdk"), disk("*", 512), beforeChange).second, "");
}

TEST_F(DestDiskTest, PathsLeavingTheFolderAreRefused) {
  // A storage path from the job specification must not lead out of the storage folder.
  for (const std::string& sp : {std::string("../escape/d.vmdk"), std::string("vm/../../escape/d.vmdk"),
                                std::string("vm/.."), std::string("..")}) {
    // The storage path is joined under the folder and must stay inside it. "vm/.." cleans to the
    // folder itself and is refused like the others, and each of the four disk functions refuses.
    auto p = path("[ds1] vm/d.vmdk", sp);
    auto [d, e] = fb::createOrResizeDestDisk(meta, folder(), p, disk("*", 512), beforeChange);
    EXPECT_EQ(d, "") << sp;
    EXPECT_NE(e.find("(ebackup-destination-location)"), std::string::npos) << sp << ": " << e;
    EXPECT_NE(e.find("should be morra mount point."), std::string::npos);
    EXPECT_FALSE(fb::recreateDestDisk(meta, folder(), p, disk("*", 512), beforeChange).second.empty());
    EXPECT_FALSE(fb::createDestinationDisk(meta, folder(), p, 512).empty());
    EXPECT_FALSE(fb::resizeDestinationDisk(meta, folder(), p, 512).empty());
  }
  EXPECT_FALSE(Exists(root.morra("escape")));
  // An absolute storage path is joined under the folder and stays inside it.
  auto p = path("[ds1] vm/d.vmdk", "/abs/d.vmdk");
  auto [d, e] = fb::createOrResizeDestDisk(meta, folder(), p, disk("*", 512), beforeChange);
  EXPECT_EQ(e, "");
  EXPECT_EQ(d, folder() + "/abs/d.vmdk");
  // ".." that stays inside behaves as the cleaned path.
  auto q = path("[ds1] vm/d.vmdk", "a/../b/d.vmdk");
  EXPECT_EQ(fb::createOrResizeDestDisk(meta, folder(), q, disk("*", 512), beforeChange).first, folder() + "/b/d.vmdk");
}

TEST_F(DestDiskTest, FailuresOfTheSteps) {
  // The folder cannot be made: a file stands in its place.
  ASSERT_EQ(fb::MkdirAll(folder(), 0755), "");
  WriteFile(folder() + "/vmf", "file");
  // A plain file named vmf blocks MkdirAll, and the error begins with the "Creating directory"
  // text.
  std::string e = fb::createDestinationDisk(meta, folder(), path("[ds1] vmf/d.vmdk"), 512);
  EXPECT_EQ(e.rfind("Creating directory (" + folder() + "/vmf) failed, reason (", 0), 0u) << e;

  // The descriptor's place is a folder: the writer's error comes back wrapped.
  ASSERT_EQ(fb::MkdirAll(folder() + "/vm4/d.vmdk", 0755), "");
  // Each layer adds its own parenthesized tag: the open error, then its code, then the name of the
  // failing step.
  auto [d1, e1] = fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm4/d.vmdk"), disk("*", 512), beforeChange);
  EXPECT_EQ(d1, "");
  EXPECT_EQ(e1, "Open of (" + folder() + "/vm4/d.vmdk) failed, reason (Is a directory) (ebackup-open-file)"
                " (createDestinationDisk() failed)");

  // The flat file's place is a folder that is not empty: the base backup's delete fails.
  ASSERT_EQ(fb::MkdirAll(folder() + "/vm3/d-flat.vmdk/sub", 0755), "");
  LogCapture log;
  // The non-empty folder cannot be removed; the error begins with "remove <path>: " and is also
  // logged at level [E], where the base copy's message names the base backup.
  auto [d2, e2] = fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm3/d.vmdk"), disk("*", 512), beforeChange);
  EXPECT_EQ(d2, "");
  EXPECT_EQ(e2.rfind("remove " + folder() + "/vm3/d-flat.vmdk: ", 0), 0u) << e2;
  EXPECT_TRUE(log.Contains("[E] Delete(" + folder() + "/vm3/d-flat.vmdk) for base backup failed, reason ("));
  auto [d3, e3] = fb::recreateDestDisk(meta, folder(), path("[ds1] vm3/d.vmdk"), disk("*", 512), beforeChange);
  EXPECT_EQ(d3, "");
  EXPECT_TRUE(log.Contains("[E] Delete(" + folder() + "/vm3/d-flat.vmdk) failed, reason ("));
}

TEST_F(DestDiskTest, NothingChangesBeforeTheHookAllowsIt) {
  const std::string flat = folder() + "/vm3/d-flat.vmdk";
  const std::string desc = folder() + "/vm3/d.vmdk";
  ASSERT_EQ(fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm3/d.vmdk"), disk("*", 4096), beforeChange).second, "");
  // A base copy asks the hook once, before its delete and re-make of the flat file.
  EXPECT_EQ(changes, 1);  // a base copy's delete and re-make
  WriteFile(flat, std::string(4096, 'a'));
  const std::string text = ReadFile(desc);

  struct Case {
    std::string prev;
    uint64_t size;
    int calls;  // calls of the hook
  } cases[] = {
      {"c1", 4096, 0},  // an incremental of the same size changes nothing
      {"c1", 8192, 1},  // a resize is a change
      {"*", 4096, 1},   // so is a base copy's delete
  };
  // With the hook refusing, every case must leave the flat file and the descriptor unchanged, and
  // only calls that would change something consult the hook.
  refuse = "refused";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prev + " " + std::to_string(c.size));
    changes = 0;
    auto [d, why] = fb::createOrResizeDestDisk(meta, folder(), path("[ds1] vm3/d.vmdk"), disk(c.prev, c.size), beforeChange);
    EXPECT_EQ(changes, c.calls);
    EXPECT_EQ(why, c.calls ? "refused" : "");
    EXPECT_EQ(ReadFile(flat), std::string(4096, 'a'));
    EXPECT_EQ(ReadFile(desc), text);
  }
  changes = 0;
  // Recreation asks the hook even when the size is unchanged, and stops at its refusal.
  EXPECT_EQ(fb::recreateDestDisk(meta, folder(), path("[ds1] vm3/d.vmdk"), disk("c1", 4096), beforeChange).second,
            "refused");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(ReadFile(flat), std::string(4096, 'a'));
}
