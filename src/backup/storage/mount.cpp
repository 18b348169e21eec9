#include "backup/storage/mount.h"
#include "backup/jobspec/spec.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mntent.h>
#include <paths.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/storage/datastore.h"
#include "backup/storage/exec.h"
#include "backup/storage/safefile.h"
#include "log/log.h"
#include "sync/clock.h"
#include "sync/task.h"

namespace ferrow::backup {

namespace {

const char* const kToolFolders[] = {"/bin", "/usr/bin", "/sbin", "/usr/local/bin"};
const char* const kToolFolderList = "/bin:/usr/bin:/sbin:/usr/local/bin";
const char* const kHostidCmd = "/usr/bin/hostid";

std::mutex g_rootMu;
std::string g_root;  // "" in the program; a temporary folder in tests

std::string g_mountTable;  // "" : the system's

std::mutex g_limitsMu;
ProgramTimeLimits g_limits;

ProgramTimeLimits timeLimits() {
  std::lock_guard<std::mutex> g(g_limitsMu);
  return g_limits;
}

std::string findTool(const std::string& name) {
  for (const char* dir : kToolFolders) {
    std::string cand = std::string(dir) + "/" + name;
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return cand;
  }
  return "";
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isLoopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

std::string dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The IPv4 form of an address (plain or IPv4-mapped IPv6), if it has one.
bool ipv4Form(const sockaddr* sa, in_addr* out) {
  if (sa->sa_family == AF_INET) {
    *out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(&out->s_addr, a6.s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

bool isLoopback(const sockaddr* sa) {
  in_addr v4;
  if (ipv4Form(sa, &v4)) return isLoopbackV4(v4);
  if (sa->sa_family == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  }
  return false;
}

class IfAddrs {
 public:
  IfAddrs() {
    if (getifaddrs(&list_) != 0) list_ = nullptr;
  }
  ~IfAddrs() {
    if (list_) freeifaddrs(list_);
  }
  IfAddrs(const IfAddrs&) = delete;
  IfAddrs& operator=(const IfAddrs&) = delete;
  const ifaddrs* get() const { return list_; }

 private:
  ifaddrs* list_ = nullptr;
};

class AddrInfo {
 public:
  AddrInfo() = default;
  ~AddrInfo() {
    if (list_) freeaddrinfo(list_);
  }
  AddrInfo(const AddrInfo&) = delete;
  AddrInfo& operator=(const AddrInfo&) = delete;
  addrinfo** out() { return &list_; }
  const addrinfo* get() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

std::string mountOptions(uint64_t nfsBlockSize, uint32_t nfsVersion) {
  return log::Sprintf("rw,hard,wsize=%d,rsize=%d,tcp,vers=%d,timeo=600", nfsBlockSize, nfsBlockSize,
                      nfsVersion == 0 ? 3u : nfsVersion);
}

// The export as the mount program and the mount table name it: "host:/share".
std::string exportServer(const NfsInfo& info) { return info.Host + ":" + info.SharePath; }
// Whether the job is signalled: the cancellation that its pauses follow is raised.
bool jobEnding() {
  const std::shared_ptr<const sync::Cancellation> cancel = sync::PauseCancellation();
  return cancel && cancel->Cancelled();
}

// The host programs of the job.
enum class Program {
  MountTry,
  Tool,     // mountpoint, hostid
  Unmount,  // the unmounts of unmountNfs
};

// Every host program of the job runs here, under the job's cancellation (the one
// that its pauses follow), so that a signal ends each of them by one rule: none
// but an unmount starts once the job is signalled, and one running is ended
// (SIGTERM, then SIGKILL) by kSignalledToolLimit after the signal; an unmount gets
// kSignalledToolLimit from its own start.
ExecResult runHostProgram(const std::string& path, const std::vector<std::string>& args, Capture capture,
                          Program program) {
  const ProgramTimeLimits limits = timeLimits();
  const std::shared_ptr<const sync::Cancellation> cancel = sync::PauseCancellation();
  const std::chrono::nanoseconds limit = program == Program::MountTry ? limits.mount : limits.tool;
  return RunProgram(path, args, capture, cancel.get(), limit, limits.signalled,
                    program == Program::Unmount ? OnCancel::Finish : OnCancel::Cut);
}

void createMountFolder(const std::string& folder) {
  log::Info("Creating mount point %v", folder);
  MkdirAll(folder, 0755);  // a failure shows when the mount fails
}

}  // namespace

std::string MountFolderPrefix() {
  std::lock_guard<std::mutex> g(g_rootMu);
  return g_root + "/helvorkelpra/helvorkelpra_";
}

std::string MorraPrefix() {
  std::lock_guard<std::mutex> g(g_rootMu);
  return g_root + "/morra/";
}

void SetStorageRootForTest(const std::string& root) {
  std::lock_guard<std::mutex> g(g_rootMu);
  g_root = (root.empty() || root == "/") ? "" : CleanPath(root);
}

ProgramTimeLimits SetProgramTimeLimitsForTest(ProgramTimeLimits limits) {
  std::lock_guard<std::mutex> g(g_limitsMu);
  ProgramTimeLimits old = g_limits;
  g_limits = limits;
  return old;
}

std::pair<MountCommands, std::string> findMountCommandPaths() {
  MountCommands c;
  c.mountCmd = findTool("mount");
  if (c.mountCmd.empty()) return {MountCommands{}, log::Sprintf("Could not find mount command in (%v)", kToolFolderList)};
  c.umountCmd = findTool("umount");
  if (c.umountCmd.empty()) {
    return {MountCommands{}, log::Sprintf("Could not find umount command in (%v)", kToolFolderList)};
  }
  c.mountpointCmd = findTool("mountpoint");
  if (c.mountpointCmd.empty()) log::Info("No mountpoint command found in (%v)", kToolFolderList);
  log::Info("mount (%v), umount (%v), mountpoint (%v)", c.mountCmd, c.umountCmd, c.mountpointCmd);
  return {c, ""};
}

bool isMounted(const std::string& mountpointCmd, const std::string& mountpoint) {
  return mountState(mountpointCmd, mountpoint) == MountState::Mounted;
}

MountState mountState(const std::string& mountpointCmd, const std::string& mountpoint, std::string* why) {
  if (mountpointCmd.empty()) return MountState::NotMounted;
  ExecResult r = runHostProgram(mountpointCmd, {mountpoint}, Capture::Discard, Program::Tool);
  if (r.ok()) return MountState::Mounted;
  if (!r.cut) return MountState::NotMounted;
  std::string text = log::Sprintf("Could not tell whether %v is a mount point: %v", mountpoint, r.failure);
  log::Error("%v", text);
  if (why) *why = std::move(text);
  return MountState::Unknown;
}

std::pair<std::string, std::string> getHostid() {
  ExecResult r = runHostProgram(kHostidCmd, {}, Capture::Stdout, Program::Tool);
  if (!r.ok()) log::Error("Failed to retrieve proxy server hostid (%v)", r.failure);
  // What a cut run printed is no host id.
  return {r.cut ? "" : TrimSpace(r.output), r.failure};
}

std::set<std::string> getExternalIps() {
  std::set<std::string> ips;
  IfAddrs list;
  for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK) || !ifa->ifa_addr) continue;
    in_addr v4;
    if (!ipv4Form(ifa->ifa_addr, &v4) || isLoopbackV4(v4)) continue;
    ips.insert(dotted(v4));
  }
  return ips;
}

std::pair<bool, std::string> checkNfsHost(const std::set<std::string>& localIps, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  AddrInfo res;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, res.out());
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    log::Error("Host %v could not be resolved", host);
    return {false, "lookup " + host + ": " + why};
  }
  for (const addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
    if (!ai->ai_addr) continue;
    if (isLoopback(ai->ai_addr)) return {true, ""};
    in_addr v4;
    if (ipv4Form(ai->ai_addr, &v4) && localIps.count(dotted(v4))) return {true, ""};
  }
  return {false, ""};
}

std::string execMountCmdWithRetry(const std::string& mountCmd, const std::string& options,
                                  const std::string& mountServerPath, const std::string& mountpointCmd,
                                  const std::string& mountPoint, uint64_t retryTimes, uint64_t retryInterval,
                                  ShareFault* fault) {
  // Counted by retries so that the largest retryTimes cannot wrap to no try at all.
  for (uint64_t i = 0;; ++i) {
    log::Info("Calling 'mount -o %v %v %v'", options, mountServerPath, mountPoint);
    ExecResult r =
        runHostProgram(mountCmd, {"-o", options, mountServerPath, mountPoint}, Capture::Combined, Program::MountTry);
    if (r.ok()) {
      log::Info("Command mount succeeded for %v", mountPoint);
      return "";
    }
    std::string desc = TrimSpace(r.output);
    // Another process of the job may have mounted the folder meanwhile. A job that
    // is ending does not ask: its pause below ends the tries with this one's failure.
    const MountState state = jobEnding() ? MountState::NotMounted : mountState(mountpointCmd, mountPoint);
    if (state == MountState::Mounted) {
      // Only a mount of this share is used.
      if (std::string other = checkMountedShare(mountPoint, mountServerPath, fault); !other.empty()) return other;
      log::Info("Mountpoint %v is already mounted, will continue", mountPoint);
      return "";
    }
    std::string text = log::Sprintf("Command finished with error: %v, desc (%v)", r.failure, desc);
    // A folder that may be mounted gets no further try on top of it.
    if (i == retryTimes || state == MountState::Unknown) {
      log::Info("%v", text);
      return text;
    }
    log::Info("Command mount finished with error: %v, desc (%v), will retry in %v seconds", r.failure, desc,
              retryInterval);
    // A pause cut short by the job's cancellation ends the tries with this failure.
    if (!sync::SleepFor(std::chrono::seconds(retryInterval))) return text;
    log::Info("Command mount retry, %v/%v ...", i + 1, retryTimes);
    createMountFolder(mountPoint);
  }
}

namespace {

// "host:/share" without trailing slashes on the share ("/" itself stays).
std::string shareKey(std::string server) {
  while (server.size() > 1 && server.back() == '/' && server[server.size() - 2] != ':') server.pop_back();
  return server;
}

// The folder with the links on its way resolved, as the kernel's table (and a
// mount program) names it; "" when it cannot be resolved. Only its parent is
// resolved: the folder itself is a mount root, which a server that stopped
// answering holds without end.
std::string resolvedFolder(const std::string& folder) {
  const std::size_t end = folder.find_last_not_of('/');
  if (end == std::string::npos) return "";
  const std::size_t slash = folder.rfind('/', end);
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string base = folder.substr(start, end + 1 - start);
  if (base == "." || base == "..") return "";
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real) return "";
  const std::string parent(real.get());
  return (parent == "/" ? "" : parent) + "/" + base;
}

// The source of the last entry of the mount table file for folder (named as
// given or as resolved): the mount on top. False when the table shows none (or
// cannot be read).
bool tableSource(const std::string& table, const std::string& folder, const std::string& resolved,
                 std::string* source) {
  FILE* f = setmntent(table.c_str(), "r");
  if (!f) return false;
  bool found = false;
  mntent ent {};
  std::vector<char> buf(16384);
  while (getmntent_r(f, &ent, buf.data(), static_cast<int>(buf.size()))) {
    if (ent.mnt_dir && (folder == ent.mnt_dir || (!resolved.empty() && resolved == ent.mnt_dir))) {
      *source = ent.mnt_fsname ? ent.mnt_fsname : "";
      found = true;
    }
  }
  endmntent(f);
  return found;
}

// The source of the mount on top of folder, found by its name as given or by its
// resolved path (so that a mount root that is a link finds its entries). False
// when the table shows none (or cannot be read).
bool mountedSource(const std::string& folder, std::string* source) {
  const std::string resolved = resolvedFolder(folder);
  std::string table;
  {
    std::lock_guard<std::mutex> g(g_rootMu);
    table = g_mountTable.empty() ? _PATH_MOUNTED : g_mountTable;
  }
  if (tableSource(table, folder, resolved, source)) return true;
  // A host whose system table is not the usual link to the kernel's (missing, or
  // a file left over) still has the kernel's.
  return table == _PATH_MOUNTED && tableSource("/proc/self/mounts", folder, resolved, source);
}

}  // namespace

void SetMountTableForTest(const std::string& path) {
  std::lock_guard<std::mutex> g(g_rootMu);
  g_mountTable = path;
}

std::string checkMountedShare(const std::string& folder, const std::string& server, ShareFault* fault) {
  std::string source;
  ShareFault found = ShareFault::None;
  std::string text;
  if (!mountedSource(folder, &source)) {
    found = ShareFault::Unknown;
    text = log::Sprintf("Mountpoint %v is mounted from an unknown share, not from %v", folder, server);
  } else if (shareKey(source) != shareKey(server)) {
    found = ShareFault::Other;
    text = log::Sprintf("Mountpoint %v is mounted from %v, not from %v", folder, source, server);
  }
  if (fault) *fault = found;
  return text;
}

std::string mountFolderPath(const NfsInfo& info, uint64_t jobsessionID) {
  std::string share = info.SharePath;
  for (char& c : share) {
    if (c == '/') c = '_';
  }
  return log::Sprintf("%s%s_%v_%v", MountFolderPrefix(), share, SafeFileName(info.Host), jobsessionID);
}

std::pair<MountPoints, std::string> mountNfs(const std::string& mountCmd, const std::string& mountpointCmd,
                                             uint64_t jobsessionID, const std::map<std::string, NfsInfo>& nfsInfo,
                                             uint64_t nfsBlockSize, uint32_t nfsVersion, const std::string& mountPt,
                                             ShareFault* fault) {
  std::set<std::string> localIps = getExternalIps();
  if (localIps.empty()) return {MountPoints{}, "No external ip found"};

  MountPoints table;
  MountPoints mountedHere;  // what a failure hands back for the caller to release
  for (const auto& [key, info] : nfsInfo) {
    if (mountPt.empty()) {
      log::Info("Datastore %v, Host %v, Path %v", key, info.Host, info.SharePath);
      auto [local, err] = checkNfsHost(localIps, info.Host);
      if (!err.empty()) return {mountedHere, log::Sprintf("Invalid host. %v", err)};
      if (local) {
        log::Info("Datastore %v is on localhost, skip mounting", key);
        table[key] = info.SharePath;
        continue;
      }
    }
    std::string folder = mountFolderPath(info, jobsessionID);
    if (!mountPt.empty() && mountPt != folder) continue;

    createMountFolder(folder);
    std::string unknown;
    const MountState state = mountState(mountpointCmd, folder, &unknown);
    if (state == MountState::Unknown) {
      // It may be mounted: nothing is mounted on top of it (the removal fails on a mount point).
      removeDirectory(folder);
      return {mountedHere, unknown};
    }
    const std::string server = exportServer(info);
    if (state == MountState::Mounted) {
      // Two shares may share a folder name ("/a/b" and "/a_b"): only a mount of
      // this one is used, and the other's is left as it is.
      if (std::string other = checkMountedShare(folder, server, fault); !other.empty()) return {mountedHere, other};
      log::Info("Mountpoint %v is already mounted", folder);
    } else {
      std::string err = execMountCmdWithRetry(mountCmd, mountOptions(nfsBlockSize, nfsVersion), server,
                                              mountpointCmd, folder, 2, 60, fault);
      if (!err.empty()) {
        // A try that the job's signal cut may have mounted (unasked, see above):
        // the folder is released with what this call mounted.
        if (jobEnding()) {
          mountedHere[key] = folder;
        } else {
          removeDirectory(folder);
        }
        return {mountedHere, err};
      }
      mountedHere[key] = folder;
    }
    table[key] = folder;
  }
  return {table, ""};
}

std::string markerPath(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                       uint64_t jobsessionID) {
  // The machine id comes from the job file: a "/" in it must not move the marker
  // (created and removed here) out of the mount folder.
  return log::Sprintf("%v/.%v.%v.%v", mountPoint, SafeFileName(vmMoID), hostid, jobsessionID);
}

namespace {

// The markers this process made (or took over from a run that died), by their
// plain path. Each is held under an open-file-description lock for as long as
// the run lives, so that another run of the same job and machine can tell a
// live run's marker from one left by a run that was killed.
struct OwnMarker {
  std::string path;
  UniqueFd fd;
  UniqueFd dir;   // the folder it was made in, which a later mount may cover
  pid_t pid = 0;  // a child that forked from the run is another run
};
std::mutex g_markersMu;
std::map<std::string, OwnMarker> g_markers;

// The marker name of one run: the plain one, or, when a live run of the same job
// and machine holds that, one with this process's id (and a count) added. Every
// form ends in ".<hostid>.<job>", so the marker count sees it.
std::string markerName(const std::string& vmMoID, const std::string& hostid, uint64_t jobsessionID, int form) {
  if (form == 0) return log::Sprintf(".%v.%v.%v", SafeFileName(vmMoID), hostid, jobsessionID);
  std::string tag = std::to_string(::getpid());
  if (form > 1) tag += "-" + std::to_string(form - 1);
  return log::Sprintf(".%v.%v.%v.%v", SafeFileName(vmMoID), tag, hostid, jobsessionID);
}

// The end of every marker name of the job and machine.
std::string markerSuffix(const std::string& hostid, uint64_t jobsessionID) {
  return "." + hostid + "." + std::to_string(jobsessionID);
}

}  // namespace

// Whether name is one run's marker as markerName makes it past the plain form,
// ".<vm>.<pid>.<hostid>.<job>" or ".<vm>.<pid>-<n>.<hostid>.<job>", every part
// there. A plain marker of a machine whose id itself ends in "." and digits has
// that form too; its run holds it as well. No other name is a run's, a short one
// (".<hostid>.<job>") included.
bool isRunMarkerName(const std::string& name, const std::string& hostid, uint64_t jobsessionID) {
  const std::string suffix = markerSuffix(hostid, jobsessionID);
  if (name.size() <= 1 + suffix.size() || name[0] != '.' || !endsWith(name, suffix)) return false;
  const std::string head = name.substr(1, name.size() - 1 - suffix.size());  // "<vm>.<tag>"
  const std::size_t dot = head.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string tag = head.substr(dot + 1);
  const std::size_t dash = tag.find('-');
  auto digits = [](const std::string& t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
  };
  if (dash == std::string::npos) return digits(tag);
  return digits(tag.substr(0, dash)) && digits(tag.substr(dash + 1));
}

namespace {

// Locks the marker open at fd for this run, never waiting: EWOULDBLOCK when
// another run holds it.
int lockMarker(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    return e == EAGAIN || e == EACCES ? EWOULDBLOCK : e;
  }
  return 0;
}

// Whether name in dir is still the file open at fd (a run that found it unheld
// may have removed it meanwhile).
bool stillThere(int dir, const std::string& name, int fd) {
  struct stat a {}, b {};
  return ::fstatat(dir, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name of a marker path (its last element).
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Makes the marker path below folder for this run, or takes it over when it is
// left by a run that no longer lives; returns it open and locked, and its folder.
// EWOULDBLOCK: a live run holds it.
int takeMarker(const std::string& folder, const std::string& path, UniqueFd& out, UniqueFd& outDir) {
  const std::string name = baseName(path);
  for (int tries = 0; tries < 8; tries++) {
    UniqueFd fd, dir;
    int e = OpenFileBelow(folder, path, O_RDWR | O_CREAT | O_EXCL, 0666, fd, &dir);
    const bool made = e == 0;
    if (e == EEXIST) {
      e = OpenFileBelow(folder, path, O_RDWR, 0, fd, &dir);
      if (e == ENOENT) continue;  // removed between the two opens
    }
    if (e != 0) return e;
    // Even a marker made just now may be held: a run that started at the same
    // moment took it over, and this run goes on to a name of its own.
    if (int le = lockMarker(fd.get()); le != 0) {
      // One that no run can hold would look left behind for good: it goes again.
      if (made && le != EWOULDBLOCK && stillThere(dir.get(), name, fd.get())) ::unlinkat(dir.get(), name.c_str(), 0);
      return le;
    }
    if (!stillThere(dir.get(), name, fd.get())) continue;
    out.reset(fd.release());  // the lock lives as long as this open
    outDir.reset(dir.release());
    return 0;
  }
  return EAGAIN;
}

// Whether the run's marker is at its name in folder as mounted now (a folder
// mounted again, or from another share, holds other files).
bool markerIn(const std::string& folder, const OwnMarker& m) {
  UniqueFd dir;
  return OpenDirBelow(folder, folder, false, 0, dir) == 0 && stillThere(dir.get(), baseName(m.path), m.fd.get());
}

// Removes the run's marker where it was made, and only that file; errno or 0.
int removeOwnMarker(const OwnMarker& m) {
  const std::string name = baseName(m.path);
  if (!stillThere(m.dir.get(), name, m.fd.get())) return ENOENT;
  return ::unlinkat(m.dir.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

// This run's marker of the plain path, if it has one (g_markersMu held).
std::map<std::string, OwnMarker>::iterator ownMarker(const std::string& plain) {
  auto own = g_markers.find(plain);
  if (own != g_markers.end() && own->second.pid != ::getpid()) {
    g_markers.erase(own);
    own = g_markers.end();
  }
  return own;
}

// Ends the run's hold on its marker and removes it where it was made: a folder
// mounted again or from another share since then holds nothing of this run, and
// nothing there is removed (g_markersMu held).
void dropOwnMarker(std::map<std::string, OwnMarker>::iterator own) {
  const std::string path = own->second.path;
  if (int e = removeOwnMarker(own->second); e != 0) {
    log::Error("Command to remove (%v) failed: (%v)", path, PathErrorText("remove", path, e));
  } else {
    log::Info("Backup started marker file cleaned up: %v", path);
  }
  g_markers.erase(own);  // closing it lets the lock go
}

}  // namespace

void releaseMarker(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                   uint64_t jobsessionID) {
  std::lock_guard<std::mutex> g(g_markersMu);
  auto own = ownMarker(markerPath(mountPoint, vmMoID, hostid, jobsessionID));
  if (own != g_markers.end()) dropOwnMarker(own);
}

std::string touchFile(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                      uint64_t jobsessionID, const std::string& done) {
  const std::string plain = markerPath(mountPoint, vmMoID, hostid, jobsessionID);
  std::lock_guard<std::mutex> g(g_markersMu);
  auto own = ownMarker(plain);
  if (done.empty()) {
    // This run's marker is renewed; one that went missing is made again under its name.
    if (own != g_markers.end()) {
      if (markerIn(mountPoint, own->second) && futimens(own->second.fd.get(), nullptr) == 0) {
        log::Info("Backup started marker file created: %v", own->second.path);
        return "";
      }
      // Gone, or covered by a mount made since (where it goes too): the run marks anew.
      removeOwnMarker(own->second);
      g_markers.erase(own);
    }
    // Made here rather than by the touch program, which follows a link planted at
    // the marker's name and waits on a FIFO there.
    for (int form = 0;; form++) {
      const std::string path = mountPoint + "/" + markerName(vmMoID, hostid, jobsessionID, form);
      UniqueFd fd, dir;
      int e = takeMarker(mountPoint, path, fd, dir);
      if (e == EWOULDBLOCK && form < 100) continue;  // a live run of this job and machine has it
      if (e == 0 && futimens(fd.get(), nullptr) != 0) e = errno;
      if (e != 0) {
        return log::Sprintf("Command touch finished with error: %v, desc (%v)", PathErrorText("open", path, e), "");
      }
      log::Info("Backup started marker file created: %v", path);
      OwnMarker& m = g_markers[plain];
      m.path = path;
      m.pid = ::getpid();
      m.fd.reset(fd.release());
      m.dir.reset(dir.release());
      return "";
    }
  }
  // A run removes only the marker it made (or took over from a run that died),
  // and what was planted at the plain name: no run makes anything there but a
  // regular file.
  if (own == g_markers.end()) {
    const int kind = CheckBelow(mountPoint, plain);
    const int e = kind == ELOOP || kind == EINVAL ? RemoveBelow(mountPoint, plain) : ENOENT;
    if (e != 0) {
      log::Error("Command to remove (%v) failed: (%v)", plain, PathErrorText("remove", plain, e));
    } else {
      log::Info("Backup started marker file cleaned up: %v", plain);
    }
    return "";
  }
  dropOwnMarker(own);
  return "";
}

std::string recheckMountPoints(const MountPoints& mountPoints, const std::string& vmMoID, const std::string& hostid,
                               const std::string& mountCmd, const std::string& mountpointCmd,
                               uint64_t jobsessionID, const std::map<std::string, NfsInfo>& nfsInfo,
                               uint64_t nfsBlockSize, uint32_t nfsVersion, std::string* otherShare,
                               ShareFault* fault) {
  // A folder found mounted from another share holds nothing of this job: it is
  // named for the caller to leave alone. One the table does not show stays the
  // job's (the marker count guards its end).
  auto shareFailure = [&](ShareFault found, const std::string& folder, std::string text) {
    if (fault) *fault = found;
    if (found == ShareFault::Other && otherShare) *otherShare = folder;
    return text;
  };
  for (const auto& [key, folder] : mountPoints) {
    if (jobEnding()) return "The job is ending: mountpoint " + folder + " was not checked again";
    std::string unknown;
    const MountState state = mountState(mountpointCmd, folder, &unknown);
    if (state == MountState::Mounted) {
      // The folder may have been unmounted under this job and mounted from another
      // share of the same folder name ("/a/b" and "/a_b"): only its own share is used.
      auto it = nfsInfo.find(key);
      if (it == nfsInfo.end() || folder != mountFolderPath(it->second, jobsessionID)) continue;
      ShareFault found = ShareFault::None;
      std::string other = checkMountedShare(folder, exportServer(it->second), &found);
      if (other.empty()) continue;
      return shareFailure(found, folder, std::move(other));
    }
    // A folder that may be mounted is never mounted again.
    if (state == MountState::Unknown) return unknown;
    if (!startsWith(folder, MountFolderPrefix())) {
      std::string text = "The target volume " + folder + " is not a mount point.";
      log::Error("%v", text);
      return text;
    }
    log::Info("Recheck found mountpoint %v is not mounted, trying to mount again", folder);
    // Mounted meanwhile by another process, which may be another share's.
    ShareFault found = ShareFault::None;
    auto [table, err] =
        mountNfs(mountCmd, mountpointCmd, jobsessionID, nfsInfo, nfsBlockSize, nfsVersion, folder, &found);
    if (!err.empty()) return shareFailure(found, folder, std::move(err));
    std::string terr = touchFile(folder, vmMoID, hostid, jobsessionID, "");
    if (!terr.empty()) log::Error("touch mountpoint %v failed with error: %v", folder, terr);
  }
  return "";
}

namespace {

// Whether the run marker name in folder was left by a run that no longer lives:
// no run holds its lock. Such a marker is removed (only that file, under its
// lock). One whose lock cannot be tried (a server without a lock service), or
// that is not a regular file, is taken as a live run's.
bool leftByDeadRun(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  UniqueFd fd, dir;
  int e = OpenFileBelow(folder, path, O_RDWR, 0, fd, &dir);
  if (e == ENOENT) return true;  // its run ended meanwhile
  if (e != 0 || lockMarker(fd.get()) != 0) return false;
  // A run that makes this name locks it after making it, and makes it again when
  // the name is no longer its file then: the name goes only while this lock is held.
  if (!stillThere(dir.get(), name, fd.get())) {
    // Gone: its run ended meanwhile. Another file: made again, a live run's.
    struct stat st {};
    return ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return false;
  log::Info("Removed the marker file of a run that ended: %v", path);
  return true;
}

}  // namespace

bool isAllBackupDone(const std::string& mountPoint, const std::string& hostid, uint64_t jobsessionID) {
  std::vector<std::string> names;
  if (std::string err = ListDirNames(mountPoint, &names); !err.empty()) {
    log::Error("Command to list directory failed: (%v)", err);
    return true;
  }
  const std::string suffix = markerSuffix(hostid, jobsessionID);
  for (const auto& name : names) {
    if (!startsWith(name, ".") || !endsWith(name, suffix)) continue;
    if (isRunMarkerName(name, hostid, jobsessionID) && leftByDeadRun(mountPoint, name)) continue;
    return false;
  }
  return true;
}

namespace {

// Runs the unmounts of unmountNfs: one after another while the job runs, and from
// its signal on side by side, the one under way then included, so that together
// they end within kSignalledToolLimit however many exports the job mounted. An
// unmount whose task cannot be started runs on the calling flow instead.
class UnmountRunner {
 public:
  explicit UnmountRunner(std::function<void(const std::string&)> unmount)
      : unmount_(std::move(unmount)),
        cancel_(sync::PauseCancellation()),
        hook_(cancel_.get(), [s = s_] {
          std::lock_guard<std::mutex> g(s->mu);
          s->ending = true;
          s->cv.notify_all();
        }) {}
  UnmountRunner(const UnmountRunner&) = delete;
  UnmountRunner& operator=(const UnmountRunner&) = delete;
  // The tasks are joined before the hook goes.
  ~UnmountRunner() { tasks_.clear(); }

  // Returns once the unmount before has ended, or at once when the job is ending.
  void awaitTurn() {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait(lk, [this] { return s_->running == 0 || s_->ending; });
  }

  void start(const std::string& folder) {
    {
      std::lock_guard<std::mutex> g(s_->mu);
      s_->running++;
    }
    std::jthread& task = tasks_.emplace_back();
    const std::string why = sync::StartTask(task, [this, folder, s = s_] {
      unmount_(folder);
      std::lock_guard<std::mutex> g(s->mu);
      s->running--;
      s->cv.notify_all();
    });
    if (why.empty()) return;
    tasks_.pop_back();
    {
      std::lock_guard<std::mutex> g(s_->mu);
      s_->running--;
    }
    log::Info("The unmount of %v could not get a task of its own (%v), it runs on the main flow", folder, why);
    unmount_(folder);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool ending = false;
  };
  std::function<void(const std::string&)> unmount_;
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  std::shared_ptr<const sync::Cancellation> cancel_;
  sync::Cancellation::Hook hook_;
  std::vector<std::jthread> tasks_;
};

}  // namespace

void unmountNfs(const std::string& umountCmd, const std::string& hostid, uint64_t JobSessionID,
                const MountPoints& mountPoints) {
  auto unmount = [&umountCmd](const std::string& folder) {
    log::Info("Unmounting %v...", folder);
    ExecResult r = runHostProgram(umountCmd, {"-l", folder}, Capture::Combined, Program::Unmount);
    if (!r.ok()) log::Info("Command finished with status: (%v), desc (%v)", r.failure, r.output);
    // The next job of this host finds the folder mounted and uses it as it is.
    if (r.cut || !r.started) log::Warn("Unmount of %v did not end; it may stay mounted", folder);
    removeDirectory(folder);
  };
  std::set<std::string> unmounted;
  UnmountRunner runner(unmount);
  const std::string prefix = MountFolderPrefix();
  for (const auto& [key, folder] : mountPoints) {
    // Only a folder of the form this program mounts on is ever released: an export
    // used in place is a folder the job file names, which ".." or a deeper path
    // could place anywhere.
    const bool ownForm = startsWith(folder, prefix) && CleanPath(folder) == folder &&
                         folder.find('/', prefix.size()) == std::string::npos;
    if (!ownForm || unmounted.count(folder)) continue;
    // The markers are counted once the unmount before has ended, as one flow would.
    runner.awaitTurn();
    if (!isAllBackupDone(folder, hostid, JobSessionID)) {
      log::Info("Backup for other VMs is still in progress, skip unmount %v", folder);
      continue;
    }
    unmounted.insert(folder);
    runner.start(folder);
  }
}

void removeDirectory(const std::string& dname) {
  log::Info("Removing directory %v...", dname);
  if (rmdir(dname.c_str()) != 0) {
    int e = errno;
    log::Error("Command to remove directory (%v) failed: (%v)", dname, PathErrorText("remove", dname, e));
  }
}

}  // namespace ferrow::backup
