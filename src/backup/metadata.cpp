/*
 * Reads and writes the backup metadata file that carries one run's outcome to the next.
 * loadLastBackupMetadata decodes the previous status document through loadDocument.
 * getCompleteDiskStatus finds a disk's completed record by source uuid. GetBackupMetadata uses
 * that search to merge the previous completed records into this run's document, which
 * storeBackupMetadata then writes through writeBackupMetadata. refuseOtherMachine compares the vmx
 * path in the last document with this job's, and treats disk uuids as proof that a machine was
 * moved. Copies are made by withJobFieldsOf plus the disk list, and copyDiskStatus places single
 * records into them.
 */
#include "backup/metadata.h"

#include <algorithm>

#include "backup/common/metadata_file.h"
#include "backup/storage/datastore.h"
#include "log/log.h"

namespace ferrow::backup {

using jsoncodec::Json;
using jsoncodec::ObjectDecoder;
using jsoncodec::Value;

namespace {

// ---------------------------------------------------------------- status document decoding

bool decodeErr(const Value& v, err::Err& out) {
  // A null "error" means the stored run had no error. An object gives its code and desc to NewErr.
  if (v.IsNull()) {
    out = nullptr;
    return true;
  }
  std::string code, desc;
  // If this record fails to decode, the whole document fails, because the field callback returns
  // false.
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

std::pair<std::shared_ptr<backupStatus>, std::string> loadLastBackupMetadata(const std::string& root,
                                                                                  const std::string& filePath) {
  auto doc = std::make_shared<backupStatus>();
  // loadDocument gets root, the path and a callback that decodes the parsed value; a non-empty
  // returned text means failure.
  std::string err = loadDocument(root, filePath, [&](const Value& v) {
    return ObjectDecoder()
        .Field("status", doc->Status)
        .Field("proxyStatus", doc->ProxyStatus)
        .Field("error", [&](const Value& e) { return decodeErr(e, doc->Error); })
        .Field("percentage", doc->Percentage)
        .Field("totalBytes", doc->TotalBytes)
        .Field("changedBytes", doc->ChangedBytes)
        .Field("processedBytes", doc->ProcessedBytes)
        .Field("disks", doc->Disks)
        .Field("vmxPath", doc->VmxPath)
        .Run(v);
  });
  if (!err.empty()) return {nullptr, err};
  // numOfDisks is not a stored key. It is taken from the number of records read, and
  // GetBackupMetadata later sizes its merged list by it.
  doc->numOfDisks = static_cast<int>(doc->Disks.size());
  // The whole document is logged as a compact re-encoding.
  log::Info("Backup metadata loaded. %v", jsoncodec::Compact(doc->ToJson()));
  return {doc, ""};
}

namespace {

// Whether d is a record of a completed copy of the disk diskUuid.
bool isCompleteRecordOf(const diskStatus& d, const std::string& diskUuid) {
  // The status must match "complete" exactly.
  return d.Status == "complete" && d.SourceUuid == diskUuid;
}

}  // namespace

const diskStatus* getCompleteDiskStatus(const backupStatus& doc, const std::string& diskUuid) {
  // When several records match, the first one wins.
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
  // An index out of range is ignored without any error.
  if (index >= doc.Disks.size()) return;
  diskStatus& d = doc.Disks[index];
  d = src;
  // The timing fields are zeroed on every copy, whether the record comes from this run or from the
  // previous one.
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
  doc->VmxPath = from.VmxPath;
  // numOfDisks is copied even though Disks is left empty, so a caller can size the list from it.
  doc->numOfDisks = from.numOfDisks;
  return doc;
}

}  // namespace

namespace {

// Whether disk's saved disk lies in folder below root (however either path is
// spelt) and its per-disk file names disk: a copy of the disk is kept there.
bool savedInFolder(const MachineDisk& disk, const std::string& root, const std::string& folder) {
  // A disk with no saved path gives no evidence.
  if (disk.savedPath.empty()) return false;
  const std::string file = diskMetadataPath(disk.savedPath);
  // The disk's own per-disk file is compared, by storage place, with a file of the same base name
  // inside folder below root. This is how differently spelt paths to one place are matched.
  if (storagePlaceOf(disk.root, file) != storagePlaceOf(root, JoinPath({folder, BasePath(file)}))) return false;
  // The file must also name this disk's source uuid; a file left by another disk in that place
  // does not count.
  return readSavedDiskOwner(disk.root, file).sourceUuid == disk.sourceUuid;
}

}  // namespace

err::Err refuseOtherMachine(const backupStatus* last, const std::string& root, const std::string& folder,
                            const std::string& vmxPath, const std::vector<MachineDisk>& disks) {
  // There is nothing to refuse when there is no last document, when it names no vmx file, or when
  // it names this one.
  if (!last || last->VmxPath.empty() || last->VmxPath == vmxPath) return nullptr;
  for (const MachineDisk& disk : disks) {
    // A disk without a source uuid cannot match a record, so it is skipped.
    if (disk.sourceUuid.empty()) continue;
    // Any record counts, not only a completed copy's: a machine moved after a
    // backup that failed is still recorded there by its disks.
    for (const diskStatus& d : last->Disks) {
      if (d.SourceUuid == disk.sourceUuid) return nullptr;
    }
  }
  // The file records the last job's disks only: a disk that an earlier job of the
  // machine saved there is known by its own copy.
  for (const MachineDisk& disk : disks) {
    // The second loop reads files from storage, and it runs only after the in-memory records gave
    // no match.
    if (!disk.sourceUuid.empty() && savedInFolder(disk, root, folder)) return nullptr;
  }
  return err::NewErr("ebackup-destination-location",
                     log::Sprintf("The machine folder (%v) holds the copies of another machine (%v); machine (%v) is "
                                  "not saved over them. To replace them, remove that folder's configuration copies "
                                  "and %v first.",
                                  folder, last->VmxPath, vmxPath, BACKUP_METADATA_FILE));
}

std::shared_ptr<backupStatus> documentCopy(const backupStatus& doc) {
  auto copy = withJobFieldsOf(doc);
  // The disk records are copied by value, so changing the copy leaves doc unchanged.
  copy->Disks = doc.Disks;
  return copy;
}

std::shared_ptr<backupStatus> withoutCompleteDisk(const backupStatus& last, const std::string& diskUuid,
                                                  const diskStatus& now) {
  // This returns null when there is nothing to replace, so the caller stores nothing.
  if (!getCompleteDiskStatus(last, diskUuid)) return nullptr;
  auto doc = documentCopy(last);
  for (std::size_t i = 0; i < doc->Disks.size(); ++i) {
    // Every matching record is replaced, not only the first.
    if (isCompleteRecordOf(doc->Disks[i], diskUuid)) copyDiskStatus(*doc, now, i);
  }
  return doc;
}

std::shared_ptr<const backupStatus> GetBackupMetadata(
    const std::shared_ptr<const backupStatus>& current,
    const std::shared_ptr<const backupStatus>& lastBackupMetadata) {
  if (current->Status == "complete" || !lastBackupMetadata) return current;
  auto merged = withJobFieldsOf(*current);
  // The list is sized by numOfDisks, clamped at 0. For example, numOfDisks 3 with two current
  // records leaves the third record at its defaults.
  merged->Disks.resize(static_cast<std::size_t>(std::max(current->numOfDisks, 0)));
  for (std::size_t i = 0; i < merged->Disks.size() && i < current->Disks.size(); ++i) {
    const diskStatus& now = current->Disks[i];
    // A disk that completed in this run keeps this run's record. Otherwise the previous run's
    // completed record of the same uuid is used, and when there is none this run's record stays.
    const diskStatus* before =
        now.Status == "complete" ? nullptr : getCompleteDiskStatus(*lastBackupMetadata, now.SourceUuid);
    copyDiskStatus(*merged, before ? *before : now, i);
  }
  return merged;
}

std::string backupMetadataText(const backupStatus& doc) {
  Json j = doc.ToJson();
  // The error is never stored in the file; vmxPath is written from the document only when it names
  // a machine.
  j.erase("error");
  if (!doc.VmxPath.empty()) j["vmxPath"] = doc.VmxPath;
  return jsoncodec::Indented(j);
}

std::string writeBackupMetadata(const std::string& root, const std::string& metadataPath, const backupStatus& doc) {
  std::string text;
  // Encoding may throw. The exception is caught, logged, and its message is returned as the
  // failure text.
  try {
    text = backupMetadataText(doc);
  } catch (const std::exception& e) {
    log::Error("Problem in marshalling status (%v)", e.what());
    return e.what();
  }
  return writeLogged(root, metadataPath, text, "Backup metadata successfully stored in (%s)");
}

void storeBackupMetadata(const std::string& root, const std::string& metadataPath, const std::shared_ptr<const backupStatus>& current,
                         const std::shared_ptr<const backupStatus>& lastBackupMetadata) {
  if (metadataPath.empty()) return;
  // The failure text that writeBackupMetadata returns is dropped here; only its log lines remain.
  writeBackupMetadata(root, metadataPath, *GetBackupMetadata(current, lastBackupMetadata));
}

}  // namespace ferrow::backup
