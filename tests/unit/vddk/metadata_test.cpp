// Disk metadata: growing buffers, the table with its tolerated misses, writes.
#include "vddk_fixture.h"

namespace vddktest {
namespace {

using ferrow::err::CodeOf;
using ferrow::vddk::FLAG_OPEN_READ_ONLY;

using Metadata = VddkTest;

// A rule that never runs out and logs "<op> call" on every call of op, so the number of library
// calls can be counted.
json callCounter(const std::string& op) {
  return {{"op", op}, {"times", -1}, {"log", "info"}, {"text", op + " call"}};
}

TEST_F(Metadata, BuffersGrowForLongKeyListsAndValues) {
  std::vector<std::pair<std::string, std::string>> ddb;
  std::vector<std::string> wantKeys;
  // Each key is "tools.key" plus 9 letters plus 2 digits. The digits run 10 to 49, so all 40 keys
  // are distinct and 20 characters long.
  for (int i = 0; i < 40; ++i) {  // 40 keys of 20 characters: over 800 bytes
    std::string k = "tools.key" + std::string(9, static_cast<char>('a' + i % 26)) + std::to_string(10 + i);
    ddb.emplace_back(k, "v" + std::to_string(i));
    wantKeys.push_back(k);
  }
  std::string longValue(300, 'z');
  ddb.emplace_back("longContentID", longValue);
  wantKeys.push_back("longContentID");
  // wantKeys keeps insertion order, so the key list must come back in descriptor order.
  auto disk = testsupport::CreateFlatDisk(tmp.path(), "m", 64, ddb);
  Faults(json::array({callCounter("metadataKeys"), callCounter("readMetadata")}));
  auto c = Hosted();
  auto d = Open(c, disk.descriptor, FLAG_OPEN_READ_ONLY);

  auto [keys, ke] = d->GetMetadataKeys();
  ASSERT_EQ(ke, nullptr);
  EXPECT_EQ(keys, wantKeys);
  // The key list exceeds the first 512-byte buffer, so a second call is made with the size the
  // library reported.
  EXPECT_EQ(Count("[I] <VDDK> metadataKeys call"), 2);  // 512 bytes, then the size asked for

  auto [value, ve] = d->ReadMetadata("longContentID");
  ASSERT_EQ(ve, nullptr);
  EXPECT_EQ(value, longValue);
  // The 300-character value does not fit the first buffer either, so it also takes two calls.
  EXPECT_EQ(Count("[I] <VDDK> readMetadata call"), 2);

  auto [v3, e3] = d->ReadMetadata("tools.keyaaaaaaaaa10");
  EXPECT_EQ(v3, "v0");
  EXPECT_EQ(Count("[I] <VDDK> readMetadata call"), 3);  // a short value needs one call

  auto [table, te] = d->GetMetadata();
  ASSERT_EQ(te, nullptr);
  // 40 generated keys plus longContentID gives 41 entries.
  EXPECT_EQ(table.size(), 41u);
  EXPECT_EQ(table["longContentID"], longValue);
}

// The library asks for a buffer that cannot be had, or keeps asking for one no larger
// than what it got: a failure with no buffer, never a crash or an endless loop.
TEST_F(Metadata, BufferTheLibraryAsksForCannotBeHad) {
  struct Case {
    const char* op;
    uint64_t required;
    const char* wantCode;
    int wantCalls;
  };
  const Case cases[] = {
      {"metadataKeys", uint64_t{1} << 63, "evddk-2", 1},
      {"readMetadata", uint64_t{1} << 63, "evddk-2", 1},
      {"metadataKeys", 100, "evddk-24", 1},
      {"readMetadata", 256, "evddk-24", 1},
  };
  auto disk = testsupport::CreateFlatDisk(tmp.path(), "big", 64);
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.op) + " " + std::to_string(tc.required));
    // The oversized demand applies to every call of the operation, so a retry would hit it again.
    Faults(json::array({{{"op", tc.op}, {"times", -1}, {"required", tc.required}}, callCounter(tc.op)}));
    auto c = Hosted();
    auto d = Open(c, disk.descriptor, FLAG_OPEN_READ_ONLY);
    mem->Clear();
    ferrow::err::Err e;
    if (std::string(tc.op) == "metadataKeys") {
      auto [keys, ke] = d->GetMetadataKeys();
      EXPECT_TRUE(keys.empty());
      e = ke;
    } else {
      auto [value, ve] = d->ReadMetadata("uuid");
      EXPECT_EQ(value, "");
      e = ve;
    }
    EXPECT_EQ(CodeOf(e), tc.wantCode);
    EXPECT_EQ(Count("[I] <VDDK> " + std::string(tc.op) + " call"), tc.wantCalls);
    // Each of these failures logs exactly one error line.
    EXPECT_EQ(CountContaining("[E] "), 1);
  }
}

TEST_F(Metadata, EmptyKeyList) {
  // A disk with no metadata at all gives an empty key list and an empty table, with no error.
  auto disk = testsupport::CreateFlatDisk(tmp.path(), "e", 64, {});
  auto c = Hosted();
  auto d = Open(c, disk.descriptor, FLAG_OPEN_READ_ONLY);
  auto [keys, ke] = d->GetMetadataKeys();
  EXPECT_EQ(ke, nullptr);
  EXPECT_TRUE(keys.empty());
  auto [table, te] = d->GetMetadata();
  EXPECT_EQ(te, nullptr);
  EXPECT_TRUE(table.empty());
}

TEST_F(Metadata, GetMetadataSkipsOnlyCommentAndBiosGeometry) {
  auto ddb = testsupport::DefaultDdb();
  ddb.emplace_back("comment", "a note");
  ddb.emplace_back("tools.comment.x", "another");
  ddb.emplace_back("geometry.biosHeads", "255");
  auto disk = testsupport::CreateFlatDisk(tmp.path(), "g", 64, ddb);
  // Both comment keys fail with 16052 and biosHeads with 16002. All three are dropped from the
  // table with an "Ignored." line. uuid fails only on its second read, which is the later
  // GetMetadata call.
  Faults(json::array({
      {{"op", "readMetadata"}, {"key", "comment"}, {"error", 16052}},
      {{"op", "readMetadata"}, {"key", "tools.comment.x"}, {"error", 16052}},
      {{"op", "readMetadata"}, {"key", "geometry.biosHeads"}, {"error", 16002}},
      {{"op", "readMetadata"}, {"key", "uuid"}, {"nth", 2}, {"error", 16002}},
  }));
  auto c = Hosted();
  auto d = Open(c, disk.descriptor, FLAG_OPEN_READ_ONLY);
  mem->Clear();
  auto [table, e] = d->GetMetadata();
  ASSERT_EQ(e, nullptr);
  auto defaults = testsupport::DefaultDdb();
  std::map<std::string, std::string> want(defaults.begin(), defaults.end());
  // The three extra keys are left out, so the table equals the defaults alone.
  EXPECT_EQ(table, want);
  EXPECT_EQ(Count("[I] GetMetadata of disk (" + d->String() + ")"), 1);
  EXPECT_EQ(CountContaining("[E] Metadata ("), 3);
  EXPECT_EQ(CountContaining(". Ignored."), 3);
  EXPECT_TRUE(
      mem->Contains("[I] Could not get value for (geometry.biosHeads). Reason (The disk could not be read or "
                    "written (I/O error) (evddk-16002)). Ignored."));
  EXPECT_TRUE(
      mem->Contains("[D] Getting value for metadata key (uuid) (75756964) of disk " + d->String() + "."));

  // The second reading of "uuid" fails: that fails the whole table.
  mem->Clear();
  // The uuid read here is its second, so the nth-2 rule fires and the whole table comes back empty
  // with the error.
  auto [t2, e2] = d->GetMetadata();
  EXPECT_TRUE(t2.empty());
  EXPECT_EQ(CodeOf(e2), "evddk-16002");
  EXPECT_TRUE(mem->Contains("[E] Metadata (uuid) of disk " + d->String() +
                            " could not be read. Error:" + e2->Error()));
  EXPECT_TRUE(mem->Contains("[E] Could not get value for (uuid). Reason (" + e2->Error() + ")"));
}

TEST_F(Metadata, WriteRewritesTheDescriptor) {
  auto disk = testsupport::CreateFlatDisk(tmp.path(), "w", 64);
  auto c = Hosted();
  {
    auto d = Open(c, disk.descriptor);
    mem->Clear();
    // An empty value is accepted and reads back as "".
    EXPECT_EQ(d->WriteMetadata("geometry.heads", ""), nullptr);
    EXPECT_EQ(d->WriteMetadata("geometry.biosHeads", "16"), nullptr);
    EXPECT_TRUE(
        mem->Contains("[I] Metadata geometry.heads of disk " + d->String() + " was written successfully."));
    EXPECT_EQ(d->ReadMetadata("geometry.heads").first, "");
    // Texts that would break the descriptor's lines are refused.
    auto e = d->WriteMetadata("uuid", "x\"\nddb.adapterType = \"ide");
    EXPECT_EQ(CodeOf(e), "evddk-3");
    EXPECT_TRUE(mem->Contains("[E] Metadata uuid of disk " + d->String() +
                              " could not be written. Error:" + e->Error()));
  }
  std::string text = testsupport::ReadFile(disk.descriptor);
  EXPECT_NE(text.find("ddb.geometry.heads = \"\"\n"), std::string::npos);
  EXPECT_NE(text.find("ddb.geometry.biosHeads = \"16\"\n"), std::string::npos);
  // The extent line is written back unchanged along with the new ddb lines.
  EXPECT_NE(text.find("RW 64 VMFS \"w-flat.vmdk\" 0\n"), std::string::npos);
  EXPECT_EQ(text.find("ddb.adapterType = \"ide\""), std::string::npos);
  // No ".tmp" file is left beside the descriptor after the rewrite.
  EXPECT_FALSE(testsupport::Exists(disk.descriptor + ".tmp"));

  auto ro = Open(c, disk.descriptor, FLAG_OPEN_READ_ONLY);
  EXPECT_EQ(ro->ReadMetadata("geometry.biosHeads").first, "16");
  // A read-only disk refuses metadata writes with evddk-11, and a missing key reads as
  // evddk-16052.
  EXPECT_EQ(CodeOf(ro->WriteMetadata("uuid", "x")), "evddk-11");
  EXPECT_EQ(CodeOf(ro->ReadMetadata("nope").second), "evddk-16052");
}

}  // namespace
}  // namespace vddktest
