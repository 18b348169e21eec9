#include "backup/storage/saved_disk.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>

#include "backup/storage/safefile.h"
#include "err/path_error.h"
#include "log/log.h"

namespace ferrow::backup {

std::string lockFilePath(const std::string& guardedPath) {
  return JoinPath({DirPath(guardedPath), FittingName(".", BasePath(guardedPath), ".lock")});
}

std::vector<std::string> savedDiskFiles(const std::string& descriptorPath) {
  const std::string desc = CleanPath(descriptorPath);
  std::vector<std::string> files{desc};
  // A per-disk file that the ".vmdk" of a folder name moves elsewhere is no
  // neighbour of the descriptor's.
  for (const std::string& file :
       {flatPathOf(desc), CleanPath(diskMetadataPath(desc)), CleanPath(partialMarkPath(desc))}) {
    if (DirPath(file) == DirPath(desc) && std::find(files.begin(), files.end(), file) == files.end())
      files.push_back(file);
  }
  return files;
}

bool isSavedDiskDescriptor(const std::string& path, const std::string& text) {
  const std::vector<DescriptorExtent> extents = descriptorExtents(text);
  return extents.size() == 1 && extents.front().file == BasePath(flatPathOf(path));
}

int StorageLock::take(const std::string& root, const std::string& guardedPath, Mode mode) {
  release();
  notPermitted_ = false;
  const std::string lockPath = lockFilePath(guardedPath);
  const bool exclusive = mode == Mode::Exclusive;
  if (exclusive) {
    // A first copy's folder does not exist yet: it is made as the copy would make it.
    UniqueFd dir;
    if (int e = OpenDirBelow(root, DirPath(lockPath), true, 0755, dir)) return e;
  }
  if (int e = OpenFileBelow(root, lockPath, (exclusive ? O_RDWR : O_RDONLY) | O_CREAT, 0644, fd_)) {
    fd_.reset();
    // A lock file that is there but cannot be opened is not one the storage refused to make.
    notPermitted_ = (e == EACCES || e == EPERM) && CheckBelow(root, lockPath) == ENOENT;
    return e;
  }
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  // Never waits: a job that finds the lock held fails at once.
  if (::fcntl(fd_.get(), F_OFD_SETLK, &fl) != 0) {
    const int e = errno;
    fd_.reset();
    return e == EAGAIN || e == EACCES ? EWOULDBLOCK : e;
  }
  return 0;
}

err::Err inUseErr(const std::string& what, const std::string& path, int err) {
  if (err == EWOULDBLOCK)
    return err::NewErr("ebackup-in-use", log::Sprintf("Another job is using %s (%v).", what, path));
  return err::NewErr("ebackup-in-use",
                     log::Sprintf("Could not lock %s (%v): %v", what, path, err::PathError("lock", lockFilePath(path), err)));
}

std::string newJobToken() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  static const char* hex = "0123456789abcdef";
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  // Without the system's random source the process and the time still tell jobs apart.
  if (got < sizeof bytes)
    token += "-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  return token;
}

SavedDisk::SavedDisk(std::string folder, std::string descriptorPath, std::string owner)
    : root_(folder.empty() ? StorageRootOf(descriptorPath) : folder),
      path_(std::move(descriptorPath)),
      owner_(std::move(owner)),
      check_(std::move(folder), path_) {}

err::Err SavedDisk::lock(StorageLock::Mode mode) {
  release();
  std::set<std::string> lockFiles;
  std::vector<std::string> notMade;  // lock files a reader may not make
  int notMadeErr = 0;
  for (const std::string& file : savedDiskFiles(path_)) {
    // Names cut to the name limit may share a lock file: one lock guards them all.
    if (!lockFiles.insert(lockFilePath(file)).second) continue;
    const bool descriptor = lockFiles.size() == 1;
    StorageLock& lock = descriptor ? lock_ : fileLocks_.emplace_back();
    const int e = lock.take(root_, file, mode);
    // A read-only storage cannot be changed by any backup either; a reader of a
    // saved disk whose folder is missing fails at its open as before.
    if (e == 0 || (mode == StorageLock::Mode::Shared && (e == EROFS || e == ENOENT))) continue;
    // Where this job may read but not write (root squashed, a folder it may not
    // write), the copy is read as on a read-only storage: its check that nothing
    // changed while it was read stays.
    if (mode == StorageLock::Mode::Shared && lock.notPermittedToMake()) {
      notMade.push_back(lockFilePath(file));
      notMadeErr = e;
      continue;
    }
    release();
    if (descriptor) return inUseErr("this saved disk", path_, e);
    return inUseErr(log::Sprintf("a file of the saved disk (%v)", path_), file, e);
  }
  if (notMade.size() == 1) {
    log::Warn("The lock file (%v) of the saved disk (%v) could not be made (%v); the saved disk is read without "
              "its lock.", notMade.front(), path_, std::strerror(notMadeErr));
  } else if (!notMade.empty()) {
    std::string names;
    for (const std::string& n : notMade) names += (names.empty() ? "" : ", ") + n;
    log::Warn("The lock files (%v) of the saved disk (%v) could not be made (%v); the saved disk is read without "
              "its locks.", names, path_, std::strerror(notMadeErr));
  }
  return nullptr;
}

void SavedDisk::release() {
  watched_.clear();
  lock_.release();
  fileLocks_.clear();
}

std::pair<std::string, std::string> SavedDisk::fileOfAnotherDisk() const {
  const std::vector<std::string> mine = savedDiskFiles(path_);
  const std::string dir = DirPath(mine.front());
  UniqueFd fd;
  std::vector<std::string> names;
  if (OpenDirBelow(root_, dir, false, 0, fd) != 0 || !ListDirNamesAt(fd.get(), dir, &names).empty()) return {};
  for (const std::string& name : names) {
    const std::string other = JoinPath({dir, name});
    std::string text;
    if (other == mine.front() || ReadDescriptorBelow(root_, other, text) != 0 || !isSavedDiskDescriptor(other, text))
      continue;
    // Its one extent is its flat file, one of these.
    const std::vector<std::string> used = savedDiskFiles(other);
    for (const std::string& file : mine) {
      if (std::find(used.begin(), used.end(), file) != used.end()) return {file, other};
    }
  }
  return {};
}

const PartialMark& SavedDisk::readPlannedMark() {
  planned_ = readPartialMark(root_, path_);
  return planned_;
}

const SavedCopyRecord& SavedDisk::readPlannedRecord() {
  record_ = readSavedCopyRecord(root_, diskMetadataPath(path_));
  return record_;
}

std::string SavedDisk::markChanging(const std::string& changeId, const std::function<std::string()>& forgetComplete) {
  madeLast_ = false;
  // A copy made anew in this run stays guarded as one, whatever it copies next.
  const std::string id = made_ && changeId_ == "*" ? changeId_ : changeId;
  if (made_ && changeId_ == id) return "";
  if (!made_) {
    // Planning chose the copy from the mark it found; another one now means
    // another job is at this saved disk since (one that holds no lock).
    const PartialMark now = readPartialMark(root_, path_);
    if (now.present != planned_.present || now.changeId != planned_.changeId || now.why.empty() != planned_.why.empty())
      return log::Sprintf("the mark of the saved disk (%v) changed since the copy was planned", path_);
    // A first copy's folder is made here, as the copy would make it.
    if (std::string why = MkdirBelow(root_, DirPath(path_), 0755); !why.empty()) return why;
  }
  if (id == "*") {
    if (std::string why = forgetComplete(); !why.empty()) return why;
  }
  if (std::string why = makePartialMark(root_, path_, id, owner_); !why.empty()) return why;
  madeLast_ = !made_;
  made_ = true;
  changeId_ = id;
  return "";
}

std::string SavedDisk::unmarkUnchanged() {
  if (!madeLast_) return "";
  madeLast_ = false;
  made_ = false;
  if (!planned_.present) return removePartialMark(root_, path_);
  // The mark it had, as it was; one that could not be read stays replaced by ours.
  if (!planned_.why.empty()) {
    made_ = true;
    return "";
  }
  return restorePartialMark(root_, path_, planned_.text);
}

err::Err SavedDisk::afterOpen() {
  if (err::Err e = check_.afterOpen()) return e;
  opened_ = true;
  return nullptr;
}

void SavedDisk::watchWrites() {
  watched_.clear();
  written_ = check_.checked();
  for (std::size_t k = 1; k < written_.size(); ++k) {
    if (!written_[k].present) continue;
    Watched& w = watched_.emplace_back();
    w.at = k;
    struct stat st {};
    // Only the file the open's check found; another is left to the check before the record.
    if (OpenFileBelow(root_, written_[k].path, O_RDONLY, 0, w.fd) != 0 || ::fstat(w.fd.get(), &st) != 0 ||
        static_cast<uint64_t>(st.st_dev) != written_[k].dev || static_cast<uint64_t>(st.st_ino) != written_[k].ino)
      watched_.pop_back();
  }
}

err::Err SavedDisk::checkWhileWriting() {
  for (const Watched& w : watched_) {
    // The length alone: over NFS a full stat would write the job's pending data out first.
    struct statx stx {};
    if (::statx(w.fd.get(), "", AT_EMPTY_PATH, STATX_SIZE, &stx) == 0 && (stx.stx_mask & STATX_SIZE))
      written_[w.at].size = static_cast<int64_t>(stx.stx_size);
  }
  const std::string why = notWholeOf(written_);
  if (why.empty()) return nullptr;
  cutWhileWritten_ = true;
  return incompleteErr("is not whole: " + why);
}

void SavedDisk::abandonCopy(const std::function<std::string()>& forgetComplete) {
  watched_.clear();
  if (cutWhileWritten_) markMadeAnew(forgetComplete);
}

err::Err SavedDisk::incompleteErr(const std::string& why) const {
  return err::NewErr("ebackup-incomplete-copy",
                     log::Sprintf("The saved disk (%v) %s; the copy is not recorded complete.", path_, why));
}

bool SavedDisk::hasOwnMark() const {
  const PartialMark now = readPartialMark(root_, path_);
  return now.present && now.why.empty() && now.text == partialMarkText(changeId_, owner_);
}

void SavedDisk::markMadeAnew(const std::function<std::string()>& forgetComplete) {
  if (made_ && (changeId_ == "*" || !hasOwnMark())) return;
  if (!made_ && CheckBelow(root_, path_) == ENOENT) {
    // No copy is there to mark (nor a folder to make): its record alone goes.
    if (std::string why = forgetComplete(); !why.empty())
      log::Error("Could not store that the saved disk (%v) is not complete, reason (%v)", path_, why);
    return;
  }
  if (std::string why = markChanging("*", forgetComplete); !why.empty())
    log::Error("Could not mark the saved disk (%v) to be made anew, reason (%v)", path_, why);
}

err::Err SavedDisk::completeCopy(std::string& removeFailed, const std::function<std::string()>& forgetComplete) {
  removeFailed.clear();
  watched_.clear();
  if (opened_ && check_.sameAsChecked()) {
    // The files there now hold what this job never wrote: a later copy from
    // this job's change id would keep their data outside the changed areas.
    if (made_) markMadeAnew(forgetComplete);
    return incompleteErr("is no longer made of the files this job opened and wrote");
  }
  // A file removed or cut short under the job (by a clean-up, a full server)
  // holds less than the copy it would be recorded as.
  auto [copy, checkErr] = check_.verdict();
  if (checkErr) {
    // Not recorded complete unseen; a copy this job did not change keeps its mark as it was.
    if (made_) markMadeAnew(forgetComplete);
    return incompleteErr(log::Sprintf("cannot be checked (%v)", checkErr));
  }
  if (!copy.notWhole.empty()) {
    markMadeAnew(forgetComplete);
    return incompleteErr("is not whole: " + copy.notWhole);
  }
  if (!made_) return nullptr;
  if (!hasOwnMark()) return incompleteErr("no longer carries this job's mark: another job is changing it");
  if (std::string why = removePartialMark(root_, path_); !why.empty()) {
    removeFailed = why;
    return nullptr;
  }
  made_ = false;
  return nullptr;
}

}  // namespace ferrow::backup
