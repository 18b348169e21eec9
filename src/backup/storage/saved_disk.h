#pragma once
// What one job holds of one saved disk on the storage, in one place: its lock,
// its mark (as planning found it and as this job made it), and what identified
// its files when the job opened them. The saved disks are shared: a schedule
// firing again, a run by hand or another proxy host may reach the same files, so
//   - a backup holds each saved disk it changes, and the machine's backup
//     metadata file, under an exclusive lock, and a restore holds each saved disk
//     it reads under a shared one, from before the first read to the last step;
//     a job that finds a lock held fails at once ("ebackup-in-use");
//   - the mark is made right before the first change to the copy and goes only
//     when the copy completes over this job's own files and this job's own mark;
//   - a change that did not happen (a per-disk file that was not replaced) takes
//     back the mark it made.
// Locks are open-file-description locks on a hidden file beside what they guard:
// the kernel drops them when the job ends however it ends, and an NFS client
// carries them to the server (unless the export is mounted with nolock).
// Datastores may share an export, so one saved disk's file may bear the name of
// another's ("[ds1] f/a.vmdk" keeps its data in f/a-flat.vmdk, the descriptor of
// "[ds2] f/a-flat.vmdk"): a job locks each file of the disk that another disk
// could name (savedDiskFiles), and a backup changes nothing that another saved
// disk in the folder uses.
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backup/common/disk_metadata.h"
#include "backup/storage/datastore.h"
#include "backup/storage/exec.h"
#include "backup/storage/partial.h"
#include "err/err.h"

namespace ferrow::backup {

// The lock file that guards path: ".<name>.lock" beside it (within the name limit).
std::string lockFilePath(const std::string& guardedPath);

// The files of the saved disk with this descriptor whose names another saved disk
// could use too: the descriptor, its flat file (flatPathOf), its per-disk file
// and its mark.
std::vector<std::string> savedDiskFiles(const std::string& descriptorPath);

// Whether the descriptor text at path is one this program writes for a saved
// disk: one extent, the flat file beside it by the same name (flatPathOf), as
// "a.vmdk" names "a-flat.vmdk". A copy of such a descriptor under another name
// ("a.vmdk.bak", "a-old.vmdk", a rewrite's "a.vmdk.tmp") still names the flat
// file of its original, so it is none.
bool isSavedDiskDescriptor(const std::string& path, const std::string& text);

// A lock held on the lock file of a path below the storage root; released when
// the object ends or with release(). The lock file is never removed.
class StorageLock {
 public:
  enum class Mode { Exclusive, Shared };
  StorageLock() = default;
  // Takes the lock on lockFilePath(guardedPath) below root without waiting,
  // making the file (and, for an exclusive lock, its folder) when missing; never
  // through a link. Returns 0 or errno: EWOULDBLOCK when another job holds it,
  // EROFS when the storage refused to make the file because it is read-only.
  int take(const std::string& root, const std::string& guardedPath, Mode mode);
  bool held() const { return fd_.get() >= 0; }
  void release() { fd_.reset(); }
  // The last take failed because the lock file is missing and the storage refused
  // this process the right to make it (EACCES, EPERM).
  bool notPermittedToMake() const { return notPermitted_; }

 private:
  UniqueFd fd_;
  bool notPermitted_ = false;
};

// "ebackup-in-use": what is in use (what) at path, or why its lock could not be
// taken (err, an errno other than EWOULDBLOCK).
err::Err inUseErr(const std::string& what, const std::string& path, int err);

// A text naming this job in the marks it makes, so that a mark can be told from
// another job's.
std::string newJobToken();

class SavedDisk {
 public:
  // The saved disk's descriptor path below the storage folder root; owner names
  // this job in its marks.
  SavedDisk(std::string root, std::string descriptorPath, std::string owner = "");
  SavedDisk(const SavedDisk&) = delete;
  SavedDisk& operator=(const SavedDisk&) = delete;

  const std::string& root() const { return root_; }
  const std::string& path() const { return path_; }

  // The job's locks, one on each of savedDiskFiles: exclusive for a backup, which
  // makes the disk's folder first (as the copy would), shared for a restore, which
  // goes on without them when the storage is read-only (no backup can change the
  // copy either) or refuses it the right to make a missing lock file (with a
  // warning naming it). "ebackup-in-use" when another job holds one or it cannot
  // be taken; then none is held.
  err::Err lock(StorageLock::Mode mode);
  // Releases the locks; every other step of this job on the disk is done.
  void release();

  // Another saved disk in this one's folder (a descriptor that
  // isSavedDiskDescriptor) that uses one of its savedDiskFiles as one of its own.
  // Returns that file and the other saved disk's descriptor ("" and "" when none).
  // A folder that cannot be read is passed over (nothing is written there either),
  // and so is an entry that is no readable descriptor or not in that form.
  std::pair<std::string, std::string> fileOfAnotherDisk() const;

  // ---- backup ----

  // Reads the mark as it lies before the copy is planned.
  const PartialMark& readPlannedMark();
  const PartialMark& plannedMark() const { return planned_; }
  // Reads the copy's own record (its per-disk file) as it lies under the job's
  // locks, before the copy is planned (copyNotHolding).
  const SavedCopyRecord& readPlannedRecord();
  const SavedCopyRecord& plannedRecord() const { return record_; }
  // Whether this job has a mark of its own on the disk.
  bool marked() const { return made_; }
  // Marks the copy as being changed by a copy from changeId; call right before
  // each first change (delete, re-make, resize, per-disk file, first write). A copy
  // made anew in this run stays marked "*". Before a "*" mark, forgetComplete runs
  // (the backup metadata file must stop recording the disk complete). Returns the
  // failure: the mark changed since planning (another job at the disk), or a
  // failed store.
  std::string markChanging(const std::string& changeId, const std::function<std::string()>& forgetComplete);
  // Takes back the mark made by the last markChanging when the change it announced
  // did not happen and nothing else of the copy changed before: the mark planning
  // found goes back, or none. Returns the failure.
  std::string unmarkUnchanged();
  // The verdict on the copy as it lies now (savedCopyVerdict): no copy builds on
  // one that is not whole or not in this program's form. A copy whose files
  // cannot be checked gets none here (the open's check refuses them).
  CopyVerdict verdict() const { return check_.verdict().first; }
  // The open's check: the files before each attempt and after a successful open
  // (SavedDiskCheck); the files opened are noted for completeCopy.
  err::Err beforeOpen() { return check_.beforeOpen(); }
  err::Err afterOpen();
  // Before a backup's first write: keeps the extent files opened (those the
  // open's check found, by device and inode) open for checkWhileWriting.
  void watchWrites();
  // The writer's check before each block: "ebackup-incomplete-copy"
  // once the extent files opened no longer reach their ends (cut short under the
  // job by a storage fault, a full server, a tool on the server), before later
  // blocks could grow them back with zeros where the cut data was. The copy is
  // then never recorded complete (abandonCopy). A cut that lands inside the one
  // write that then grows the file back to its end leaves no trace in its length.
  err::Err checkWhileWriting();
  // After a copy that failed: one that checkWhileWriting found cut short turns
  // its mark to "*", as completeCopy does.
  void abandonCopy(const std::function<std::string()>& forgetComplete);
  // Right before the copy is recorded complete, whether this job wrote to it or
  // not: checks that its files are those this job opened, that it is there and
  // whole (savedCopyVerdict) and that the mark is this job's own, then removes
  // the mark. "ebackup-incomplete-copy" when any fails (nothing is removed; when
  // the files differ or the copy is not whole, the mark turns to "*" unless
  // another job's mark lies there, after forgetComplete, as no copy may build on
  // files that no job wrote through); otherwise the removal's failure text in
  // removeFailed.
  err::Err completeCopy(std::string& removeFailed, const std::function<std::string()>& forgetComplete);

  // ---- restore ----

  // Notes what identifies the files now, before anything of the disk is read.
  err::Err noteForRead() { return check_.note(); }
  // The path of a file that changed since noteForRead ("" when none).
  std::string changedSinceNoted() const { return check_.changedSinceNoted(); }
  // Why the copy noted is not there and whole ("" when it is): a file missing, a
  // flat file shorter than its descriptor gives.
  std::string notedNotWhole() const { return check_.notedVerdict().notWhole; }

 private:
  std::string root_, path_, owner_;
  StorageLock lock_;
  std::list<StorageLock> fileLocks_;  // of savedDiskFiles but the descriptor (locks do not move)
  SavedDiskCheck check_;
  PartialMark planned_;
  SavedCopyRecord record_;
  bool made_ = false;       // this job's mark is on stable storage
  bool madeLast_ = false;   // ...and was first made by the last markChanging
  std::string changeId_;    // what this job's mark names
  bool opened_ = false;     // an open succeeded: its files are those check_ last found
  // The extent files opened (their places in written_), for the writer's check.
  struct Watched {
    std::size_t at = 0;
    UniqueFd fd;
  };
  std::list<Watched> watched_;
  SavedDiskIds written_;  // what the open's check found, with the lengths seen last
  bool cutWhileWritten_ = false;

  err::Err incompleteErr(const std::string& why) const;
  // The mark there is the one this job made last.
  bool hasOwnMark() const;
  // Turns the mark to "*" (the next copy is made anew) unless another job's mark lies there.
  void markMadeAnew(const std::function<std::string()>& forgetComplete);
};

}  // namespace ferrow::backup
