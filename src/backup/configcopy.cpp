/*
 * Writes the machine's configuration files (named by their type) into the backup storage from
 * base64 text given in the job spec. backupVmFile picks the storage path for the file type and
 * resolves the datastore path; _backupVmFile checks that the folder and file stay inside the mount
 * folder and makes the folder; createFileFromBase64Data decodes first, then writes a temporary
 * file beside the destination and renames it over it. DecodeBase64Std reports the byte offset of
 * the first bad character.
 */
#include "backup/configcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "backup/exec.h"
#include "backup/random.h"
#include "log/log.h"

namespace ferrow::backup {

namespace {

// A temporary file beside the destination, removed unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  // The descriptor is closed before the unlink; an empty path_ (nothing created, or keep called)
  // leaves the file alone.
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates a new file named after `dest`; returns errno or 0.
  int create(const std::string& dest, mode_t mode) {
    // Each try draws a new random suffix; only EEXIST, a name already taken, leads to another try,
    // and after 100 taken names EEXIST is returned.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string p = log::Sprintf("%v.tmp-%v-%x", dest, getpid(), RandomInt31());
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_.reset(fd);
        path_ = p;
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the file; returns errno or 0.
  int closeFile() { return fd_.reset(); }
  void keep() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Entries of -1 mark bytes outside the standard alphabet, including '=' and line ends, which the
// decoder handles itself.
std::array<int8_t, 256> base64Table() {
  std::array<int8_t, 256> t;
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

std::string badInput(size_t offset) { return log::Sprintf("illegal base64 data at input byte %d", offset); }

}  // namespace

// Hand-written: the failure must name the offset of the first bad character, and
// line ends are skipped anywhere, which the usual decoders do not both do.
std::pair<std::string, std::string> DecodeBase64Std(const std::string& src) {
  static const std::array<int8_t, 256> table = base64Table();
  std::string out;
  size_t si = 0;
  const size_t n = src.size();
  for (;;) {
    unsigned vals[4] = {0, 0, 0, 0};
    size_t got = 0;
    size_t groupStart = si;
    bool padded = false;
    // Collects one group of four values; line ends are skipped. For six characters without
    // padding, the second group meets the end with got 2 and fails at its start offset 4.
    while (got < 4) {
      if (si == n) {
        if (got == 0) return {out, ""};
        return {"", badInput(groupStart)};  // the last group is not filled up
      }
      char c = src[si++];
      if (isLineEnd(c)) {
        // Line ends before a group's first character move its start, so an offset names a real
        // character.
        if (got == 0) groupStart = si;
        continue;
      }
      int8_t v = table[static_cast<unsigned char>(c)];
      if (v >= 0) {
        vals[got++] = static_cast<unsigned>(v);
        continue;
      }
      // Padding may only come after two or three characters of a group; anything else outside the
      // alphabet fails at its own offset.
      if (c != '=' || got < 2) return {"", badInput(si - 1)};
      if (got == 2) {  // "==" expected
        while (si < n && isLineEnd(src[si])) ++si;
        // Input ending after one '=' fails at offset n, the end of the input.
        if (si == n) return {"", badInput(n)};
        if (src[si] != '=') return {"", badInput(si)};
        ++si;
      }
      while (si < n && isLineEnd(src[si])) ++si;
      if (si < n) return {"", badInput(si)};  // nothing may follow the padding
      padded = true;
      break;
    }
    // Missing values are 0, so a group of two yields one byte and a group of three yields two.
    unsigned v = vals[0] << 18 | vals[1] << 12 | vals[2] << 6 | vals[3];
    out.push_back(static_cast<char>(v >> 16));
    if (got >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (got == 4) out.push_back(static_cast<char>(v & 0xff));
    if (padded) return {out, ""};
  }
}

err::Err backupVmFile(const std::string& fType, const MountPoints& mountPoints, const std::string& fullPath,
                      const std::map<std::string, std::string>& storage, const std::string& base64Data) {
  std::string storagePath;
  if (!storage.empty()) {
    static const std::map<std::string, std::string> keys = {
        {"Vmx", "vmxStoragePath"}, {"Vmxf", "vmxfStoragePath"}, {"Nvram", "nvramStoragePath"}};
    auto k = keys.find(fType);
    if (k == keys.end()) {
      return err::NewErr("Unsupported", log::Sprintf("Unknown file type for backup, fType (%v)", fType));
    }
    auto it = storage.find(k->second);
    if (it == storage.end() || it->second.empty()) {
      return err::NewErr("ebackup-invalid-spec", log::Sprintf("Empty storagePath in storage (%v)", k->second));
    }
    storagePath = it->second;
  }
  auto [dsPath, perr] = parseDatastorePath(mountPoints, fullPath, storagePath);
  if (perr) return perr;
  return _backupVmFile(fType, mountPoints.at(dsPath.dsName), dsPath, base64Data);
}

err::Err _backupVmFile(const std::string& fType, const std::string& mountPoint, const DatastorePath& dsPath,
                       const std::string& base64Data) {
  const std::string destDir = destDirOf(mountPoint, dsPath);
  const std::string destPath = diskDestPathOf(mountPoint, dsPath);
  // The file path comes from the job specification: nothing may be made outside the folder.
  if (err::Err e = checkInsideFolder(mountPoint, destDir, true)) return e;
  if (err::Err e = checkInsideFolder(mountPoint, destPath, false)) return e;

  log::Info("Creating directory (%v)", destDir);
  if (std::string why = MkdirAll(destDir, 0755); !why.empty()) {
    return err::NewErr("ebackup-create-dir", log::Sprintf("Creating directory (%v) failed, reason (%v)", destDir, why));
  }
  log::Info("%v Dest path: %v", fType, destPath);
  if (err::Err e = createFileFromBase64Data(destPath, base64Data)) {
    return err::NewErr("createFileFromBase64Data failed", e->Error());
  }
  return nullptr;
}

err::Err createFileFromBase64Data(const std::string& destPath, const std::string& base64Data) {
  // Only paths under one of the two prefixes may be written.
  if (destPath.rfind(MountFolderPrefix(), 0) != 0 && destPath.rfind(MorraPrefix(), 0) != 0) {
    return destinationLocationErr(destPath);
  }
  // Decode before touching the old copy, so that bad input leaves it whole.
  auto [data, why] = DecodeBase64Std(base64Data);
  if (!why.empty()) {
    return err::NewErr("ebackup-base64-decode", log::Sprintf("Base64 decoding failed, reason (%v)", why));
  }
  auto openErr = [&](int e) {
    return err::NewErr("ebackup-open-file", log::Sprintf("Open of (%v) failed, reason (%v)", destPath, std::strerror(e)));
  };
  auto writeErr = [&](int e) {
    return err::NewErr("ebackup-write-file",
                       log::Sprintf("Writing data to file (%v) failed, reason (%v)", destPath, std::strerror(e)));
  };

  // The destination must be a file we may write, as when it is written in place;
  // its mode carries over to the new copy.
  int probe = open(destPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  if (probe < 0) return openErr(errno);
  struct stat st;
  int se = fstat(probe, &st) == 0 ? 0 : errno;
  close(probe);
  if (se != 0) return openErr(se);

  TempFile tmp;
  // The create mode passes through the umask; fchmod then sets the exact bits.
  if (int e = tmp.create(destPath, st.st_mode & 07777)) return openErr(e);
  if (fchmod(tmp.fd(), st.st_mode & 07777) != 0) return openErr(errno);
  if (int e = WriteAll(tmp.fd(), data)) return writeErr(e);
  if (fsync(tmp.fd()) != 0) return writeErr(errno);
  if (int e = tmp.closeFile()) return writeErr(e);
  // On a failed rename the temporary file is still removed by its destructor; keep runs only after
  // success.
  if (rename(tmp.path().c_str(), destPath.c_str()) != 0) return writeErr(errno);
  tmp.keep();
  return nullptr;
}

}  // namespace ferrow::backup
