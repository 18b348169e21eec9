#include "backup/storage/datastore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace ferrow::backup {

// ---- paths ----

std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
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
  return joined.empty() ? "" : CleanPath(joined);
}

std::string DirPath(const std::string& p) {
  size_t slash = p.rfind('/');
  return CleanPath(slash == std::string::npos ? "" : p.substr(0, slash + 1));
}

std::string BasePath(const std::string& p) {
  if (p.empty()) return ".";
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
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    return PathErrorText("mkdir", path, ENOTDIR);
  }
  std::string parent = DirPath(path);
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

std::string ListDirNames(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  DIR* d = opendir(dir.c_str());
  if (!d) return PathErrorText("open", dir, errno);
  for (;;) {
    errno = 0;
    dirent* ent = readdir(d);
    if (!ent) break;
    std::string name = ent->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  int e = errno;
  closedir(d);
  if (e != 0) return PathErrorText("readdirent", dir, e);
  std::sort(names->begin(), names->end());
  return "";
}

// ---- datastore paths ----

std::pair<DatastorePath, err::Err> parseDatastorePath(const MountPoints& mountPoints, const std::string& fullPath,
                                                      const std::string& storagePath) {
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
  if (it == mountPoints.end() || it->second.empty()) {
    return {DatastorePath{},
            err::NewErr("ebackup-no-datastore", log::Sprintf("Can not find datastore (%v) in nfsInfo.", p.dsName))};
  }
  if (storagePath.empty()) {
    std::string rest = fullPath.substr(close + 1);
    size_t b = rest.find_first_not_of(' ');
    p.filePath = b == std::string::npos ? "" : rest.substr(b, rest.find_last_not_of(' ') - b + 1);
  } else {
    p.filePath = storagePath;
  }
  p.dirpath = DirPath(p.filePath);
  std::string last = BasePath(p.filePath);
  size_t dot = last.rfind('.');
  p.ext = dot == std::string::npos ? "" : last.substr(dot);
  p.fnameNoExt = dot == std::string::npos ? last : last.substr(0, dot);
  log::Info("Datastore Path (%v), Datastore (%v), File path (%v), Dir path (%v)", p.fullPath, p.dsName, p.filePath,
            p.dirpath);
  return {p, nullptr};
}

std::string diskDestPathOf(const std::string& mountPoint, const DatastorePath& p) {
  return JoinPath({mountPoint, p.filePath});
}

std::string flatDestPathOf(const std::string& mountPoint, const DatastorePath& p) {
  return JoinPath({mountPoint, p.dirpath, p.fnameNoExt + "-flat" + p.ext});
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
  return s.rfind(MountFolderPrefix(), 0) == 0 || s.rfind(MorraPrefix(), 0) == 0;
}

}  // namespace

err::Err checkDestinationLocation(const std::string& folder) {
  // The folder comes from the job specification (an in-place share path or a host
  // name): "/morra/.." must not pass as a place under /morra/.
  if (underAllowedPlace(folder) && underAllowedPlace(CleanPath(folder) + "/")) return nullptr;
  return destinationLocationErr(folder);
}

err::Err checkInsideFolder(const std::string& folder, const std::string& path, bool allowSelf) {
  const std::string base = CleanPath(folder);
  const std::string p = CleanPath(path);
  if (p == base) return allowSelf ? nullptr : destinationLocationErr(path);
  const std::string prefix = base == "/" ? "/" : base + "/";
  if (p.rfind(prefix, 0) == 0) return nullptr;
  return destinationLocationErr(path);
}

err::Err checkStorageFile(const std::string& folder, const std::string& path) {
  if (folder.empty()) return checkDestinationLocation(DirPath(path) + "/") ? destinationLocationErr(path) : nullptr;
  if (err::Err e = checkDestinationLocation(folder)) return e;
  return checkInsideFolder(folder, path, false);
}

// ---- destination files of a disk ----

namespace {

struct DestFiles {
  std::string dir;
  std::string disk;
  std::string flat;
};

// The three paths of a disk, refused when the file path leads out of the folder.
std::pair<DestFiles, err::Err> destFiles(const std::string& mountPoint, const DatastorePath& p) {
  DestFiles f{destDirOf(mountPoint, p), diskDestPathOf(mountPoint, p), flatDestPathOf(mountPoint, p)};
  err::Err e = checkInsideFolder(mountPoint, f.dir, true);
  if (!e) e = checkInsideFolder(mountPoint, f.disk, false);
  if (!e) e = checkInsideFolder(mountPoint, f.flat, false);
  return {f, e};
}

// Location rule, containment and the two path log lines shared by both preparations.
std::pair<DestFiles, err::Err> preparePaths(const std::string& mountPoint, const DatastorePath& diskPath) {
  if (err::Err e = checkDestinationLocation(mountPoint)) return {DestFiles{}, e};
  auto res = destFiles(mountPoint, diskPath);
  log::Info("Destination Disk path: %v", res.first.disk);
  log::Info("Destination Flat Disk path: %v", res.first.flat);
  return res;
}

std::string createFailed(const std::string& why) { return err::NewErr("createDestinationDisk() failed", why)->Error(); }

}  // namespace

std::pair<std::string, std::string> createOrResizeDestDisk(const DiskMetadata& metadata,
                                                           const std::string& mountPoint,
                                                           const DatastorePath& diskPath, const DiskSpec& specDisk) {
  log::Info("createOrResizeDestDisk for backing up: %v", diskPath.filePath);
  auto [files, perr] = preparePaths(mountPoint, diskPath);
  if (perr) return {"", perr->Error()};
  const int64_t totalBytes = static_cast<int64_t>(specDisk.TotalBytes);

  if (specDisk.PrevChangeId == "*") {
    if (unlink(files.flat.c_str()) == 0) {
      log::Info("Deleted (%v) for base backup", files.flat);
    } else if (errno != ENOENT) {
      std::string why = PathErrorText("remove", files.flat, errno);
      log::Error("Delete(%v) for base backup failed, reason (%v)", files.flat, why);
      return {"", why};
    }
    if (std::string cerr = createDestinationDisk(metadata, mountPoint, diskPath, totalBytes); !cerr.empty()) {
      return {"", createFailed(cerr)};
    }
    return {files.disk, ""};
  }

  struct stat st;
  if (stat(files.flat.c_str(), &st) != 0) {
    std::string why = PathErrorText("stat", files.flat, errno);
    log::Error("Stat(%v) failed, reason (%v)", files.flat, why);
    return {"", why};
  }
  if (static_cast<int64_t>(st.st_size) != totalBytes) {
    log::Info("Need to resize disk, current size: %v, new size: %v", static_cast<int64_t>(st.st_size), totalBytes);
    if (std::string rerr = resizeDestinationDisk(metadata, mountPoint, diskPath, totalBytes); !rerr.empty()) {
      return {"", err::NewErr("resizeDestinationDisk() failed", rerr)->Error()};
    }
  }
  return {files.disk, ""};
}

std::pair<std::string, std::string> recreateDestDisk(const DiskMetadata& metadata, const std::string& mountPoint,
                                                     const DatastorePath& diskPath, const DiskSpec& specDisk) {
  log::Info("recreateDestDisk for backing up: %v", diskPath.filePath);
  auto [files, perr] = preparePaths(mountPoint, diskPath);
  if (perr) return {"", perr->Error()};
  if (unlink(files.flat.c_str()) != 0 && errno != ENOENT) {
    std::string why = PathErrorText("remove", files.flat, errno);
    log::Error("Delete(%v) failed, reason (%v)", files.flat, why);
    return {"", why};
  }
  log::Info("Deleted (%v) for recreation", files.flat);
  if (std::string cerr = createDestinationDisk(metadata, mountPoint, diskPath, static_cast<int64_t>(specDisk.TotalBytes));
      !cerr.empty()) {
    return {"", createFailed(cerr)};
  }
  return {files.disk, ""};
}

std::string createDestinationDisk(const DiskMetadata& metadata, const std::string& mountPoint,
                                  const DatastorePath& diskPath, int64_t totalBytes) {
  auto [files, perr] = destFiles(mountPoint, diskPath);
  if (perr) return perr->Error();

  log::Info("Creating directory (%v)", files.dir);
  if (std::string err = MkdirAll(files.dir, 0755); !err.empty()) {
    return log::Sprintf("Creating directory (%v) failed, reason (%v)", files.dir, err);
  }
  log::Info("flat file path: %v", files.flat);
  int fd = open(files.flat.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return log::Sprintf("Creation of (%v) failed, reason (%v)", files.flat, std::strerror(errno));
  int trc = ftruncate(fd, totalBytes);
  int te = errno;
  close(fd);
  if (trc != 0) return log::Sprintf("Truncate of (%v) failed, reason (%v)", files.flat, std::strerror(te));
  log::Info("flat file (%v) created", files.flat);

  if (err::Err e = createDiskDescriptorFile(metadata, files.disk, totalBytes, BasePath(files.flat))) return e->Error();
  return "";
}

std::string resizeDestinationDisk(const DiskMetadata& metadata, const std::string& mountPoint,
                                  const DatastorePath& diskPath, int64_t totalBytes) {
  auto [files, perr] = destFiles(mountPoint, diskPath);
  if (perr) return perr->Error();
  log::Info("Resizing flat file (%v) to %v bytes", files.flat, totalBytes);
  if (truncate(files.flat.c_str(), totalBytes) != 0) {
    return log::Sprintf("Truncate of (%v) failed, reason (%v)", files.flat, std::strerror(errno));
  }
  if (err::Err e = createDiskDescriptorFile(metadata, files.disk, totalBytes, BasePath(files.flat))) return e->Error();
  return "";
}

}  // namespace ferrow::backup
