#pragma once
// The mount layer of the backup storage: finds the host's mount tools, mounts the
// job's NFS exports into per-job folders (or uses an export in place when it lives
// on this host), keeps one marker file per virtual machine, host and job in each
// folder, and unmounts a folder once no process of the job on this host marks it.
// Errors are plain texts ("" means success); the jobs wrap them into an Err.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "backup/jobspec/spec.h"

namespace ferrow::backup {

// nfsInfo key (datastore name, or a disk's source UUID in a restore) to the local
// folder that holds the export's files.
using MountPoints = std::map<std::string, std::string>;

// "/helvorkelpra/helvorkelpra_": every mount folder begins with it.
std::string MountFolderPrefix();
// "/morra/": the other place that may receive destination files.
std::string MorraPrefix();
// Moves both fixed roots under `root` (tests only; "" restores "/").
void SetStorageRootForTest(const std::string& root);

struct MountCommands {
  std::string mountCmd;
  std::string umountCmd;
  std::string mountpointCmd;  // may be empty: no mount-point test then
};

// How long one run of a host program may take before it is ended and counts as
// failed: the mount program (longer than the two minutes for which an NFS mount
// program retries an unanswering server by itself), and umount, mountpoint and
// hostid, which a server that stopped answering can hold without end.
inline constexpr std::chrono::nanoseconds kMountTimeLimit = std::chrono::minutes(3);
inline constexpr std::chrono::nanoseconds kToolTimeLimit = std::chrono::minutes(2);
// Once the job is signalled (its cancellation raised) the job is ending, so that
// a server that stopped answering cannot hold its end for minutes: no program but
// an unmount is started, and one under way is sent SIGTERM at once and is over
// (SIGKILL, then given up) within this long of the signal. Each unmount is over
// within this long of its own start, and from the signal on they run side by side
// (the one under way then included), so that together they end within it as well.
inline constexpr std::chrono::nanoseconds kSignalledToolLimit = std::chrono::seconds(5);
struct ProgramTimeLimits {
  std::chrono::nanoseconds mount = kMountTimeLimit;
  std::chrono::nanoseconds tool = kToolTimeLimit;
  std::chrono::nanoseconds signalled = kSignalledToolLimit;
};
// Replaces the limits (tests); returns the old ones.
ProgramTimeLimits SetProgramTimeLimitsForTest(ProgramTimeLimits limits);

// Searches /bin, /usr/bin, /sbin, /usr/local/bin for mount, umount and mountpoint.
std::pair<MountCommands, std::string> findMountCommandPaths();

// Whether `mountpoint` is a mount point (false without a mountpoint program, and
// when the program gave no answer).
bool isMounted(const std::string& mountpointCmd, const std::string& mountpoint);

// What the mount-point test says of a folder. Unknown: the program was cut by its
// time limit or the job's signal; the folder may be mounted or not, and is logged
// (error) with why.
enum class MountState { Mounted, NotMounted, Unknown };
MountState mountState(const std::string& mountpointCmd, const std::string& mountpoint, std::string* why = nullptr);

// The output of /usr/bin/hostid, trimmed (empty when the run was cut), and the
// failure of the run.
std::pair<std::string, std::string> getHostid();

// The IPv4 addresses of the host's up, non-loopback interfaces.
std::set<std::string> getExternalIps();

// Whether `host` resolves to a loopback address or one of `localIps`; the error
// is the resolver's failure.
std::pair<bool, std::string> checkNfsHost(const std::set<std::string>& localIps, const std::string& host);

// Why a mounted folder is not used: None (it holds its own share, or the failure
// is another), Other (the mount table names another share: nothing there is this
// job's), Unknown (the table does not show the folder).
enum class ShareFault { None, Other, Unknown };

// Runs `mountCmd -o options server folder`, retryTimes + 1 tries, retryInterval
// seconds apart; a failed try counts as success when the folder is mounted by then
// from this share (not asked once the job is signalled). fault tells a failure of
// that share check (checkMountedShare) from the others.
std::string execMountCmdWithRetry(const std::string& mountCmd, const std::string& options,
                                  const std::string& mountServerPath, const std::string& mountpointCmd,
                                  const std::string& mountPoint, uint64_t retryTimes, uint64_t retryInterval,
                                  ShareFault* fault = nullptr);

// Whether the mounted folder holds the export server ("host:/share"): the last
// entry of the system's mount table for the folder (named as given or, as the
// kernel names it, by its resolved path: only the folder's parent is resolved,
// the mount itself is not touched) must name that share (trailing slashes aside).
// The kernel's table is read when the system's is not the usual link to it and
// shows no entry. "" when it does, else the failure text naming both shares (a
// folder the table does not show counts as mounted from an unknown share), with
// fault set to which. Every place that finds a mount folder mounted asks this:
// the mount, a failed mount try, the re-check (and its mount again).
std::string checkMountedShare(const std::string& folder, const std::string& server, ShareFault* fault = nullptr);
// Reads the mount table from path instead of the system's (tests; "" restores it).
void SetMountTableForTest(const std::string& path);

// The mount folder of one export in one job.
std::string mountFolderPath(const NfsInfo& info, uint64_t jobsessionID);

// Mounts every export of nfsInfo (only those whose folder is mountPt when it is
// given) and returns the mount-point table. On failure the table holds only the
// folders that this call mounted itself (or, once the job is signalled, that a
// failed try may have mounted), for the caller to release; fault tells a folder
// found mounted from another or an unknown share (checkMountedShare).
std::pair<MountPoints, std::string> mountNfs(const std::string& mountCmd, const std::string& mountpointCmd,
                                             uint64_t jobsessionID, const std::map<std::string, NfsInfo>& nfsInfo,
                                             uint64_t nfsBlockSize, uint32_t nfsVersion, const std::string& mountPt,
                                             ShareFault* fault = nullptr);

// The marker path "<mountPoint>/.<vmMoID>.<hostid>.<jobsessionID>".
std::string markerPath(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                       uint64_t jobsessionID);

// Creates the marker (done empty) or removes it (done non-empty; a failed removal
// is only logged).
std::string touchFile(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                      uint64_t jobsessionID, const std::string& done);

// Removes this run's marker of mountPoint where it was made (a folder mounted
// since then is not looked at) and ends its hold on it; nothing without one.
void releaseMarker(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                   uint64_t jobsessionID);

// Mounts again (and marks again) every mount folder that is no longer mounted;
// fails for an in-place share path that is not a mount point, for a mount
// folder found mounted (as it is, or by its mount again) from a share not its
// own (checkMountedShare; fault says which: for Other the folder is named in
// otherShare, none of it is this job's; an Unknown one stays the job's), and
// once the job is signalled (the folders left are not checked).
std::string recheckMountPoints(const MountPoints& mountPoints, const std::string& vmMoID, const std::string& hostid,
                               const std::string& mountCmd, const std::string& mountpointCmd,
                               uint64_t jobsessionID, const std::map<std::string, NfsInfo>& nfsInfo,
                               uint64_t nfsBlockSize, uint32_t nfsVersion, std::string* otherShare = nullptr,
                               ShareFault* fault = nullptr);

// Whether name is one run's marker file name of this host and job.
bool isRunMarkerName(const std::string& name, const std::string& hostid, uint64_t jobsessionID);

// True when `mountPoint` holds no marker of this host and job (of any machine).
bool isAllBackupDone(const std::string& mountPoint, const std::string& hostid, uint64_t jobsessionID);

// Lazily unmounts and removes each mount folder of the table that no marker of
// this host and job holds; in-place share paths are never touched. The unmounts
// run one after another, and side by side from the job's signal on.
void unmountNfs(const std::string& umountCmd, const std::string& hostid, uint64_t JobSessionID,
                const MountPoints& mountPoints);

// Removes an empty folder; a failure is only logged.
void removeDirectory(const std::string& dname);

}  // namespace ferrow::backup
