#pragma once
// How the jobs' metadata files are written and read: a file is written under a
// temporary name in its folder, synced, renamed into place and its folder synced,
// so a crash leaves either the old file or the new one, never a half-written one.
#include <functional>
#include <string>

#include "backup/jobspec/jsoncodec.h"

namespace ferrow::backup {

// Both reach path below root, the storage folder the job knows (a mount folder
// or the share path of an export used in place), never through a link below it.

// Replaces the file at path with text as above and logs the outcome ("Problem in
// Creating file ...", "Problem in writing file ..." or successLine with the path);
// returns the failure text, "" on success.
// unchanged (when given) says whether a failure left the file at path as it was
// (it failed before the new file took its place).
std::string writeLogged(const std::string& root, const std::string& path, const std::string& text,
                        const char* successLine, bool* unchanged = nullptr);

// Reads a metadata file up to its first NUL byte (kept, so that text after the
// document makes it invalid) and decodes it with decode; returns the failure text.
// undecoded (when given) says whether the failure was the text's: it was read
// whole but is no such document.
std::string loadDocument(const std::string& root, const std::string& filePath,
                         const std::function<bool(const jsoncodec::Value&)>& decode, bool* undecoded = nullptr);

}  // namespace ferrow::backup
