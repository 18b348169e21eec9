/*
 * Checks the backup job spec. parseBackupArgs reads a JSON job file into a BackupSpec. A missing
 * file or folder gives E_readFile, and any parse or type failure gives E_invalidSpec with no
 * record. writeSpecToFile keeps a copy of the record in a folder. The copy's passwords are masked
 * and its name comes from jobFileBase and SafeFileName. BindFields, AppendFields and ToJson show
 * how an extended disk record reuses the codec. TransferJobOf passes retryInterval to the disk
 * tasks, capped at a day.
 */
#include "backup/jobspec/spec.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backup/transfer/transfer.h"
#include "log/log.h"
#include "test_support.h"

using ferrow::backup::BackupSpec;
using ferrow::backup::DiskChangeExtent;
using ferrow::backup::DiskSpec;
using ferrow::backup::parseBackupArgs;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Folder of fixture files under the source tree, whose root comes from the FERROW_SOURCE_DIR
// macro.
const std::string kData = std::string(FERROW_SOURCE_DIR) + "/tests/data/foundation/";

// The temporary file is needed only while parsing. The returned record is used after the folder is
// gone.
std::pair<std::shared_ptr<BackupSpec>, ferrow::err::Err> parseText(const std::string& text) {
  TempDir dir;
  WriteFile(dir.file("spec.json"), text);
  return parseBackupArgs(dir.file("spec.json"));
}

TEST(SpecRead, FullDocumentFillsEveryField) {
  auto [s, e] = parseBackupArgs(kData + "spec_full.json");
  // Err compares with nullptr, so a null Err means success.
  ASSERT_EQ(e, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Timestamp, "Mon 2026-12-14 1765700000000 x");
  EXPECT_EQ(s->JobSessionId, 18446744073709551615ULL);
  EXPECT_EQ(s->Type, "backup");
  EXPECT_EQ(s->RabbitmqUp, "up");
  EXPECT_EQ(s->RabbitmqDown, "down");
  EXPECT_EQ(s->UserSessionId, "c2Vzc2lvbg==");
  EXPECT_EQ(s->VmSessionId, "vms-1");
  EXPECT_EQ(s->Concurrent, 2147483647);
  EXPECT_EQ(s->RetryInterval, 5);
  // Extreme values in the fixture confirm that each field keeps its full type range.
  EXPECT_EQ(s->RetryTimes, -2147483647 - 1);
  EXPECT_EQ(s->Source.Server, "vc.example");
  EXPECT_EQ(s->Source.ServerPort, 4294967295u);
  EXPECT_EQ(s->Source.ServerThumbPrint, "AA:BB");
  EXPECT_EQ(s->Source.Username, "admin");
  EXPECT_EQ(s->Source.Password, "c2VjcmV0");
  EXPECT_EQ(s->Source.EsxVersion, "7.0.3");
  EXPECT_EQ(s->Source.VmMoId, "vm-42");
  EXPECT_EQ(s->Source.VmName, "web<1>&co");
  EXPECT_EQ(s->Source.SnapshotId, "snapshot-7");
  EXPECT_EQ(s->Source.Ssl, std::optional<bool>(false));
  EXPECT_FALSE(s->Source.UseSsl());
  EXPECT_FALSE(s->Destination.Ssl.has_value());
  // UseSsl follows Ssl when it is set and gives true when Ssl is absent.
  EXPECT_TRUE(s->Destination.UseSsl());
  ASSERT_TRUE(s->Disks.has_value());
  ASSERT_EQ(s->Disks->size(), 2u);
  const DiskSpec& d = (*s->Disks)[0];
  EXPECT_EQ(d.Label, "Hard disk 1");
  EXPECT_EQ(d.SourceDeviceKey, -2000);
  EXPECT_EQ(d.ChangeId, "52 aa/3");
  EXPECT_EQ(d.PrevChangeId, "*");
  EXPECT_EQ(d.SourceUuid, "uuid-1");
  EXPECT_EQ(d.DdbUuid, "ddb-1");
  EXPECT_EQ(d.DestinationUuid, "duuid-1");
  EXPECT_EQ(d.SourcePath, "[ds1] web/web.vmdk");
  EXPECT_EQ(d.SnapshotPath, "[ds1] web/web-000001.vmdk");
  EXPECT_EQ(d.DestinationPath, "[ds2] web/web.vmdk");
  EXPECT_EQ(d.StoragePath, "/morra/x.vmdk");
  EXPECT_EQ(d.TotalBytes, 10737418240u);
  EXPECT_EQ(d.ChangedBytes, 1536u);
  EXPECT_EQ(d.ChangedDataMD5, "abc");
  EXPECT_EQ(d.NfsServer, "nfs1");
  EXPECT_EQ(d.NfsShare, "/share1");
  EXPECT_EQ(d.DsType, "VMFS");
  EXPECT_FALSE(d.ChangedAreas.has_value());
  EXPECT_FALSE(d.ChangedAreasAll.has_value());
  EXPECT_EQ(s->GroupID, "g1");
  EXPECT_EQ(s->PolicyName, "gold");
  EXPECT_EQ(s->BackupSpecVer, 1);
  EXPECT_TRUE(s->SafeToCleanup);
  EXPECT_TRUE(s->VMC);
  EXPECT_EQ(s->XportModes, "nbdssl");
  EXPECT_EQ(s->Storage, (std::map<std::string, std::string>{{"vmxStoragePath", "/morra/vmx"}, {"nvramStoragePath", "/morra/nv"}}));
  EXPECT_EQ(s->NfsVersion, 4u);
  ASSERT_EQ(s->NfsInfo.size(), 2u);
  EXPECT_EQ(s->NfsInfo.at("ds1").Host, "10.0.0.5");
  EXPECT_EQ(s->NfsInfo.at("ds1").SharePath, "/export/a");
  EXPECT_EQ(s->VmxData, "dm14");
  EXPECT_EQ(s->VmxPath, "[ds1] web/web.vmx");
  EXPECT_EQ(s->VmxfData, "dm14Zg==");
  EXPECT_EQ(s->VmxfPath, "[ds1] web/web.vmxf");
  EXPECT_EQ(s->NvramData, "bnY=");
  EXPECT_EQ(s->NvramPath, "[ds1] web/web.nvram");
  EXPECT_EQ(s->HwVersion, -9223372036854775807LL - 1);
  EXPECT_TRUE(s->LocalMount);
  EXPECT_TRUE(s->EnableDataVerification);
  EXPECT_EQ(s->VerifyDataAmount, 1u);
  EXPECT_EQ(s->MinVerifySize, 2u);
  EXPECT_EQ(s->MaxVerifySize, 3u);
  EXPECT_EQ(s->VerifyDataPercentage, 4u);
  EXPECT_TRUE(s->RebackupFailedVerify);
  EXPECT_TRUE(s->ComputeDataMD5);
}

TEST(SpecRead, BadFilesGiveTheReadOrInvalidError) {
  // Covers syntax errors, a non-object document, integers outside their field or not plain, and
  // wrong types at every nesting level. The last case fails because the later duplicate key's
  // value has the wrong type, even though the earlier one was null.
  const std::string invalid[] = {
      "",
      "  \n ",
      std::string("{}\0", 3),
      "{} {}",
      "[]",
      R"({"jobSessionId": -1})",
      R"({"jobSessionId": 1.5})",
      R"({"jobSessionId": 1e3})",
      R"({"jobSessionId": -0})",
      R"({"concurrent": 2147483648})",
      R"({"nfsVersion": 4294967296})",
      R"({"hardwareVersion": 9223372036854775808})",
      R"({"source": 5})",
      R"({"source": {"ssl": "yes"}})",
      R"({"source": {"serverPort": -1}})",
      R"({"disks": {}})",
      R"({"disks": [{"totalBytes": "1"}]})",
      R"({"storage": {"a": 1}})",
      R"({"nfsInfo": {"a": {"host": 1}}})",
      R"({"type": null, "type": 7})",
  };
  for (const auto& text : invalid) {
    auto [s, e] = parseText(text);
    EXPECT_EQ(e, ferrow::err::E_invalidSpec) << testing::PrintToString(text);
    EXPECT_EQ(s, nullptr);
  }
  TempDir dir;
  auto [s, e] = parseBackupArgs(dir.file("missing.json"));
  // A missing file and a folder path both give the read error, not the invalid-spec error.
  EXPECT_EQ(e, ferrow::err::E_readFile);
  auto [s2, e2] = parseBackupArgs(dir.path());
  EXPECT_EQ(e2, ferrow::err::E_readFile);
}

TEST(SpecRead, LenientDecodingRules) {
  {
    // A bare null document gives a record with default values rather than an error.
    auto [s, e] = parseText("null");
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(s->JobSessionId, 0u);
    EXPECT_FALSE(s->Disks.has_value());
  }
  {
    // Keys match regardless of case, unknown keys are ignored, null keeps the default, and an
    // empty disks list is present but empty.
    auto [s, e] = parseText(R"({"JOBSESSIONID": 7, "whatever": {"x": [1]}, "Type": "restore",
                                "source": {"SSL": true, "vmname": "a"}, "disks": [], "timestamp": null})");
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(s->JobSessionId, 7u);
    EXPECT_EQ(s->Type, "restore");
    EXPECT_EQ(s->Source.Ssl, std::optional<bool>(true));
    EXPECT_EQ(s->Source.VmName, "a");
    ASSERT_TRUE(s->Disks.has_value());
    EXPECT_TRUE(s->Disks->empty());
  }
  {
    // The later key wins even when it differs in case. An ssl of null leaves Ssl absent, so UseSsl
    // gives true.
    auto [s, e] = parseText(R"({"jobSessionId": 1, "jobsessionid": 2, "source": {"ssl": null}})");
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(s->JobSessionId, 2u);
    EXPECT_TRUE(s->Source.UseSsl());
  }
}

TEST(SpecText, DiskPrintsItsPathAndSizes) {
  DiskSpec d;
  d.SourcePath = "[ds1] vm/vm.vmdk";
  d.ChangedBytes = 1536;
  d.TotalBytes = 10ULL << 30;
  // 1536 bytes prints as 1.50 KB through the size helper. %+v gives the same text as %v for a
  // disk.
  EXPECT_EQ(ferrow::log::Sprintf("%v", d), "[ds1] vm/vm.vmdk (Changed 1.50 KB, Total 10.00 GB)");
  EXPECT_EQ(ferrow::log::Sprintf("%+v", d), "[ds1] vm/vm.vmdk (Changed 1.50 KB, Total 10.00 GB)");
  // A change extent's plus form names its fields.
  EXPECT_EQ(ferrow::log::Sprintf("%+v", DiskChangeExtent{512, 1024}), "{Start:512 Length:1024}");
}

TEST(SpecCopy, KeptCopyLayoutMasksPasswordsAndDropsUnknownAndInMemoryData) {
  TempDir dir;
  auto [s, e] = parseText(R"({"timestamp":"t","jobSessionId":9,"retryInterval":3,"unknownKey":1,
    "source":{"password":"","vmMoId":"vm-1","vmName":"a<b>","ssl":false,"snapshotId":"s-1"},
    "destination":{"password":"enciphered"},
    "disks":[{"label":"L&1","totalBytes":1}],
    "storage":{"z":"1","a":"2"},"nfsInfo":{"k":{"host":"h","sharePath":"/p"}}})");
  ASSERT_EQ(e, nullptr);
  (*s->Disks)[0].ChangedAreas = std::vector<DiskChangeExtent>{{0, 512}};
  // The copy is written to the folder as "<vmName>-<vmMoId>.json", with the name parts cleaned.
  ferrow::backup::writeSpecToFile(*s, dir.path());
  // Expected output: both passwords, empty or not, become "...". The unknown key is dropped.
  // retryTimes is not written. ssl is written only where it was present. Storage keys are sorted.
  // HTML-sensitive characters are escaped. The file ends at the closing brace with no newline.
  const std::string want = R"({
    "timestamp": "t",
    "jobSessionId": 9,
    "type": "",
    "rabbitmqUp": "",
    "rabbitmqDown": "",
    "userSessionId": "",
    "vmSessionId": "",
    "concurrent": 0,
    "retryInterval": 3,
    "source": {
        "server": "",
        "serverPort": 0,
        "serverThumbPrint": "",
        "username": "",
        "password": "...",
        "esxVersion": "",
        "vmMoId": "vm-1",
        "vmName": "a\u003cb\u003e",
        "snapshotId": "s-1",
        "ssl": false
    },
    "destination": {
        "server": "",
        "serverPort": 0,
        "serverThumbPrint": "",
        "username": "",
        "password": "...",
        "esxVersion": "",
        "vmMoId": "",
        "vmName": ""
    },
    "disks": [
        {
            "label": "L\u00261",
            "sourceDeviceKey": 0,
            "changeId": "",
            "prevChangeId": "",
            "sourceUuid": "",
            "ddbUuid": "",
            "destinationUuid": "",
            "sourcePath": "",
            "snapshotPath": "",
            "destinationPath": "",
            "storagePath": "",
            "totalBytes": 1,
            "changedBytes": 0,
            "changedDataMD5": "",
            "nfsServer": "",
            "nfsShare": "",
            "dsType": ""
        }
    ],
    "groupId": "",
    "policyName": "",
    "backupSpecVersion": 0,
    "safeToCleanup": false,
    "vmc": false,
    "transportModes": "",
    "storage": {
        "a": "2",
        "z": "1"
    },
    "nfsVersion": 0,
    "nfsInfo": {
        "k": {
            "host": "h",
            "sharePath": "/p"
        }
    },
    "vmxData": "",
    "vmxPath": "",
    "vmxfData": "",
    "vmxfPath": "",
    "nvramData": "",
    "nvramPath": "",
    "hardwareVersion": 0,
    "localMount": false,
    "enableDataVerification": false,
    "verifyDataAmount": 0,
    "minVerifySize": 0,
    "maxVerifySize": 0,
    "verifyDataPercentage": 0,
    "rebackupFailedVerify": false,
    "computeDataMD5": false
})";
  // "<" and ">" stay in the file name, because only slashes, control characters and bad bytes are
  // replaced.
  EXPECT_EQ(ReadFile(dir.file("a<b>-vm-1.json")), want);
  // The record itself is unchanged.
  EXPECT_EQ(s->Destination.Password, "enciphered");
}

TEST(SpecCopy, AbsentListsAndTablesAreNullAndCreateFailuresAreLogged) {
  TempDir dir;
  BackupSpec s;
  s.Source.VmName = "vm";
  s.Source.VmMoId = "vm-2";
  ferrow::backup::writeSpecToFile(s, dir.path());
  std::string text = ReadFile(dir.file("vm-vm-2.json"));
  // Absent disks, storage and nfsInfo are written as null rather than left out.
  EXPECT_NE(text.find("\n    \"disks\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"storage\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"nfsInfo\": null,\n"), std::string::npos);
  EXPECT_EQ(text.find("retryTimes"), std::string::npos);
  EXPECT_EQ(text.find("\"ssl\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  auto mem = std::make_shared<ferrow::log::MemoryOutput>();
  ferrow::log::Get().AddOutput(mem);
  // A missing target folder does not return an error. The failure is logged as one [E] line that
  // names the path and the open reason.
  ferrow::backup::writeSpecToFile(s, dir.file("missing"));
  // Removed straight away so later tests do not log into this memory output.
  ferrow::log::Get().RemoveOutput(mem);
  const std::string path = dir.file("missing") + "/vm-vm-2.json";
  EXPECT_EQ(mem->Lines(), std::vector<std::string>{"[E] Problem in creating file (" + path + "), reason (open " + path +
                                                   ": no such file or directory)"});
}

TEST(SpecExtend, DiskRecordWithAreaListsReadsAndWritesBack) {
  // How a file that extends the disk record (its keys, then two area lists) uses the codec.
  DiskSpec d;
  // Shows how a record is extended. BindFields registers DiskSpec's own keys on a decoder, and
  // extra Field calls add the two area lists before Run. Extent keys such as "start" and "LENGTH"
  // match regardless of case.
  auto decode = [&d](const std::string& text) {
    ferrow::backup::jsoncodec::Value v;
    if (!ferrow::backup::jsoncodec::Parse(text, v)) return false;
    ferrow::backup::jsoncodec::ObjectDecoder dec;
    ferrow::backup::BindFields(dec, d);
    return dec.Field("changedAreas", d.ChangedAreas).Field("changedAreasAll", d.ChangedAreasAll).Run(v);
  };
  ASSERT_TRUE(decode(R"({"sourcePath":"p","changedAreas":[{"Start":0,"Length":512},{"start":4096,"LENGTH":8}],
                         "changedAreasAll":null})"));
  EXPECT_EQ(d.SourcePath, "p");
  ASSERT_TRUE(d.ChangedAreas.has_value());
  EXPECT_EQ(*d.ChangedAreas, (std::vector<DiskChangeExtent>{{0, 512}, {4096, 8}}));
  EXPECT_FALSE(d.ChangedAreasAll.has_value());
  // Start is an integer field, so -1.5 fails the whole document.
  EXPECT_FALSE(decode(R"({"changedAreas":[{"Start":-1.5}]})"));

  ferrow::backup::jsoncodec::Json j = ferrow::backup::jsoncodec::Json::object();
  // AppendFields writes the disk keys in order. The keys added afterwards follow dsType, because
  // Json keeps insertion order.
  ferrow::backup::AppendFields(j, d);
  j["changedAreas"] = ferrow::backup::ToJson(d.ChangedAreas);
  // A present but empty list is written as [], not null.
  j["changedAreasAll"] = ferrow::backup::ToJson(std::optional<std::vector<DiskChangeExtent>>(std::vector<DiskChangeExtent>{}));
  std::string text = ferrow::backup::jsoncodec::Indented(j);
  EXPECT_NE(text.find("\"dsType\": \"\",\n    \"changedAreas\": [\n        {\n            \"Start\": 0,\n"
                      "            \"Length\": 512\n        },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"changedAreasAll\": []\n}"), std::string::npos) << text;
}

TEST(SpecCopy, NamesFromTheJobFileStayOneFileName) {
  // Each slash, NUL and control character becomes one "_". This includes DEL, the C1 control NEL,
  // and LS and PS. Each invalid byte becomes one "_". "." and ".." are replaced so the name cannot
  // refer to a folder. Spaces, parentheses and valid UTF-8 stay.
  const std::pair<std::string, std::string> cases[] = {
      {"a/../b", "a_.._b"},
      {"..", "__"},
      {".", "_"},
      {std::string("a\0b", 3), "a_b"},
      {"web 01 (copy)", "web 01 (copy)"},
      // Control characters go as "/" does; other UTF-8 stays.
      {"web\n2026-01-01T00:00:00.000Z [E] forged", "web_2026-01-01T00:00:00.000Z [E] forged"},
      {"a\r\t\x1b\x7f" "b", "a____b"},
      {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel_ ls_ ps_"},
      {"bad\xff\xc0\xaf", "bad___"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ferrow::backup::SafeFileName(in), want) << in;
}

// The job's log file and the kept copy of the job file are named from vmName and
// vmMoId by the same rule.
TEST(SpecCopy, KeptCopyNameHasNoControlCharacters) {
  TempDir dir;
  BackupSpec s;
  s.Source.VmName = "web\n2026-01-01T00:00:00.000Z [E] forged";
  s.Source.VmMoId = "vm-\t2";
  // The two cleaned parts are joined with "-". Here the newline and the tab each became "_".
  EXPECT_EQ(ferrow::backup::jobFileBase(s), "web_2026-01-01T00:00:00.000Z [E] forged-vm-_2");
  ferrow::backup::writeSpecToFile(s, dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir.file("web_2026-01-01T00:00:00.000Z [E] forged-vm-_2.json")));
}

// The job file's retryInterval reaches the disk tasks cut to a day, with a
// warning, when it is longer; shorter ones, 0 and negative ones pass as given.
TEST(SpecRetryInterval, LongerThanADayIsCutWithAWarning) {
  // The cap is 86400 seconds. The boundary 86400 passes unchanged, and INT32_MAX is cut.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0}, {-5, -5}, {30, 30}, {86400, 86400}, {86401, 86400}, {2147483647, 86400},
  };
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    BackupSpec spec;
    spec.RetryInterval = given;
    ferrow::backup::Config config;
    ferrow::backup::backupStatus status;
    // The memory output is attached only around TransferJobOf, so it captures that call's warning
    // and nothing else.
    auto mem = std::make_shared<ferrow::log::MemoryOutput>();
    ferrow::log::Get().AddOutput(mem);
    const ferrow::backup::transferJob job = ferrow::backup::TransferJobOf(spec, config, status);
    ferrow::log::Get().RemoveOutput(mem);
    EXPECT_EQ(job.retryInterval, want);
    EXPECT_EQ(spec.RetryInterval, given) << "the record and its kept copy keep the file's value";
    if (given == want) {
      // Values that pass unchanged, including 0 and negative ones, log nothing.
      EXPECT_EQ(mem->Text(), "");
    } else {
      EXPECT_EQ(mem->Lines(), std::vector<std::string>{"[W] Retry interval retryInterval=" + std::to_string(given) +
                                                       " seconds is longer than a day. Using 86400 seconds."});
    }
  }
}

}  // namespace
