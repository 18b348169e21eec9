#pragma once
// The text disk descriptor written beside each flat file on the backup storage:
// one read-write extent of the disk's size, a geometry and the source disk's
// identity values, so that the disk library opens the pair as one disk.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "err/err.h"

namespace ferrow::backup {

// A disk's metadata table (keys without the "ddb." prefix).
using DiskMetadata = std::map<std::string, std::string>;

inline constexpr int64_t SECTOR_SIZE = 512;
inline constexpr int64_t DdbGeometryHeadsDefault = 255;
inline constexpr int64_t DdbGeometrySectorsDefault = 63;

// Writes the descriptor at diskPath (its folder must exist) for a flat file named
// flatFileName in the same folder. A new CID is drawn from the program-wide
// pseudo-random source each time. The file is reached from the trusted folder
// root without a link (root "" stands for the storage root of diskPath).
err::Err createDiskDescriptorFile(const DiskMetadata& metadata, const std::string& diskPath, int64_t capacityInBytes,
                                  const std::string& flatFileName, const std::string& root = "");

// The file names of a descriptor's extent lines ("RW <sectors> <type> \"<file>\" ..."),
// as written (relative to the descriptor's folder unless they begin with "/").
std::vector<std::string> descriptorExtentFiles(const std::string& text);

// One extent line: its file as above, and for a flat extent (type FLAT or VMFS,
// whose file holds the extent's bytes at their own offsets, from the sector
// offset after the file name on) the bytes its file must hold for the extent to
// be whole: (offset + sectors) x 512, and where its bytes begin in the file:
// offset x 512. Both 0 for any other type or numbers that cannot be read.
struct DescriptorExtent {
  std::string file;
  int64_t flatBytes = 0;
  int64_t offsetBytes = 0;
};
std::vector<DescriptorExtent> descriptorExtents(const std::string& text);

}  // namespace ferrow::backup
