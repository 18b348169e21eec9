#include "backup/storage/partial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/storage/datastore.h"
#include "backup/storage/safefile.h"
#include "err/path_error.h"

namespace ferrow::backup {

namespace {

constexpr const char* kMarkText =
    "This saved disk is being changed by a backup that has not completed; it must not be restored from.\n";

}  // namespace

std::string partialMarkPath(const std::string& diskDestPath) {
  const auto slash = diskDestPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : diskDestPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? diskDestPath : diskDestPath.substr(slash + 1);
  static const std::string ext = ".vmdk";
  if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
    name.resize(name.size() - ext.size());
  return dir + name + ".partial";
}

std::string makePartialMark(const std::string& diskDestPath) {
  const std::string path = partialMarkPath(diskDestPath);
  // Never through a link at the mark's name or on the way to it, and a FIFO there
  // never holds the job.
  UniqueFd fd, dir;
  if (int e = OpenFileBelow(StorageRootOf(path), path, O_WRONLY | O_CREAT, 0644, fd, &dir))
    return err::PathError("open", path, e);
  std::string why;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = err::PathError("stat", path, errno);
  } else if (st.st_size == 0) {
    if (int e = WriteAll(fd.get(), kMarkText)) why = err::PathError("write", path, e);
  }
  if (why.empty() && ::fsync(fd.get()) != 0) why = err::PathError("sync", path, errno);
  if (int e = fd.reset(); e != 0 && why.empty()) why = err::PathError("close", path, e);
  if (!why.empty()) return why;
  if (::fsync(dir.get()) != 0) return err::PathError("sync", DirPath(path), errno);
  return "";
}

std::string removePartialMark(const std::string& diskDestPath) {
  const std::string path = partialMarkPath(diskDestPath);
  const std::string dirPath = DirPath(path);
  UniqueFd dir;
  if (int e = OpenDirBelow(StorageRootOf(path), dirPath, false, 0, dir)) return err::PathError("open", dirPath, e);
  if (::unlinkat(dir.get(), BasePath(path).c_str(), 0) != 0 && errno != ENOENT)
    return err::PathError("remove", path, errno);
  if (::fsync(dir.get()) != 0) return err::PathError("sync", dirPath, errno);
  return "";
}

std::pair<bool, std::string> hasPartialMark(const std::string& diskDestPath) {
  const std::string path = partialMarkPath(diskDestPath);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {true, ""};
  if (errno == ENOENT) return {false, ""};
  return {false, err::PathError("stat", path, errno)};
}

}  // namespace ferrow::backup
