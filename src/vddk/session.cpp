// The process-wide half of the binding: starting and ending the library, its
// started and panic flags, error numbers as Err values, the three log hooks with
// the table of collected messages, and the registry of progress functions.
#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "log/log.h"
#include "sync/mutex.h"
#include "vddk/internal.h"

namespace ferrow::vddk {

namespace {

// Set only after a start that ended with no panic, and cleared by Shutdown; every disk and
// connection call checks it through checkVDDKState.
std::atomic<bool> st_vddkInitializedOK{false};
// Set by the log hook on any panic-level line and never cleared here, so after a panic
// checkVDDKState fails for the rest of the process, even across Shutdown and a new Initialize.
std::atomic<bool> st_vddkPanic{false};

// Library warnings and errors keyed by their text, so a message repeated many times is stored
// once, with the level it last had.
struct jobLogs {
  sync::Mutex mutex{"vddk.jobLogs"};
  std::map<std::string, int> table;
};
// A function-local static is built on first use with thread-safe initialization, so log hooks that
// fire while the library starts find it ready.
jobLogs& st_vddkJobLogs() {
  static jobLogs l;
  return l;
}

// Stored progress functions; a deque keeps references stable as it grows.
struct funcCtner {
  // Guards concurrent adds from several threads creating disks.
  sync::Mutex mutex{"vddk.funcs"};
  // push_back on a deque never moves existing elements, so pointers already handed to the library
  // stay valid; nothing is ever removed, so each function lives as long as the process.
  std::deque<ProgressFunc> array;

  ProgressFunc* add(ProgressFunc f) {
    std::lock_guard<sync::Mutex> g(mutex);
    array.push_back(std::move(f));
    return &array.back();
  }
};
funcCtner& st_funcs() {
  static funcCtner f;
  return f;
}

// Tried in order when VDDK_HOME is unset or empty; the first path that stat finds wins.
constexpr const char* kDefaultFolders[] = {"/opt/TAMSEL/vmware-vix-disklib", "/opt/vmware-vix-disklib",
                                           "/usr/lib/vmware-vix-disklib"};

// Formats into a fixed 2048-byte buffer, so a longer message is cut; va_copy leaves the caller's
// list unused for the library.
void logHookI(uint32_t level, const char* fmt, va_list args) {
  char buf[2048];
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  buf[sizeof buf - 1] = '\0';
  goVDDKLogHook(level, buf);
}

// The three hooks differ only in the level they pass on; the panic level is what sets the panic
// flag in goVDDKLogHook.
void logHook(const char* fmt, va_list args) { logHookI(VIX_LOG_INFO, fmt, args); }
void warnHook(const char* fmt, va_list args) { logHookI(VIX_LOG_WARN, fmt, args); }
void panicHook(const char* fmt, va_list args) { logHookI(VIX_LOG_PANIC, fmt, args); }

VixError Vix_Initialize(uint32_t major, uint32_t minor, const char* libDir, const char* configFile) {
  return VixDiskLib_InitEx(major, minor, &logHook, &warnHook, &panicHook, libDir, configFile);
}

// Trims both ends; all-whitespace input gives "". Example: " \tab\n" has b=2 and last non-space 3,
// so substr(2, 2) is "ab".
std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Err Initialize() {
  if (st_vddkInitializedOK.load()) return nullptr;
  log::Info("Start to initialize VDDK ...");
  std::string folder;
  const char* home = std::getenv("VDDK_HOME");
  if (home && *home) {
    // Trailing slashes are dropped, so "/opt/x//" becomes "/opt/x"; a value of only slashes
    // becomes "" and is passed to the library as null.
    folder = home;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
  } else {
    bool found = false;
    for (const char* f : kDefaultFolders) {
      struct stat st {};
      if (::stat(f, &st) == 0) {
        folder = f;
        found = true;
        break;
      }
    }
    // The same "not set" error is returned when the variable is set to an empty value and no
    // default folder exists.
    if (!found) {
      log::Error("VDDK_HOME is not set.");
      return NewErrVDDKEx(E_VDDK_FAIL, "VDDK_HOME is not set.");
    }
  }
  const char* cfg = std::getenv("VDDK_CONFIG_FILE");
  std::string configFile = cfg ? cfg : "";
  log::Info("VDDK_HOME=%v, VDDK_CONFIG_FILE=%v.", folder, configFile);

  // Empty names go to the library as null; the log hooks may already fire during this call.
  VixError e = Vix_Initialize(5, 5, folder.empty() ? nullptr : folder.c_str(),
                              configFile.empty() ? nullptr : configFile.c_str());
  if (e != VIX_OK) {
    log::Error("VDDK could not be initialized. Vix Error Code:%v.", static_cast<uint64_t>(e));
    return NewErrVDDKEx(e, "VDDK could not be initialized.");
  }
  // A panic logged while starting leaves the started flag false even though the library call
  // itself succeeded.
  if (st_vddkPanic.load()) return NewErrVDDKEx(E_VDDK_PANIC, "VDDK Panic ever happened.");
  st_vddkInitializedOK.store(true);
  log::Info("VDDK(%v) was initialized successfully.", folder);
  return nullptr;
}

void Shutdown() {
  VixDiskLib_Exit();
  st_vddkInitializedOK.store(false);
  log::Info("VDDK was uninitialized successfully.");
}

Err checkVDDKState() {
  if (!st_vddkInitializedOK.load()) {
    log::Error("VDDK is not initialized.");
    return NewErrVDDKEx(E_VDDK_NOT_INITIALIZED, "VDDK is not initialized.");
  }
  if (st_vddkPanic.load()) {
    log::Error("VDDK Panic ever happened.");
    return NewErrVDDKEx(E_VDDK_PANIC, "VDDK Panic ever happened.");
  }
  return nullptr;
}

// The library's own text is asked for only while it is started and has not panicked; otherwise the
// generic description stays.
Err NewErrVDDK(uint64_t code) {
  if (code == 0) return nullptr;
  std::string desc = "Unknown VDDK error.";
  if (st_vddkInitializedOK.load() && !st_vddkPanic.load()) {
    if (char* text = VixDiskLib_GetErrorText(code, nullptr)) {
      desc = text;
      VixDiskLib_FreeErrorText(text);
    }
  }
  return NewErrVDDKEx(code, std::move(desc));
}

Err NewErrVDDKEx(uint64_t code, std::string desc) {
  if (code == 0) return nullptr;
  // Only the low 16 bits name the error: code 0x10000000D gives "evddk-13".
  return err::NewErr("evddk-" + std::to_string(code & 0xFFFF), std::move(desc));
}

// Returns a copy made under the lock, so the caller can iterate while hooks keep adding.
std::map<std::string, int> GetVddkLogs() {
  auto& l = st_vddkJobLogs();
  std::lock_guard<sync::Mutex> g(l.mutex);
  return l.table;
}

void goVDDKLogHook(uint32_t level, const char* msg) {
  // The flag is set before the empty-text check, so even a blank panic line marks the session as
  // failed.
  if (level == VIX_LOG_PANIC) st_vddkPanic.store(true);
  std::string text = trimSpace(msg ? msg : "");
  if (text.empty()) return;
  switch (level) {
    case VIX_LOG_INFO:
      log::Info("<VDDK> %v", text);
      break;
    case VIX_LOG_WARN:
      log::Warn("<VDDK> %v", text);
      break;
    case VIX_LOG_PANIC:
    case VIX_LOG_ERROR:
      log::Error("<VDDK> %v", text);
      break;
    default:
      break;
  }
  // Info lines are only logged, never collected.
  if (level == VIX_LOG_WARN || level == VIX_LOG_PANIC || level == VIX_LOG_ERROR) {
    auto& l = st_vddkJobLogs();
    std::lock_guard<sync::Mutex> g(l.mutex);
    l.table["<VDDK>" + text] = static_cast<int>(level);
  }
}

void* addProgressFunc(ProgressFunc f) { return st_funcs().add(std::move(f)); }

// progressData must be a pointer returned by addProgressFunc.
void goProgressCallback(void* progressData, int percent) {
  (*static_cast<ProgressFunc*>(progressData))(static_cast<int64_t>(percent));
}

Bool Vix_ProgressCallback(void* progressData, int percentCompleted) {
  if (progressData) goProgressCallback(progressData, percentCompleted);
  // Returning true never asks the library to stop the creation.
  return 1;
}

}  // namespace ferrow::vddk
