#pragma once
// Files and folders on the backup storage. The storage root (a mount folder or
// an export used in place) is trusted; whatever lies below it may have been
// planted by anyone who can write to the export, and the program runs as root.
// So every entry below the root is reached one element at a time with openat
// and O_NOFOLLOW (a link anywhere fails with ELOOP), files are opened
// with O_NONBLOCK (a FIFO or device never holds the job) and must be regular
// files, and names are made, renamed and removed relative to an open folder.
// Failures are errno values; EINVAL says "not a regular file", EXDEV "not below
// the root".
#include <sys/types.h>

#include <functional>
#include <string>

#include "backup/storage/exec.h"

namespace ferrow::backup {

// The trusted folder that holds a storage path, for callers that know only the
// path: the mount folder "/helvorkelpra/helvorkelpra_<x>" or "/morra/<x>" for
// paths below them; any other path's own folder.
std::string StorageRootOf(const std::string& path);

// Opens the folder dir (root itself or a folder below it) without following a
// link below root; with make, missing folders are made with mode.
int OpenDirBelow(const std::string& root, const std::string& dir, bool make, mode_t mode, UniqueFd& out);

// Opens the regular file path below root with flags (O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC are added; the returned descriptor blocks as usual). An entry of
// another type is refused before it is opened. When dirOut is given it receives
// the file's folder.
int OpenFileBelow(const std::string& root, const std::string& path, int flags, mode_t mode, UniqueFd& out,
                  UniqueFd* dirOut = nullptr);

// What lies at path below root, checked with lstat-like calls on each element:
// 0 for a regular file (a folder with wantDir), ENOENT when it is missing, ELOOP
// when a link is on the way, ENOTDIR for another non-folder on the way, EISDIR
// for a folder, EINVAL for another type.
int CheckBelow(const std::string& root, const std::string& path, bool wantDir = false);

// Removes the entry path below root without following a link (a folder too when
// it is empty and dirsToo); returns 0 or errno (ENOENT when it is missing).
int RemoveBelow(const std::string& root, const std::string& path, bool dirsToo = false);

// prefix + base + suffix, with base cut (at a character boundary) so that the
// name stays within the file-name limit (NAME_MAX) however long base is.
std::string FittingName(const std::string& prefix, const std::string& base, const std::string& suffix);

// Where writing a file by replacement failed.
enum class ReplaceStep { None, Create, Write, Sync, Close, Rename, SyncFolder };
struct ReplaceResult {
  ReplaceStep step = ReplaceStep::None;
  int err = 0;
  bool ok() const { return step == ReplaceStep::None; }
};

// Replaces path below root with data: a fresh file named tempName(base) in the
// same folder (O_EXCL, never through a link; up to 100 names are tried), given
// mode exactly, written, synced, renamed over path, and the folder synced.
ReplaceResult ReplaceFileBelow(const std::string& root, const std::string& path, const std::string& data,
                               mode_t mode, const std::function<std::string(const std::string&)>& tempName,
                               bool exactMode);

// Reads fd to its end into out, at most limit bytes; returns errno or 0 (EFBIG
// when there is more).
int ReadBounded(int fd, std::size_t limit, std::string& out);

// A hidden temporary name beside base (".<base>.<random>.tmp") within the name limit.
std::string HiddenTempName(const std::string& base);

// The text of a failed replacement of path ("<op> <path>: <reason>"), "" when it succeeded.
std::string ReplaceFailureText(const ReplaceResult& r, const std::string& path);

// Removes the entry path below root and, when it is a folder, everything below
// it, never through a link: a link on the way or at path itself leaves all as it
// is (ELOOP); a link inside the folder is removed itself, never what it leads to.
// The removal stops at a folder 16 levels below path (ENAMETOOLONG): no lock
// folder is that deep.
// Returns 0 or the first errno (ENOENT when path is missing).
int RemoveTreeBelow(const std::string& root, const std::string& path);

}  // namespace ferrow::backup
