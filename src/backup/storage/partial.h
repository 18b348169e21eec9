#pragma once
// The mark beside a saved disk that says "this copy is being changed". A backup
// makes it, durably, before the first change to the saved flat file (delete,
// re-make, or the first write of an incremental copy) and removes it, durably,
// only once the copy is whole: closed without error and its per-disk metadata
// file stored. A restore never writes from a saved disk that carries it. A saved
// disk without the mark (complete, or made by an earlier version) is unaffected.
#include <string>
#include <utility>

namespace ferrow::backup {

// "<folder>/<name>.partial" for the saved disk "<folder>/<name>.vmdk" (a name
// without ".vmdk" keeps its whole name). Never longer than the disk's flat file
// name "<name>-flat.vmdk", so any saved disk that can exist can carry it.
std::string partialMarkPath(const std::string& diskDestPath);

// Makes the mark (a small text file, never through a link) and syncs it and
// its folder. Returns the failure text, "" when the mark is on stable storage.
std::string makePartialMark(const std::string& diskDestPath);

// Removes the mark and syncs its folder; a mark that is not there is no failure.
// Returns the failure text, "" when no mark remains on stable storage.
std::string removePartialMark(const std::string& diskDestPath);

// Whether the saved disk carries the mark: any entry at the mark's name counts
// (it is never opened); a failure to tell is returned as the error text.
std::pair<bool, std::string> hasPartialMark(const std::string& diskDestPath);

}  // namespace ferrow::backup
