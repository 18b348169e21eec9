/*
 * Writes a text disk descriptor beside a flat file, and reads the extent lines back out of
 * descriptor text. createDiskDescriptorFile builds the whole text in memory first. Heads and
 * sectors come from the metadata table, with defaults when a value cannot be parsed, and the
 * cylinder count is derived from the capacity. It then writes the text once through a descriptor
 * opened below the storage root. descriptorExtents scans the text line by line for an access word
 * followed by a quoted file name, and descriptorExtentFiles keeps only those names.
 */
#include "backup/storage/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "backup/storage/exec.h"
#include "backup/storage/random.h"
#include "backup/storage/safefile.h"
#include "log/log.h"

namespace ferrow::backup {

namespace {

// A missing key yields an empty string: parseInt64 rejects it, and the text fields write it as "".
std::string metaValue(const DiskMetadata& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A decimal signed 64-bit number with an optional leading sign and nothing else.
bool parseInt64(const std::string& s, int64_t* out) {
  std::string_view v(s);
  // The plus is stripped because from_chars accepts only a minus; "+-5" is refused, since
  // from_chars would otherwise read it as -5.
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v[0] == '-') return false;
  }
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *out, 10);
  // The whole string must be consumed and the value must fit: "12x" and out-of-range numbers both
  // fail.
  return ec == std::errc() && p == v.data() + v.size();
}

// A parsed value is returned as it is, even zero or negative; only a missing or unreadable one
// falls back to dflt.
int64_t geometryValue(const DiskMetadata& m, const std::string& key, const std::string& diskPath, int64_t dflt) {
  int64_t v = 0;
  if (!parseInt64(metaValue(m, key), &v)) {
    log::Info("Disk (%v) " + key + " parse error, use default", diskPath);
    return dflt;
  }
  log::Info("Disk (%v) " + key + ": %d", diskPath, v);
  return v;
}

}  // namespace

err::Err createDiskDescriptorFile(const DiskMetadata& metadata, const std::string& diskPath, int64_t capacityInBytes,
                                  const std::string& flatFileName, const std::string& root) {
  log::Info("Creating descriptor file for disk (%v)", diskPath);
  UniqueFd fd;
  // O_TRUNC makes a rewrite replace an earlier, longer descriptor instead of leaving its tail
  // behind.
  if (int e = OpenFileBelow(root.empty() ? StorageRootOf(diskPath) : root, diskPath, O_WRONLY | O_CREAT | O_TRUNC,
                            0755, fd)) {
    return err::NewErr("ebackup-open-file", log::Sprintf("Open of (%v) failed, reason (%v)", diskPath, std::strerror(e)));
  }

  std::string text;
  text += "# Disk DescriptorFile\n";
  text += "version=1\n";
  text += "encoding=\"UTF-8\"\n";
  text += log::Sprintf("CID=%x\n", RandomInt31());
  text += "parentCID=ffffffff\n";
  text += "isNativeSnapshot=\"no\"\n";
  text += "createType=\"vmfs\"\n";
  text += "\n";
  text += "# Extent description\n";

  // Integer division drops a partial last sector: 1,000,000 bytes gives 1953 sectors.
  const int64_t sectors = capacityInBytes / SECTOR_SIZE;
  const int64_t heads = geometryValue(metadata, "geometry.heads", diskPath, DdbGeometryHeadsDefault);
  const int64_t geoSectors = geometryValue(metadata, "geometry.sectors", diskPath, DdbGeometrySectorsDefault);
  // Values are written as read; a zero (or wrapped) product leaves no divisor, so the
  // cylinder count is then 0.
  const int64_t perCylinder = static_cast<int64_t>(static_cast<uint64_t>(heads) * static_cast<uint64_t>(geoSectors));
  // With the defaults, 255 x 63 = 16065 sectors per cylinder, so 20971520 sectors give 1305
  // cylinders and the remainder is dropped.
  const int64_t cylinders = perCylinder == 0 ? 0 : sectors / perCylinder;
  if (heads != DdbGeometryHeadsDefault || geoSectors != DdbGeometrySectorsDefault) {
    log::Info("Disk (%v) has non-default geometry: heads=%d, sectors=%d", diskPath, heads, geoSectors);
  }

  text += log::Sprintf("RW %d VMFS \"%s\" 0\n", sectors, flatFileName);
  text += "\n";
  text += "# The Disk Data Base\n";
  text += "#DDB\n";
  text += "\n";
  text += log::Sprintf("ddb.adapterType = \"%s\"\n", metaValue(metadata, "adapterType"));
  text += log::Sprintf("ddb.geometry.cylinders = \"%d\"\n", cylinders);
  text += log::Sprintf("ddb.geometry.heads = \"%d\"\n", heads);
  text += log::Sprintf("ddb.geometry.sectors = \"%d\"\n", geoSectors);
  text += log::Sprintf("ddb.uuid = \"%s\"\n", metaValue(metadata, "uuid"));
  text += log::Sprintf("ddb.virtualHWVersion = \"%s\"\n", metaValue(metadata, "virtualHWVersion"));

  // A descriptor cut short by a failed write or close would leave a disk that
  // cannot be opened, so those failures are reported too.
  int e = WriteAll(fd.get(), text);
  // The close error replaces e only when the write succeeded, so the first failure is the one
  // reported.
  if (int ce = fd.reset(); e == 0) e = ce;
  if (e != 0) {
    return err::NewErr("ebackup-write-file",
                       log::Sprintf("Writing data to file (%v) failed, reason (%v)", diskPath, std::strerror(e)));
  }
  log::Info("Disk descriptor file (%v) created", diskPath);
  return nullptr;
}

// Names come in line order, including those of extents whose numbers could not be read.
std::vector<std::string> descriptorExtentFiles(const std::string& text) {
  std::vector<std::string> names;
  for (DescriptorExtent& e : descriptorExtents(text)) names.push_back(std::move(e.file));
  return names;
}

std::vector<DescriptorExtent> descriptorExtents(const std::string& text) {
  std::vector<DescriptorExtent> extents;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    // A last line without a newline is still taken, and i then passes the end.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(i, end - i);
    i = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a descriptor written with CRLF line ends
    const size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    size_t after = std::string::npos;
    // An access word counts only when a space or tab follows it, so "RWX" does not match.
    for (const char* access : {"RW", "RDONLY", "NOACCESS"}) {
      const std::string a = access;
      if (line.compare(b, a.size(), a) == 0 && b + a.size() < line.size() &&
          (line[b + a.size()] == ' ' || line[b + a.size()] == '\t'))
        after = b + a.size();
    }
    // The quotes are searched from the first non-blank character; a line without a closing quote
    // is skipped.
    const size_t q1 = line.find('"', b);
    const size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    if (after == std::string::npos || q2 == std::string::npos) continue;
    DescriptorExtent extent{line.substr(q1 + 1, q2 - q1 - 1)};
    // "<sectors> <type>" between the access and the file name.
    std::vector<std::string> words;
    size_t w = after;
    // Collects the words between the access word and the opening quote; any count other than two
    // leaves both sizes 0.
    while (w < q1) {
      const size_t s = line.find_first_not_of(" \t", w);
      if (s == std::string::npos || s >= q1) break;
      const size_t e = std::min(line.find_first_of(" \t", s), q1);
      words.push_back(line.substr(s, e - s));
      w = e;
    }
    // The sector offset into the file after the name: none reads as 0.
    const size_t o = line.find_first_not_of(" \t", q2 + 1);
    // Only the first word after the closing quote is taken as the offset.
    const std::string offsetWord = o == std::string::npos ? "0" : line.substr(o, line.find_first_of(" \t", o) - o);
    int64_t sectors = 0, offset = 0;
    if (words.size() == 2 && (words[1] == "FLAT" || words[1] == "VMFS") && parseInt64(words[0], &sectors) &&
        parseInt64(offsetWord, &offset) && sectors > 0 && offset >= 0 && sectors <= INT64_MAX / SECTOR_SIZE - offset) {
      extent.flatBytes = (offset + sectors) * SECTOR_SIZE;
      extent.offsetBytes = offset * SECTOR_SIZE;
    }
    // The extent is kept even when its numbers were not read; its sizes then stay 0.
    extents.push_back(std::move(extent));
  }
  return extents;
}

}  // namespace ferrow::backup
