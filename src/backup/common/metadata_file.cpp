#include "backup/common/metadata_file.h"

#include <fcntl.h>

#include "backup/storage/safefile.h"
#include "err/path_error.h"
#include "log/log.h"

namespace ferrow::backup {

namespace {

struct writeResult {
  std::string err;         // "" on success
  bool create = false;     // the failure was in creating the file
  bool unchanged = false;  // the failure left the file as it was
};

// Writes text to a fresh file beside path (0666 less the umask, never an existing
// file or link) and renames it over path once it is complete on disk; the folder
// is synced too, so that the new content outlives a crash right after. No folder
// below the storage root is entered through a link. The temporary name fits the
// file-name limit whatever the file's own name.
writeResult replaceFile(const std::string& root, const std::string& path, const std::string& text) {
  const ReplaceResult r = ReplaceFileBelow(root, path, text, 0666, HiddenTempName, false);
  return {ReplaceFailureText(r, path), r.step == ReplaceStep::Create,
          !r.ok() && r.step != ReplaceStep::SyncFolder};
}

}  // namespace

// Logs the outcome of writing one metadata file with the given success line;
// returns the failure text, "" on success.
std::string writeLogged(const std::string& root, const std::string& path, const std::string& text,
                        const char* successLine, bool* unchanged) {
  writeResult r = replaceFile(root, path, text);
  if (unchanged) *unchanged = r.unchanged;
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
std::string loadDocument(const std::string& root, const std::string& filePath,
                         const std::function<bool(const jsoncodec::Value&)>& decode, bool* undecoded) {
  if (undecoded) *undecoded = false;
  // The file lies in the storage: never read through a link, never wait on a FIFO.
  UniqueFd fd;
  if (int e = OpenFileBelow(root, filePath, O_RDONLY, 0, fd))
    return err::PathError("open", filePath, e);
  std::string data;
  std::string err;
  if (!jsoncodec::ReadFdUntilNul(fd.get(), filePath, data, &err)) return err;
  jsoncodec::Value doc;
  std::string why;
  if (undecoded) *undecoded = true;
  if (!jsoncodec::Parse(data, doc, &why)) return log::Sprintf("decode %s: %s", filePath, why);
  if (!decode(doc))
    return log::Sprintf("decode %s: a value has the wrong type or does not fit its field", filePath);
  if (undecoded) *undecoded = false;
  return "";
}

}  // namespace ferrow::backup
