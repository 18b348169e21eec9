// Internal pieces of the stand-in disk library: settings, fault rules, log hooks
// and the text descriptor of a flat disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vixDiskLib.h"

namespace standin {

// Starts the write-back of the data written to a disk opened for writing on a
// task of its own while the writes go on, as an NFS client sends written data to
// the server: the close's flush then has little left to write. The task starts
// with the first write and ends when this object is destroyed (before the file
// is closed); what it has not started yet is left to the close's fsync.
class WriteBack {
 public:
  WriteBack() = default;
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;
  ~WriteBack();
  // Bytes [offset, offset + length) of fd were written.
  void Written(int fd, uint64_t offset, uint64_t length);

 private:
  void run(int fd);

  std::mutex mu_;
  std::condition_variable more_;
  std::vector<std::pair<uint64_t, uint64_t>> pending_;  // offset, length
  uint64_t pendingBytes_ = 0;
  bool stop_ = false;
  bool noTask_ = false;
  std::thread task_;
};

// The library's configuration file (key = value lines).
struct Settings {
  std::string datastoreRoot;
  std::string user;
  std::string password;
  std::string faultFile;
  bool hasUser = false;
  bool hasPassword = false;
  bool writeBack = true;
};
Settings ReadSettings(const std::string& configFile);

// Sends one line through the hook of the given level (1 info, 2 warning, 3 panic).
void Emit(int level, const std::string& text);
void SetHooks(VixDiskLibGenericLogFunc* log, VixDiskLibGenericLogFunc* warn, VixDiskLibGenericLogFunc* panic);

// What a matching fault rule asks of a call.
struct Hit {
  VixError error = VIX_OK;
  bool noHandle = false;
  uint64_t required = 0;  // metadata reads: answer "buffer too small" asking for this size
};

// Fault rules of the fault file; see the format in vixdisklib.cpp.
class Faults {
 public:
  // Replaces the rules (counters restart); a missing or empty path clears them.
  void Load(const std::string& path);
  // Counts one call of op on path (key: a metadata key) and applies the rules that fire;
  // a firing rule with a delay holds the call back that long before it answers, one
  // with a hold file as long as that file exists.
  Hit Check(const char* op, const std::string& path, const std::string& key = "");

 private:
  struct Rule {
    std::string op, path, key, log, text;
    uint64_t nth = 1;
    int64_t times = 1;
    uint64_t error = 0;
    bool noHandle = false;
    uint64_t required = 0;
    uint64_t delayMs = 0;
    std::string holdWhile;
    bool otherThread = false;
    uint64_t seen = 0;
  };
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::atomic<bool> any_{false};
};
Faults& GlobalFaults();

// A text descriptor with one flat extent and its ddb.* table.
struct Descriptor {
  std::vector<std::string> lines;
  std::string createType;
  uint64_t sectors = 0;
  std::string extentFile;                                // as written in the extent line
  uint64_t extentOffset = 0;                             // sectors into the extent file
  std::vector<std::pair<std::string, std::string>> ddb;  // keys without "ddb.", file order

  const std::string* Find(const std::string& key) const;
  // Sets a key's value, adding the key at the end when it is new.
  void Set(const std::string& key, const std::string& value);
};
// Reads and checks a descriptor: 4 when missing, 16063 when it is not a flat-disk descriptor.
VixError ParseDescriptor(const std::string& path, Descriptor& d);
// Writes the descriptor with its current ddb table: temporary file, fsync, rename.
VixError WriteDescriptor(const std::string& path, const Descriptor& d);
// The text of a new flat disk's descriptor.
std::string NewDescriptorText(const std::string& createType, uint64_t sectors, const std::string& extentType,
                              const std::string& extentFile,
                              const std::vector<std::pair<std::string, std::string>>& ddb);
// The extent file's path: relative names live beside the descriptor.
std::string ExtentPath(const std::string& descPath, const std::string& extentFile);
// The folder part of a path ("." when it has none).
std::string FolderOf(const std::string& path);
// fsync of a file or folder by its path: 0, or the errno of the failure.
int SyncPath(const std::string& path);

}  // namespace standin
