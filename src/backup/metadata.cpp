#include "backup/metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "log/log.h"

namespace ferrow::backup {

using jsoncodec::Json;
using jsoncodec::ObjectDecoder;
using jsoncodec::Value;

namespace {

// ---------------------------------------------------------------- files

struct writeResult {
  std::string err;      // "" on success
  bool create = false;  // the failure was in creating the file
};

// Makes a rename or a new name in folder dir durable.
std::string syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return jsoncodec::PathError("open", dir, errno);
  std::string err;
  if (::fsync(fd) != 0) err = jsoncodec::PathError("sync", dir, errno);
  ::close(fd);
  return err;
}

// Writes text to a fresh file beside path (0666 less the umask, never an existing
// file or link) and renames it over path once it is complete on disk; the folder
// is synced too, so that the new content outlives a crash right after.
writeResult replaceFile(const std::string& path, const std::string& text) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = log::Sprintf("%s.%s.%08x.tmp", dir, base, rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return {jsoncodec::PathError("open", path, errno), true};

  std::string err;
  std::size_t done = 0;
  while (err.empty() && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = jsoncodec::PathError("write", path, errno);
    else
      done += static_cast<std::size_t>(n);
  }
  if (err.empty() && ::fsync(fd) != 0) err = jsoncodec::PathError("sync", path, errno);
  if (::close(fd) != 0 && err.empty()) err = jsoncodec::PathError("close", path, errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = jsoncodec::PathError("rename", path, errno);
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return {err, false};
  }
  return {syncFolder(dir.empty() ? "." : dir), false};
}

// Logs the outcome of writing one metadata file with the given success line;
// returns the failure text, "" on success.
std::string writeLogged(const std::string& path, const std::string& text, const char* successLine) {
  writeResult r = replaceFile(path, text);
  if (r.create) {
    log::Error("Problem in Creating file (%s), reason (%v)", path, r.err);
  } else if (!r.err.empty()) {
    log::Error("Problem in writing file (%s), reason (%v)", path, r.err);
  } else {
    log::Info(successLine, path);
  }
  return r.err;
}

// Reads a metadata file up to its first NUL byte (kept, so that text after the
// document makes it invalid) and decodes it with decode.
template <class F>
std::string loadDocument(const std::string& filePath, F decode) {
  std::string data;
  std::string err;
  if (!jsoncodec::ReadFileUntilNul(filePath, data, &err)) return err;
  Value doc;
  std::string why;
  if (!jsoncodec::Parse(data, doc, &why)) return log::Sprintf("decode %s: %s", filePath, why);
  if (!decode(doc))
    return log::Sprintf("decode %s: a value has the wrong type or does not fit its field", filePath);
  return "";
}

// ---------------------------------------------------------------- status document decoding

bool decodeErr(const Value& v, err::Err& out) {
  if (v.IsNull()) {
    out = nullptr;
    return true;
  }
  std::string code, desc;
  if (!ObjectDecoder().Field("code", code).Field("desc", desc).Run(v)) return false;
  out = err::NewErr(code, desc);
  return true;
}

}  // namespace

bool DecodeValue(const Value& v, diskStatus& d) {
  return ObjectDecoder()
      .Field("status", d.Status)
      .Field("closeState", d.CloseState)
      .Field("label", d.Label)
      .Field("sourceDeviceKey", d.SourceDeviceKey)
      .Field("changeId", d.ChangeId)
      .Field("sourceUuid", d.SourceUuid)
      .Field("destinationUuid", d.DestinationUuid)
      .Field("sourcePath", d.SourcePath)
      .Field("snapshotPath", d.SnapshotPath)
      .Field("destinationPath", d.DestinationPath)
      .Field("totalBytes", d.TotalBytes)
      .Field("changedBytes", d.ChangedBytes)
      .Field("processedBytes", d.ProcessedBytes)
      .Field("srcTransportMode", d.SrcTransportMode)
      .Field("dstTransportMode", d.DstTransportMode)
      .Field("srcReadTime", d.SrcReadTime)
      .Field("dstWriteTime", d.DstWriteTime)
      .Field("transferDuration", d.TransferDuration)
      .Run(v);
}

// ---------------------------------------------------------------- backup metadata file

std::pair<std::shared_ptr<backupStatus>, std::string> loadLastBackupMetadata(const std::string& filePath) {
  auto doc = std::make_shared<backupStatus>();
  std::string err = loadDocument(filePath, [&](const Value& v) {
    return ObjectDecoder()
        .Field("status", doc->Status)
        .Field("proxyStatus", doc->ProxyStatus)
        .Field("error", [&](const Value& e) { return decodeErr(e, doc->Error); })
        .Field("percentage", doc->Percentage)
        .Field("totalBytes", doc->TotalBytes)
        .Field("changedBytes", doc->ChangedBytes)
        .Field("processedBytes", doc->ProcessedBytes)
        .Field("disks", doc->Disks)
        .Run(v);
  });
  if (!err.empty()) return {nullptr, err};
  doc->numOfDisks = static_cast<int>(doc->Disks.size());
  log::Info("Backup metadata loaded. %v", jsoncodec::Compact(doc->ToJson()));
  return {doc, ""};
}

namespace {

// Whether d is a record of a completed copy of the disk diskUuid.
bool isCompleteRecordOf(const diskStatus& d, const std::string& diskUuid) {
  return d.Status == "complete" && d.SourceUuid == diskUuid;
}

}  // namespace

const diskStatus* getCompleteDiskStatus(const backupStatus& doc, const std::string& diskUuid) {
  for (const diskStatus& d : doc.Disks) {
    if (isCompleteRecordOf(d, diskUuid)) return &d;
  }
  return nullptr;
}

std::string GetDiskChangedId(const backupStatus& doc, const std::string& diskUuid) {
  const diskStatus* d = getCompleteDiskStatus(doc, diskUuid);
  return d ? d->ChangeId : "*";
}

void copyDiskStatus(backupStatus& doc, const diskStatus& src, std::size_t index) {
  if (index >= doc.Disks.size()) return;
  diskStatus& d = doc.Disks[index];
  d = src;
  d.SrcReadTime = 0;
  d.DstWriteTime = 0;
}

namespace {

// A new document with the job's fields of from (its disks left out).
std::shared_ptr<backupStatus> withJobFieldsOf(const backupStatus& from) {
  auto doc = std::make_shared<backupStatus>();
  doc->Status = from.Status;
  doc->ProxyStatus = from.ProxyStatus;
  doc->TotalBytes = from.TotalBytes;
  doc->ChangedBytes = from.ChangedBytes;
  doc->ProcessedBytes = from.ProcessedBytes;
  doc->Percentage = from.Percentage;
  doc->Error = from.Error;
  doc->numOfDisks = from.numOfDisks;
  return doc;
}

}  // namespace

std::shared_ptr<backupStatus> withoutCompleteDisk(const backupStatus& last, const std::string& diskUuid,
                                                  const diskStatus& now) {
  if (!getCompleteDiskStatus(last, diskUuid)) return nullptr;
  auto doc = withJobFieldsOf(last);
  doc->Disks = last.Disks;
  for (std::size_t i = 0; i < doc->Disks.size(); ++i) {
    if (isCompleteRecordOf(doc->Disks[i], diskUuid)) copyDiskStatus(*doc, now, i);
  }
  return doc;
}

std::shared_ptr<const backupStatus> GetBackupMetadata(
    const std::shared_ptr<const backupStatus>& current,
    const std::shared_ptr<const backupStatus>& lastBackupMetadata) {
  if (current->Status == "complete" || !lastBackupMetadata) return current;
  auto merged = withJobFieldsOf(*current);
  merged->Disks.resize(static_cast<std::size_t>(std::max(current->numOfDisks, 0)));
  for (std::size_t i = 0; i < merged->Disks.size() && i < current->Disks.size(); ++i) {
    const diskStatus& now = current->Disks[i];
    const diskStatus* before =
        now.Status == "complete" ? nullptr : getCompleteDiskStatus(*lastBackupMetadata, now.SourceUuid);
    copyDiskStatus(*merged, before ? *before : now, i);
  }
  return merged;
}

std::string backupMetadataText(const backupStatus& doc) {
  Json j = doc.ToJson();
  j.erase("error");
  return jsoncodec::Indented(j);
}

std::string writeBackupMetadata(const std::string& metadataPath, const backupStatus& doc) {
  std::string text;
  try {
    text = backupMetadataText(doc);
  } catch (const std::exception& e) {
    log::Error("Problem in marshalling status (%v)", e.what());
    return e.what();
  }
  return writeLogged(metadataPath, text, "Backup metadata successfully stored in (%s)");
}

void storeBackupMetadata(const std::string& metadataPath, const std::shared_ptr<const backupStatus>& current,
                         const std::shared_ptr<const backupStatus>& lastBackupMetadata) {
  if (metadataPath.empty()) return;
  writeBackupMetadata(metadataPath, *GetBackupMetadata(current, lastBackupMetadata));
}

// ---------------------------------------------------------------- per-disk metadata file

std::string diskMetadataPath(const std::string& diskDestPath) {
  auto at = diskDestPath.find(".vmdk");
  if (at == std::string::npos) return diskDestPath + ".json";
  return diskDestPath.substr(0, at) + ".json" + diskDestPath.substr(at + 5);
}

namespace {

Json areasJson(const std::optional<std::vector<DiskChangeExtent>>& areas, AreasOrigin origin) {
  if (areas && areas->empty() && origin == AreasOrigin::Built) return nullptr;
  return ToJson(areas);
}

}  // namespace

Json ToJson(const DiskSpecExtended& disk) {
  Json j = Json::object();
  AppendFields(j, disk);
  j["changedAreas"] = areasJson(disk.ChangedAreas, disk.ChangedAreasOrigin);
  j["changedAreasAll"] = areasJson(disk.ChangedAreasAll, disk.ChangedAreasAllOrigin);
  return j;
}

void storeBackupMetadataDisk(const DiskSpecExtended& disk, const std::string& diskDestPath) {
  std::string text;
  try {
    text = jsoncodec::Indented(ToJson(disk));
  } catch (const std::exception& e) {
    log::Error("Problem in marshalling backupMetadataDisk for disk %s, (%v)", disk.SourcePath, e.what());
    return;
  }
  writeLogged(diskMetadataPath(diskDestPath), text, "Disk backup metadata stored: (%s)");
}

std::pair<std::shared_ptr<DiskSpecExtended>, std::string> loadDiskBackupMetadata(
    const std::string& filePath) {
  auto rec = std::make_shared<DiskSpecExtended>();
  std::string err = loadDocument(filePath, [&](const Value& v) {
    ObjectDecoder d;
    BindFields(d, *rec);
    d.Field("changedAreas", rec->ChangedAreas).Field("changedAreasAll", rec->ChangedAreasAll);
    return d.Run(v);
  });
  if (!err.empty()) return {nullptr, err};
  log::Info("Disk backup metadata %s loaded.", filePath);
  return {rec, ""};
}

}  // namespace ferrow::backup
