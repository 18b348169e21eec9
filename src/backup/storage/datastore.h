#pragma once
// Datastore paths ("[ds] folder/disk.vmdk") resolved against the mount-point
// table, the rule on which folders may receive destination files, and the flat
// file + descriptor pair that a backup writes for each disk.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backup/storage/descriptor.h"
#include "backup/storage/mount.h"
#include "backup/jobspec/spec.h"
#include "err/err.h"

namespace ferrow::backup {

// Lexical, "/"-separated path operations.
std::string CleanPath(const std::string& p);  // collapses "//", drops "." and a trailing "/", resolves ".."
std::string JoinPath(const std::vector<std::string>& parts);  // non-empty parts joined by "/", cleaned
std::string DirPath(const std::string& p);   // the folder part, cleaned ("." when there is none)
std::string BasePath(const std::string& p);  // the last element ("." for an empty path)

// Small file-system helpers shared by the storage target.
std::string TrimSpace(const std::string& s);
// "<op> <path>: <reason>", the text of a failed file-system call.
std::string PathErrorText(const std::string& op, const std::string& path, int errnum);
// mkdir -p with `mode` for each folder made; returns the failure text or "".
std::string MkdirAll(const std::string& path, unsigned mode);
// The same for a folder below the trusted folder root, never entering a link below root.
std::string MkdirBelow(const std::string& root, const std::string& path, unsigned mode);
// The names in a folder, sorted, without "." and ".."; returns the failure text or "".
std::string ListDirNames(const std::string& dir, std::vector<std::string>* names);
// The same for an open folder (dir names it in the failure text).
std::string ListDirNamesAt(int dirFd, const std::string& dir, std::vector<std::string>* names);

struct DatastorePath {
  std::string fullPath;    // [ds1] vm1/disk.vmdk
  std::string dsName;      // ds1
  std::string filePath;    // vm1/disk.vmdk, or the storage path when one is given
  std::string ext;         // .vmdk
  std::string dirpath;     // vm1
  std::string fnameNoExt;  // disk
};

// Logs the parts unless quiet.
std::pair<DatastorePath, err::Err> parseDatastorePath(const MountPoints& mountPoints, const std::string& fullPath,
                                                      const std::string& storagePath, bool quiet = false);

// Destination paths of a disk under its storage folder.
std::string diskDestPathOf(const std::string& mountPoint, const DatastorePath& p);  // descriptor
std::string flatDestPathOf(const std::string& mountPoint, const DatastorePath& p);  // flat file
std::string destDirOf(const std::string& mountPoint, const DatastorePath& p);       // folder
// The flat file beside a descriptor by the same rule: "<folder>/<stem>-flat<ext>".
std::string flatPathOf(const std::string& descriptorPath);

// "ebackup-destination-location" with `shown` in its description.
err::Err destinationLocationErr(const std::string& shown);
// The location rule: only mount folders and /morra/... receive destination files.
err::Err checkDestinationLocation(const std::string& folder);
// A destination built from a path in the job specification must stay inside its
// storage folder (".." elements could lead out of it); `path` is already joined.
// With allowSelf the folder itself passes too.
err::Err checkInsideFolder(const std::string& folder, const std::string& path, bool allowSelf);
// A file that the job specification names for reading or writing on the storage:
// its folder (the mount-point table's value) must pass the location rule and the
// joined path lie inside it. Without a folder ("") the file's own folder must pass.
// What lies there must be a regular file reached without a link (or nothing).
err::Err checkStorageFile(const std::string& folder, const std::string& path);
// A saved disk as the disk library opens it: checkStorageFile for its descriptor
// and for each extent file the descriptor names (which must lie in the folder too).
// A descriptor that names a parent disk, or is larger than any descriptor this
// program writes (kMaxDescriptorBytes), is refused with the location error too.
err::Err checkSavedDiskFiles(const std::string& folder, const std::string& descriptorPath);

inline constexpr std::size_t kMaxDescriptorBytes = 16 * 1024;

// The text of the regular file path below root, read as a descriptor (up to its
// first NUL byte): 0, or errno (EFBIG when it is larger than any descriptor
// this program writes).
int ReadDescriptorBelow(const std::string& root, const std::string& path, std::string& text);

// What identifies one file of a saved disk (its descriptor or an extent).
struct SavedFileId {
  std::string path;
  bool present = false;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0;
  int64_t flatBytes = 0;    // an extent's bytes as its descriptor gives them (descriptorExtents)
  int64_t offsetBytes = 0;  // where they begin in the file
  bool operator==(const SavedFileId&) const = default;
};
// The descriptor first, then each extent it names, in its order.
using SavedDiskIds = std::vector<SavedFileId>;

// What the one rule for every job that reads, builds on or records a saved disk
// says of the copy with these files.
struct CopyVerdict {
  // "" when the copy is there and whole: its descriptor is there, names an
  // extent, and every extent it names is there and reaches the end its
  // descriptor gives, its offset included. Else what is missing or short,
  // naming each such file.
  std::string notWhole;
  // For a whole copy, "" when it is in the form this program writes and builds
  // on: one flat extent, the flat file beside the descriptor by the same name
  // (flatPathOf), from the file's start. Else how it differs: a restore still
  // reads such a copy, a backup makes a base copy in its place.
  std::string otherForm;
  // The bytes of that one extent when both are "".
  int64_t diskBytes = 0;
};
CopyVerdict savedCopyVerdict(const SavedDiskIds& ids);
// Its first half alone (CopyVerdict::notWhole), for a check made block by block.
std::string notWholeOf(const SavedDiskIds& ids);

// checkSavedDiskFiles, noting what identifies the descriptor and each extent file.
std::pair<SavedDiskIds, err::Err> savedDiskIds(const std::string& folder, const std::string& descriptorPath);
// The path of the extent file name that the descriptor at descriptorPath names.
std::string extentPathOf(const std::string& descriptorPath, const std::string& name);

// What names the place of path below root however the path is spelled (two
// mount folders of one export, "/backup" and "/backup/"): the device and inode
// of the deepest folder on its way that exists, then the rest of the path; the
// cleaned path when no folder on the way can be opened.
std::string storagePlaceOf(const std::string& root, const std::string& path);

// The disk library opens a saved disk by path, after any pause (a retry's
// included), so its files are checked before every open and once more after it:
// what was opened must be what was checked.
class SavedDiskCheck {
 public:
  SavedDiskCheck(std::string folder, std::string descriptorPath)
      : folder_(std::move(folder)), path_(std::move(descriptorPath)) {}
  // Before an open attempt: checks the files and notes what identifies them.
  err::Err beforeOpen();
  // After a successful open, before the first read or write: the same files (device
  // and inode) as before the open, else the location error.
  err::Err afterOpen() const;
  // The same check at any later time: the files are still those the last
  // beforeOpen found (after a successful afterOpen: those opened).
  err::Err sameAsChecked() const;
  // What the last beforeOpen found.
  const SavedDiskIds& checked() const { return before_; }
  // Notes what identifies the files now (device, inode, size, modification time),
  // for a reader that must see one copy from its first read to its last.
  err::Err note();
  // The path of a file that is not as note() found it (or cannot be checked), ""
  // when none changed.
  std::string changedSinceNoted() const;
  // The rule's verdict on the copy noted (savedCopyVerdict).
  CopyVerdict notedVerdict() const { return savedCopyVerdict(noted_); }
  // The same for the files as they lie now, or the error when they cannot be
  // checked (a link, a file that is no regular file, a path leading out).
  std::pair<CopyVerdict, err::Err> verdict() const;

 private:
  std::string folder_, path_;
  SavedDiskIds before_, noted_;
};

// A disk's folder, descriptor and flat file below its storage folder, with the
// location error when the folder may not receive them or a path leads out of it.
struct DestFiles {
  std::string dir;
  std::string disk;
  std::string flat;
};
std::pair<DestFiles, err::Err> destFilesBelow(const std::string& mountPoint, const DatastorePath& diskPath);

// Prepares a disk's flat file and descriptor before its backup: a base backup
// ("*") makes them anew, an incremental one resizes them when the size changed.
// beforeChange runs right before the first change to them (none when nothing
// changes); its failure text ends the preparation unchanged. Returns the
// descriptor path, or "" and the error text.
std::pair<std::string, std::string> createOrResizeDestDisk(const DiskMetadata& metadata,
                                                           const std::string& mountPoint,
                                                           const DatastorePath& diskPath, const DiskSpec& specDisk,
                                                           const std::function<std::string()>& beforeChange);
// Makes the flat file and descriptor anew (the library found the disk invalid),
// with beforeChange as above.
std::pair<std::string, std::string> recreateDestDisk(const DiskMetadata& metadata, const std::string& mountPoint,
                                                     const DatastorePath& diskPath, const DiskSpec& specDisk,
                                                     const std::function<std::string()>& beforeChange);
// Both return the error text or "".
std::string createDestinationDisk(const DiskMetadata& metadata, const std::string& mountPoint,
                                  const DatastorePath& diskPath, int64_t totalBytes);
// copyBytes: the bytes of the flat file that hold the copy (-1: all); what lies
// past them reads as zeros once the file is longer.
std::string resizeDestinationDisk(const DiskMetadata& metadata, const std::string& mountPoint,
                                  const DatastorePath& diskPath, int64_t totalBytes, int64_t copyBytes = -1);

}  // namespace ferrow::backup
