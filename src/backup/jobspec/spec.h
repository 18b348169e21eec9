#pragma once
// The job specification: the records decoded from the job's JSON file, its reader,
// the masked copy kept beside the job's log, and the log text of a disk record.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/jobspec/jsoncodec.h"
#include "err/err.h"

namespace ferrow::backup {

// One disk area in bytes: from Start up to, not including, Start + Length.
struct DiskChangeExtent {
  int64_t Start = 0;
  int64_t Length = 0;
  bool operator==(const DiskChangeExtent&) const = default;
  std::string FmtV(bool plus) const;  // {0 512}, with plus {Start:0 Length:512}
};

struct NfsInfo {
  std::string Host;
  std::string SharePath;
  bool operator==(const NfsInfo&) const = default;
};

struct VMConnParam {
  std::string Server;
  uint32_t ServerPort = 0;
  std::string ServerThumbPrint;
  std::string Username;
  std::string Password;  // enciphered
  std::string EsxVersion;
  std::string VmMoId;
  std::string VmName;
  std::string SnapshotId;   // omitted from a written copy when empty
  std::optional<bool> Ssl;  // absent means HTTPS; omitted from a written copy when absent

  // Whether the vSphere session uses HTTPS (absent counts as true).
  bool UseSsl() const { return Ssl.value_or(true); }
};

struct DiskSpec {
  std::string Label;
  int32_t SourceDeviceKey = 0;
  std::string ChangeId;
  std::string PrevChangeId;
  std::string SourceUuid;
  std::string DdbUuid;
  std::string DestinationUuid;
  std::string SourcePath;
  std::string SnapshotPath;
  std::string DestinationPath;
  std::string StoragePath;
  uint64_t TotalBytes = 0;
  uint64_t ChangedBytes = 0;
  // In memory only: never read from the job file nor written with the record.
  std::optional<std::vector<DiskChangeExtent>> ChangedAreas;     // areas this run copies
  std::optional<std::vector<DiskChangeExtent>> ChangedAreasAll;  // all used areas of the disk
  std::string ChangedDataMD5;
  std::string NfsServer;
  std::string NfsShare;
  std::string DsType;

  // "<SourcePath> (Changed <size>, Total <size>)", for %v and %+v alike.
  std::string String() const;
  std::string FmtV(bool) const { return String(); }
};

struct BackupSpec {
  std::string Timestamp;
  uint64_t JobSessionId = 0;
  std::string Type;
  std::string RabbitmqUp;
  std::string RabbitmqDown;
  std::string UserSessionId;  // enciphered
  std::string VmSessionId;
  int32_t Concurrent = 0;
  int32_t RetryInterval = 0;  // omitted from a written copy when 0
  int32_t RetryTimes = 0;     // omitted from a written copy when 0
  VMConnParam Source;
  VMConnParam Destination;
  std::optional<std::vector<DiskSpec>> Disks;  // absent is written as null
  std::string GroupID;
  std::string PolicyName;
  int32_t BackupSpecVer = 0;
  bool SafeToCleanup = false;
  bool VMC = false;
  std::string XportModes;
  std::map<std::string, std::string> Storage;  // empty is written as null
  uint32_t NfsVersion = 0;
  std::map<std::string, backup::NfsInfo> NfsInfo;  // empty is written as null
  std::string VmxData;
  std::string VmxPath;
  std::string VmxfData;
  std::string VmxfPath;
  std::string NvramData;
  std::string NvramPath;
  int64_t HwVersion = 0;
  bool LocalMount = false;
  bool EnableDataVerification = false;
  uint64_t VerifyDataAmount = 0;
  uint64_t MinVerifySize = 0;
  uint64_t MaxVerifySize = 0;
  uint64_t VerifyDataPercentage = 0;
  bool RebackupFailedVerify = false;
  bool ComputeDataMD5 = false;
};

// Decoding under the shared JSON reading rules (jsoncodec.h).
bool DecodeValue(const jsoncodec::Value& v, DiskChangeExtent& out);  // keys "Start", "Length"
bool DecodeValue(const jsoncodec::Value& v, NfsInfo& out);
bool DecodeValue(const jsoncodec::Value& v, VMConnParam& out);
bool DecodeValue(const jsoncodec::Value& v, DiskSpec& out);
bool DecodeValue(const jsoncodec::Value& v, BackupSpec& out);
// Binds the job-file keys of a disk record, for records that extend it.
void BindFields(jsoncodec::ObjectDecoder& d, DiskSpec& disk);

// Encoding, keys in record order (the in-memory area lists are not written).
jsoncodec::Json ToJson(const DiskChangeExtent& e);
jsoncodec::Json ToJson(const NfsInfo& n);
jsoncodec::Json ToJson(const VMConnParam& c);
jsoncodec::Json ToJson(const DiskSpec& d);
jsoncodec::Json ToJson(const BackupSpec& s);
// Adds the job-file keys of a disk record to j, for records that extend it.
void AppendFields(jsoncodec::Json& j, const DiskSpec& d);
// A list of areas: absent as null.
jsoncodec::Json ToJson(const std::optional<std::vector<DiskChangeExtent>>& areas);

// The job file's retryInterval as the pause between a sector's tries: the
// reader logs nothing, so it is bounded (boundedRetryInterval) where the job
// takes it, with its log set up. 0 and below stay as they are (no pause).
int32_t retryIntervalOf(const BackupSpec& spec);

// Reads and decodes the job file. Returns the record, or null and E_readFile or
// E_invalidSpec. Logs nothing.
std::pair<std::shared_ptr<BackupSpec>, err::Err> parseBackupArgs(const std::string& filePath);

// Writes the kept copy of spec, passwords shown as "...", to
// <logFolder>/<vmName>-<vmMoId>.json. Failures are logged, never returned.
void writeSpecToFile(const BackupSpec& spec, const std::string& logFolder);

// name made usable as one file name: "/" and each character that a log line
// escapes (control characters, NUL among them, and bytes that are not UTF-8) become
// "_", and "." or ".." become underscores, so that a name from the job file cannot
// reach another folder.
std::string SafeFileName(std::string name);

// Base name (no folder, no suffix) of the job's files in the log folder:
// "<vmName>-<vmMoId>", made safe to use as one file name.
std::string jobFileBase(const BackupSpec& spec);

}  // namespace ferrow::backup
