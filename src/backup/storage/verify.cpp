/*
 * Checks a backed-up disk's destination. It resolves the disk's datastore path against the mount
 * points and makes sure the descriptor and its folder lie inside the mount folder. It then opens
 * the descriptor without following links, or writes a new one from the metadata when it is absent.
 * Last, it lists the folder and removes entries named like the NFS client's temporary files,
 * logging each removal and passing it to the callback when one is given. The second overload sends
 * those messages to a status document's UploadLog.
 */
#include "backup/storage/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backup/storage/exec.h"
#include "backup/storage/safefile.h"
#include "backup/status/status.h"
#include "log/log.h"

namespace ferrow::backup {

namespace {

// The Linux NFS client renames a file removed while open to ".nfs" + fileid (16) + counter (8), in lowercase hex.
bool isNfsTemporaryName(const std::string& name) {
  static const std::string prefix = ".nfs";
  // The name must be exactly 28 characters: ".nfs" and 24 lowercase hex digits. The same name with
  // an uppercase digit, or one digit short, is not removed.
  if (name.size() != prefix.size() + 24 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); i++) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

err::Err verifyDisk(const DiskMetadata& metadata, const MountPoints& mountPoints, const DiskSpec& disk,
                    const UploadLogFn& uploadLog) {
  log::Info("Start to verify disk %v.", disk.SourcePath);
  auto [dsPath, perr] = parseDatastorePath(mountPoints, disk.SourcePath, disk.StoragePath);
  if (perr) return perr;

  const std::string mountPoint = mountPoints.at(dsPath.dsName);
  const std::string diskDestPath = diskDestPathOf(mountPoint, dsPath);
  // The mount point is checked before any path below it is built or touched, so a bad location
  // fails the disk before anything is created.
  if (err::Err e = checkDestinationLocation(mountPoint)) return e;
  const std::string flatDestPath = flatDestPathOf(mountPoint, dsPath);
  const std::string folderPath = destDirOf(mountPoint, dsPath);
  // The check may write a descriptor and remove entries: keep both inside the folder.
  if (err::Err e = checkInsideFolder(mountPoint, diskDestPath, false)) return e;
  if (err::Err e = checkInsideFolder(mountPoint, folderPath, true)) return e;

  UniqueFd keep;  // the descriptor stays open until the check returns
  // Nothing below the mount folder is reached through a link, and only a regular file is opened.
  if (int se = CheckBelow(mountPoint, diskDestPath); se == 0 || se == EINVAL || se == EISDIR) {
    if (int e = OpenFileBelow(mountPoint, diskDestPath, O_RDONLY, 0, keep)) {
      return err::NewErr("ebackup-open-file",
                         log::Sprintf("Open of (%v) failed, reason (%v)", diskDestPath, std::strerror(e)));
    }
  } else if (se == ENOENT) {
    // The new descriptor gets the disk's total size and the flat file's base name, and is written
    // below the mount point.
    if (err::Err e = createDiskDescriptorFile(metadata, diskDestPath, static_cast<int64_t>(disk.TotalBytes),
                                              BasePath(flatDestPath), mountPoint)) {
      return err::NewErr(e->Error(), "createDiskDescriptorFile() failed");
    }
  } else {
    std::string why = PathErrorText("stat", diskDestPath, se);
    log::Error("Stat(%v) failed, reason (%v)", diskDestPath, why);
    return err::NewErr(why, log::Sprintf("Stat(%v) faile", diskDestPath));
  }

  std::vector<std::string> names;
  UniqueFd folder;
  std::string why;
  // A failure to open or to list leaves its text in why; an empty why means names holds the
  // folder's entries.
  if (int e = OpenDirBelow(mountPoint, folderPath, false, 0, folder)) {
    why = PathErrorText("open", folderPath, e);
  } else {
    why = ListDirNamesAt(folder.get(), folderPath, &names);
  }
  if (!why.empty()) {
    log::Error("Open directory (%v) failed, reason (%v)", folderPath, why);
    return err::NewErr(why, log::Sprintf("Open directory (%v) failed", folderPath));
  }
  for (const auto& name : names) {
    // Our own hidden files (locks, markers, temporary files) may begin with ".nfs" too.
    if (!isNfsTemporaryName(name)) continue;
    std::string msg = log::Sprintf("Temporary file %v exists in %v, let's remove it.", name, folderPath);
    log::Info("%v", msg);
    if (uploadLog) uploadLog(msg);
    std::string path = JoinPath({folderPath, name});
    // The first failed removal ends the check, so later temporary entries stay until the next
    // check.
    if (int e = RemoveBelow(mountPoint, path, true)) {
      std::string why = PathErrorText("remove", path, e);
      log::Error("Remove (%v) failed, reason (%v)", path, why);
      return err::NewErr(why, log::Sprintf("Remove (%v) failed", path));
    }
  }
  log::Info("Verified destination disk: %v", diskDestPath);
  // A null error means the disk passed.
  return nullptr;
}

err::Err verifyDisk(const DiskMetadata& metadata, const MountPoints& mountPoints, const DiskSpec& disk,
                    backupStatus& status) {
  // The lambda holds status by reference, which is fine because the call runs synchronously.
  return verifyDisk(metadata, mountPoints, disk, [&status](const std::string& m) { status.UploadLog(m); });
}

}  // namespace ferrow::backup
