#pragma once
// The per-disk metadata file beside each saved disk: the disk record with the
// areas copied and in use. A backup writes it; the restore reads it to know what
// to write back.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/jobspec/jsoncodec.h"
#include "backup/jobspec/spec.h"

namespace ferrow::backup {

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

// The per-disk file's path: diskDestPath with its final ".vmdk" replaced by ".json"
// (a ".vmdk" in a folder's name never moves the file elsewhere);
// a path without ".vmdk" gets ".json" appended, so the disk file is never replaced.
std::string diskMetadataPath(const std::string& diskDestPath);

// The file's content: the disk record's keys, then "changedAreas" and "changedAreasAll".
jsoncodec::Json ToJson(const DiskSpecExtended& disk);

// Both reach the file below root, the storage folder the job knows, never through a link below it.

// Writes the per-disk file for diskDestPath. Logs a failure and returns its
// text ("" when stored).
// unchanged (when given) says whether a failed store left the file as it was.
std::string storeBackupMetadataDisk(const DiskSpecExtended& disk, const std::string& root,
                                    const std::string& diskDestPath, bool* unchanged = nullptr);

// Reads and decodes a per-disk file: null leaves a list absent, [] makes it present
// and empty. Returns the record, or null and the error text.
std::pair<std::shared_ptr<DiskSpecExtended>, std::string> loadDiskBackupMetadata(const std::string& root,
                                                                                         const std::string& filePath);

// What a saved copy's own record (its per-disk file) says of the copy: the source
// disk it is a copy of, the change id of the snapshot it holds, and the change id
// the copy that wrote it last started from ("*": made anew). Nothing is logged.
struct SavedCopyRecord {
  std::string why;  // why the file could not be read ("" when it was)
  std::string sourceUuid, sourcePath, changeId, prevChangeId;
  // Something lies at its name that could not be read as a file (a folder, a
  // link, a device, a read or NFS error): it may hold the record still, and a
  // copy that replaced it could fail to.
  bool blocked = false;
};
SavedCopyRecord readSavedCopyRecord(const std::string& root, const std::string& filePath);

// Which copy an incremental from changeId builds on: only the one it speaks of.
// The copy at the place the job saves the disk now may be another, older one
// that is whole too (an export used before and used again), so the copy's own
// record must name the source disk (sourceUuid), and changeId as the change id
// of the snapshot it holds or as the one the copy that wrote it last started
// from: a copy made from changeId, whether it completed (and the job ended before
// its records were stored) or not (its mark), differs from that snapshot only in
// areas changed since, which the incremental rewrites. Returns "" when the copy
// may be built on, else what it holds instead ("holds change id (X), not (Y)",
// ...), which gets it a base copy.
std::string copyNotHolding(const SavedCopyRecord& record, const std::string& sourceUuid, const std::string& changeId);

// The source disk whose copy a saved disk holds, as its per-disk file names it;
// empty when the file is missing, cannot be read or names none. Nothing is logged.
struct SavedDiskOwner {
  std::string sourceUuid, sourcePath;
};
SavedDiskOwner readSavedDiskOwner(const std::string& root, const std::string& filePath);

// A copy found unchanged since fromId holds the snapshot of toId too: its
// per-disk file is rewritten as this run's record, naming toId made from fromId
// with no area copied ([], 0 bytes), all else as it was (the areas in use a
// restore writes back among them), so that the next incremental from toId
// builds on it. The file is replaced whole (a crash leaves the old one or the
// new one), and only while the copy may be built on from fromId
// (copyNotHolding); one that names toId already is left as it is. Logs a
// failure and returns its text ("" when stored).
std::string restampBackupMetadataDisk(const std::string& root, const std::string& diskDestPath,
                                      const std::string& sourceUuid, const std::string& fromId,
                                      const std::string& toId);

}  // namespace ferrow::backup
