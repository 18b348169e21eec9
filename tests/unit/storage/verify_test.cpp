#include "backup/storage/verify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "storage_fixture.h"


class VerifyDiskTest : public ::testing::Test {
 protected:
  StorageRoot root;
  std::string folder = root.morra("ds1");
  fb::MountPoints mp{{"ds1", folder}};
  fb::DiskMetadata meta{{"uuid", "60 00 aa"}};
  std::vector<std::string> uploaded;
  fb::UploadLogFn upload = [this](const std::string& m) { uploaded.push_back(m); };

  fb::DiskSpec disk(const std::string& source, const std::string& storage = "") {
    fb::DiskSpec d;
    d.SourcePath = source;
    d.StoragePath = storage;
    d.TotalBytes = 1 << 20;
    return d;
  }
  void SetUp() override { ASSERT_EQ(fb::MkdirAll(folder + "/vm1", 0755), ""); }
};

// Only the NFS client's own temporary files go (".nfs", 16 hex digits of the
// fileid, 8 of a counter, as the client writes them): our own hidden files
// begin with ".nfs" too when a disk's or a machine's name begins with "nfs".
TEST_F(VerifyDiskTest, PresentDescriptorAndTemporaryEntries) {
  const std::string client1 = ".nfs000000000012abcd00000001", client2 = ".nfs00000000deadbeef0000000a";
  const std::string clientDir = ".nfs0123456789abcdef01234567";  // an empty folder goes too
  const std::vector<std::string> kept = {
      ".nfsA1", ".nfs0001", "x.nfs", ".NFS1", "disk-flat.vmdk",
      ".nfs01.vmdk.lock",                      // the lock of saved disk nfs01.vmdk
      ".nfs000000000012abcd00000001.lock",     // ...of a disk named like the client's file
      ".nfs-7.0a1b2c3d.1234",                  // the marker of machine nfs-7
      ".nfs01.vmx.tmp-12-1f",                  // a configuration copy being written
      ".nfs000000000012ABCD00000001",          // the client writes lowercase hex
      ".nfs000000000012abcd0000001",           // one digit short
      ".nfs000000000012abcd000000010",         // one digit more
      ".nfs000000000012abcg00000001",          // not hex
  };
  WriteFile(folder + "/vm1/disk.vmdk", "descriptor");
  for (const auto& f : kept) WriteFile(folder + "/vm1/" + f, "");
  for (const auto& f : {client1, client2}) WriteFile(folder + "/vm1/" + f, "");
  ASSERT_EQ(fb::MkdirAll(folder + "/vm1/" + clientDir, 0755), "");
  LogCapture log;
  ASSERT_EQ(fb::verifyDisk(meta, mp, disk("[ds1] vm1/disk.vmdk"), upload), nullptr);
  const std::string dir = folder + "/vm1";
  std::vector<std::string> want = {"Temporary file " + client1 + " exists in " + dir + ", let's remove it.",
                                   "Temporary file " + client2 + " exists in " + dir + ", let's remove it.",
                                   "Temporary file " + clientDir + " exists in " + dir + ", let's remove it."};
  EXPECT_EQ(uploaded, want);
  for (const auto& m : want) EXPECT_TRUE(log.Contains("[I] " + m));
  std::vector<std::string> left;
  ASSERT_EQ(fb::ListDirNames(dir, &left), "");
  std::vector<std::string> wantLeft = kept;
  wantLeft.push_back("disk.vmdk");
  std::sort(wantLeft.begin(), wantLeft.end());
  EXPECT_EQ(left, wantLeft);
  EXPECT_EQ(ReadFile(dir + "/disk.vmdk"), "descriptor");  // only opened, never rewritten
  EXPECT_TRUE(log.Contains("Start to verify disk [ds1] vm1/disk.vmdk."));
  EXPECT_TRUE(log.Contains("Verified destination disk: " + dir + "/disk.vmdk"));
}

TEST_F(VerifyDiskTest, MissingDescriptorIsWrittenFromMetadata) {
  ASSERT_EQ(fb::verifyDisk(meta, mp, disk("[ds1] vm1/disk.vmdk", "vm1/s.vmdk"), upload), nullptr);
  std::string text = ReadFile(folder + "/vm1/s.vmdk");
  EXPECT_NE(text.find("RW 2048 VMFS \"s-flat.vmdk\" 0\n"), std::string::npos);
  EXPECT_NE(text.find("ddb.uuid = \"60 00 aa\"\n"), std::string::npos);
  EXPECT_FALSE(Exists(folder + "/vm1/s-flat.vmdk"));  // the flat file is not required
}

TEST_F(VerifyDiskTest, RemovalFailureStopsAtTheEntry) {
  const std::string before = ".nfs00000000000000010000000a", full = ".nfs00000000000000020000000b",
                    after = ".nfs00000000000000030000000c";
  ASSERT_EQ(fb::MkdirAll(folder + "/vm1/" + full + "/inner", 0755), "");
  WriteFile(folder + "/vm1/" + before, "");
  WriteFile(folder + "/vm1/" + after, "");
  WriteFile(folder + "/vm1/disk.vmdk", "d");
  LogCapture log;
  ferrow::err::Err e = fb::verifyDisk(meta, mp, disk("[ds1] vm1/disk.vmdk"), upload);
  ASSERT_NE(e, nullptr);
  const std::string p = folder + "/vm1/" + full;
  EXPECT_EQ(e->Desc(), "Remove (" + p + ") failed");
  EXPECT_EQ(e->Code(), "remove " + p + ": Directory not empty");
  EXPECT_TRUE(log.Contains("[E] Remove (" + p + ") failed, reason (remove " + p + ": Directory not empty)"));
  EXPECT_FALSE(Exists(folder + "/vm1/" + before));  // removed before the failure
  EXPECT_TRUE(Exists(folder + "/vm1/" + after));    // after it: left alone
  EXPECT_EQ(uploaded.size(), 2u);
}

TEST_F(VerifyDiskTest, Failures) {
  // Location rule: nothing looked at.
  fb::MountPoints outside{{"ds1", "/data/backup"}};
  ferrow::err::Err e = fb::verifyDisk(meta, outside, disk("[ds1] vm1/disk.vmdk"), upload);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-destination-location");
  EXPECT_EQ(e->Desc(), "Destination location (/data/backup) should be morra mount point.");

  e = fb::verifyDisk(meta, mp, disk("[ds9] vm1/disk.vmdk"), upload);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-no-datastore");

  // A descriptor that exists but cannot be opened (a socket).
  const std::string sock = folder + "/vm1/sock.vmdk";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  e = fb::verifyDisk(meta, mp, disk("[ds1] vm1/sock.vmdk"), upload);
  close(fd);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-open-file");
  EXPECT_EQ(e->Desc().rfind("Open of (" + sock + ") failed, reason (", 0), 0u);

  // The attribute read fails otherwise than "missing": a file stands where a folder should.
  WriteFile(folder + "/file", "");
  LogCapture log;
  e = fb::verifyDisk(meta, mp, disk("[ds1] file/disk.vmdk"), upload);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Desc(), "Stat(" + folder + "/file/disk.vmdk) faile");
  EXPECT_EQ(e->Code(), "stat " + folder + "/file/disk.vmdk: Not a directory");
  EXPECT_TRUE(log.Contains("[E] Stat(" + folder + "/file/disk.vmdk) failed, reason ("));

  // A missing descriptor whose folder is missing too: the writer fails.
  e = fb::verifyDisk(meta, mp, disk("[ds1] nodir/disk.vmdk"), upload);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Desc(), "createDiskDescriptorFile() failed");
  EXPECT_EQ(e->Code(), "Open of (" + folder + "/nodir/disk.vmdk) failed, reason (No such file or directory) "
                       "(ebackup-open-file)");
  EXPECT_TRUE(uploaded.empty());
}

TEST_F(VerifyDiskTest, StoragePathLeavingTheFolderIsRefused) {
  ASSERT_EQ(fb::MkdirAll(root.morra("other"), 0755), "");
  WriteFile(root.morra("other/.nfs00000000000000010000000a"), "");
  ferrow::err::Err e = fb::verifyDisk(meta, mp, disk("[ds1] vm1/disk.vmdk", "../other/disk.vmdk"), upload);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-destination-location");
  EXPECT_EQ(e->Desc(), "Destination location (" + root.morra("other/disk.vmdk") + ") should be morra mount point.");
  EXPECT_FALSE(Exists(root.morra("other/disk.vmdk")));
  EXPECT_TRUE(Exists(root.morra("other/.nfs00000000000000010000000a")));
}
