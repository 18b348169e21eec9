#include "backup/common/metadata_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "backup/storage/partial.h"
#include "err/path_error.h"
#include "log/log.h"

namespace ferrow::backup {

namespace {

struct writeResult {
  std::string err;      // "" on success
  bool create = false;  // the failure was in creating the file
};

// Writes text to a fresh file beside path (0666 less the umask, never an existing
// file or link) and renames it over path once it is complete on disk; the folder
// is synced too, so that the new content outlives a crash right after.
writeResult replaceFile(const std::string& path, const std::string& text) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = log::Sprintf("%s.%s.%08x.tmp", dir, base, rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return {err::PathError("open", path, errno), true};

  std::string err;
  std::size_t done = 0;
  while (err.empty() && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = err::PathError("write", path, errno);
    else
      done += static_cast<std::size_t>(n);
  }
  if (err.empty() && ::fsync(fd) != 0) err = err::PathError("sync", path, errno);
  if (::close(fd) != 0 && err.empty()) err = err::PathError("close", path, errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = err::PathError("rename", path, errno);
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return {err, false};
  }
  return {SyncFolder(dir), false};
}

}  // namespace

// Logs the outcome of writing one metadata file with the given success line;
// returns the failure text, "" on success.
std::string writeLogged(const std::string& path, const std::string& text, const char* successLine) {
  writeResult r = replaceFile(path, text);
  if (r.create) {
    log::Error("Problem in Creating file (%s), reason (%v)", path, r.err);
  } else if (!r.err.empty()) {
    log::Error("Problem in writing file (%s), reason (%v)", path, r.err);
  } else {
    log::Info(successLine, path);
  }
  return r.err;
}

// Reads a metadata file up to its first NUL byte (kept, so that text after the
// document makes it invalid) and decodes it with decode.
std::string loadDocument(const std::string& filePath, const std::function<bool(const jsoncodec::Value&)>& decode) {
  std::string data;
  std::string err;
  if (!jsoncodec::ReadFileUntilNul(filePath, data, &err)) return err;
  jsoncodec::Value doc;
  std::string why;
  if (!jsoncodec::Parse(data, doc, &why)) return log::Sprintf("decode %s: %s", filePath, why);
  if (!decode(doc))
    return log::Sprintf("decode %s: a value has the wrong type or does not fit its field", filePath);
  return "";
}

}  // namespace ferrow::backup
