#pragma once
// Copies of the virtual machine's own files (vmx, vmxf, nvram), which the job
// specification carries as Base64 text, written into the storage folder of their
// datastore next to the disks.
#include <map>
#include <string>

#include "backup/storage/datastore.h"
#include "err/err.h"

namespace ferrow::backup {

// Writes one file ("Vmx", "Vmxf" or "Nvram") at its datastore path, or at the
// path that `storage` gives for its type when the table is not empty.
err::Err backupVmFile(const std::string& fType, const MountPoints& mountPoints, const std::string& fullPath,
                      const std::map<std::string, std::string>& storage, const std::string& base64Data);

// Writes one file into `mountPoint` at dsPath's file path, making its folder first.
err::Err _backupVmFile(const std::string& fType, const std::string& mountPoint, const DatastorePath& dsPath,
                       const std::string& base64Data);

// Decodes base64Data and replaces destPath with it. The old file stays whole
// unless the new content is complete. Nothing below the trusted folder root (""
// for the storage root of destPath) is reached through a link.
err::Err createFileFromBase64Data(const std::string& destPath, const std::string& base64Data,
                                  const std::string& root = "");

}  // namespace ferrow::backup
