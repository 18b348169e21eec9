#include "backup/storage/configcopy.h"
#include "encoding/base64.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage_fixture.h"


TEST(Base64Std, DecodeCases) {
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {"", "", ""},
      {"YWJj", "abc", ""},
      {"YWI=", "ab", ""},
      {"YQ==", "a", ""},
      {"YW\nJj\r\nZGVm", "abcdef", ""},  // line ends anywhere are skipped
      {"YQ=\n=\n", "a", ""},
      {"YWI", "", "illegal base64 data at input byte 0"},  // closing "=" missing
      {"YWJjYQ", "", "illegal base64 data at input byte 4"},
      {"YWJjYQ=", "", "illegal base64 data at input byte 7"},
      {"YW!j", "", "illegal base64 data at input byte 2"},
      {"YWJj YWJj", "", "illegal base64 data at input byte 4"},
      {"YQ==YWJj", "", "illegal base64 data at input byte 4"},  // nothing after the padding
      {"Y===", "", "illegal base64 data at input byte 1"},
      {"YQ=x", "", "illegal base64 data at input byte 3"},
      {"YW-_", "", "illegal base64 data at input byte 2"},  // not the URL alphabet
  };
  for (const auto& c : cases) {
    auto [out, err] = ferrow::encoding::DecodeBase64Std(c.in);
    EXPECT_EQ(err, c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // base64 of bytes 0..255, made with a standard encoder.
  auto [out, err] = ferrow::encoding::DecodeBase64Std(
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
      "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
      "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
      "8/T19vf4+fr7/P3+/w==");
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, all);
}

class ConfigCopyTest : public ::testing::Test {
 protected:
  StorageRoot root;
  std::string folder = root.morra("ds1");
  fb::MountPoints mp{{"ds1", folder}};
};

TEST_F(ConfigCopyTest, WritesAtTheDatastorePath) {
  LogCapture log;
  ASSERT_EQ(fb::backupVmFile("Vmxf", mp, "[ds1] vm1/vm1.vmxf", {}, "aGVsbG8="), nullptr);
  EXPECT_EQ(ReadFile(folder + "/vm1/vm1.vmxf"), "hello");
  EXPECT_TRUE(log.Contains("Creating directory (" + folder + "/vm1)"));
  EXPECT_TRUE(log.Contains("Vmxf Dest path: " + folder + "/vm1/vm1.vmxf"));
  struct stat st;
  ASSERT_EQ(stat((folder + "/vm1").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  // Without a storage table the type is not examined.
  EXPECT_EQ(fb::backupVmFile("vmx", mp, "[ds1] vm1/vm1.vmx", {}, ""), nullptr);
  EXPECT_EQ(ReadFile(folder + "/vm1/vm1.vmx"), "");
}

TEST_F(ConfigCopyTest, StorageTableChoosesThePath) {
  std::map<std::string, std::string> storage{{"vmxStoragePath", "store/a.vmx"}, {"nvramStoragePath", "n/x.nvram"}};
  ASSERT_EQ(fb::backupVmFile("Nvram", mp, "[ds1] vm1/vm1.nvram", storage, "AAEC"), nullptr);
  EXPECT_EQ(ReadFile(folder + "/n/x.nvram"), std::string("\0\1\2", 3));
  EXPECT_FALSE(Exists(folder + "/vm1"));  // the storage path replaces the folder part too

  ferrow::err::Err e = fb::backupVmFile("Vmxf", mp, "[ds1] vm1/vm1.vmxf", storage, "AAEC");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-invalid-spec");
  EXPECT_EQ(e->Desc(), "Empty storagePath in storage (vmxfStoragePath)");
  storage["vmxfStoragePath"] = "";
  EXPECT_EQ(fb::backupVmFile("Vmxf", mp, "[ds1] vm1/vm1.vmxf", storage, "")->Code(), "ebackup-invalid-spec");

  e = fb::backupVmFile("vmx", mp, "[ds1] vm1/vm1.vmx", storage, "");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "Unsupported");
  EXPECT_EQ(e->Desc(), "Unknown file type for backup, fType (vmx)");

  e = fb::backupVmFile("Vmx", mp, "no datastore", storage, "");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-no-datastore");
}

TEST_F(ConfigCopyTest, LocationRuleOnTheWholeFilePath) {
  // A folder written without its closing slash passes: the joined path begins with ".../morra/".
  fb::DatastorePath p = fb::parseDatastorePath({{"d", "x"}}, "[d] a.vmx", "").first;
  EXPECT_EQ(fb::_backupVmFile("Vmx", root.root() + "/morra", p, "eA=="), nullptr);
  EXPECT_EQ(ReadFile(root.morra("a.vmx")), "x");

  // Outside the allowed places the folder is made first, then the file step fails.
  const std::string out = root.root() + "/data";
  p = fb::parseDatastorePath({{"d", "x"}}, "[d] vm/a.vmx", "").first;
  ferrow::err::Err e = fb::_backupVmFile("Vmx", out, p, "eA==");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "createFileFromBase64Data failed");
  EXPECT_EQ(e->Desc(), "Destination location (" + out + "/vm/a.vmx) should be morra mount point. "
                       "(ebackup-destination-location)");
  EXPECT_TRUE(Exists(out + "/vm"));
  EXPECT_FALSE(Exists(out + "/vm/a.vmx"));
}

TEST_F(ConfigCopyTest, PathsLeavingTheFolderAreRefused) {
  for (const std::string& sp : {std::string("../escape/a.vmx"), std::string("vm/../../escape/a.vmx"),
                                std::string("..")}) {
    std::map<std::string, std::string> storage{{"vmxStoragePath", sp}};
    ferrow::err::Err e = fb::backupVmFile("Vmx", mp, "[ds1] vm1/vm1.vmx", storage, "eA==");
    ASSERT_NE(e, nullptr) << sp;
    EXPECT_EQ(e->Code(), "ebackup-destination-location") << sp;
    EXPECT_NE(e->Desc().find("should be morra mount point."), std::string::npos);
  }
  EXPECT_FALSE(Exists(root.morra("escape")));
  // A datastore path with ".." elements is held to the same rule.
  EXPECT_EQ(fb::backupVmFile("Vmx", mp, "[ds1] ../../etc/x.vmx", {}, "eA==")->Code(), "ebackup-destination-location");
  // ".." that stays inside is fine.
  EXPECT_EQ(fb::backupVmFile("Vmx", mp, "[ds1] vm1/../vm2/x.vmx", {}, "eA=="), nullptr);
  EXPECT_EQ(ReadFile(folder + "/vm2/x.vmx"), "x");
}

TEST_F(ConfigCopyTest, ReplacesContentAndKeepsOldCopyOnBadInput) {
  ASSERT_EQ(fb::MkdirAll(folder + "/vm1", 0755), "");
  const std::string dest = folder + "/vm1/vm1.vmx";
  WriteFile(dest, "a much longer old content");
  ASSERT_EQ(fb::createFileFromBase64Data(dest, "bmV3"), nullptr);
  EXPECT_EQ(ReadFile(dest), "new");  // no old bytes remain

  // Bad Base64: the step fails and the previous copy is still whole.
  ferrow::err::Err e = fb::createFileFromBase64Data(dest, "bmV3bmV");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-base64-decode");
  EXPECT_EQ(e->Desc(), "Base64 decoding failed, reason (illegal base64 data at input byte 4)");
  EXPECT_EQ(ReadFile(dest), "new");
  std::vector<std::string> names;
  ASSERT_EQ(fb::ListDirNames(folder + "/vm1", &names), "");
  EXPECT_EQ(names, std::vector<std::string>{"vm1.vmx"});  // no temporary file left

  // Wrapped by the folder step like any other failure.
  fb::DatastorePath p = fb::parseDatastorePath(mp, "[ds1] vm1/vm1.vmx", "").first;
  e = fb::_backupVmFile("Vmx", folder, p, "%%%%");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "createFileFromBase64Data failed");
  EXPECT_EQ(e->Desc(), "Base64 decoding failed, reason (illegal base64 data at input byte 0) (ebackup-base64-decode)");

  // A new file gets 0755 less the file-creation mask; a present one keeps its mode.
  ASSERT_EQ(chmod(dest.c_str(), 0640), 0);
  ASSERT_EQ(fb::createFileFromBase64Data(dest, "eA=="), nullptr);
  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(fb::createFileFromBase64Data(folder + "/vm1/new.nvram", ""), nullptr);
  ASSERT_EQ(stat((folder + "/vm1/new.nvram").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ConfigCopyTest, OpenAndFolderFailures) {
  // The destination is a folder: it cannot be opened as a file.
  ASSERT_EQ(fb::MkdirAll(folder + "/vm1/x.vmx", 0755), "");
  ferrow::err::Err e = fb::createFileFromBase64Data(folder + "/vm1/x.vmx", "eA==");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-open-file");
  EXPECT_EQ(e->Desc(), "Open of (" + folder + "/vm1/x.vmx) failed, reason (Is a directory)");

  WriteFile(folder + "/file", "");
  e = fb::backupVmFile("Vmx", mp, "[ds1] file/x.vmx", {}, "eA==");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-create-dir");
  EXPECT_EQ(e->Desc().rfind("Creating directory (" + folder + "/file) failed, reason (", 0), 0u);
}

TEST_F(ConfigCopyTest, PlantedSetIdBitsDoNotCarryOver) {
  // A file planted at the copy's name keeps its permission bits for the copy, never
  // a set-user-id, set-group-id or sticky bit: the copy is the machine's file,
  // written by this process.
  const std::string dest = folder + "/vm1/vm1.vmx";
  const std::pair<mode_t, mode_t> cases[] = {{06777, 0777}, {04755, 0755}, {02750, 0750}, {01644, 0644}};
  for (const auto& [planted, kept] : cases) {
    ASSERT_EQ(fb::MkdirAll(folder + "/vm1", 0755), "");
    WriteFile(dest, "planted");
    ASSERT_EQ(chmod(dest.c_str(), planted), 0);
    ASSERT_EQ(fb::backupVmFile("Vmx", mp, "[ds1] vm1/vm1.vmx", {}, "bWFjaGluZQ=="), nullptr);
    EXPECT_EQ(ReadFile(dest), "machine");
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, kept) << std::oct << planted;
  }
}
