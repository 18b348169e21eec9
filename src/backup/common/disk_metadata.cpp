/*
 * Names, writes, reads and restamps the JSON record kept beside a saved disk. ToJson builds the
 * text, with areasJson choosing how each area list's emptiness is written, and loadRecord decodes
 * a file back into a DiskSpecExtended. readSavedCopyRecord turns that record into a
 * SavedCopyRecord, which copyNotHolding judges. restampBackupMetadataDisk loads the record,
 * applies the same check through copyRecordOf and copyNotHolding, then rewrites it through
 * storeBackupMetadataDisk.
 */
#include "backup/common/disk_metadata.h"

#include <cerrno>

#include "backup/common/metadata_file.h"
#include "backup/storage/safefile.h"
#include "log/log.h"

namespace ferrow::backup {

using jsoncodec::Json;
using jsoncodec::ObjectDecoder;
using jsoncodec::Value;

std::string diskMetadataPath(const std::string& diskDestPath) {
  auto at = diskDestPath.rfind(".vmdk");
  if (at == std::string::npos) return diskDestPath + ".json";
  // 5 is the length of ".vmdk", and the text after the last match is kept: "vm/disk.vmdk" gives
  // "vm/disk.json", "vm/disk.vmdk.bak" gives "vm/disk.json.bak".
  return diskDestPath.substr(0, at) + ".json" + diskDestPath.substr(at + 5);
}

namespace {

Json areasJson(const std::optional<std::vector<DiskChangeExtent>>& areas, AreasOrigin origin) {
  // Only a present, empty list of Built origin becomes null; an absent list and every Answer list
  // go to ToJson unchanged.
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

std::string storeBackupMetadataDisk(const DiskSpecExtended& disk, const std::string& root,
                                    const std::string& diskDestPath, bool* unchanged) {
  std::string text;
  try {
    text = jsoncodec::Indented(ToJson(disk));
  } catch (const std::exception& e) {
    log::Error("Problem in marshalling backupMetadataDisk for disk %s, (%v)", disk.SourcePath, e.what());
    if (unchanged) *unchanged = true;
    return e.what();
  }
  return writeLogged(root, diskMetadataPath(diskDestPath), text, "Disk backup metadata stored: (%s)", unchanged);
}

namespace {

std::string loadRecord(const std::string& root, const std::string& filePath, DiskSpecExtended& rec,
                       bool* undecoded = nullptr) {
  return loadDocument(
      root, filePath,
      [&](const Value& v) {
        ObjectDecoder d;
        BindFields(d, rec);
        // The two area lists are bound by name after the DiskSpec fields.
        d.Field("changedAreas", rec.ChangedAreas).Field("changedAreasAll", rec.ChangedAreasAll);
        return d.Run(v);
      },
      undecoded);
}

SavedCopyRecord copyRecordOf(const DiskSpecExtended& rec) {
  // Only the identity and change-id fields are copied; why stays empty and blocked false.
  SavedCopyRecord out;
  out.sourceUuid = rec.SourceUuid;
  out.sourcePath = rec.SourcePath;
  out.changeId = rec.ChangeId;
  out.prevChangeId = rec.PrevChangeId;
  return out;
}

}  // namespace

SavedCopyRecord readSavedCopyRecord(const std::string& root, const std::string& filePath) {
  DiskSpecExtended rec;
  bool undecoded = false;
  if (std::string why = loadRecord(root, filePath, rec, &undecoded); !why.empty()) {
    SavedCopyRecord out;
    out.why = why;
    // A file that is there but could not be read (a folder, a link, a read or
    // NFS error) may hold the record still.
    out.blocked = !undecoded && CheckBelow(root, filePath) != ENOENT;
    return out;
  }
  return copyRecordOf(rec);
}

std::string copyNotHolding(const SavedCopyRecord& record, const std::string& sourceUuid, const std::string& changeId) {
  if (!record.why.empty()) return "has no readable record of the change id it holds (" + record.why + ")";
  if (record.sourceUuid != sourceUuid)
    return "is the copy of another source disk (" + record.sourceUuid + "), not (" + sourceUuid + ")";
  // An empty or "*" changeId never matches, so it always falls through to a refusal. Example: a
  // record with changeId B and prevChangeId A accepts A and B, and refuses C with "holds change id
  // (B), not (C)".
  if (!changeId.empty() && changeId != "*" && (record.changeId == changeId || record.prevChangeId == changeId))
    return "";
  if (record.changeId.empty()) return "has no readable record of the change id it holds (it names none)";
  return "holds change id (" + record.changeId + "), not (" + changeId + ")";
}

SavedDiskOwner readSavedDiskOwner(const std::string& root, const std::string& filePath) {
  const SavedCopyRecord rec = readSavedCopyRecord(root, filePath);
  // On a failed read both fields stay empty, as SavedCopyRecord starts them.
  return {rec.sourceUuid, rec.sourcePath};
}

std::string restampBackupMetadataDisk(const std::string& root, const std::string& diskDestPath,
                                      const std::string& sourceUuid, const std::string& fromId,
                                      const std::string& toId) {
  const std::string path = diskMetadataPath(diskDestPath);
  DiskSpecExtended rec;
  std::string why = loadRecord(root, path, rec);
  if (why.empty()) {
    const SavedCopyRecord held = copyRecordOf(rec);
    // Recorded already (the same snapshot backed up again).
    if (held.sourceUuid == sourceUuid && held.changeId == toId && !toId.empty()) return "";
    // Otherwise the copy must name sourceUuid and hold or have started from fromId.
    why = copyNotHolding(held, sourceUuid, fromId);
  }
  if (!why.empty()) {
    log::Error("Could not record change id (%v) in (%s), reason (the copy %s)", toId, path, why);
    return why;
  }
  // This run's record: from fromId nothing changed, so nothing was copied.
  rec.ChangeId = toId;
  rec.PrevChangeId = fromId;
  rec.ChangedBytes = 0;
  // With Answer origin this present, empty list is written as [] rather than null; ChangedAreasAll
  // keeps the value loaded.
  rec.ChangedAreas = std::vector<DiskChangeExtent>{};
  // The areas in use are read back as written: absent stays null, present and empty [].
  rec.ChangedAreasOrigin = rec.ChangedAreasAllOrigin = AreasOrigin::Answer;
  // unchanged is not passed, so a failed store is only logged and returned.
  return storeBackupMetadataDisk(rec, root, diskDestPath);
}

std::pair<std::shared_ptr<DiskSpecExtended>, std::string> loadDiskBackupMetadata(
    const std::string& root, const std::string& filePath) {
  auto rec = std::make_shared<DiskSpecExtended>();
  std::string err = loadRecord(root, filePath, *rec);
  // A failed load returns no record and is not logged here.
  if (!err.empty()) return {nullptr, err};
  log::Info("Disk backup metadata %s loaded.", filePath);
  return {rec, ""};
}

}  // namespace ferrow::backup
