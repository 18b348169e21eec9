#pragma once
// The metadata files that carry one backup's outcome to the next backup and to a
// restore: the backup metadata file beside the vmx file (the job status document,
// merged with the previous run's completed disks) and the per-disk metadata file
// beside each saved disk (the disk record with the areas copied and in use).
// Both are written under a temporary name in the same folder and renamed into
// place, so a crash never leaves a half-written file.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/jsoncodec.h"
#include "backup/spec.h"
#include "backup/status.h"

namespace ferrow::backup {

inline constexpr const char* BACKUP_METADATA_FILE = "backupMetadata.json";

// ---------------------------------------------------------------- backup metadata file

// A disk record of the file, under the shared JSON reading rules.
bool DecodeValue(const jsoncodec::Value& v, diskStatus& d);

// Reads and decodes the file. Returns the document, or null and the error text
// (as a rule the file does not exist yet). Logs "Backup metadata loaded. ..." on success.
std::pair<std::shared_ptr<backupStatus>, std::string> loadLastBackupMetadata(const std::string& filePath);

// The first disk record whose status is exactly "complete" and whose sourceUuid is
// diskUuid, or null.
const diskStatus* getCompleteDiskStatus(const backupStatus& doc, const std::string& diskUuid);

// The changeId of that record, or "*" when there is none.
std::string GetDiskChangedId(const backupStatus& doc, const std::string& diskUuid);

// Copies src into record index of doc (nothing when index is out of range);
// srcReadTime and dstWriteTime are left at 0.
void copyDiskStatus(backupStatus& doc, const diskStatus& src, std::size_t index);

// The previous run's document as it must be stored before the saved copy of the
// disk diskUuid is deleted or made anew: every record of a completed copy of that
// disk replaced by now (this run's record of it), every other record as it was.
// Null when last holds no such record (nothing to store).
std::shared_ptr<backupStatus> withoutCompleteDisk(const backupStatus& last, const std::string& diskUuid,
                                                  const diskStatus& now);

// The document to store at the end of a backup: current itself when it completed
// or there is no previous document; otherwise a merged copy in which each disk that
// did not complete carries the previous run's completed record of the same sourceUuid.
// Takes no lock.
std::shared_ptr<const backupStatus> GetBackupMetadata(
    const std::shared_ptr<const backupStatus>& current,
    const std::shared_ptr<const backupStatus>& lastBackupMetadata);

// Stores doc without its error at metadataPath, durably (the new name is synced in
// its folder). Logs the outcome; returns the failure text, "" on success.
std::string writeBackupMetadata(const std::string& metadataPath, const backupStatus& doc);

// Stores GetBackupMetadata(current, last) without its error at metadataPath; an empty
// path (no mounted storage) writes and logs nothing. Failures are only logged.
void storeBackupMetadata(const std::string& metadataPath, const std::shared_ptr<const backupStatus>& current,
                         const std::shared_ptr<const backupStatus>& lastBackupMetadata);

// The file's text for a document: indented, without the "error" key.
std::string backupMetadataText(const backupStatus& doc);

// ---------------------------------------------------------------- per-disk metadata file

// Where a list of areas came from; it decides how an empty list is written.
enum class AreasOrigin {
  Answer,  // a changed-area query's answer: an empty list is written as []
  Built,   // built area by area (allocated areas, or narrowed against them): empty as null
};

// A disk record with the two area lists (ChangedAreas, ChangedAreasAll of the DiskSpec;
// absent lists are null in the file). The origins matter only when writing.
struct DiskSpecExtended : DiskSpec {
  AreasOrigin ChangedAreasOrigin = AreasOrigin::Answer;
  AreasOrigin ChangedAreasAllOrigin = AreasOrigin::Answer;
};

// The per-disk file's path: diskDestPath with its first ".vmdk" replaced by ".json";
// a path without ".vmdk" gets ".json" appended, so the disk file is never replaced.
std::string diskMetadataPath(const std::string& diskDestPath);

// The file's content: the disk record's keys, then "changedAreas" and "changedAreasAll".
jsoncodec::Json ToJson(const DiskSpecExtended& disk);

// Writes the per-disk file for diskDestPath. Failures are only logged.
void storeBackupMetadataDisk(const DiskSpecExtended& disk, const std::string& diskDestPath);

// Reads and decodes a per-disk file: null leaves a list absent, [] makes it present
// and empty. Returns the record, or null and the error text.
std::pair<std::shared_ptr<DiskSpecExtended>, std::string> loadDiskBackupMetadata(const std::string& filePath);

}  // namespace ferrow::backup
