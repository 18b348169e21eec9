#pragma once
// The backup metadata file beside the vmx file, which carries one backup's outcome
// to the next: the job status document, merged with the previous run's completed
// disks. The per-disk files beside the saved disks are in common/disk_metadata.h.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backup/common/disk_metadata.h"
#include "backup/jobspec/jsoncodec.h"
#include "backup/jobspec/spec.h"
#include "backup/status/status.h"
#include "err/err.h"

namespace ferrow::backup {

inline constexpr const char* BACKUP_METADATA_FILE = "backupMetadata.json";

// A disk record of the file, under the shared JSON reading rules.
bool DecodeValue(const jsoncodec::Value& v, diskStatus& d);

// Reads and decodes the file at filePath below root. Returns the document, or null and the error text
// (as a rule the file does not exist yet). Logs "Backup metadata loaded. ..." on success.
std::pair<std::shared_ptr<backupStatus>, std::string> loadLastBackupMetadata(const std::string& root,
                                                                                  const std::string& filePath);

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

// A disk of a backup job: its source uuid and the descriptor path of the saved
// disk the job would write for it below the storage folder root (empty: none).
struct MachineDisk {
  std::string sourceUuid;
  std::string root, savedPath;
};

// A machine folder (folder below root, the folder of the file) holds the copies of
// one machine. Refuses, with "ebackup-destination-location", a backup of the
// machine vmxPath with disks into the folder whose file last names another
// machine's vmx file, unless the folder is known as this machine's by one of these
// disks (the machine was moved): a record of last is of it, or, as the file
// records the last job's disks only, its saved disk lies in the folder and that
// saved disk's per-disk file names it. A file that names no machine (none, or one
// written before files named their machine) refuses nothing. The machine's
// managed-object id plays no part: a machine registered again keeps its folder.
err::Err refuseOtherMachine(const backupStatus* last, const std::string& root, const std::string& folder,
                            const std::string& vmxPath, const std::vector<MachineDisk>& disks);

// A copy of doc (its job fields and disk records) to store while the job runs.
// Takes no lock.
std::shared_ptr<backupStatus> documentCopy(const backupStatus& doc);

// The document to store at the end of a backup: current itself when it completed
// or there is no previous document; otherwise a merged copy in which each disk that
// did not complete carries the previous run's completed record of the same sourceUuid.
// Takes no lock.
std::shared_ptr<const backupStatus> GetBackupMetadata(
    const std::shared_ptr<const backupStatus>& current,
    const std::shared_ptr<const backupStatus>& lastBackupMetadata);

// Stores doc without its error at metadataPath (below root, the storage folder of
// the vmx copy), durably (the new name is synced in its folder). Logs the outcome;
// returns the failure text, "" on success.
std::string writeBackupMetadata(const std::string& root, const std::string& metadataPath, const backupStatus& doc);

// Stores GetBackupMetadata(current, last) without its error at metadataPath; an empty
// path (no mounted storage) writes and logs nothing. Failures are only logged.
void storeBackupMetadata(const std::string& root, const std::string& metadataPath, const std::shared_ptr<const backupStatus>& current,
                         const std::shared_ptr<const backupStatus>& lastBackupMetadata);

// The file's text for a document: indented, without the "error" key, with
// "vmxPath" last when the document names its machine.
std::string backupMetadataText(const backupStatus& doc);

}  // namespace ferrow::backup
