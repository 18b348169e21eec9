#include "backup/storage/configcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backup/storage/exec.h"
#include "backup/storage/random.h"
#include "encoding/base64.h"
#include "log/log.h"

namespace ferrow::backup {

namespace {

// A temporary file beside the destination, removed unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates a new file named after `dest`; returns errno or 0.
  int create(const std::string& dest, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string p = log::Sprintf("%v.tmp-%v-%x", dest, getpid(), RandomInt31());
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_.reset(fd);
        path_ = p;
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the file; returns errno or 0.
  int closeFile() { return fd_.reset(); }
  void keep() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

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
  if (std::string why = MkdirAll(destDir, 0755); !why.empty()) {
    return err::NewErr("ebackup-create-dir", log::Sprintf("Creating directory (%v) failed, reason (%v)", destDir, why));
  }
  log::Info("%v Dest path: %v", fType, destPath);
  if (err::Err e = createFileFromBase64Data(destPath, base64Data)) {
    return err::NewErr("createFileFromBase64Data failed", e->Error());
  }
  return nullptr;
}

err::Err createFileFromBase64Data(const std::string& destPath, const std::string& base64Data) {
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
  // its mode carries over to the new copy.
  int probe = open(destPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  if (probe < 0) return openErr(errno);
  struct stat st;
  int se = fstat(probe, &st) == 0 ? 0 : errno;
  close(probe);
  if (se != 0) return openErr(se);

  TempFile tmp;
  if (int e = tmp.create(destPath, st.st_mode & 07777)) return openErr(e);
  if (fchmod(tmp.fd(), st.st_mode & 07777) != 0) return openErr(errno);
  if (int e = WriteAll(tmp.fd(), data)) return writeErr(e);
  if (fsync(tmp.fd()) != 0) return writeErr(errno);
  if (int e = tmp.closeFile()) return writeErr(e);
  if (rename(tmp.path().c_str(), destPath.c_str()) != 0) return writeErr(errno);
  tmp.keep();
  return nullptr;
}

}  // namespace ferrow::backup
