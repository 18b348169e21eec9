#pragma once
// The mark beside a saved disk that says "this copy is being changed". A backup
// makes it, durably, immediately before the first change to the saved copy (the
// delete or re-make of its flat file, a resize, the replacement of its per-disk
// metadata file, or the first write) and removes it, durably, only once the copy
// is whole: closed without error and its per-disk metadata file stored. The mark
// names the change id the copy started from ("*" when the flat file is deleted or
// made anew): only a copy from that same change id rewrites every area the
// unfinished one may have touched. A restore never writes from a saved disk that
// carries it. A saved disk without the mark is unaffected.
//
// Every entry is reached below the storage root the job knows (the mount folder
// or the share path of an export used in place), never through a link below it.
#include <string>
#include <utility>

namespace ferrow::backup {

// "<folder>/<name>.partial" for the saved disk "<folder>/<name>.vmdk" (a name
// without ".vmdk" keeps its whole name). Never longer than the disk's flat file
// name "<name>-flat.vmdk", so any saved disk that can exist can carry it.
std::string partialMarkPath(const std::string& diskDestPath);

// The mark's text for a copy that started from changeId; owner (when given) names
// the job that made it, so that a job can tell its own mark from another's.
std::string partialMarkText(const std::string& changeId, const std::string& owner = "");
// The change id a mark's text names; "" when it names none (a mark of an earlier
// version, or one cut short).
std::string partialMarkChangeId(const std::string& text);

// Makes the mark for a copy from changeId (replacing whatever entry lies at its
// name, never writing through it) and syncs it and its folder. Returns the failure
// text, "" when the mark is on stable storage.
std::string makePartialMark(const std::string& root, const std::string& diskDestPath, const std::string& changeId,
                            const std::string& owner = "");
// Puts back a mark's earlier text the same way.
std::string restorePartialMark(const std::string& root, const std::string& diskDestPath, const std::string& text);

// Removes the mark and syncs its folder; a mark that is not there is no failure.
// Returns the failure text, "" when no mark remains on stable storage.
std::string removePartialMark(const std::string& root, const std::string& diskDestPath);

// What lies at the mark's name.
struct PartialMark {
  bool present = false;  // any entry there counts, as does one that cannot be told
  std::string changeId;  // the change id it names; "" when none or unreadable
  std::string why;       // why it could not be read ("" when read, or absent)
  std::string text = {};  // its whole text when read
};
PartialMark readPartialMark(const std::string& root, const std::string& diskDestPath);

// Whether the saved disk carries the mark: any entry at the mark's name counts
// (it is never opened); a failure to tell is returned as the error text.
std::pair<bool, std::string> hasPartialMark(const std::string& root, const std::string& diskDestPath);

// Whether a copy from changeId may copy only the changed areas onto a saved disk
// that carries mark: only when the mark names that same change id (never "*").
// Without a mark, whenever changeId is not "*".
bool incrementalAllowed(const PartialMark& mark, const std::string& changeId);

}  // namespace ferrow::backup
