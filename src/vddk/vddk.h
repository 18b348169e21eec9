#pragma once
// The binding to the disk library: one library session per process with its log
// hooks and failure state, connections (to a virtual machine on a server, or to
// local files), open disks with sector reads and writes, allocated-block queries
// and disk metadata. Library error numbers become Err values "evddk-<low 16 bits>".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "err/err.h"
#include "vddk/errors.h"

namespace ferrow::vddk {

using err::Err;

inline constexpr uint32_t SECTOR_SIZE = 512;
inline constexpr uint32_t DEFAULT_PORT = 443;

inline constexpr uint32_t FLAG_OPEN_UNBUFFERED = 1;
inline constexpr uint32_t FLAG_OPEN_SINGLE_LINK = 2;
inline constexpr uint32_t FLAG_OPEN_READ_ONLY = 4;
inline constexpr uint32_t FLAG_OPEN_COMPRESSION_ZLIB = 16;
inline constexpr uint32_t FLAG_OPEN_COMPRESSION_FASTLZ = 32;
inline constexpr uint32_t FLAG_OPEN_COMPRESSION_SKIPZ = 64;
inline constexpr uint32_t FLAG_OPEN_COMPRESSION_MASK = 0x3F0;

inline constexpr uint32_t DISK_MONOLITHIC_SPARSE = 1;
inline constexpr uint32_t DISK_MONOLITHIC_FLAT = 2;
inline constexpr uint32_t DISK_SPLIT_SPARSE = 3;
inline constexpr uint32_t DISK_SPLIT_FLAT = 4;
inline constexpr uint32_t DISK_VMFS_FLAT = 5;
inline constexpr uint32_t DISK_STREAM_OPTIMIZED = 6;
inline constexpr uint32_t DISK_VMFS_THIN = 7;
inline constexpr uint32_t DISK_VMFS_SPARSE = 8;
inline constexpr uint32_t DISK_UNKNOWN = 256;

inline constexpr uint32_t ADAPTER_IDE = 1;
inline constexpr uint32_t ADAPTER_SCSI_BUSLOGIC = 2;
inline constexpr uint32_t ADAPTER_SCSI_LSILOGIC = 3;
inline constexpr uint32_t ADAPTER_UNKNOWN = 256;

inline constexpr uint16_t HWVERSION_WORKSTATION_5 = 4;
inline constexpr uint16_t HWVERSION_WORKSTATION_6 = 6;
inline constexpr uint16_t HWVERSION_ESX30 = 4;
inline constexpr uint16_t HWVERSION_ESX4X = 7;
inline constexpr uint16_t HWVERSION_ESX50 = 8;
inline constexpr uint16_t HWVERSION_ESX51 = 9;
inline constexpr uint16_t HWVERSION_ESX55 = 10;

// Library log levels as the hooks number them; 4 is this layer's own open failure.
inline constexpr uint32_t VIX_LOG_INFO = 1;
inline constexpr uint32_t VIX_LOG_WARN = 2;
inline constexpr uint32_t VIX_LOG_PANIC = 3;
inline constexpr uint32_t VIX_LOG_ERROR = 4;

// VIXDISKLIB_MIN_CHUNK_SIZE (128) and VIXDISKLIB_MAX_CHUNK_NUMBER (524288) come from the library's header.

// ---- Session (one per process) ----

// Starts the library once per process; a second call while started does nothing.
Err Initialize();
// Ends the library (always calls it); the panic flag and collected messages stay.
void Shutdown();
// None when the library is started and has not panicked, else "evddk-50000"/"evddk-50001".
Err checkVDDKState();
// Err "evddk-<low 16 bits>" with the library's text (none for 0).
Err NewErrVDDK(uint64_t code);
Err NewErrVDDKEx(uint64_t code, std::string desc);
// A copy of the collected library warnings and errors: "<VDDK>" + text -> level.
std::map<std::string, int> GetVddkLogs();
// Receives every library log line (and this layer's level-4 line); any thread.
void goVDDKLogHook(uint32_t level, const char* msg);

// ---- Connections ----

struct ConnParams {
  std::string VmMoId;
  std::string VmName;
  std::string ServerName;
  std::string ThumbPrint;
  uint32_t Port = 0;
  std::string UserName;
  std::string Password;
  bool ReadOnly = false;
  std::string SnapshotRef;
  std::string TransportModes;
  std::string Identity;

  // Never shows the password.
  std::string String() const;
  std::string FmtV(bool) const { return String(); }
};

struct DiskCreateParams {
  uint32_t DiskType = DISK_MONOLITHIC_FLAT;
  uint32_t AdapterType = ADAPTER_SCSI_LSILOGIC;
  uint16_t HwVersion = HWVERSION_ESX55;
  uint64_t Sectors = 0;

  // Whole MiB: "%vMB".
  std::string String() const;
  std::string FmtV(bool) const { return String(); }
};

struct Geometry {
  uint32_t Cylinders = 0;
  uint32_t Heads = 0;
  uint32_t Sectors = 0;
  std::string String() const;
  std::string FmtV(bool) const { return String(); }
};

struct DiskInfo {
  Geometry BiosGeo;
  Geometry PhysGeo;
  uint64_t Sectors = 0;
  uint32_t AdapterType = 0;
  int32_t NumLinks = 0;
  std::string ParentFileNameHint;
  std::string Uuid;
  uint32_t LogicalSectorSize = 0;
  uint32_t PhysicalSectorSize = 0;
  // "<uuid>(<MiB>MB)".
  std::string String() const;
  std::string FmtV(bool) const { return String(); }
};

// One allocated area, in sectors.
struct Block {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  bool operator==(const Block&) const = default;
  std::string FmtV(bool plus) const;
};

class ConnDisk;

// Progress of a disk creation, in percent.
using ProgressFunc = std::function<void(int64_t)>;

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Err CheckRepair(const std::string& filename, bool repair) = 0;
  // Ends access, disconnects, cleans up; a second call returns none.
  virtual Err Close() = 0;
  virtual Err Create(const std::string& path, const DiskCreateParams& createParams,
                     ProgressFunc progress) = 0;
  virtual ConnParams GetParams() const = 0;
  // Exactly one of the two is present.
  virtual std::pair<std::shared_ptr<ConnDisk>, Err> Open(const std::string& path, uint32_t flags) = 0;
  virtual Err Unlink(const std::string& path) = 0;
  // "<params>,(Handle:0x...)".
  virtual std::string String() const = 0;
  std::string FmtV(bool) const { return String(); }
};

class ConnDisk {
 public:
  virtual ~ConnDisk() = default;
  virtual Err Attach(const std::shared_ptr<ConnDisk>& child) = 0;
  // Closes the disk; returns none when it was closed already.
  virtual Err Close() = 0;
  virtual uint32_t GetFlags() const = 0;
  virtual std::pair<std::optional<DiskInfo>, Err> GetInfo() = 0;
  virtual std::pair<std::map<std::string, std::string>, Err> GetMetadata() = 0;
  virtual std::pair<std::vector<std::string>, Err> GetMetadataKeys() = 0;
  virtual std::string GetPath() const = 0;
  // "" when the library is not usable.
  virtual std::string GetTransportMode() = 0;
  virtual Err IsAttachPossible(const std::shared_ptr<ConnDisk>& child) = 0;
  // Appends the allocated areas of the whole disk (chunkSize 0 = 128 sectors).
  virtual Err QueryAllocatedBlocks(uint64_t chunkSize, std::vector<Block>& allocatedBlocks) = 0;
  virtual std::pair<std::string, Err> ReadMetadata(const std::string& key) = 0;
  // data holds at least numSectors * SECTOR_SIZE bytes. A failed read or write is
  // tried again retryTimes times, retryInterval seconds apart; a pause cut short
  // by the job's cancellation (sync::CancelPauses) ends the tries.
  virtual Err ReadSector(uint64_t startSector, uint64_t numSectors, std::span<uint8_t> data,
                         int32_t retryTimes, int32_t retryInterval) = 0;
  virtual std::pair<uint64_t, Err> SpaceNeededForClone(uint32_t cloneDiskType) = 0;
  virtual Err WriteMetadata(const std::string& key, const std::string& value) = 0;
  virtual Err WriteSector(uint64_t startSector, uint64_t numSectors, std::span<const uint8_t> data,
                          int32_t retryTimes, int32_t retryInterval) = 0;
  // "<path>(read-only|read-write),(Handle:0x...)".
  virtual std::string String() const = 0;
  virtual bool isClosed() const = 0;
  std::string FmtV(bool) const { return String(); }
};

// Connects to virtual machine VmMoId on ServerName (vmc: the job's VMC flag).
std::pair<std::shared_ptr<Conn>, Err> NewConn(const ConnParams& params, bool vmc);
// Connects to disk files on this machine; params serve only the text form and GetParams.
std::pair<std::shared_ptr<Conn>, Err> NewHostedConn(const ConnParams& params);

}  // namespace ferrow::vddk
