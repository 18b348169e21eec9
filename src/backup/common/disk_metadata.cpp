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

std::string loadRecord(const std::string& root, const std::string& filePath, DiskSpecExtended& rec) {
  return loadDocument(root, filePath, [&](const Value& v) {
    ObjectDecoder d;
    BindFields(d, rec);
    d.Field("changedAreas", rec.ChangedAreas).Field("changedAreasAll", rec.ChangedAreasAll);
    return d.Run(v);
  });
}

}  // namespace

SavedCopyRecord readSavedCopyRecord(const std::string& root, const std::string& filePath) {
  DiskSpecExtended rec;
  SavedCopyRecord out;
  out.why = loadRecord(root, filePath, rec);
  if (!out.why.empty()) {
    const int e = CheckBelow(root, filePath);
    out.blocked = e != 0 && e != ENOENT;
  } else {
    out.sourceUuid = rec.SourceUuid;
    out.sourcePath = rec.SourcePath;
    out.changeId = rec.ChangeId;
    out.prevChangeId = rec.PrevChangeId;
  }
  return out;
}

SavedDiskOwner readSavedDiskOwner(const std::string& root, const std::string& filePath) {
  const SavedCopyRecord rec = readSavedCopyRecord(root, filePath);
  return {rec.sourceUuid, rec.sourcePath};
}

std::string restampBackupMetadataDisk(const std::string& root, const std::string& diskDestPath,
                                      const std::string& fromId, const std::string& toId) {
  const std::string path = diskMetadataPath(diskDestPath);
  DiskSpecExtended rec;
  std::string why = loadRecord(root, path, rec);
  if (why.empty() && rec.ChangeId != fromId)
    why = log::Sprintf("it names change id (%v), not (%v)", rec.ChangeId, fromId);
  if (!why.empty()) {
    log::Error("Could not record change id (%v) in (%s), reason (%v)", toId, path, why);
    return why;
  }
  if (rec.ChangeId == toId) return "";
  // This run's record: from fromId nothing changed, so nothing was copied.
  rec.ChangeId = toId;
  rec.PrevChangeId = fromId;
  rec.ChangedBytes = 0;
  rec.ChangedAreas = std::vector<DiskChangeExtent>{};
  // The areas in use are read back as written: absent stays null, present and empty [].
  rec.ChangedAreasOrigin = rec.ChangedAreasAllOrigin = AreasOrigin::Answer;
  std::string text;
  try {
    text = jsoncodec::Indented(ToJson(rec));
  } catch (const std::exception& e) {
    log::Error("Problem in marshalling backupMetadataDisk for disk %s, (%v)", rec.SourcePath, e.what());
    return e.what();
  }
  return writeLogged(root, path, text, "Disk backup metadata stored: (%s)");
}

std::pair<std::shared_ptr<DiskSpecExtended>, std::string> loadDiskBackupMetadata(
    const std::string& root, const std::string& filePath) {
  auto rec = std::make_shared<DiskSpecExtended>();
  std::string err = loadRecord(root, filePath, *rec);
  if (!err.empty()) return {nullptr, err};
  log::Info("Disk backup metadata %s loaded.", filePath);
  return {rec, ""};
}

}  // namespace ferrow::backup
