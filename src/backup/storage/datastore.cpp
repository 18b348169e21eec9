/*
 * Resolves datastore paths such as "[ds] folder/disk.vmdk" against the mount-point table and turns
 * them into destination folder, descriptor and flat-file paths. Every destination path must pass
 * the location rule (checkDestinationLocation) and must stay inside its folder (checkInsideFolder)
 * before any file is touched. savedDiskIds records the device, inode, size and modification time
 * of a saved descriptor and of each extent it names. SavedDiskCheck compares such records taken at
 * different times, and savedCopyVerdict judges whether the copy is whole and in this program's own
 * form. createOrResizeDestDisk and recreateDestDisk call beforeChange just before their first
 * change, then make or resize the flat file, rewrite the descriptor, and check the saved files
 * again before returning the descriptor path.
 */
#include "backup/storage/datastore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "backup/jobspec/jsoncodec.h"
#include "backup/storage/safefile.h"
#include "log/log.h"

namespace ferrow::backup {

// ---- paths ----

std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> out;
  size_t i = 0;
  // The loop runs until i passes the end, so a last element without a trailing slash is still
  // taken. For example, "a//b/./../c/" gives the elements a, "", b, ".", "..", c and "", and
  // leaves out = [a, c], which becomes "a/c".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    // A ".." removes the last real element. In a relative path with nothing to remove, it is kept,
    // so "../x" stays "../x". In a rooted path it is dropped, so "/../x" becomes "/x".
    if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(std::move(el));
  }
  // A rooted result starts with "/", and "/" alone stands for the root. A relative path that
  // cleans to nothing becomes ".".
  std::string res = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) res += "/";
    res += out[k];
  }
  return res.empty() ? "." : res;
}

std::string JoinPath(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += part;
  }
  // Empty parts are skipped, so JoinPath({"", "a"}) gives "a", not "/a". When every part is empty
  // the result is "" rather than ".", because CleanPath is never called.
  return joined.empty() ? "" : CleanPath(joined);
}

std::string DirPath(const std::string& p) {
  size_t slash = p.rfind('/');
  // Everything up to and including the last slash is kept, so "/x" gives "/" rather than "", and
  // "a/b" gives "a". A path with no slash yields "", which cleans to ".".
  return CleanPath(slash == std::string::npos ? "" : p.substr(0, slash + 1));
}

std::string BasePath(const std::string& p) {
  if (p.empty()) return ".";
  // Trailing slashes are ignored, so "a/b/" gives "b". A path made only of slashes gives "/".
  size_t end = p.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::string s = p.substr(0, end + 1);
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// ---- file system ----

std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string PathErrorText(const std::string& op, const std::string& path, int errnum) {
  return op + " " + path + ": " + std::strerror(errnum);
}

std::string MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  // An existing folder counts as success. An existing entry that is not a folder fails with
  // ENOTDIR and is left in place.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    return PathErrorText("mkdir", path, ENOTDIR);
  }
  std::string parent = DirPath(path);
  // Parents are made first. The recursion stops at "." and at "/", and also once DirPath no longer
  // shortens the path. For "a/b/c" it makes a, then a/b, then a/b/c.
  if (parent != path && parent != "." && parent != "/") {
    if (std::string err = MkdirAll(parent, mode); !err.empty()) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "";
    return PathErrorText("mkdir", path, e);
  }
  return "";
}

std::string MkdirBelow(const std::string& root, const std::string& path, unsigned mode) {
  UniqueFd fd;
  // Only the errno-style result of OpenDirBelow is used; the opened folder itself is not read.
  if (int e = OpenDirBelow(root, path, true, mode, fd)) return PathErrorText("mkdir", path, e);
  return "";
}

std::string ListDirNames(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return PathErrorText("open", dir, errno);
  return ListDirNamesAt(fd.get(), dir, names);
}

std::string ListDirNamesAt(int dirFd, const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  // The listing works on a duplicate descriptor, because closedir also closes the descriptor that
  // fdopendir was given; the caller's dirFd stays usable. The duplicate shares the file offset, so
  // rewinddir is needed to start from the first entry.
  int own = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* d = own < 0 ? nullptr : fdopendir(own);
  if (!d) {
    int e = errno;
    if (own >= 0) close(own);
    return PathErrorText("open", dir, e);
  }
  rewinddir(d);
  for (;;) {
    // errno is cleared before each readdir. A null result means either the end of the folder
    // (errno still 0) or a failure (errno set), and this is the only way to tell them apart.
    errno = 0;
    dirent* ent = readdir(d);
    if (!ent) break;
    std::string name = ent->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  int e = errno;
  closedir(d);
  if (e != 0) return PathErrorText("readdirent", dir, e);
  // Sorting makes the order of names independent of the order the file system returns them in.
  std::sort(names->begin(), names->end());
  return "";
}

// ---- datastore paths ----

namespace {

// A file name's stem and its extension: from its last "." on, the dot included
// (none without a ".").
std::pair<std::string, std::string> splitFileName(const std::string& last) {
  // rfind takes the last dot, so "disk.v1.vmdk" gives ("disk.v1", ".vmdk"). A name that starts
  // with its only dot, such as ".cfg", gives ("", ".cfg").
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos) return {last, ""};
  return {last.substr(0, dot), last.substr(dot)};
}

}  // namespace

std::pair<DatastorePath, err::Err> parseDatastorePath(const MountPoints& mountPoints, const std::string& fullPath,
                                                      const std::string& storagePath, bool quiet) {
  // Only the first '[' and the first ']' are used. "[ds1] vm1/disk.vmdk" gives the datastore name
  // "ds1".
  size_t open = fullPath.find('[');
  size_t close = fullPath.find(']');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return {DatastorePath{}, err::NewErr("ebackup-no-datastore",
                                         log::Sprintf("Datastore path (%v) doesn't contain datastore name", fullPath))};
  }
  DatastorePath p;
  p.fullPath = fullPath;
  p.dsName = fullPath.substr(open + 1, close - open - 1);
  auto it = mountPoints.find(p.dsName);
  // A datastore that is missing from the table, or that maps to an empty mount folder, is refused.
  if (it == mountPoints.end() || it->second.empty()) {
    return {DatastorePath{},
            err::NewErr("ebackup-no-datastore", log::Sprintf("Can not find datastore (%v) in nfsInfo.", p.dsName))};
  }
  if (storagePath.empty()) {
    // Without a storage path, the file path is the text after ']' with surrounding spaces trimmed;
    // only spaces are trimmed, not tabs. " vm1/disk.vmdk " gives "vm1/disk.vmdk".
    std::string rest = fullPath.substr(close + 1);
    size_t b = rest.find_first_not_of(' ');
    p.filePath = b == std::string::npos ? "" : rest.substr(b, rest.find_last_not_of(' ') - b + 1);
  } else {
    p.filePath = storagePath;
  }
  // The folder, stem and extension all come from filePath. A given storage path therefore also
  // decides the flat file's folder and name.
  p.dirpath = DirPath(p.filePath);
  std::tie(p.fnameNoExt, p.ext) = splitFileName(BasePath(p.filePath));
  if (!quiet) {
    log::Info("Datastore Path (%v), Datastore (%v), File path (%v), Dir path (%v)", p.fullPath, p.dsName, p.filePath,
              p.dirpath);
  }
  return {p, nullptr};
}

std::string diskDestPathOf(const std::string& mountPoint, const DatastorePath& p) {
  return JoinPath({mountPoint, p.filePath});
}

std::string flatDestPathOf(const std::string& mountPoint, const DatastorePath& p) {
  // For example, mount "/mnt/ds1" and "[ds1] vm1/disk.vmdk" give "/mnt/ds1/vm1/disk-flat.vmdk".
  return JoinPath({mountPoint, p.dirpath, p.fnameNoExt + "-flat" + p.ext});
}

std::string flatPathOf(const std::string& descriptorPath) {
  const auto [stem, ext] = splitFileName(BasePath(descriptorPath));
  // This follows the same naming rule as flatDestPathOf, applied to a full descriptor path.
  // "/m/vm1/disk.vmdk" gives "/m/vm1/disk-flat.vmdk".
  return JoinPath({DirPath(descriptorPath), stem + "-flat" + ext});
}

std::string destDirOf(const std::string& mountPoint, const DatastorePath& p) {
  return JoinPath({mountPoint, p.dirpath});
}

// ---- where destination files may go ----

err::Err destinationLocationErr(const std::string& shown) {
  return err::NewErr("ebackup-destination-location",
                     log::Sprintf("Destination location (%v) should be morra mount point.", shown));
}

namespace {

bool underAllowedPlace(const std::string& s) {
  // This is a plain prefix test on the string as given; callers decide whether the string is
  // cleaned first.
  return s.rfind(MountFolderPrefix(), 0) == 0 || s.rfind(MorraPrefix(), 0) == 0;
}

}  // namespace

// Cleaning removes any trailing slash, so one is appended before the prefix test is run again.
// Both the folder as spelled and its cleaned form must start with an allowed prefix.
err::Err checkDestinationLocation(const std::string& folder) {
  // The folder comes from the job specification (an in-place share path or a host
  // name): "/morra/.." must not pass as a place under /morra/.
  if (underAllowedPlace(folder) && underAllowedPlace(CleanPath(folder) + "/")) return nullptr;
  return destinationLocationErr(folder);
}

err::Err checkInsideFolder(const std::string& folder, const std::string& path, bool allowSelf) {
  const std::string base = CleanPath(folder);
  // Both paths are cleaned first, so ".." elements are resolved lexically. Folder "/mnt/a" with
  // path "/mnt/a/../b" cleans to "/mnt/b", which lacks the prefix "/mnt/a/" and is refused.
  const std::string p = CleanPath(path);
  if (p == base) return allowSelf ? nullptr : destinationLocationErr(path);
  // The prefix ends in "/", so "/mnt/ab" is not taken as lying inside "/mnt/a". A root folder
  // keeps the single "/".
  const std::string prefix = base == "/" ? "/" : base + "/";
  if (p.rfind(prefix, 0) == 0) return nullptr;
  return destinationLocationErr(path);
}

namespace {

// A missing entry is fine (the caller handles it); a link on the way or an entry
// that is not a regular file is not.
err::Err checkEntry(const std::string& folder, const std::string& path) {
  const int e = CheckBelow(folder, path);
  // Every errno other than ENOENT from CheckBelow becomes the location error, not only the link
  // and file-type cases.
  return e == 0 || e == ENOENT ? nullptr : destinationLocationErr(path);
}

}  // namespace

err::Err checkStorageFile(const std::string& folder, const std::string& path) {
  if (folder.empty()) {
    // Without a folder, the file's own folder must pass the location rule, compared as a folder
    // through the trailing "/". StorageRootOf then supplies the root below which the entry is
    // checked.
    if (checkDestinationLocation(DirPath(path) + "/")) return destinationLocationErr(path);
    return checkEntry(StorageRootOf(path), path);
  }
  // The checks run in order: the location rule, then containment, then what lies at the path.
  if (err::Err e = checkDestinationLocation(folder)) return e;
  if (err::Err e = checkInsideFolder(folder, path, false)) return e;
  return checkEntry(folder, path);
}

namespace {

SavedFileId idOf(const std::string& path, const struct stat& st) {
  // The modification time is folded into nanoseconds, so 2 s and 500 ns give 2000000500. flatBytes
  // and offsetBytes stay 0 here; savedDiskIds fills them from the descriptor.
  return SavedFileId{path,
                     true,
                     static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Whether the descriptor names a parent disk, which the library would open
// wherever it lies.
bool namesParent(const std::string& text) {
  // The text is scanned line by line. A line counts only when, after trimming, it starts with the
  // key and the next non-space character is '='. So "parentFileNameHint = x" matches, while
  // "parentFileNameHintX=1" and "#parentFileNameHint=x" do not.
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    const std::string line = TrimSpace(text.substr(i, end - i));
    i = end + 1;
    static const std::string key = "parentFileNameHint";
    if (line.compare(0, key.size(), key) != 0) continue;
    const std::string rest = TrimSpace(line.substr(key.size()));
    if (!rest.empty() && rest[0] == '=') return true;
  }
  return false;
}

// The identity of the regular file path below root (not present when missing).
// The file stays open in fd.
std::pair<SavedFileId, int> fileIdBelow(const std::string& root, const std::string& path, UniqueFd& fd) {
  if (int e = OpenFileBelow(root, path, O_RDONLY, 0, fd)) {
    // A missing file is not an error. It yields an id with present false, so callers can tell
    // absence apart from a failure to open.
    if (e == ENOENT) return {SavedFileId{path}, 0};
    return {SavedFileId{path}, e};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {SavedFileId{path}, errno};
  return {idOf(path, st), 0};
}

}  // namespace

std::pair<SavedDiskIds, err::Err> savedDiskIds(const std::string& folder, const std::string& descriptorPath) {
  if (err::Err e = checkStorageFile(folder, descriptorPath)) return {{}, e};
  // Without a folder, the descriptor's storage root is the root below which every later open
  // happens, for the extents too.
  const std::string root = folder.empty() ? StorageRootOf(descriptorPath) : folder;
  SavedDiskIds ids;
  UniqueFd fd;
  auto [desc, de] = fileIdBelow(root, descriptorPath, fd);
  // Any open failure other than a missing file is reported as the location error for the
  // descriptor.
  if (de != 0) return {{}, destinationLocationErr(descriptorPath)};
  ids.push_back(desc);
  // A missing descriptor gives a one-entry list with present false, since there is nothing to read
  // extents from.
  if (!desc.present) return {ids, nullptr};
  std::string text;
  // The size is checked before reading, and the read is bounded as well. A descriptor that names a
  // parent disk is refused, because the library would open that parent wherever it lies. Only the
  // text before the first NUL is searched.
  if (desc.size > static_cast<int64_t>(kMaxDescriptorBytes) || ReadBounded(fd.get(), kMaxDescriptorBytes, text) != 0 ||
      namesParent(text.substr(0, text.find('\0'))))
    return {{}, destinationLocationErr(descriptorPath)};
  // When there is no NUL, find returns npos and min keeps the whole text.
  text.resize(std::min(text.size(), text.find('\0')));
  for (const DescriptorExtent& named : descriptorExtents(text)) {
    // Relative extent names resolve beside the descriptor and absolute ones stand alone. Either
    // way the result must lie strictly inside root before it is opened.
    const std::string extent = extentPathOf(descriptorPath, named.file);
    if (err::Err e = checkInsideFolder(root, extent, false)) return {{}, e};
    UniqueFd extentFd;
    auto [id, e] = fileIdBelow(root, extent, extentFd);
    if (e != 0) return {{}, destinationLocationErr(extent)};
    // The extent's byte count and offset come from the descriptor, not from the file. This lets
    // notWholeOf compare them with the file's actual size.
    id.flatBytes = named.flatBytes;
    id.offsetBytes = named.offsetBytes;
    ids.push_back(id);
  }
  return {ids, nullptr};
}

err::Err checkSavedDiskFiles(const std::string& folder, const std::string& descriptorPath) {
  return savedDiskIds(folder, descriptorPath).second;
}

std::string storagePlaceOf(const std::string& root, const std::string& path) {
  // The walk goes up from the path's folder. For "/m/a/b/f", where /m/a exists and /m/a/b does
  // not, opening /m/a/b gives ENOENT and rest becomes "b/f". Then /m/a opens, and the result is
  // "<dev>:<ino>/b/f".
  std::string dir = DirPath(CleanPath(path)), rest = BasePath(CleanPath(path));
  for (;;) {
    UniqueFd fd;
    const int e = OpenDirBelow(root, dir, false, 0, fd);
    struct stat st {};
    if (e == 0 && ::fstat(fd.get(), &st) == 0)
      return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + rest;
    // Below the root a missing folder has nothing of its own to compare.
    if (e != ENOENT || dir == CleanPath(root)) return CleanPath(path);
    // Each missing level moves one element from dir to the front of rest.
    rest = BasePath(dir) + "/" + rest;
    dir = DirPath(dir);
  }
}

int ReadDescriptorBelow(const std::string& root, const std::string& path, std::string& text) {
  text.clear();
  UniqueFd fd;
  struct stat st {};
  if (int e = OpenFileBelow(root, path, O_RDONLY, 0, fd)) return e;
  if (::fstat(fd.get(), &st) != 0) return errno;
  // The limit is checked on the descriptor that is then read, so it applies to that same file.
  if (st.st_size > static_cast<off_t>(kMaxDescriptorBytes)) return EFBIG;
  if (int e = ReadBounded(fd.get(), kMaxDescriptorBytes, text)) return e;
  text.resize(std::min(text.size(), text.find('\0')));
  return 0;
}

std::string extentPathOf(const std::string& descriptorPath, const std::string& name) {
  // A name starting with "/" is absolute and is only cleaned. Any other name joins the
  // descriptor's folder: "disk-flat.vmdk" beside "/m/vm1/disk.vmdk" gives "/m/vm1/disk-flat.vmdk".
  return name.rfind('/', 0) == 0 ? CleanPath(name) : JoinPath({DirPath(descriptorPath), name});
}

err::Err SavedDiskCheck::beforeOpen() {
  auto [ids, e] = savedDiskIds(folder_, path_);
  if (e) return e;
  // before_ is replaced only on success. A failed check leaves the previous record in place.
  before_ = std::move(ids);
  return nullptr;
}

err::Err SavedDiskCheck::afterOpen() const { return sameAsChecked(); }

err::Err SavedDiskCheck::sameAsChecked() const {
  auto [ids, e] = savedDiskIds(folder_, path_);
  if (e) return e;
  // A change in the number of files, such as the descriptor now naming another extent, fails on
  // the descriptor path.
  if (ids.size() != before_.size()) return destinationLocationErr(path_);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const SavedFileId &a = before_[k], &b = ids[k];
    // Only path, presence, device and inode are compared, in order. Writes that change a file's
    // size or time therefore still pass, while a replaced file with a new inode fails.
    if (a.path != b.path || a.present != b.present || a.dev != b.dev || a.ino != b.ino)
      return destinationLocationErr(b.path);
  }
  return nullptr;
}

err::Err SavedDiskCheck::note() {
  auto [ids, e] = savedDiskIds(folder_, path_);
  if (e) return e;
  // noted_ is replaced only on success, like before_ in beforeOpen.
  noted_ = std::move(ids);
  return nullptr;
}

std::string SavedDiskCheck::changedSinceNoted() const {
  auto [ids, e] = savedDiskIds(folder_, path_);
  if (e) return path_;
  // Full equality is used here, including size, modification time, flatBytes and offsetBytes, so
  // any write is reported. With noted [d, x] and now only [d], the loop reports x because it
  // exists only in the note.
  for (std::size_t k = 0; k < ids.size() || k < noted_.size(); ++k) {
    if (k >= ids.size() || k >= noted_.size() || !(ids[k] == noted_[k]))
      return k < noted_.size() ? noted_[k].path : ids[k].path;
  }
  return "";
}

std::string notWholeOf(const SavedDiskIds& ids) {
  // An empty list describes no copy, so there is nothing to report.
  if (ids.empty()) return "";
  const SavedFileId& desc = ids.front();
  if (!desc.present) return log::Sprintf("its descriptor (%v) is not there", desc.path);
  if (ids.size() == 1) return log::Sprintf("its descriptor (%v) names no extent", desc.path);
  std::string notWhole;
  for (std::size_t k = 1; k < ids.size(); ++k) {
    const SavedFileId& id = ids[k];
    std::string why;
    if (!id.present) {
      why = log::Sprintf("its flat file (%v) is not there", id.path);
    } else if (id.size < id.flatBytes) {
      why = log::Sprintf("its flat file (%v) holds %v bytes, fewer than the %v bytes its descriptor gives", id.path,
                         id.size, id.flatBytes);
    }
    // Reasons for several extents are joined with ", ", so one text names every file that is
    // missing or short.
    if (!why.empty()) notWhole += (notWhole.empty() ? "" : ", ") + why;
  }
  return notWhole;
}

CopyVerdict savedCopyVerdict(const SavedDiskIds& ids) {
  CopyVerdict v;
  v.notWhole = notWholeOf(ids);
  if (ids.empty() || !v.notWhole.empty()) return v;
  const SavedFileId& desc = ids.front();
  // ids[1] is read only after notWholeOf returned "", which requires the descriptor and at least
  // one extent.
  const SavedFileId& extent = ids[1];
  // The checks run in order and only the first mismatch is reported: more than one extent, an
  // extent not named like flatPathOf, an extent with no size, then a nonzero offset. diskBytes is
  // set only when none of them applies.
  if (ids.size() > 2) {
    v.otherForm = log::Sprintf("its descriptor (%v) names %v extents", desc.path, ids.size() - 1);
  } else if (CleanPath(extent.path) != flatPathOf(desc.path)) {
    v.otherForm = log::Sprintf("its descriptor (%v) names the extent (%v), not (%v)", desc.path, extent.path,
                               flatPathOf(desc.path));
  } else if (extent.flatBytes == 0) {
    v.otherForm = log::Sprintf("its extent (%v) is no flat extent of a size", extent.path);
  } else if (extent.offsetBytes != 0) {
    v.otherForm = log::Sprintf("its extent begins %v bytes into its flat file (%v)", extent.offsetBytes, extent.path);
  } else {
    v.diskBytes = extent.flatBytes;
  }
  return v;
}

std::pair<CopyVerdict, err::Err> SavedDiskCheck::verdict() const {
  auto [ids, e] = savedDiskIds(folder_, path_);
  if (e) return {CopyVerdict{}, e};
  return {savedCopyVerdict(ids), nullptr};
}

// ---- destination files of a disk ----

namespace {

// The three paths of a disk, refused when the file path leads out of the folder.
std::pair<DestFiles, err::Err> destFiles(const std::string& mountPoint, const DatastorePath& p) {
  DestFiles f{destDirOf(mountPoint, p), diskDestPathOf(mountPoint, p), flatDestPathOf(mountPoint, p)};
  // The folder may be the mount folder itself, but the descriptor and flat file must lie strictly
  // inside it. A file path of "../x.vmdk" under "/m" gives the folder "/" and is refused.
  err::Err e = checkInsideFolder(mountPoint, f.dir, true);
  if (!e) e = checkInsideFolder(mountPoint, f.disk, false);
  if (!e) e = checkInsideFolder(mountPoint, f.flat, false);
  return {f, e};
}

}  // namespace

std::pair<DestFiles, err::Err> destFilesBelow(const std::string& mountPoint, const DatastorePath& diskPath) {
  if (err::Err e = checkDestinationLocation(mountPoint)) return {DestFiles{}, e};
  return destFiles(mountPoint, diskPath);
}

namespace {

// Location rule, containment and the two path log lines shared by both preparations.
std::pair<DestFiles, err::Err> preparePaths(const std::string& mountPoint, const DatastorePath& diskPath) {
  if (err::Err e = checkDestinationLocation(mountPoint)) return {DestFiles{}, e};
  auto res = destFiles(mountPoint, diskPath);
  log::Info("Destination Disk path: %v", res.first.disk);
  log::Info("Destination Flat Disk path: %v", res.first.flat);
  return res;
}

std::string createFailed(const std::string& why) { return err::NewErr("createDestinationDisk() failed", why)->Error(); }

// The disk library opens the descriptor and the extents it names by path,
// following links: each must be a regular file below the mount folder.
std::pair<std::string, std::string> handedOver(const std::string& mountPoint, const DestFiles& files) {
  // This check runs after the files were made or resized. The returned path therefore names files
  // that passed the rule as they lie at that moment.
  if (err::Err e = checkSavedDiskFiles(mountPoint, files.disk)) return {"", e->Error()};
  return {files.disk, ""};
}

}  // namespace

std::pair<std::string, std::string> createOrResizeDestDisk(const DiskMetadata& metadata,
                                                           const std::string& mountPoint,
                                                           const DatastorePath& diskPath, const DiskSpec& specDisk,
                                                           const std::function<std::string()>& beforeChange) {
  log::Info("createOrResizeDestDisk for backing up: %v", diskPath.filePath);
  auto [files, perr] = preparePaths(mountPoint, diskPath);
  if (perr) return {"", perr->Error()};
  const int64_t totalBytes = static_cast<int64_t>(specDisk.TotalBytes);

  // A previous change id of "*" marks a base backup: the flat file is removed and both files are
  // made anew.
  if (specDisk.PrevChangeId == "*") {
    if (std::string why = beforeChange(); !why.empty()) return {"", why};
    // A flat file that is already missing (ENOENT) is fine for a base backup. Any other removal
    // failure ends the preparation.
    if (int e = RemoveBelow(mountPoint, files.flat); e == 0) {
      log::Info("Deleted (%v) for base backup", files.flat);
    } else if (e != ENOENT) {
      std::string why = PathErrorText("remove", files.flat, e);
      log::Error("Delete(%v) for base backup failed, reason (%v)", files.flat, why);
      return {"", why};
    }
    if (std::string cerr = createDestinationDisk(metadata, mountPoint, diskPath, totalBytes); !cerr.empty()) {
      return {"", createFailed(cerr)};
    }
    return handedOver(mountPoint, files);
  }

  struct stat st;
  UniqueFd flat;
  // An incremental backup needs the existing flat file. Its size is read through a descriptor
  // opened below the mount folder.
  int se = OpenFileBelow(mountPoint, files.flat, O_RDONLY, 0, flat);
  if (se == 0 && fstat(flat.get(), &st) != 0) se = errno;
  // The flat file is only used for its size and is not held open past this point.
  flat.reset();
  if (se != 0) {
    std::string why = PathErrorText("stat", files.flat, se);
    log::Error("Stat(%v) failed, reason (%v)", files.flat, why);
    return {"", why};
  }
  // An incremental copy writes into the extent its descriptor gives: only a whole
  // copy in this program's own form is built on (planning gave any other a base
  // copy), and its size is the extent's, however long the file is.
  auto [ids, idsErr] = savedDiskIds(mountPoint, files.disk);
  if (idsErr) return {"", idsErr->Error()};
  const CopyVerdict copy = savedCopyVerdict(ids);
  if (!copy.notWhole.empty() || !copy.otherForm.empty()) {
    std::string why = log::Sprintf("The saved copy (%v) is not built on: %s", files.disk,
                                   copy.notWhole.empty() ? copy.otherForm : "it is not whole: " + copy.notWhole);
    log::Error("%s", why);
    return {"", why};
  }
  const int64_t fileBytes = static_cast<int64_t>(st.st_size);
  // A descriptor counts whole sectors of the disk's size.
  const int64_t extentBytes = totalBytes / SECTOR_SIZE * SECTOR_SIZE;
  // A resize runs when the descriptor's extent differs from the size rounded down to whole
  // sectors, or when the file's length differs from the unrounded size. For totalBytes of 2.5
  // sectors, extentBytes is 2 sectors' worth.
  if (copy.diskBytes != extentBytes || fileBytes != totalBytes) {
    log::Info("Need to resize disk, current size: %v, new size: %v",
              copy.diskBytes != extentBytes ? copy.diskBytes : fileBytes, totalBytes);
    // beforeChange runs only when a resize is needed. An unchanged disk never calls it.
    if (std::string why = beforeChange(); !why.empty()) return {"", why};
    if (std::string rerr = resizeDestinationDisk(metadata, mountPoint, diskPath, totalBytes, copy.diskBytes);
        !rerr.empty()) {
      return {"", err::NewErr("resizeDestinationDisk() failed", rerr)->Error()};
    }
  }
  return handedOver(mountPoint, files);
}

std::pair<std::string, std::string> recreateDestDisk(const DiskMetadata& metadata, const std::string& mountPoint,
                                                     const DatastorePath& diskPath, const DiskSpec& specDisk,
                                                     const std::function<std::string()>& beforeChange) {
  log::Info("recreateDestDisk for backing up: %v", diskPath.filePath);
  auto [files, perr] = preparePaths(mountPoint, diskPath);
  if (perr) return {"", perr->Error()};
  // Here beforeChange always runs, before the removal, since recreation always changes the files.
  if (std::string why = beforeChange(); !why.empty()) return {"", why};
  if (int e = RemoveBelow(mountPoint, files.flat); e != 0 && e != ENOENT) {
    std::string why = PathErrorText("remove", files.flat, e);
    log::Error("Delete(%v) failed, reason (%v)", files.flat, why);
    return {"", why};
  }
  log::Info("Deleted (%v) for recreation", files.flat);
  if (std::string cerr = createDestinationDisk(metadata, mountPoint, diskPath, static_cast<int64_t>(specDisk.TotalBytes));
      !cerr.empty()) {
    return {"", createFailed(cerr)};
  }
  return handedOver(mountPoint, files);
}

std::string createDestinationDisk(const DiskMetadata& metadata, const std::string& mountPoint,
                                  const DatastorePath& diskPath, int64_t totalBytes) {
  auto [files, perr] = destFiles(mountPoint, diskPath);
  if (perr) return perr->Error();

  log::Info("Creating directory (%v)", files.dir);
  // Folders are made below the mount folder without passing through a link below it.
  if (std::string err = MkdirBelow(mountPoint, files.dir, 0755); !err.empty()) {
    return log::Sprintf("Creating directory (%v) failed, reason (%v)", files.dir, err);
  }
  log::Info("flat file path: %v", files.flat);
  UniqueFd fd;
  // O_TRUNC empties any existing flat file, and ftruncate then extends it to totalBytes. The whole
  // file therefore reads as zeros.
  if (int e = OpenFileBelow(mountPoint, files.flat, O_RDWR | O_CREAT | O_TRUNC, 0666, fd))
    return log::Sprintf("Creation of (%v) failed, reason (%v)", files.flat, std::strerror(e));
  int trc = ftruncate(fd.get(), totalBytes);
  // errno is taken right after ftruncate, before fd.reset(), so nothing else can replace it first.
  int te = errno;
  fd.reset();
  if (trc != 0) return log::Sprintf("Truncate of (%v) failed, reason (%v)", files.flat, std::strerror(te));
  log::Info("flat file (%v) created", files.flat);

  // The descriptor names the flat file by its base name only, so the name resolves beside the
  // descriptor, as extentPathOf does.
  if (err::Err e = createDiskDescriptorFile(metadata, files.disk, totalBytes, BasePath(files.flat), mountPoint))
    return e->Error();
  return "";
}

std::string resizeDestinationDisk(const DiskMetadata& metadata, const std::string& mountPoint,
                                  const DatastorePath& diskPath, int64_t totalBytes, int64_t copyBytes) {
  auto [files, perr] = destFiles(mountPoint, diskPath);
  if (perr) return perr->Error();
  log::Info("Resizing flat file (%v) to %v bytes", files.flat, totalBytes);
  UniqueFd fd;
  int e = OpenFileBelow(mountPoint, files.flat, O_WRONLY, 0, fd);
  // Bytes past the copy's extent are none of its data: a grown disk reads zeros there.
  struct stat st {};
  // When copyBytes is shorter than both the new size and the current file, the file is first cut
  // to copyBytes and then grown. For example, copyBytes 100, a 150-byte file and totalBytes 200
  // give a cut to 100, then a growth to 200. With copyBytes -1, only the final truncate runs.
  if (e == 0 && copyBytes >= 0 && copyBytes < totalBytes && fstat(fd.get(), &st) == 0 && st.st_size > copyBytes &&
      ftruncate(fd.get(), copyBytes) != 0)
    e = errno;
  // This final ftruncate sets the exact new length, shrinking or growing the file as needed.
  if (e == 0 && ftruncate(fd.get(), totalBytes) != 0) e = errno;
  if (e != 0) return log::Sprintf("Truncate of (%v) failed, reason (%v)", files.flat, std::strerror(e));
  // The descriptor is written again so that its extent size matches the new totalBytes.
  if (err::Err de = createDiskDescriptorFile(metadata, files.disk, totalBytes, BasePath(files.flat), mountPoint))
    return de->Error();
  return "";
}

}  // namespace ferrow::backup
