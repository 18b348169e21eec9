#include "backup/storage/safefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "backup/storage/datastore.h"
#include "backup/storage/mount.h"
#include "err/path_error.h"
#include "log/log.h"

namespace ferrow::backup {

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A copy of fd that no program the job runs inherits (dup drops close-on-exec):
// an inherited lock or file would outlive the job in a program left running.
int dupCloexec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The elements of path below root; false when path is not root or below it.
bool elementsBelow(const std::string& root, const std::string& path, std::vector<std::string>& out) {
  const std::string r = CleanPath(root);
  const std::string p = CleanPath(path);
  out.clear();
  if (p == r) return true;
  const std::string prefix = r == "/" ? "/" : r == "." ? "" : r + "/";
  if (!startsWith(p, prefix) || (prefix.empty() && startsWith(p, "/"))) return false;
  std::string rest = p.substr(prefix.size());
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    out.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  for (const auto& el : out)
    if (el.empty() || el == "..") return false;
  return true;
}

int openDirAt(int at, const std::string& name, UniqueFd& out) {
  int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link to a folder reads ENOTDIR here; say what it is.
    int e = errno;
    struct stat st {};
    if (e == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
    return e;
  }
  out.reset(fd);
  return 0;
}

// Walks the folders of elems below root (all of them, or all but the last).
int walk(const std::string& root, const std::vector<std::string>& elems, size_t count, bool make, mode_t mode,
         UniqueFd& out) {
  // The root is trusted, a link to it included; with make it is made when missing.
  const std::string top = CleanPath(root);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && make && MkdirAll(top, mode).empty())
    fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  out.reset(fd);
  for (size_t k = 0; k < count; ++k) {
    UniqueFd next;
    int e = openDirAt(out.get(), elems[k], next);
    if (e == ENOENT && make) {
      if (::mkdirat(out.get(), elems[k].c_str(), mode) != 0 && errno != EEXIST) return errno;
      e = openDirAt(out.get(), elems[k], next);
    }
    if (e != 0) return e;
    out.reset(dupCloexec(next.get()));
    if (out.get() < 0) return errno;
  }
  return 0;
}

// What the entry name in folder dir is: 0 for the wanted type, errno otherwise.
int entryType(int dir, const std::string& name, bool wantDir) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (wantDir) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

}  // namespace

std::string StorageRootOf(const std::string& path) {
  const std::string p = CleanPath(path);
  for (const std::string& prefix : {MountFolderPrefix(), MorraPrefix()}) {
    if (!startsWith(p, prefix)) continue;
    const size_t end = p.find('/', prefix.size());
    if (end != std::string::npos) return p.substr(0, end);
    return p;
  }
  return DirPath(p);
}

int OpenDirBelow(const std::string& root, const std::string& dir, bool make, mode_t mode, UniqueFd& out) {
  std::vector<std::string> elems;
  if (!elementsBelow(root, dir, elems)) return EXDEV;
  return walk(root, elems, elems.size(), make, mode, out);
}

int OpenFileBelow(const std::string& root, const std::string& path, int flags, mode_t mode, UniqueFd& out,
                  UniqueFd* dirOut) {
  std::vector<std::string> elems;
  if (!elementsBelow(root, path, elems) || elems.empty()) return EXDEV;
  UniqueFd dir;
  if (int e = walk(root, elems, elems.size() - 1, false, 0, dir)) return e;
  const std::string& name = elems.back();
  // Refuse what is there before opening it: opening a device may act on it.
  if (int e = entryType(dir.get(), name, false); e != 0 && !(e == ENOENT && (flags & O_CREAT))) return e;
  int fd = ::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  out.reset(dupCloexec(fd));
  if (out.get() < 0) return errno;
  if (dirOut) dirOut->reset(dupCloexec(dir.get()));
  return 0;
}

int CheckBelow(const std::string& root, const std::string& path, bool wantDir) {
  std::vector<std::string> elems;
  if (!elementsBelow(root, path, elems)) return EXDEV;
  if (elems.empty()) return wantDir ? 0 : EINVAL;
  UniqueFd dir;
  if (int e = walk(root, elems, elems.size() - 1, false, 0, dir)) return e;
  return entryType(dir.get(), elems.back(), wantDir);
}

int RemoveBelow(const std::string& root, const std::string& path, bool dirsToo) {
  std::vector<std::string> elems;
  if (!elementsBelow(root, path, elems) || elems.empty()) return EXDEV;
  UniqueFd dir;
  if (int e = walk(root, elems, elems.size() - 1, false, 0, dir)) return e;
  if (::unlinkat(dir.get(), elems.back().c_str(), 0) == 0) return 0;
  int e = errno;
  if (dirsToo && e == EISDIR && ::unlinkat(dir.get(), elems.back().c_str(), AT_REMOVEDIR) == 0) return 0;
  return dirsToo && e == EISDIR ? errno : e;
}

std::string FittingName(const std::string& prefix, const std::string& base, const std::string& suffix) {
  const size_t room = NAME_MAX > prefix.size() + suffix.size() ? NAME_MAX - prefix.size() - suffix.size() : 0;
  size_t keep = base.size() < room ? base.size() : room;
  // Never cut inside a UTF-8 sequence: a server may refuse a name that is not valid UTF-8.
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return prefix + base.substr(0, keep) + suffix;
}

ReplaceResult ReplaceFileBelow(const std::string& root, const std::string& path, const std::string& data,
                               mode_t mode, const std::function<std::string(const std::string&)>& tempName,
                               bool exactMode) {
  std::vector<std::string> elems;
  if (!elementsBelow(root, path, elems) || elems.empty()) return {ReplaceStep::Create, EXDEV};
  UniqueFd dir;
  if (int e = walk(root, elems, elems.size() - 1, false, 0, dir)) return {ReplaceStep::Create, e};
  // Renaming over whatever lies at base (a link or a FIFO too) replaces that entry
  // and never opens it.
  const std::string& base = elems.back();

  std::string tmp;
  UniqueFd fd;
  int e = EEXIST;
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    tmp = tempName(base);
    int f = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    e = f < 0 ? errno : 0;
    if (f >= 0) fd.reset(f);
  }
  if (e != 0) return {ReplaceStep::Create, e};

  ReplaceResult r;
  if (exactMode && ::fchmod(fd.get(), mode) != 0) r = {ReplaceStep::Create, errno};
  if (r.ok()) {
    if (int we = WriteAll(fd.get(), data)) r = {ReplaceStep::Write, we};
  }
  if (r.ok() && ::fsync(fd.get()) != 0) r = {ReplaceStep::Sync, errno};
  if (int ce = fd.reset(); r.ok() && ce != 0) r = {ReplaceStep::Close, ce};
  if (r.ok() && ::renameat(dir.get(), tmp.c_str(), dir.get(), base.c_str()) != 0) r = {ReplaceStep::Rename, errno};
  if (!r.ok()) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return r;
  }
  if (::fsync(dir.get()) != 0) return {ReplaceStep::SyncFolder, errno};
  return r;
}

int ReadBounded(int fd, std::size_t limit, std::string& out) {
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return EFBIG;
  }
}

std::string HiddenTempName(const std::string& base) {
  static thread_local std::random_device rd;
  return FittingName(".", base, log::Sprintf(".%08x.tmp", rd()));
}

std::string ReplaceFailureText(const ReplaceResult& r, const std::string& path) {
  switch (r.step) {
    case ReplaceStep::None: return "";
    case ReplaceStep::Create: return err::PathError("open", path, r.err);
    case ReplaceStep::Write: return err::PathError("write", path, r.err);
    case ReplaceStep::Sync: return err::PathError("sync", path, r.err);
    case ReplaceStep::Close: return err::PathError("close", path, r.err);
    case ReplaceStep::Rename: return err::PathError("rename", path, r.err);
    case ReplaceStep::SyncFolder: {
      const auto slash = path.rfind('/');
      return err::PathError("sync", slash == std::string::npos ? "." : path.substr(0, slash + 1), r.err);
    }
  }
  return "";
}

namespace {

// Deep enough for any lock folder; a deeper tree is refused rather than walked
// with one open folder and one stack frame per level.
constexpr int kMaxRemovedTreeDepth = 16;

int removeTreeAt(int dir, const std::string& name, int depthLeft);

// Removes everything in the open folder fd. The names are read first: a folder
// changed while it is read may repeat or skip names.
int emptyFolder(int fd, int depthLeft) {
  int copy = dupCloexec(fd);
  if (copy < 0) return errno;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int e = errno;
    ::close(copy);
    return e;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return e;
  for (const auto& n : names) {
    if (int re = removeTreeAt(fd, n, depthLeft); re != 0 && re != ENOENT) return re;
  }
  return 0;
}

// Removes the entry name of folder dir; a folder with what it holds, anything
// else (a link too) by its name alone.
int removeTreeAt(int dir, const std::string& name, int depthLeft) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
  if (depthLeft == 0) return ENAMETOOLONG;
  UniqueFd sub;
  // A folder swapped for a link since the look fails here: never followed.
  if (int e = openDirAt(dir, name, sub)) return e;
  if (int e = emptyFolder(sub.get(), depthLeft - 1)) return e;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

int RemoveTreeBelow(const std::string& root, const std::string& path) {
  std::vector<std::string> elems;
  if (!elementsBelow(root, path, elems) || elems.empty()) return EXDEV;
  UniqueFd dir;
  if (int e = walk(root, elems, elems.size() - 1, false, 0, dir)) return e;
  struct stat st {};
  if (::fstatat(dir.get(), elems.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return removeTreeAt(dir.get(), elems.back(), kMaxRemovedTreeDepth);
}

}  // namespace ferrow::backup
