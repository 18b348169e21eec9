#pragma once
// Implementation types of the binding, shared by its source files only.
#include <vixDiskLib.h>

#include "sync/mutex.h"
#include "vddk/vddk.h"

namespace ferrow::vddk {

// Stores a progress function for the life of the process; the pointer is the
// progress data handed to the library.
void* addProgressFunc(ProgressFunc f);
void goProgressCallback(void* progressData, int percent);
// The progress function handed to the library's create call: always lets it go on.
Bool Vix_ProgressCallback(void* progressData, int percentCompleted);

class connImpl : public Conn, public std::enable_shared_from_this<connImpl> {
 public:
  connImpl(ConnParams params, VixDiskLibConnectParams* lowParams, VixDiskLibConnection lowConn,
           bool preparedOK)
      : params_(std::move(params)), lowParams_(lowParams), lowConn_(lowConn), preparedOK_(preparedOK) {}
  // A connection left open is closed when its last holder (disks included) lets go.
  ~connImpl() override;

  Err CheckRepair(const std::string& filename, bool repair) override;
  Err Close() override;
  Err Create(const std::string& path, const DiskCreateParams& createParams, ProgressFunc progress) override;
  ConnParams GetParams() const override { return params_; }
  std::pair<std::shared_ptr<ConnDisk>, Err> Open(const std::string& path, uint32_t flags) override;
  Err Unlink(const std::string& path) override;
  std::string String() const override;

  sync::Mutex& mutex() { return mutex_; }

 private:
  const ConnParams params_;
  VixDiskLibConnectParams* lowParams_;
  VixDiskLibConnection lowConn_;
  sync::Mutex mutex_{"vddk.conn"};
  bool preparedOK_;
};

class connDiskImpl : public ConnDisk {
 public:
  connDiskImpl(std::shared_ptr<connImpl> conn, std::string path, uint32_t flags, VixDiskLibHandle handle)
      : conn_(std::move(conn)), path_(std::move(path)), flags_(flags), lowHandle_(handle) {}
  // A disk left open is closed when its last holder lets go.
  ~connDiskImpl() override { Close(); }

  Err Attach(const std::shared_ptr<ConnDisk>& child) override;
  Err Close() override;
  uint32_t GetFlags() const override { return flags_; }
  std::pair<std::optional<DiskInfo>, Err> GetInfo() override;
  std::pair<std::map<std::string, std::string>, Err> GetMetadata() override;
  std::pair<std::vector<std::string>, Err> GetMetadataKeys() override;
  std::string GetPath() const override { return path_; }
  std::string GetTransportMode() override;
  Err IsAttachPossible(const std::shared_ptr<ConnDisk>& child) override;
  Err QueryAllocatedBlocks(uint64_t chunkSize, std::vector<Block>& allocatedBlocks) override;
  std::pair<std::string, Err> ReadMetadata(const std::string& key) override;
  Err ReadSector(uint64_t startSector, uint64_t numSectors, std::span<uint8_t> data, int32_t retryTimes,
                 int32_t retryInterval) override;
  std::pair<uint64_t, Err> SpaceNeededForClone(uint32_t cloneDiskType) override;
  Err WriteMetadata(const std::string& key, const std::string& value) override;
  Err WriteSector(uint64_t startSector, uint64_t numSectors, std::span<const uint8_t> data,
                  int32_t retryTimes, int32_t retryInterval) override;
  std::string String() const override;
  bool isClosed() const override { return lowHandle_ == nullptr; }

 private:
  // The shared part of IsAttachPossible and Attach: the child's handle, or an Err.
  std::pair<VixDiskLibHandle, Err> attachCheck(const std::shared_ptr<ConnDisk>& child,
                                               VixError (*call)(VixDiskLibHandle, VixDiskLibHandle));
  // Checks that a buffer holds the sectors asked for.
  Err checkBuffer(uint64_t numSectors, size_t size) const;

  std::shared_ptr<connImpl> conn_;
  const std::string path_;
  const uint32_t flags_;
  VixDiskLibHandle lowHandle_;
};

}  // namespace ferrow::vddk
