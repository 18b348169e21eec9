#pragma once
// The program's start-up and job dispatch. main() only calls main_i().
#include <memory>
#include <string>
#include <vector>

#include "backup/jobspec/config.h"
#include "backup/jobspec/spec.h"
#include "err/err.h"

namespace ferrow {

// Build-time constants shown in the usage text and the log's start banner.
extern const char* const kVersion;
extern const char* const kBuildTime;
extern const char* const kCompilerVersion;

// Runs the whole program for the argument list (the program's name first) and
// returns the exit status: 0 when the job succeeded, 1 for a failure, 2 for an
// undefined switch, a bad switch value or a request for help.
int main_i(const std::vector<std::string>& args);

// The usage text, line by line, each line ending in a line feed.
std::string usageText();

// Whether the specification asks for a restore: its type is exactly "restore".
bool runsRestore(const backup::BackupSpec& spec);

// Runs the job that the specification's type names: dorestore when runsRestore,
// else dobackup.
err::Err dispatchJob(const std::shared_ptr<backup::BackupSpec>& args,
                     const std::shared_ptr<backup::Config>& config, bool standalone);

// Run one backup or restore job around one start of the disk library. Defined in
// jobs.cpp.
err::Err dobackup(const std::shared_ptr<backup::BackupSpec>& args, const std::shared_ptr<backup::Config>& config,
                  bool standalone);
err::Err dorestore(const std::shared_ptr<backup::BackupSpec>& args, const std::shared_ptr<backup::Config>& config,
                   bool standalone);

// The job log folder: the log root (TAMSEL_FERROW_LOG_FOLDER, unset or empty:
// "/data/log/ferrow"), "/", then jobSessionId when above 0, else the timestamp.
std::string jobLogFolder(const backup::BackupSpec& spec);

}  // namespace ferrow
