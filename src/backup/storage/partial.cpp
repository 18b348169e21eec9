/*
 * Builds, parses, writes, removes and reads the ".partial" mark that sits beside a saved disk. The
 * path and text helpers touch no files. makePartialMark only builds the text and hands it to
 * restorePartialMark. The functions that touch storage reach the mark's folder only through the
 * below-root helpers, starting from the given root. readPartialMark's result is what
 * incrementalAllowed judges.
 */
#include "backup/storage/partial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "backup/storage/datastore.h"
#include "backup/storage/safefile.h"
#include "err/path_error.h"

namespace ferrow::backup {

namespace {

constexpr const char* kMarkText =
    "This saved disk is being changed by a backup that has not completed; it must not be restored from.\n";
constexpr const char* kChangeIdKey = "changeId=";
constexpr const char* kJobKey = "job=";
// A mark is a few lines; anything longer is no mark of ours.
constexpr std::size_t kMarkLimit = 64 * 1024;

}  // namespace

std::string partialMarkPath(const std::string& diskDestPath) {
  // Only the last name element is changed, for example "/m/vm/disk.vmdk" becomes
  // "/m/vm/disk.partial" and a bare "disk" becomes "disk.partial".
  const auto slash = diskDestPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : diskDestPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? diskDestPath : diskDestPath.substr(slash + 1);
  static const std::string ext = ".vmdk";
  // The strict greater-than keeps a name that is exactly ".vmdk" whole, so it becomes
  // ".vmdk.partial" and not a bare ".partial".
  if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
    name.resize(name.size() - ext.size());
  return dir + name + ".partial";
}

std::string partialMarkText(const std::string& changeId, const std::string& owner) {
  // The fixed warning ends in a line feed, so the text reads "<warning>\nchangeId=<id>\n", with
  // "job=<owner>\n" after it only when an owner is given.
  std::string text = std::string(kMarkText) + kChangeIdKey + changeId + "\n";
  if (!owner.empty()) text += kJobKey + owner + "\n";
  return text;
}

std::string partialMarkChangeId(const std::string& text) {
  // Only a whole line names the change id: a mark cut before its line feed names none.
  const std::string key = std::string("\n") + kChangeIdKey;
  // The key includes the line feed that ends the warning, so a "changeId=" sitting inside another
  // line is never taken for the key.
  const auto at = text.find(key);
  if (at == std::string::npos) return "";
  const auto begin = at + key.size();
  const auto end = text.find('\n', begin);
  if (end == std::string::npos) return "";
  return text.substr(begin, end - begin);
}

std::string makePartialMark(const std::string& root, const std::string& diskDestPath, const std::string& changeId,
                            const std::string& owner) {
  return restorePartialMark(root, diskDestPath, partialMarkText(changeId, owner));
}

std::string restorePartialMark(const std::string& root, const std::string& diskDestPath, const std::string& text) {
  const std::string path = partialMarkPath(diskDestPath);
  // Written aside and renamed into place: a crash leaves the old mark or the new
  // one, and an entry planted at its name is replaced, never written through.
  return ReplaceFailureText(ReplaceFileBelow(root, path, text, 0644, HiddenTempName, false), path);
}

std::string removePartialMark(const std::string& root, const std::string& diskDestPath) {
  const std::string path = partialMarkPath(diskDestPath);
  const std::string dirPath = DirPath(path);
  UniqueFd dir;
  // The mark's folder is opened below root, so a link on the way to it is never followed.
  if (int e = OpenDirBelow(root, dirPath, false, 0, dir)) return err::PathError("open", dirPath, e);
  // A mark that is already gone counts as removed, but the folder is still synced so that an
  // earlier unlink is durable too.
  if (::unlinkat(dir.get(), BasePath(path).c_str(), 0) != 0 && errno != ENOENT)
    return err::PathError("remove", path, errno);
  if (::fsync(dir.get()) != 0) return err::PathError("sync", dirPath, errno);
  return "";
}

PartialMark readPartialMark(const std::string& root, const std::string& diskDestPath) {
  const std::string path = partialMarkPath(diskDestPath);
  PartialMark m;
  UniqueFd fd;
  const int e = OpenFileBelow(root, path, O_RDONLY, 0, fd);
  // Only a missing entry counts as absent. Any other open failure, such as a link or a non-regular
  // file, leaves present true and sets why.
  if (e == ENOENT) return m;
  m.present = true;
  if (e != 0) {
    m.why = err::PathError("open", path, e);
    return m;
  }
  std::string text;
  // Anything over kMarkLimit gives EFBIG, so an oversized entry is present but unreadable and its
  // change id stays empty.
  if (int re = ReadBounded(fd.get(), kMarkLimit, text)) {
    m.why = err::PathError("read", path, re);
    return m;
  }
  m.changeId = partialMarkChangeId(text);
  m.text = std::move(text);
  return m;
}

std::pair<bool, std::string> hasPartialMark(const std::string& root, const std::string& diskDestPath) {
  const std::string path = partialMarkPath(diskDestPath);
  // The entry is only stat'ed and never opened. A folder, a non-regular file (EINVAL) or a link
  // all count as a mark.
  switch (const int e = CheckBelow(root, path)) {
    case 0:
    case EISDIR:
    case EINVAL:
    case ELOOP:  // a link there, or on the way to it
      return {true, ""};
    case ENOENT:
      return {false, ""};
    default:
      return {false, err::PathError("stat", path, e)};
  }
}

bool incrementalAllowed(const PartialMark& mark, const std::string& changeId) {
  // For example, a mark naming "abc" lets changeId "abc" copy only the changed areas. An
  // unreadable mark, or one naming another id or none, forces a full copy.
  if (changeId.empty() || changeId == "*") return false;
  if (!mark.present) return true;
  return mark.why.empty() && mark.changeId == changeId;
}

}  // namespace ferrow::backup
