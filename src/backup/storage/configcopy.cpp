#include "backup/storage/configcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backup/storage/exec.h"
#include "backup/storage/random.h"
#include "backup/storage/safefile.h"
#include "encoding/base64.h"
#include "log/log.h"

namespace ferrow::backup {

err::Err backupVmFile(const std::string& fType, const MountPoints& mountPoints, const std::string& fullPath,
                      const std::map<std::string, std::string>& storage, const std::string& base64Data) {
  std::string storagePath;
  if (!storage.empty()) {
    static const std::map<std::string, std::string> keys = {
        {"Vmx", "vmxStoragePath"}, {"Vmxf", "vmxfStoragePath"}, {"Nvram", "nvramStoragePath"}};
    auto k = keys.find(fType);
    if (k == keys.end()) {
      return err::NewErr("Unsupported", log::Sprintf("Unknown file type for backup, fType (%v)", fType));
    }
    auto it = storage.find(k->second);
    if (it == storage.end() || it->second.empty()) {
      return err::NewErr("ebackup-invalid-spec", log::Sprintf("Empty storagePath in storage (%v)", k->second));
    }
    storagePath = it->second;
  }
  auto [dsPath, perr] = parseDatastorePath(mountPoints, fullPath, storagePath);
  if (perr) return perr;
  return _backupVmFile(fType, mountPoints.at(dsPath.dsName), dsPath, base64Data);
}

err::Err _backupVmFile(const std::string& fType, const std::string& mountPoint, const DatastorePath& dsPath,
                       const std::string& base64Data) {
  const std::string destDir = destDirOf(mountPoint, dsPath);
  const std::string destPath = diskDestPathOf(mountPoint, dsPath);
  // The file path comes from the job specification: nothing may be made outside the folder.
  if (err::Err e = checkInsideFolder(mountPoint, destDir, true)) return e;
  if (err::Err e = checkInsideFolder(mountPoint, destPath, false)) return e;

  log::Info("Creating directory (%v)", destDir);
  if (std::string why = MkdirBelow(mountPoint, destDir, 0755); !why.empty()) {
    return err::NewErr("ebackup-create-dir", log::Sprintf("Creating directory (%v) failed, reason (%v)", destDir, why));
  }
  log::Info("%v Dest path: %v", fType, destPath);
  if (err::Err e = createFileFromBase64Data(destPath, base64Data, mountPoint)) {
    return err::NewErr("createFileFromBase64Data failed", e->Error());
  }
  return nullptr;
}

err::Err createFileFromBase64Data(const std::string& destPath, const std::string& base64Data,
                                  const std::string& root) {
  if (destPath.rfind(MountFolderPrefix(), 0) != 0 && destPath.rfind(MorraPrefix(), 0) != 0) {
    return destinationLocationErr(destPath);
  }
  // Decode before touching the old copy, so that bad input leaves it whole.
  auto [data, why] = encoding::DecodeBase64Std(base64Data);
  if (!why.empty()) {
    return err::NewErr("ebackup-base64-decode", log::Sprintf("Base64 decoding failed, reason (%v)", why));
  }
  auto openErr = [&](int e) {
    return err::NewErr("ebackup-open-file", log::Sprintf("Open of (%v) failed, reason (%v)", destPath, std::strerror(e)));
  };
  auto writeErr = [&](int e) {
    return err::NewErr("ebackup-write-file",
                       log::Sprintf("Writing data to file (%v) failed, reason (%v)", destPath, std::strerror(e)));
  };

  // The destination must be a file we may write, as when it is written in place;
  // its permission bits carry over to the new copy. Set-id and sticky bits never
  // do: whatever lay at the name, the copy is written (and owned) by this process.
  const std::string trusted = root.empty() ? StorageRootOf(destPath) : root;
  struct stat st;
  {
    UniqueFd probe;
    if (int e = OpenFileBelow(trusted, destPath, O_WRONLY | O_CREAT, 0755, probe)) return openErr(e);
    if (fstat(probe.get(), &st) != 0) return openErr(errno);
  }
  auto tempName = [](const std::string& base) {
    return FittingName("", base, log::Sprintf(".tmp-%v-%x", getpid(), RandomInt31()));
  };
  ReplaceResult r = ReplaceFileBelow(trusted, destPath, data, st.st_mode & 0777, tempName, true);
  if (r.step == ReplaceStep::Create) return openErr(r.err);
  if (!r.ok()) return writeErr(r.err);
  return nullptr;
}

}  // namespace ferrow::backup
