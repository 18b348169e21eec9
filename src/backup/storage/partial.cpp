#include "backup/storage/partial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/storage/datastore.h"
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

std::string SyncFolder(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err::PathError("open", d, errno);
  std::string why;
  if (::fsync(fd) != 0) why = err::PathError("sync", d, errno);
  ::close(fd);
  return why;
}

std::string makePartialMark(const std::string& diskDestPath) {
  const std::string path = partialMarkPath(diskDestPath);
  // O_NOFOLLOW: a link planted at the mark's name never makes a file elsewhere;
  // O_NONBLOCK: nor does a FIFO there hold the job.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return err::PathError("open", path, errno);
  std::string why;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = err::PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = err::PathError("open", path, EINVAL);
  } else if (st.st_size == 0) {
    const std::string text = kMarkText;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      why = err::PathError("write", path, errno ? errno : EIO);
  }
  if (why.empty() && ::fsync(fd) != 0) why = err::PathError("sync", path, errno);
  if (::close(fd) != 0 && why.empty()) why = err::PathError("close", path, errno);
  if (!why.empty()) return why;
  return SyncFolder(DirPath(path));
}

std::string removePartialMark(const std::string& diskDestPath) {
  const std::string path = partialMarkPath(diskDestPath);
  if (::unlink(path.c_str()) != 0) {
    if (errno != ENOENT) return err::PathError("remove", path, errno);
  }
  return SyncFolder(DirPath(path));
}

std::pair<bool, std::string> hasPartialMark(const std::string& diskDestPath) {
  const std::string path = partialMarkPath(diskDestPath);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {true, ""};
  if (errno == ENOENT) return {false, ""};
  return {false, err::PathError("stat", path, errno)};
}

}  // namespace ferrow::backup
