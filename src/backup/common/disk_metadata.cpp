#include "backup/common/disk_metadata.h"

#include "backup/common/metadata_file.h"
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

SavedDiskOwner readSavedDiskOwner(const std::string& root, const std::string& filePath) {
  DiskSpecExtended rec;
  const std::string err = loadDocument(root, filePath, [&](const Value& v) {
    ObjectDecoder d;
    BindFields(d, rec);
    d.Field("changedAreas", rec.ChangedAreas).Field("changedAreasAll", rec.ChangedAreasAll);
    return d.Run(v);
  });
  if (!err.empty()) return {};
  return {rec.SourceUuid, rec.SourcePath};
}

std::pair<std::shared_ptr<DiskSpecExtended>, std::string> loadDiskBackupMetadata(
    const std::string& root, const std::string& filePath) {
  auto rec = std::make_shared<DiskSpecExtended>();
  std::string err = loadDocument(root, filePath, [&](const Value& v) {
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
