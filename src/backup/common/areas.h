#pragma once
// Area arithmetic shared by the backup and the restore: byte counts of area lists,
// the narrowing of changed areas to allocated ones, the host-version test and the
// flags disks are opened with.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/jobspec/spec.h"
#include "err/err.h"
#include "vddk/vddk.h"
#include "vilib/vilib.h"

namespace ferrow::backup {

// Mask of the compression flags without the skip-zero flag.
inline constexpr uint32_t FLAG_OPEN_COMPRESSION_MASK_NO_SKIPZ =
    vddk::FLAG_OPEN_COMPRESSION_MASK & ~vddk::FLAG_OPEN_COMPRESSION_SKIPZ;

// Sum of the lengths; 0 for none or an empty list.
uint64_t getChangedBytes(const std::optional<std::vector<DiskChangeExtent>>& changedAreas);

// The parts of changed that lie inside allocated (both sorted by Start; zero-length
// areas are ignored). Fails with "Unexpected out of sequence ChangedArea.Start" or
// "Unexpected out of sequence AllocatedBlocks.Offset", returning the list built so far.
std::pair<std::vector<DiskChangeExtent>, err::Err> getAllocatedChangedAreas(
    const std::vector<DiskChangeExtent>& changed, const std::vector<DiskChangeExtent>& allocated);

// Whether version ("6.7.0") is at least major.minor. A version whose first two numbers
// cannot be read counts as older; a bare major ("7") reads as major.0.
bool checkEsxVerion(const std::string& version, int major, int minor);

// The flags disks are opened with for the configuration's compressMethod on a source
// host of esxVersion: 0 stays 0; a host older than 6.5 loses the skip-zero flag
// (logged). The read-only flag is the caller's to add.
uint32_t openFlagsFor(uint32_t compressMethod, const std::string& esxVersion);

// The allocated areas of a disk in bytes, one per block in the order given.
std::vector<DiskChangeExtent> allocatedAreas(const std::vector<vddk::Block>& blocks);

// Checks a list of areas that comes from outside the job (the changed-area
// query's answer, a per-disk metadata file) against a disk of capacity bytes: no
// area may have a negative start or length, or end past the 64-bit range or past
// the disk. Returns "" or what is wrong with the first bad area.
std::string checkAreas(const std::vector<DiskChangeExtent>& areas, uint64_t capacity);

// The areas sorted by Start, with areas that overlap (a repeat, or one inside
// another) joined into one, so that each byte is copied and counted once. Areas
// that only touch stay apart, as pages of an answer split an area at their
// bounds; so a list already sorted without overlaps comes back unchanged, and an
// empty area is dropped only when it lies inside another. The areas must have
// passed checkAreas (no negative start or length, no end past the 64-bit range).
std::vector<DiskChangeExtent> mergeAreas(std::vector<DiskChangeExtent> areas);

// The changed-area query's answer as the job's areas.
std::vector<DiskChangeExtent> areasFromQuery(const std::vector<vilib::DiskChangeExtent>& answer);

}  // namespace ferrow::backup
