/*
 * Converts, checks, merges and narrows lists of byte areas (a start and a length) and reads host
 * version numbers. Lists come from sector blocks through allocatedAreas or from query answers
 * through areasFromQuery. checkAreas must pass a list before mergeAreas is given it, since
 * mergeAreas adds starts and lengths unchecked. getAllocatedChangedAreas keeps only the changed
 * bytes that lie inside allocated areas, and openFlagsFor uses checkEsxVerion to pick the
 * compression mask for a host.
 */
#include "backup/common/areas.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "log/log.h"

namespace ferrow::backup {

uint64_t getChangedBytes(const std::optional<std::vector<DiskChangeExtent>>& changedAreas) {
  uint64_t sum = 0;
  if (!changedAreas) return 0;
  for (const auto& a : *changedAreas) sum += static_cast<uint64_t>(a.Length);
  return sum;
}

std::pair<std::vector<DiskChangeExtent>, err::Err> getAllocatedChangedAreas(
    const std::vector<DiskChangeExtent>& changed, const std::vector<DiskChangeExtent>& allocated) {
  std::vector<DiskChangeExtent> out;
  int64_t prevChangedStart = 0;
  for (const auto& c : changed) {
    // Skipped before the order check, so an empty area never moves prevChangedStart; equal starts
    // pass the check.
    if (c.Length == 0) continue;
    if (c.Start < prevChangedStart) {
      return {std::move(out), err::NewErr("Unexpected out of sequence ChangedArea.Start",
                                          log::Sprintf("c:%d, cPrev:%d", c.Start, prevChangedStart))};
    }
    prevChangedStart = c.Start;
    // The part of c not yet passed by the scan.
    int64_t cStart = c.Start;
    int64_t cLength = c.Length;
    // The allocated list is scanned from its beginning again for each changed area, and its order
    // is checked anew each time.
    int64_t prevAllocatedStart = 0;
    for (const auto& a : allocated) {
      if (a.Length == 0) continue;
      if (a.Start < prevAllocatedStart) {
        return {std::move(out), err::NewErr("Unexpected out of sequence AllocatedBlocks.Offset",
                                            log::Sprintf("a:%d, aPrev:%d", a.Start, prevAllocatedStart))};
      }
      prevAllocatedStart = a.Start;
      const int64_t aEnd = a.Start + a.Length;
      const int64_t cEnd = cStart + cLength;
      // Ends are exclusive, so aEnd - 1 and cEnd - 1 are the last bytes of each area.
      if (aEnd - 1 < cStart) continue;  // a ends before the rest of c
      if (a.Start > cEnd - 1) break;    // a begins after the rest of c
      // Example: c = {0,100} against {10,20} and {50,100}: the first lies inside and gives
      // {10,20}, leaving the rest at 30 with length 70; the second covers the tail and gives
      // {50,50}, ending the scan.
      if (a.Start <= cStart) {
        if (aEnd >= cEnd) {  // a holds the rest of c
          out.push_back({cStart, cLength});
          break;
        }
        out.push_back({cStart, aEnd - cStart});
      } else {
        if (aEnd >= cEnd) {  // a covers the tail of the rest of c
          out.push_back({a.Start, cEnd - a.Start});
          break;
        }
        out.push_back({a.Start, a.Length});  // a lies inside the rest of c
      }
      // Only the bytes past a remain to be matched against later allocated areas.
      cStart = aEnd;
      cLength = cEnd - aEnd;
    }
  }
  return {std::move(out), nullptr};
}

namespace {

// A decimal integer with an optional sign, the whole text and nothing else.
bool readDecimal(std::string_view t, long long& out) {
  // std::from_chars accepts a leading minus but not a plus, so a plus is stripped here; text that
  // overflows long long or has trailing characters fails.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size();
}

}  // namespace

bool checkEsxVerion(const std::string& version, int major, int minor) {
  std::string_view v(version);
  auto dot = v.find('.');
  long long first = 0;
  long long second = 0;
  // Example: "6.7.0" reads 6 and 7, so (6, 5) passes; "6." fails because the text after the dot is
  // empty.
  if (!readDecimal(v.substr(0, dot), first)) return false;
  if (dot != std::string_view::npos) {
    std::string_view rest = v.substr(dot + 1);
    if (!readDecimal(rest.substr(0, rest.find('.')), second)) return false;
  }
  return first > major || (first == major && second >= minor);
}

uint32_t openFlagsFor(uint32_t compressMethod, const std::string& esxVersion) {
  if (compressMethod == 0) return 0;
  if (checkEsxVerion(esxVersion, 6, 5)) return compressMethod & vddk::FLAG_OPEN_COMPRESSION_MASK;
  log::Info("Esx host version is %v, does not support skipz compression", esxVersion);
  return compressMethod & FLAG_OPEN_COMPRESSION_MASK_NO_SKIPZ;
}

std::vector<DiskChangeExtent> allocatedAreas(const std::vector<vddk::Block>& blocks) {
  std::vector<DiskChangeExtent> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) {
    // Offset and Length count units of vddk::SECTOR_SIZE; the product is formed in their own type
    // before the cast.
    out.push_back({static_cast<int64_t>(b.Offset * vddk::SECTOR_SIZE),
                   static_cast<int64_t>(b.Length * vddk::SECTOR_SIZE)});
  }
  return out;
}

std::string checkAreas(const std::vector<DiskChangeExtent>& areas, uint64_t capacity) {
  for (std::size_t i = 0; i < areas.size(); i++) {
    const DiskChangeExtent& a = areas[i];
    std::string fault;
    // The order of tests matters: with start and length known non-negative, max - Start cannot
    // overflow, and once that test passes Start + Length fits, so the capacity comparison is
    // exact.
    if (a.Start < 0) {
      fault = "has a negative start";
    } else if (a.Length < 0) {
      fault = "has a negative length";
    } else if (a.Length > std::numeric_limits<int64_t>::max() - a.Start) {
      fault = "ends past the 64-bit range";
    } else if (static_cast<uint64_t>(a.Start + a.Length) > capacity) {
      fault = log::Sprintf("ends past the disk's capacity of %v bytes", capacity);
    }
    if (!fault.empty()) return log::Sprintf("area %v %+v %s", i, a, fault);
  }
  return "";
}

std::vector<DiskChangeExtent> mergeAreas(std::vector<DiskChangeExtent> areas) {
  std::stable_sort(areas.begin(), areas.end(),
                   [](const DiskChangeExtent& a, const DiskChangeExtent& b) { return a.Start < b.Start; });
  std::vector<DiskChangeExtent> out;
  out.reserve(areas.size());
  int64_t end = 0;  // the furthest end so far; only the last kept area reaches it
  for (const auto& a : areas) {
    const int64_t aEnd = a.Start + a.Length;
    // out.empty() keeps out.back() valid. Example: {0,10},{5,10},{15,5}: {5,10} overlaps and
    // stretches the kept area to {0,15}, while {15,5} only touches end 15 and stays apart.
    if (out.empty() || a.Start >= end) {
      out.push_back(a);
    } else if (aEnd > end) {
      out.back().Length = aEnd - out.back().Start;
    }
    // end never shrinks, so an area inside an earlier, longer one leaves the last kept area as it
    // is.
    end = std::max(end, aEnd);
  }
  return out;
}

std::vector<DiskChangeExtent> areasFromQuery(const std::vector<vilib::DiskChangeExtent>& answer) {
  std::vector<DiskChangeExtent> out;
  out.reserve(answer.size());
  for (const auto& a : answer) out.push_back({a.Start, a.Length});
  return out;
}

}  // namespace ferrow::backup
