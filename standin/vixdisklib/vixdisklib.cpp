// The stand-in disk library: a small, real disk library for flat disks (a text
// descriptor plus one flat extent) that exports the VixDiskLib_ calls the program's
// binding makes, so that the binding, the jobs and their tests run on real files.
//
// Settings: the configuration file handed to VixDiskLib_InitEx (the program passes
// VDDK_CONFIG_FILE), "key = value" lines, read at InitEx and again at the start of
// every connect (VixDiskLib_AllocateConnectParams):
//   standin.datastoreRoot  folder that holds the datastores of server connections:
//                          "[ds] dir/f.vmdk" is <datastoreRoot>/ds/dir/f.vmdk
//   standin.user           when set, a server connection with another user fails (3014)
//   standin.password       when set, a server connection with another password fails (3014)
//   standin.faultFile      JSON fault file (below), read at the same moments
//   standin.writeBack      "off" keeps a disk opened for writing from starting the
//                          write-out of its data while it is written (as an NFS
//                          client does); its close writes everything out either way
//
// Fault file: {"rules": [RULE, ...]}, each RULE an object:
//   "op"       which call it watches: "init", "prepare", "endAccess", "connect",
//              "disconnect", "cleanup", "open", "close", "read", "write", "query"
//              (QueryAllocatedBlocks), "metadataKeys", "readMetadata", "writeMetadata",
//              "flush" (the flush of a disk opened for writing when it is closed: a
//              firing rule makes it fail, and with it the close, before it syncs anything)
//   "path"     disk calls only: the rule watches disks whose path as given to
//              VixDiskLib_Open ends with this text (absent or "": every disk)
//   "key"      readMetadata/writeMetadata only: the exact key (absent: every key)
//   "nth"      the first matching call that fires (counted from 1; default 1)
//   "times"    how many matching calls in a row fire from there (default 1; -1: all)
//   "error"    the error number a firing call returns (0 or absent: the call works)
//   "noHandle" open only: the firing open returns success without a handle
//   "required" metadataKeys/readMetadata only: the firing call answers "buffer too
//              small" (24) and asks for this many bytes, whatever the buffer's size
//   "delayMs"  the firing call waits this many milliseconds before it answers (a slow
//              disk or server)
//   "holdWhile" a file: the firing call (after any delay) waits as long as this file
//              exists, so that a test decides when it answers
//   "log"      "info", "warning" or "panic": a firing call sends "text" through that hook
//   "text"     the log line
//   "thread"   "other": the line is sent from a new thread (joined before the call
//              returns); "caller" (default): from the calling thread
// Counters restart whenever the file is read. A failing read or write changes
// nothing on disk; a failing close or disconnect still releases the handle.
//
// Durability: closing a disk opened for writing syncs its flat file, its
// descriptor and their folder (fsync); a failure of that flush fails the close.
// While such a disk is written, a task of its own starts the write-out of what
// was written, so that the close has little left to flush.
//
// Locks: a read-write open makes "<descriptor>.lck" (a folder) and its close
// removes it; an open that finds it fails with 15 (file already locked).
// Reads and writes of different disks run concurrently (pread/pwrite, no lock).
#include "vixDiskLib.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "standin.h"

struct VixDiskLibConnectionObj {
  bool hosted = true;
  bool readOnly = false;
  std::string datastoreRoot;
  const char* mode = "file";
};

struct VixDiskLibHandleObj {
  const char* mode = nullptr;  // the connection's transport mode (a static text)
  std::string openPath;  // as the caller gave it (fault rules match on it)
  std::string descPath;
  std::string flatPath;
  std::string lockPath;  // empty for read-only opens
  bool readOnly = true;
  int fd = -1;
  uint64_t capacity = 0;
  uint64_t extentOffsetBytes = 0;
  std::mutex metaMu;  // the descriptor and its ddb table
  standin::Descriptor desc;
  std::unique_ptr<standin::WriteBack> writeBack;  // read-write opens only
};

namespace {

using standin::GlobalFaults;

struct State {
  std::mutex mu;
  bool initialized = false;
  std::string configFile;
  standin::Settings settings;
  std::set<VixDiskLibHandleObj*> handles;
};
State& state() {
  static State s;
  return s;
}

standin::Settings loadSettings() {
  State& s = state();
  std::string config;
  {
    std::lock_guard<std::mutex> g(s.mu);
    config = s.configFile;
  }
  standin::Settings st = standin::ReadSettings(config);
  GlobalFaults().Load(st.faultFile);
  std::lock_guard<std::mutex> g(s.mu);
  s.settings = st;
  return st;
}

standin::Settings currentSettings() {
  std::lock_guard<std::mutex> g(state().mu);
  return state().settings;
}

const std::map<uint64_t, const char*>& errorTexts() {
  static const std::map<uint64_t, const char*> t = {
      {1, "Unknown error"},
      {2, "Memory allocation failed: out of memory"},
      {3, "One of the parameters was invalid"},
      {4, "A file was not found"},
      {5, "This function cannot be performed because the handle is executing another function"},
      {6, "The operation is not supported"},
      {7, "A file access error occurred on the host or guest operating system"},
      {8, "An error occurred while writing a file; the disk is full"},
      {9, "An error occurred while accessing a file: wrong file type"},
      {10, "The operation was cancelled"},
      {11, "The file is write-protected"},
      {12, "The file already exists"},
      {13, "You do not have access rights to this file"},
      {14, "The file system does not support sufficiently large files"},
      {15, "The file is already in use"},
      {16, "The system returned an error: communication with the database failed"},
      {20, "The command is not supported on remote objects"},
      {21, "The file is too big for the file system"},
      {22, "The file name is not valid"},
      {23, "Already exists"},
      {24, "Buffer is too small"},
      {25, "The request refers to an object that does not exist"},
      {1000, "The handle is not valid"},
      {2000, "Not found"},
      {3014, "Insufficient permissions in the host operating system"},
      {13003, "The snapshot was not found"},
      {13022, "The snapshot cannot be taken while the virtual machine is suspended for recording"},
      {14003, "Invalid value for the disk"},
      {14008, "The server refused the connection"},
      {14009, "A network socket error occurred"},
      {14011, "The volume of the hash file could not be used"},
      {16000, "The disk parameter is not valid"},
      {16001, "The disk library is not initialized"},
      {16002, "The disk could not be read or written (I/O error)"},
      {16003, "The disk chain is incomplete"},
      {16006, "The disk needs to be repaired"},
      {16007, "The sector range is out of the disk's bounds"},
      {16008, "The content ids of the disk chain do not match"},
      {16009, "The disk cannot be shrunk"},
      {16010, "The partition table does not match the disk"},
      {16011, "The disk's version is not supported"},
      {16012, "The parent disk could not be opened"},
      {16013, "The operation is not supported on this disk"},
      {16014, "A key is needed to open the disk"},
      {16015, "The disk's key cannot be overridden"},
      {16016, "The disk is not encrypted"},
      {16017, "No key was given for the disk"},
      {16018, "The partition table is not valid"},
      {16019, "The disk is not a normal disk"},
      {16020, "The disk descriptor is not encrypted"},
      {16022, "The disk must reside on a VMFS datastore"},
      {16024, "The raw device is too big"},
      {16027, "Too many files are open"},
      {16028, "Too many redo logs in the disk chain"},
      {16029, "The raw device is too small"},
      {16030, "The disk chain is not valid"},
      {16052, "The metadata key was not found"},
      {16063, "The file is not a virtual disk"},
      {18000, "Cannot connect to the host"},
      {20000, "The screen could not be captured"},
      {20001, "The captured screen has a bad format"},
      {20002, "The captured screen could not be compressed"},
      {20003, "The captured screen is too large"},
      {20006, "The disk is in use by another program"},
      {25000, "The asynchronous operation was started"},
  };
  return t;
}

// Maps a path of the connection's namespace to a local file; "" when it is not valid.
std::string resolvePath(const VixDiskLibConnectionObj* c, const std::string& path) {
  if (c->hosted) return path;
  static const std::regex re(R"(^\s*\[([^\]/]+)\]\s*(.*?)\s*$)");
  std::smatch m;
  if (!std::regex_match(path, m, re) || c->datastoreRoot.empty()) return "";
  std::string ds = m[1], rel = m[2];
  // A datastore path must stay inside its datastore.
  if (ds == "." || ds == ".." || rel.empty() || rel[0] == '/') return "";
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    std::string part = rel.substr(pos, next - pos);
    if (part == "..") return "";
    pos = next + 1;
  }
  return c->datastoreRoot + "/" + ds + "/" + rel;
}

const char* chooseMode(bool hosted, const char* modes) {
  static const char* const known[] = {"file", "san", "hotadd", "nbdssl", "nbd"};
  if (modes) {
    std::string list = modes;
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t next = list.find(':', pos);
      if (next == std::string::npos) next = list.size();
      std::string m = list.substr(pos, next - pos);
      for (const char* k : known) {
        if (m == k) return k;
      }
      pos = next + 1;
    }
  }
  return hosted ? "file" : "nbd";
}

char* dupOrNull(const std::string& s) { return s.empty() ? nullptr : ::strdup(s.c_str()); }

bool credentialsOk(const VixDiskLibConnectParams* p, const standin::Settings& st) {
  auto eq = [](const char* a, const std::string& b) { return (a ? std::string(a) : std::string()) == b; };
  if (st.hasUser && !eq(p->creds.uid.userName, st.user)) return false;
  if (st.hasPassword && !eq(p->creds.uid.password, st.password)) return false;
  return true;
}

bool isServer(const VixDiskLibConnectParams* p) { return p && p->serverName && p->serverName[0] != '\0'; }

VixError ioError(int e) {
  if (e == ENOSPC) return VIX_E_DISK_FULL;
  if (e == EFBIG) return VIX_E_FILE_TOO_BIG;
  if (e == EACCES || e == EPERM) return VIX_E_FILE_ACCESS_ERROR;
  return VIX_E_FILE_ERROR;
}

bool rangeOk(const VixDiskLibHandleObj* h, uint64_t start, uint64_t num) {
  return start <= h->capacity && num <= h->capacity - start;
}

void releaseHandle(VixDiskLibHandleObj* h) {
  h->writeBack.reset();
  if (h->fd >= 0) ::close(h->fd);
  if (!h->lockPath.empty()) ::rmdir(h->lockPath.c_str());
  {
    std::lock_guard<std::mutex> g(state().mu);
    state().handles.erase(h);
  }
  delete h;
}

bool liveHandle(VixDiskLibHandleObj* h) {
  std::lock_guard<std::mutex> g(state().mu);
  return h && state().handles.count(h) > 0;
}

VixError tooSmall(size_t* requiredLen, uint64_t required) {
  if (requiredLen) *requiredLen = static_cast<size_t>(required);
  return VIX_E_BUFFER_TOOSMALL;
}

uint32_t adapterNumber(const std::string* name) {
  if (!name) return VIXDISKLIB_ADAPTER_UNKNOWN;
  if (*name == "ide") return VIXDISKLIB_ADAPTER_IDE;
  if (*name == "buslogic") return VIXDISKLIB_ADAPTER_SCSI_BUSLOGIC;
  if (*name == "lsilogic") return VIXDISKLIB_ADAPTER_SCSI_LSILOGIC;
  return VIXDISKLIB_ADAPTER_UNKNOWN;
}

uint32_t ddbNumber(const standin::Descriptor& d, const char* key) {
  const std::string* v = d.Find(key);
  if (!v) return 0;
  return static_cast<uint32_t>(std::strtoul(v->c_str(), nullptr, 10));
}

std::string newUuid() {
  std::random_device rd;
  std::string s;
  char buf[4];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(rd() & 0xff));
    if (i) s += (i == 8 ? "-" : " ");
    s += buf;
  }
  return s;
}

}  // namespace

extern "C" {

VixError VixDiskLib_InitEx(uint32_t majorVersion, uint32_t /*minorVersion*/, VixDiskLibGenericLogFunc* log,
                           VixDiskLibGenericLogFunc* warn, VixDiskLibGenericLogFunc* panic,
                           const char* libDir, const char* configFile) {
  if (majorVersion < 1 || majorVersion > 7) return VIX_E_NOT_SUPPORTED;
  standin::SetHooks(log, warn, panic);
  {
    std::lock_guard<std::mutex> g(state().mu);
    state().configFile = configFile ? configFile : "";
  }
  loadSettings();
  standin::Emit(1, std::string("VixDiskLib: stand-in disk library 7.0.1 starting (libDir: ") +
                       (libDir ? libDir : "<none>") + ", config: " + (configFile ? configFile : "<none>") +
                       ").");
  standin::Hit hit = GlobalFaults().Check("init", "");
  if (hit.error) return hit.error;
  std::lock_guard<std::mutex> g(state().mu);
  state().initialized = true;
  return VIX_OK;
}

void VixDiskLib_Exit(void) {
  {
    std::lock_guard<std::mutex> g(state().mu);
    state().initialized = false;
  }
  standin::SetHooks(nullptr, nullptr, nullptr);
}

char* VixDiskLib_GetErrorText(VixError err, const char* /*locale*/) {
  auto it = errorTexts().find(VIX_ERROR_CODE(err));
  return it == errorTexts().end() ? nullptr : ::strdup(it->second);
}

void VixDiskLib_FreeErrorText(char* text) { std::free(text); }

VixDiskLibConnectParams* VixDiskLib_AllocateConnectParams(void) {
  loadSettings();
  return static_cast<VixDiskLibConnectParams*>(std::calloc(1, sizeof(VixDiskLibConnectParams)));
}

void VixDiskLib_FreeConnectParams(VixDiskLibConnectParams* p) {
  if (!p) return;
  std::free(p->vmxSpec);
  std::free(p->serverName);
  std::free(p->thumbPrint);
  std::free(p->creds.uid.userName);
  std::free(p->creds.uid.password);
  std::free(p);
}

VixError VixDiskLib_PrepareForAccess(const VixDiskLibConnectParams* params, const char* identity) {
  if (!params || !identity || !*identity) return VIX_E_INVALID_ARG;
  if (!isServer(params)) return VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT;
  if (standin::Hit hit = GlobalFaults().Check("prepare", ""); hit.error) return hit.error;
  return credentialsOk(params, currentSettings()) ? VIX_OK : VIX_E_HOST_USER_PERMISSIONS;
}

VixError VixDiskLib_EndAccess(const VixDiskLibConnectParams* params, const char* identity) {
  if (!params || !identity) return VIX_E_INVALID_ARG;
  return GlobalFaults().Check("endAccess", "").error;
}

VixError VixDiskLib_ConnectEx(const VixDiskLibConnectParams* params, Bool readOnly,
                              const char* snapshotRef, const char* transportModes,
                              VixDiskLibConnection* connection) {
  if (!params || !connection) return VIX_E_INVALID_ARG;
  // An empty reference or mode list names nothing: "none" is a null pointer.
  if ((snapshotRef && !*snapshotRef) || (transportModes && !*transportModes)) return VIX_E_INVALID_ARG;
  *connection = nullptr;
  {
    std::lock_guard<std::mutex> g(state().mu);
    if (!state().initialized) return VIX_E_DISK_NOINIT;
  }
  if (standin::Hit hit = GlobalFaults().Check("connect", ""); hit.error) return hit.error;
  auto c = new VixDiskLibConnectionObj;
  c->hosted = !isServer(params);
  c->readOnly = readOnly != 0;
  if (!c->hosted) {
    standin::Settings st = currentSettings();
    // A server connection needs every text of the record, each possibly empty.
    if (!params->vmxSpec || !params->thumbPrint || !params->creds.uid.userName || !params->creds.uid.password) {
      delete c;
      return VIX_E_INVALID_ARG;
    }
    if (!credentialsOk(params, st)) {
      delete c;
      return VIX_E_HOST_USER_PERMISSIONS;
    }
    c->datastoreRoot = st.datastoreRoot;
  }
  c->mode = chooseMode(c->hosted, transportModes);
  *connection = c;
  return VIX_OK;
}

VixError VixDiskLib_Disconnect(VixDiskLibConnection connection) {
  if (!connection) return VIX_E_INVALID_ARG;
  standin::Hit hit = GlobalFaults().Check("disconnect", "");
  delete connection;
  return hit.error;
}

VixError VixDiskLib_Cleanup(const VixDiskLibConnectParams* /*params*/, uint32_t* numCleanedUp,
                            uint32_t* numRemaining) {
  if (numCleanedUp) *numCleanedUp = 0;
  if (numRemaining) *numRemaining = 0;
  return GlobalFaults().Check("cleanup", "").error;
}

VixError VixDiskLib_Open(const VixDiskLibConnection connection, const char* path, uint32_t flags,
                         VixDiskLibHandle* diskHandle) {
  if (!connection || !path || !diskHandle) return VIX_E_INVALID_ARG;
  *diskHandle = nullptr;
  standin::Hit hit = GlobalFaults().Check("open", path);
  if (hit.error) return hit.error;
  if (hit.noHandle) return VIX_OK;
  bool readOnly = (flags & VIXDISKLIB_FLAG_OPEN_READ_ONLY) != 0;
  if (!readOnly && connection->readOnly) return VIX_E_FILE_READ_ONLY;
  std::string local = resolvePath(connection, path);
  if (local.empty()) return VIX_E_FILE_NAME_INVALID;
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return VIX_E_FILE_NOT_FOUND;

  auto h = new VixDiskLibHandleObj;
  h->mode = connection->mode;
  h->openPath = path;
  h->descPath = local;
  h->readOnly = readOnly;
  std::string lockPath = local + ".lck";
  if (readOnly) {
    if (::access(lockPath.c_str(), F_OK) == 0) {
      delete h;
      return VIX_E_FILE_ALREADY_LOCKED;
    }
  } else {
    if (::mkdir(lockPath.c_str(), 0755) != 0) {
      int e = errno;
      delete h;
      return e == EEXIST ? VIX_E_FILE_ALREADY_LOCKED : ioError(e);
    }
    h->lockPath = lockPath;
    if (currentSettings().writeBack) h->writeBack = std::make_unique<standin::WriteBack>();
  }
  {
    std::lock_guard<std::mutex> g(state().mu);
    state().handles.insert(h);
  }
  VixError e = standin::ParseDescriptor(local, h->desc);
  if (e == VIX_OK) {
    h->capacity = h->desc.sectors;
    h->extentOffsetBytes = h->desc.extentOffset * 512;
    h->flatPath = standin::ExtentPath(local, h->desc.extentFile);
    h->fd = ::open(h->flatPath.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (h->fd < 0) e = errno == ENOENT ? VIX_E_FILE_NOT_FOUND : ioError(errno);
  }
  if (e != VIX_OK) {
    releaseHandle(h);
    return e;
  }
  *diskHandle = h;
  return VIX_OK;
}

VixError VixDiskLib_Close(VixDiskLibHandle h) {
  if (!liveHandle(h)) return VIX_E_INVALID_HANDLE;
  standin::Hit hit = GlobalFaults().Check("close", h->openPath);
  // Closing a disk opened for writing makes it durable, as closing it on an NFS
  // export commits its data to the server: first the flat file and the
  // descriptor, then, once the lock is gone, the folders that hold their names,
  // so that the files of a new disk are there after a power loss. The library
  // cannot see whether its caller has just created them, and syncing a folder
  // with nothing new in it costs nothing, so every such close syncs them.
  VixError flushed = VIX_OK;
  std::set<std::string> folders;
  if (!h->readOnly) {
    flushed = GlobalFaults().Check("flush", h->openPath).error;
    if (flushed == VIX_OK) {
      int e = ::fsync(h->fd) == 0 ? standin::SyncPath(h->descPath) : errno;
      if (e != 0) flushed = ioError(e);
    }
    folders = {standin::FolderOf(h->descPath), standin::FolderOf(h->flatPath)};
  }
  releaseHandle(h);
  for (const std::string& folder : folders) {
    if (int e = flushed == VIX_OK ? standin::SyncPath(folder) : 0; e != 0) flushed = ioError(e);
  }
  return hit.error != VIX_OK ? hit.error : flushed;
}

VixError VixDiskLib_Read(VixDiskLibHandle h, VixDiskLibSectorType startSector,
                         VixDiskLibSectorType numSectors, uint8_t* buf) {
  if (!h || !buf) return VIX_E_INVALID_ARG;
  if (standin::Hit hit = GlobalFaults().Check("read", h->openPath); hit.error) return hit.error;
  if (!rangeOk(h, startSector, numSectors)) return VIX_E_DISK_OUTOFRANGE;
  size_t len = numSectors * 512, done = 0;
  off_t off = static_cast<off_t>(h->extentOffsetBytes + startSector * 512);
  while (done < len) {
    ssize_t n = ::pread(h->fd, buf + done, len - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ioError(errno);
    if (n == 0) {  // past the end of a short (sparse) extent: zeros
      std::memset(buf + done, 0, len - done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return VIX_OK;
}

VixError VixDiskLib_Write(VixDiskLibHandle h, VixDiskLibSectorType startSector,
                          VixDiskLibSectorType numSectors, const uint8_t* buf) {
  if (!h || !buf) return VIX_E_INVALID_ARG;
  if (standin::Hit hit = GlobalFaults().Check("write", h->openPath); hit.error) return hit.error;
  if (h->readOnly) return VIX_E_FILE_READ_ONLY;
  if (!rangeOk(h, startSector, numSectors)) return VIX_E_DISK_OUTOFRANGE;
  size_t len = numSectors * 512, done = 0;
  off_t off = static_cast<off_t>(h->extentOffsetBytes + startSector * 512);
  while (done < len) {
    ssize_t n = ::pwrite(h->fd, buf + done, len - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ioError(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  if (h->writeBack) h->writeBack->Written(h->fd, static_cast<uint64_t>(off), len);
  return VIX_OK;
}

const char* VixDiskLib_GetTransportMode(VixDiskLibHandle h) { return h ? h->mode : nullptr; }

VixError VixDiskLib_QueryAllocatedBlocks(VixDiskLibHandle h, VixDiskLibSectorType startSector,
                                         VixDiskLibSectorType numSectors, VixDiskLibSectorType chunkSize,
                                         VixDiskLibBlockList** blockList) {
  if (!h || !blockList) return VIX_E_INVALID_ARG;
  *blockList = nullptr;
  if (standin::Hit hit = GlobalFaults().Check("query", h->openPath); hit.error) return hit.error;
  if (chunkSize < VIXDISKLIB_MIN_CHUNK_SIZE || startSector % chunkSize != 0 || numSectors % chunkSize != 0 ||
      numSectors / chunkSize > VIXDISKLIB_MAX_CHUNK_NUMBER) {
    return VIX_E_INVALID_ARG;
  }
  if (!rangeOk(h, startSector, numSectors)) return VIX_E_DISK_OUTOFRANGE;
  std::vector<VixDiskLibBlock> blocks;
  const uint64_t ext = h->extentOffsetBytes;
  const uint64_t endSector = startSector + numSectors;
  off_t pos = static_cast<off_t>(ext + startSector * 512);
  const off_t end = static_cast<off_t>(ext + endSector * 512);
  while (pos < end) {
    off_t data = ::lseek(h->fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // no data after pos
      return ioError(errno);
    }
    if (data >= end) break;
    off_t hole = ::lseek(h->fd, data, SEEK_HOLE);
    if (hole < 0) return ioError(errno);
    if (hole > end) hole = end;
    uint64_t s0 = (static_cast<uint64_t>(data) - ext) / 512;
    uint64_t s1 = (static_cast<uint64_t>(hole) - ext + 511) / 512;
    uint64_t c0 = s0 / chunkSize * chunkSize;
    uint64_t c1 = std::min(endSector, (s1 + chunkSize - 1) / chunkSize * chunkSize);
    if (!blocks.empty() && blocks.back().offset + blocks.back().length >= c0) {
      blocks.back().length = std::max(blocks.back().offset + blocks.back().length, c1) - blocks.back().offset;
    } else {
      blocks.push_back({c0, c1 - c0});
    }
    pos = hole;
  }
  size_t n = blocks.size();
  auto list = static_cast<VixDiskLibBlockList*>(
      std::calloc(1, sizeof(VixDiskLibBlockList) + (n > 1 ? n - 1 : 0) * sizeof(VixDiskLibBlock)));
  if (!list) return VIX_E_OUT_OF_MEMORY;
  list->numBlocks = static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; ++i) list->blocks[i] = blocks[i];
  *blockList = list;
  return VIX_OK;
}

VixError VixDiskLib_FreeBlockList(VixDiskLibBlockList* blockList) {
  std::free(blockList);
  return VIX_OK;
}

VixError VixDiskLib_GetMetadataKeys(VixDiskLibHandle h, char* keys, size_t maxLen, size_t* requiredLen) {
  if (!h) return VIX_E_INVALID_ARG;
  standin::Hit hit = GlobalFaults().Check("metadataKeys", h->openPath);
  if (hit.error) return hit.error;
  if (hit.required) return tooSmall(requiredLen, hit.required);
  std::string list;
  {
    std::lock_guard<std::mutex> g(h->metaMu);
    for (const auto& [k, v] : h->desc.ddb) {
      list += k;
      list += '\0';
    }
  }
  list += '\0';
  if (requiredLen) *requiredLen = list.size();
  if (!keys || maxLen < list.size()) return VIX_E_BUFFER_TOOSMALL;
  std::memcpy(keys, list.data(), list.size());
  return VIX_OK;
}

VixError VixDiskLib_ReadMetadata(VixDiskLibHandle h, const char* key, char* buf, size_t bufLen,
                                 size_t* requiredLen) {
  if (!h || !key) return VIX_E_INVALID_ARG;
  standin::Hit hit = GlobalFaults().Check("readMetadata", h->openPath, key);
  if (hit.error) return hit.error;
  if (hit.required) return tooSmall(requiredLen, hit.required);
  std::string value;
  {
    std::lock_guard<std::mutex> g(h->metaMu);
    const std::string* v = h->desc.Find(key);
    if (!v) return VIX_E_DISK_KEY_NOTFOUND;
    value = *v;
  }
  if (requiredLen) *requiredLen = value.size() + 1;
  if (!buf || bufLen < value.size() + 1) return VIX_E_BUFFER_TOOSMALL;
  std::memcpy(buf, value.c_str(), value.size() + 1);
  return VIX_OK;
}

VixError VixDiskLib_WriteMetadata(VixDiskLibHandle h, const char* key, const char* val) {
  if (!h || !key || !val || !*key) return VIX_E_INVALID_ARG;
  if (standin::Hit hit = GlobalFaults().Check("writeMetadata", h->openPath, key); hit.error) return hit.error;
  if (h->readOnly) return VIX_E_FILE_READ_ONLY;
  std::string k = key, v = val;
  // The descriptor has no quoting: such texts would change its other lines.
  if (k.find_first_of("\"\n\r= \t") != std::string::npos || v.find_first_of("\"\n\r") != std::string::npos) {
    return VIX_E_INVALID_ARG;
  }
  std::lock_guard<std::mutex> g(h->metaMu);
  standin::Descriptor d = h->desc;
  d.Set(k, v);
  VixError e = standin::WriteDescriptor(h->descPath, d);
  if (e == VIX_OK) {
    // Keep the line list in step with the file for the next rewrite.
    standin::ParseDescriptor(h->descPath, h->desc);
  }
  return e;
}

VixError VixDiskLib_Create(const VixDiskLibConnection connection, const char* path,
                           const VixDiskLibCreateParams* p, VixDiskLibProgressFunc progressFunc,
                           void* progressCallbackData) {
  if (!connection || !path || !p || p->capacity == 0) return VIX_E_INVALID_ARG;
  const char* createType = nullptr;
  const char* extentType = nullptr;
  switch (p->diskType) {
    case VIXDISKLIB_DISK_MONOLITHIC_FLAT:
      createType = "monolithicFlat";
      extentType = "FLAT";
      break;
    case VIXDISKLIB_DISK_VMFS_FLAT:
    case VIXDISKLIB_DISK_VMFS_THIN:
      createType = "vmfs";
      extentType = "VMFS";
      break;
    default:
      return VIX_E_NOT_SUPPORTED;
  }
  if (connection->readOnly) return VIX_E_FILE_READ_ONLY;
  std::string local = resolvePath(connection, path);
  if (local.empty()) return VIX_E_FILE_NAME_INVALID;
  std::string base = local;
  if (base.size() > 5 && base.compare(base.size() - 5, 5, ".vmdk") == 0) base.resize(base.size() - 5);
  std::string flat = base + "-flat.vmdk";
  std::string flatName = flat.substr(flat.rfind('/') + 1);
  if (progressFunc) progressFunc(progressCallbackData, 0);
  int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? VIX_E_FILE_ALREADY_EXISTS : ioError(errno);
  int ffd = ::open(flat.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (ffd < 0) {
    VixError e = errno == EEXIST ? VIX_E_FILE_ALREADY_EXISTS : ioError(errno);
    ::close(fd);
    ::unlink(local.c_str());
    return e;
  }
  bool ide = p->adapterType == VIXDISKLIB_ADAPTER_IDE;
  uint64_t heads = ide ? 16 : 255, sectors = 63;
  uint64_t cylinders = std::max<uint64_t>(1, std::min<uint64_t>(p->capacity / (heads * sectors), 65535));
  const char* adapter = p->adapterType == VIXDISKLIB_ADAPTER_IDE             ? "ide"
                        : p->adapterType == VIXDISKLIB_ADAPTER_SCSI_BUSLOGIC ? "buslogic"
                                                                             : "lsilogic";
  std::string text = standin::NewDescriptorText(createType, p->capacity, extentType, flatName,
                                                {{"adapterType", adapter},
                                                 {"geometry.cylinders", std::to_string(cylinders)},
                                                 {"geometry.heads", std::to_string(heads)},
                                                 {"geometry.sectors", std::to_string(sectors)},
                                                 {"uuid", newUuid()},
                                                 {"virtualHWVersion", std::to_string(p->hwVersion)}});
  bool ok = ::ftruncate(ffd, static_cast<off_t>(p->capacity * 512)) == 0;
  ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ok;
  ok = ::fsync(fd) == 0 && ok;
  int e = errno;
  ::close(fd);
  ::close(ffd);
  if (ok && progressFunc && !progressFunc(progressCallbackData, 100)) {
    ok = false;
    e = ECANCELED;
  }
  if (!ok) {
    ::unlink(local.c_str());
    ::unlink(flat.c_str());
    return e == ECANCELED ? VIX_E_CANCELLED : ioError(e);
  }
  return VIX_OK;
}

VixError VixDiskLib_Unlink(VixDiskLibConnection connection, const char* path) {
  if (!connection || !path) return VIX_E_INVALID_ARG;
  std::string local = resolvePath(connection, path);
  if (local.empty()) return VIX_E_FILE_NAME_INVALID;
  if (::access((local + ".lck").c_str(), F_OK) == 0) return VIX_E_FILE_ALREADY_LOCKED;
  standin::Descriptor d;
  VixError e = standin::ParseDescriptor(local, d);
  if (e != VIX_OK) return e;
  std::string flat = standin::ExtentPath(local, d.extentFile);
  if (::unlink(flat.c_str()) != 0 && errno != ENOENT) return ioError(errno);
  if (::unlink(local.c_str()) != 0) return ioError(errno);
  return VIX_OK;
}

VixError VixDiskLib_CheckRepair(const VixDiskLibConnection connection, const char* filename,
                                Bool /*repair*/) {
  if (!connection || !filename) return VIX_E_INVALID_ARG;
  std::string local = resolvePath(connection, filename);
  if (local.empty()) return VIX_E_FILE_NAME_INVALID;
  standin::Descriptor d;
  VixError e = standin::ParseDescriptor(local, d);
  if (e != VIX_OK) return e;
  struct stat st {};
  if (::stat(standin::ExtentPath(local, d.extentFile).c_str(), &st) != 0) return VIX_E_DISK_PARTIALCHAIN;
  return VIX_OK;
}

VixError VixDiskLib_GetInfo(VixDiskLibHandle h, VixDiskLibInfo** info) {
  if (!h || !info) return VIX_E_INVALID_ARG;
  auto in = static_cast<VixDiskLibInfo*>(std::calloc(1, sizeof(VixDiskLibInfo)));
  if (!in) return VIX_E_OUT_OF_MEMORY;
  std::lock_guard<std::mutex> g(h->metaMu);
  const standin::Descriptor& d = h->desc;
  in->biosGeo = {ddbNumber(d, "geometry.biosCylinders"), ddbNumber(d, "geometry.biosHeads"),
                 ddbNumber(d, "geometry.biosSectors")};
  in->physGeo = {ddbNumber(d, "geometry.cylinders"), ddbNumber(d, "geometry.heads"),
                 ddbNumber(d, "geometry.sectors")};
  in->capacity = h->capacity;
  in->adapterType = static_cast<VixDiskLibAdapterType>(adapterNumber(d.Find("adapterType")));
  in->numLinks = 1;
  in->parentFileNameHint = nullptr;
  const std::string* uuid = d.Find("uuid");
  in->uuid = uuid ? dupOrNull(*uuid) : nullptr;
  in->logicalSectorSize = 512;
  in->physicalSectorSize = 512;
  *info = in;
  return VIX_OK;
}

void VixDiskLib_FreeInfo(VixDiskLibInfo* info) {
  if (!info) return;
  std::free(info->parentFileNameHint);
  std::free(info->uuid);
  std::free(info);
}

VixError VixDiskLib_IsAttachPossible(VixDiskLibHandle parent, VixDiskLibHandle child) {
  if (!liveHandle(parent) || !liveHandle(child) || parent == child) return VIX_E_INVALID_ARG;
  return parent->capacity == child->capacity ? VIX_OK : VIX_E_DISK_NOTSUPPORTED;
}

VixError VixDiskLib_Attach(VixDiskLibHandle parent, VixDiskLibHandle child) {
  VixError e = VixDiskLib_IsAttachPossible(parent, child);
  if (e != VIX_OK) return e;
  // The parent's handle belongs to the child's chain from now on.
  releaseHandle(parent);
  return VIX_OK;
}

VixError VixDiskLib_SpaceNeededForClone(VixDiskLibHandle h, VixDiskLibDiskType /*cloneDiskType*/,
                                        uint64_t* spaceNeeded) {
  if (!h || !spaceNeeded) return VIX_E_INVALID_ARG;
  *spaceNeeded = h->capacity * 512;
  return VIX_OK;
}

}  // extern "C"
