/*
 * Decodes the job's JSON file into BackupSpec and its nested records, and encodes them back with
 * the same keys, so a written copy can be read again. Each record kind has a DecodeValue that
 * binds key names to fields through ObjectDecoder, and a ToJson that writes those keys in the same
 * order. The disk record's keys live in BindFields and AppendFields so that records extending a
 * disk can reuse them. parseBackupArgs reads and decodes a job file. writeSpecToFile masks both
 * passwords on a copy, re-encodes it and writes it under a name that SafeFileName has made usable.
 */
#include "backup/jobspec/spec.h"

#include "backup/jobspec/config.h"
#include "backup/jobspec/sizes.h"
#include "log/escape.h"
#include "log/log.h"

namespace ferrow::backup {

using jsoncodec::Json;
using jsoncodec::ObjectDecoder;
using jsoncodec::Value;

// The plus form spells out the field names, e.g. Start 4096 and Length 512 give "{Start:4096
// Length:512}" against "{4096 512}".
std::string DiskChangeExtent::FmtV(bool plus) const {
  return plus ? log::Sprintf("{Start:%d Length:%d}", Start, Length) : log::Sprintf("{%d %d}", Start, Length);
}

std::string DiskSpec::String() const {
  // Both sizes go through byteToSize, so the text shows readable units rather than raw byte
  // counts.
  return log::Sprintf("%v (Changed %s, Total %s)", SourcePath, byteToSize(ChangedBytes), byteToSize(TotalBytes));
}

int32_t retryIntervalOf(const BackupSpec& spec) {
  // Checking first keeps a negative value away from the unsigned cast below, where -1 would become
  // 2^64-1 and be bounded as a huge interval.
  if (spec.RetryInterval <= 0) return spec.RetryInterval;
  // The key name is passed so that boundedRetryInterval can name the setting it bounds; its result
  // is narrowed back to int32.
  return static_cast<int32_t>(boundedRetryInterval("retryInterval", static_cast<uint64_t>(spec.RetryInterval)));
}

// ---------------------------------------------------------------- decoding

bool DecodeValue(const Value& v, DiskChangeExtent& out) {
  // These keys are capitalised, unlike every other key here, and they match
  // ToJson(DiskChangeExtent), so a written extent reads back.
  return ObjectDecoder().Field("Start", out.Start).Field("Length", out.Length).Run(v);
}

bool DecodeValue(const Value& v, NfsInfo& out) {
  return ObjectDecoder().Field("host", out.Host).Field("sharePath", out.SharePath).Run(v);
}

bool DecodeValue(const Value& v, VMConnParam& out) {
  return ObjectDecoder()
      .Field("server", out.Server)
      .Field("serverPort", out.ServerPort)
      .Field("serverThumbPrint", out.ServerThumbPrint)
      .Field("username", out.Username)
      .Field("password", out.Password)
      .Field("esxVersion", out.EsxVersion)
      .Field("vmMoId", out.VmMoId)
      .Field("vmName", out.VmName)
      .Field("snapshotId", out.SnapshotId)
      .Field("ssl", out.Ssl)
      .Run(v);
}

// The key list and order must stay the same as AppendFields; a key added to only one side is lost
// on a round trip. ChangedAreas and ChangedAreasAll are bound in neither.
void BindFields(ObjectDecoder& d, DiskSpec& out) {
  d.Field("label", out.Label)
      .Field("sourceDeviceKey", out.SourceDeviceKey)
      .Field("changeId", out.ChangeId)
      .Field("prevChangeId", out.PrevChangeId)
      .Field("sourceUuid", out.SourceUuid)
      .Field("ddbUuid", out.DdbUuid)
      .Field("destinationUuid", out.DestinationUuid)
      .Field("sourcePath", out.SourcePath)
      .Field("snapshotPath", out.SnapshotPath)
      .Field("destinationPath", out.DestinationPath)
      .Field("storagePath", out.StoragePath)
      .Field("totalBytes", out.TotalBytes)
      .Field("changedBytes", out.ChangedBytes)
      .Field("changedDataMD5", out.ChangedDataMD5)
      .Field("nfsServer", out.NfsServer)
      .Field("nfsShare", out.NfsShare)
      .Field("dsType", out.DsType);
}

bool DecodeValue(const Value& v, DiskSpec& out) {
  // The decoder is built in steps rather than chained because BindFields fills a decoder that it
  // is handed by reference.
  ObjectDecoder d;
  BindFields(d, out);
  return d.Run(v);
}

bool DecodeValue(const Value& v, BackupSpec& out) {
  // Several keys differ from their field names ("vmc" into VMC, "transportModes" into XportModes,
  // "backupSpecVersion" into BackupSpecVer, "hardwareVersion" into HwVersion). ToJson(BackupSpec)
  // must use the same spellings.
  return ObjectDecoder()
      .Field("timestamp", out.Timestamp)
      .Field("jobSessionId", out.JobSessionId)
      .Field("type", out.Type)
      .Field("rabbitmqUp", out.RabbitmqUp)
      .Field("rabbitmqDown", out.RabbitmqDown)
      .Field("userSessionId", out.UserSessionId)
      .Field("vmSessionId", out.VmSessionId)
      .Field("concurrent", out.Concurrent)
      .Field("retryInterval", out.RetryInterval)
      .Field("retryTimes", out.RetryTimes)
      .Field("source", out.Source)
      .Field("destination", out.Destination)
      .Field("disks", out.Disks)
      .Field("groupId", out.GroupID)
      .Field("policyName", out.PolicyName)
      .Field("backupSpecVersion", out.BackupSpecVer)
      .Field("safeToCleanup", out.SafeToCleanup)
      .Field("vmc", out.VMC)
      .Field("transportModes", out.XportModes)
      .Field("storage", out.Storage)
      .Field("nfsVersion", out.NfsVersion)
      .Field("nfsInfo", out.NfsInfo)
      .Field("vmxData", out.VmxData)
      .Field("vmxPath", out.VmxPath)
      .Field("vmxfData", out.VmxfData)
      .Field("vmxfPath", out.VmxfPath)
      .Field("nvramData", out.NvramData)
      .Field("nvramPath", out.NvramPath)
      .Field("hardwareVersion", out.HwVersion)
      .Field("localMount", out.LocalMount)
      .Field("enableDataVerification", out.EnableDataVerification)
      .Field("verifyDataAmount", out.VerifyDataAmount)
      .Field("minVerifySize", out.MinVerifySize)
      .Field("maxVerifySize", out.MaxVerifySize)
      .Field("verifyDataPercentage", out.VerifyDataPercentage)
      .Field("rebackupFailedVerify", out.RebackupFailedVerify)
      .Field("computeDataMD5", out.ComputeDataMD5)
      .Run(v);
}

// ---------------------------------------------------------------- encoding

Json ToJson(const DiskChangeExtent& e) {
  Json j = Json::object();
  j["Start"] = e.Start;
  j["Length"] = e.Length;
  return j;
}

Json ToJson(const std::optional<std::vector<DiskChangeExtent>>& areas) {
  // An absent list is written as null; each present extent becomes an object with the capitalised
  // keys.
  return jsoncodec::ListOrNull(areas, [](const DiskChangeExtent& e) { return ToJson(e); });
}

Json ToJson(const NfsInfo& n) {
  Json j = Json::object();
  j["host"] = n.Host;
  j["sharePath"] = n.SharePath;
  return j;
}

// The password is written exactly as it is held, which is why writeSpecToFile masks it before
// calling this.
Json ToJson(const VMConnParam& c) {
  Json j = Json::object();
  j["server"] = c.Server;
  j["serverPort"] = c.ServerPort;
  j["serverThumbPrint"] = c.ServerThumbPrint;
  j["username"] = c.Username;
  j["password"] = c.Password;
  j["esxVersion"] = c.EsxVersion;
  j["vmMoId"] = c.VmMoId;
  j["vmName"] = c.VmName;
  // snapshotId is left out when it is empty. ssl is written only when it is set, and then with its
  // value, so an explicit false survives while an absent value stays absent.
  if (!c.SnapshotId.empty()) j["snapshotId"] = c.SnapshotId;
  if (c.Ssl) j["ssl"] = *c.Ssl;
  return j;
}

void AppendFields(Json& j, const DiskSpec& d) {
  // This must mirror BindFields key for key.
  j["label"] = d.Label;
  j["sourceDeviceKey"] = d.SourceDeviceKey;
  j["changeId"] = d.ChangeId;
  j["prevChangeId"] = d.PrevChangeId;
  j["sourceUuid"] = d.SourceUuid;
  j["ddbUuid"] = d.DdbUuid;
  j["destinationUuid"] = d.DestinationUuid;
  j["sourcePath"] = d.SourcePath;
  j["snapshotPath"] = d.SnapshotPath;
  j["destinationPath"] = d.DestinationPath;
  j["storagePath"] = d.StoragePath;
  j["totalBytes"] = d.TotalBytes;
  j["changedBytes"] = d.ChangedBytes;
  j["changedDataMD5"] = d.ChangedDataMD5;
  j["nfsServer"] = d.NfsServer;
  j["nfsShare"] = d.NfsShare;
  j["dsType"] = d.DsType;
}

Json ToJson(const DiskSpec& d) {
  Json j = Json::object();
  AppendFields(j, d);
  return j;
}

Json ToJson(const BackupSpec& s) {
  Json j = Json::object();
  j["timestamp"] = s.Timestamp;
  j["jobSessionId"] = s.JobSessionId;
  j["type"] = s.Type;
  j["rabbitmqUp"] = s.RabbitmqUp;
  j["rabbitmqDown"] = s.RabbitmqDown;
  j["userSessionId"] = s.UserSessionId;
  j["vmSessionId"] = s.VmSessionId;
  j["concurrent"] = s.Concurrent;
  // The two retry keys are written only when they are non-zero.
  if (s.RetryInterval != 0) j["retryInterval"] = s.RetryInterval;
  if (s.RetryTimes != 0) j["retryTimes"] = s.RetryTimes;
  j["source"] = ToJson(s.Source);
  j["destination"] = ToJson(s.Destination);
  // Disks that are absent are written as null; each disk goes through ToJson(DiskSpec).
  j["disks"] = jsoncodec::ListOrNull(s.Disks, [](const DiskSpec& d) { return ToJson(d); });
  j["groupId"] = s.GroupID;
  j["policyName"] = s.PolicyName;
  j["backupSpecVersion"] = s.BackupSpecVer;
  j["safeToCleanup"] = s.SafeToCleanup;
  j["vmc"] = s.VMC;
  j["transportModes"] = s.XportModes;
  // Each map becomes an object of its values, and an empty map becomes null.
  j["storage"] = jsoncodec::TableOrNull(s.Storage, [](const std::string& v) { return Json(v); });
  j["nfsVersion"] = s.NfsVersion;
  j["nfsInfo"] = jsoncodec::TableOrNull(s.NfsInfo, [](const NfsInfo& n) { return ToJson(n); });
  j["vmxData"] = s.VmxData;
  j["vmxPath"] = s.VmxPath;
  j["vmxfData"] = s.VmxfData;
  j["vmxfPath"] = s.VmxfPath;
  j["nvramData"] = s.NvramData;
  j["nvramPath"] = s.NvramPath;
  j["hardwareVersion"] = s.HwVersion;
  j["localMount"] = s.LocalMount;
  j["enableDataVerification"] = s.EnableDataVerification;
  j["verifyDataAmount"] = s.VerifyDataAmount;
  j["minVerifySize"] = s.MinVerifySize;
  j["maxVerifySize"] = s.MaxVerifySize;
  j["verifyDataPercentage"] = s.VerifyDataPercentage;
  j["rebackupFailedVerify"] = s.RebackupFailedVerify;
  j["computeDataMD5"] = s.ComputeDataMD5;
  return j;
}

// ---------------------------------------------------------------- files

std::pair<std::shared_ptr<BackupSpec>, err::Err> parseBackupArgs(const std::string& filePath) {
  std::string data;
  // A read failure and a decode failure give different errors, so a caller can tell a missing file
  // from a malformed one.
  if (!jsoncodec::ReadFileUntilNul(filePath, data)) return {nullptr, err::E_readFile};
  // The decoder fills a new record, so no values from an earlier spec can mix in.
  auto spec = std::make_shared<BackupSpec>();
  if (!jsoncodec::DecodeDocument(data, *spec)) return {nullptr, err::E_invalidSpec};
  return {spec, nullptr};
}

std::string SafeFileName(std::string name) {
  // A "/" would reach another folder, a NUL cut the path short, a line feed or
  // another control character garble every listing of the folder.
  name = log::ReplaceControls(name, "_");
  // Slashes are replaced after the control characters, on the string that ReplaceControls
  // returned.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // assign keeps the length, so "." becomes "_" and ".." becomes "__", and neither can name the
  // current folder or its parent.
  if (name == "." || name == "..") name.assign(name.size(), '_');
  return name;
}

std::string jobFileBase(const BackupSpec& spec) {
  // For example, VmName "db/1" and VmMoId "vm-42" give "db_1-vm-42".
  return SafeFileName(spec.Source.VmName + "-" + spec.Source.VmMoId);
}

void writeSpecToFile(const BackupSpec& spec, const std::string& logFolder) {
  // The copy is a re-encoding of the record: unknown input keys and the in-memory
  // area lists never reach it, and no password does.
  BackupSpec specForLog = spec;
  // The masking is done on the copy, so the caller's spec keeps its passwords for the connections.
  specForLog.Source.Password = "...";
  specForLog.Destination.Password = "...";
  bool ok = false;
  // Indented reports failure through ok instead of returning text, and on failure no file is
  // written.
  std::string text = jsoncodec::Indented(ToJson(specForLog), &ok);
  if (!ok) {
    log::Error("Problem in marshalling spec (%v)", std::string("value has no JSON form"));
    return;
  }
  // The name comes from the unmasked spec; VmName and VmMoId are the same in both, so the name
  // does not change.
  std::string path = logFolder + "/" + jobFileBase(spec) + ".json";
  bool createErr = false;
  std::string e = jsoncodec::WriteTextFile(path, text, &createErr);
  // A failure is logged only when the writer flags it as a creation failure; other non-empty texts
  // pass without a log line.
  if (!e.empty() && createErr) log::Error("Problem in creating file (%s), reason (%v)", path, e);
}

}  // namespace ferrow::backup
