// The text descriptor of a flat disk: parsing, and atomic rewriting of its ddb table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "standin.h"

namespace standin {

namespace {

// A descriptor is a small text file; anything larger is not one.
constexpr off_t kMaxDescriptorSize = 1 << 20;

// Matches access, sector count, FLAT or VMFS, the quoted file name and an optional offset. In `RW
// 2097152 FLAT "d-flat.vmdk" 0`, group 2 is the sectors, 4 the file and 6 the offset.
const std::regex& extentRe() {
  static const std::regex re(
      R"(^\s*(RW|RDONLY|NOACCESS)\s+(\d+)\s+(FLAT|VMFS)\s+\"([^\"]*)\"(\s+(\d+))?\s*$)");
  return re;
}
const std::regex& createTypeRe() {
  static const std::regex re(R"(^\s*createType\s*=\s*\"([^\"]*)\"\s*$)");
  return re;
}
// The key runs up to the first '=' or blank, and a value cannot hold a double quote.
const std::regex& ddbRe() {
  static const std::regex re(R"(^\s*ddb\.([^=\s]+)\s*=\s*\"([^\"]*)\"\s*$)");
  return re;
}

// Retries after EINTR and continues after partial writes; any other error or a zero-byte write
// gives false.
bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// "a/b.vmdk" gives "a", "/b" gives "/", and "b" gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Returns 0, or the errno of the failed open or fsync.
int SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

const std::string* Descriptor::Find(const std::string& key) const {
  for (const auto& [k, v] : ddb) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A known key keeps its place and only its value changes; a new key goes at the end.
void Descriptor::Set(const std::string& key, const std::string& value) {
  for (auto& [k, v] : ddb) {
    if (k == key) {
      v = value;
      return;
    }
  }
  ddb.emplace_back(key, value);
}

std::string ExtentPath(const std::string& descPath, const std::string& extentFile) {
  if (!extentFile.empty() && extentFile[0] == '/') return extentFile;
  return FolderOf(descPath) + "/" + extentFile;
}

VixError ParseDescriptor(const std::string& path, Descriptor& d) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? VIX_E_FILE_NOT_FOUND : VIX_E_FILE_ACCESS_ERROR;
  // Only regular files of at most kMaxDescriptorSize bytes are read.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxDescriptorSize) return VIX_E_DISK_INVALIDDISK;
  std::ifstream in(path);
  if (!in) return VIX_E_FILE_ACCESS_ERROR;
  // Reset only after the file opened, so a stat or open failure leaves d as it was; later failures
  // leave it partly filled.
  d = Descriptor{};
  int extents = 0;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos) return VIX_E_DISK_INVALIDDISK;
    // Every line is kept as read, without a trailing CR, so that WriteDescriptor can write it
    // back.
    d.lines.push_back(line);
    if (std::regex_match(line, m, createTypeRe())) {
      d.createType = m[1];
    } else if (std::regex_match(line, m, extentRe())) {
      ++extents;
      // Numbers too large for 64 bits make no disk; an exception must not leave the library.
      try {
        d.sectors = std::stoull(m[2]);
        d.extentOffset = m[6].matched ? std::stoull(m[6]) : 0;
      } catch (const std::out_of_range&) {
        return VIX_E_DISK_INVALIDDISK;
      }
      d.extentFile = m[4];
    } else if (std::regex_match(line, m, ddbRe())) {
      // A repeated ddb key keeps its first position and takes its last value.
      d.Set(m[1], m[2]);
    }
  }
  // Only vmfs or monolithicFlat with exactly one extent line and a non-empty file name are
  // accepted.
  if ((d.createType != "vmfs" && d.createType != "monolithicFlat") || extents != 1 || d.extentFile.empty()) {
    return VIX_E_DISK_INVALIDDISK;
  }
  return VIX_OK;
}

VixError WriteDescriptor(const std::string& path, const Descriptor& d) {
  std::ostringstream out;
  std::vector<bool> written(d.ddb.size(), false);
  // lastDdb holds the index of the last ddb line, or lines.size() when there is none; in that case
  // new keys go at the end, through the last writeNew.
  size_t lastDdb = d.lines.size();
  for (size_t i = 0; i < d.lines.size(); ++i) {
    if (std::regex_match(d.lines[i], ddbRe())) lastDdb = i;
  }
  auto writeNew = [&] {
    for (size_t k = 0; k < d.ddb.size(); ++k) {
      if (!written[k]) out << "ddb." << d.ddb[k].first << " = \"" << d.ddb[k].second << "\"\n";
      written[k] = true;
    }
  };
  std::smatch m;
  for (size_t i = 0; i < d.lines.size(); ++i) {
    const std::string& line = d.lines[i];
    // Each ddb line is written with its key's current value the first time the key appears; a
    // repeated line of the same key is dropped.
    if (std::regex_match(line, m, ddbRe())) {
      std::string key = m[1];
      for (size_t k = 0; k < d.ddb.size(); ++k) {
        if (d.ddb[k].first == key && !written[k]) {
          out << "ddb." << key << " = \"" << d.ddb[k].second << "\"\n";
          written[k] = true;
        }
      }
    } else {
      out << line << "\n";
    }
    // Keys not in the original lines follow the last ddb line rather than the end of the file.
    if (i == lastDdb) writeNew();
  }
  writeNew();

  // The text goes to path.tmp, which is synced and then renamed over path, so a reader sees either
  // the old file or the whole new one; on failure tmp is removed.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return VIX_E_FILE_ACCESS_ERROR;
  bool ok = writeAll(fd, out.str()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return VIX_E_FILE_ERROR;
  }
  // The folder is synced so that the rename itself lasts; its result is ignored.
  SyncPath(FolderOf(path));
  return VIX_OK;
}

// One RW extent at offset 0, then the ddb entries in the given order.
std::string NewDescriptorText(const std::string& createType, uint64_t sectors, const std::string& extentType,
                              const std::string& extentFile,
                              const std::vector<std::pair<std::string, std::string>>& ddb) {
  std::ostringstream out;
  out << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\nparentCID=ffffffff\n"
      << "createType=\"" << createType << "\"\n\n# Extent description\nRW " << sectors << " " << extentType
      << " \"" << extentFile << "\" 0\n\n# The Disk Data Base\n#DDB\n\n";
  for (const auto& [k, v] : ddb) out << "ddb." << k << " = \"" << v << "\"\n";
  return out.str();
}

}  // namespace standin
