// The open disk: sector reads and writes with retries, close, transport mode,
// disk facts, attach and clone space.
#include <chrono>

#include "log/log.h"
#include "sync/clock.h"
#include "vddk/internal.h"

namespace ferrow::vddk {

std::string Geometry::String() const {
  return log::Sprintf("cylinders(%v),heads(%v),sectors(%v)", Cylinders, Heads, Sectors);
}

// Sectors / 2048 gives megabytes for 512-byte sectors.
std::string DiskInfo::String() const { return log::Sprintf("%v(%vMB)", Uuid, Sectors / 2048); }

// With plus the output is {Offset:0 Length:128}; without it, {0 128}.
std::string Block::FmtV(bool plus) const {
  return plus ? log::Sprintf("{Offset:%v Length:%v}", Offset, Length)
              : log::Sprintf("{%v %v}", Offset, Length);
}

std::string connDiskImpl::String() const {
  return log::Sprintf("%v(%v),(Handle:%v)", path_,
                      (flags_ & FLAG_OPEN_READ_ONLY) ? "read-only" : "read-write",
                      static_cast<const void*>(lowHandle_));
}

// On a closed disk, Close returns at once with no error, so calling it twice is harmless.
Err connDiskImpl::Close() {
  if (isClosed()) return nullptr;
  log::Info("Start to close disk %v ...", String());
  Err e;
  std::chrono::steady_clock::duration elapsed;
  {
    // The connection's mutex is held around the library close, and only that call is timed.
    std::lock_guard<sync::Mutex> g(conn_->mutex());
    log::Info("Closing disk %v ...", String());
    auto start = std::chrono::steady_clock::now();
    e = NewErrVDDK(VixDiskLib_Close(lowHandle_));
    elapsed = std::chrono::steady_clock::now() - start;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  auto dur = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  if (e) {
    log::Error("Disk %v could not be closed. Error:%v. Time: %d secs (%v)", String(), e, secs, dur);
  } else {
    log::Info("Disk %v was closed successfully. Time: %d secs (%v)", String(), secs, dur);
  }
  // The handle and the connection reference are dropped even when the close failed.
  lowHandle_ = nullptr;
  conn_.reset();
  return e;
}

// Compares against the number of whole sectors that fit, so there is no multiplication that could
// overflow. If SECTOR_SIZE is 512, a 1000-byte buffer holds 1 sector and a request for 2 is
// refused. An empty buffer is refused even for zero sectors.
Err connDiskImpl::checkBuffer(uint64_t numSectors, size_t size) const {
  // A short buffer would let the library write past its end.
  if (size == 0 || numSectors > size / SECTOR_SIZE) {
    log::Error("Disk %v: a buffer of %v bytes cannot hold %v sectors.", String(), size, numSectors);
    return NewErrVDDK(E_VDDK_INVALID_ARG);
  }
  return nullptr;
}

Err connDiskImpl::ReadSector(uint64_t startSector, uint64_t numSectors, std::span<uint8_t> data,
                             int32_t retryTimes, int32_t retryInterval) {
  if (Err e = checkVDDKState()) return e;
  if (Err e = checkBuffer(numSectors, data.size())) return e;
  // The first error is the one returned, whatever the later attempts report.
  Err first = NewErrVDDK(VixDiskLib_Read(lowHandle_, startSector, numSectors, data.data()));
  if (!first) return nullptr;
  // Reads retry at once after the first failure and pause after each failed retry, so retryTimes 3
  // makes at most 4 reads and 3 pauses; zero or a negative value makes no retry.
  for (int32_t k = 1; k <= retryTimes; ++k) {
    if (VixDiskLib_Read(lowHandle_, startSector, numSectors, data.data()) == VIX_OK) return nullptr;
    // A job that is being cancelled tries no more.
    if (retryInterval > 0 && !sync::SleepFor(std::chrono::seconds(retryInterval))) break;
  }
  log::Error("Disk %v could not be read. Start Sector:%v. Number of Sectors:%v. Error:%v", String(),
             startSector, numSectors, first);
  return first;
}

Err connDiskImpl::WriteSector(uint64_t startSector, uint64_t numSectors, std::span<const uint8_t> data,
                              int32_t retryTimes, int32_t retryInterval) {
  if (Err e = checkVDDKState()) return e;
  if (Err e = checkBuffer(numSectors, data.size())) return e;
  Err first = NewErrVDDK(VixDiskLib_Write(lowHandle_, startSector, numSectors, data.data()));
  if (!first) return nullptr;
  // Writes pause before each retry, unlike reads: retryTimes 2 makes at most 3 writes and 2
  // pauses.
  if (retryTimes > 0) {
    for (int32_t k = 1; k <= retryTimes; ++k) {
      log::Info(
          "VixDiskLib_Write on disk %v failed with %v. Start Sector:%v. Number of Sectors:%v. Retry %v of "
          "%v.",
          String(), first, startSector, numSectors, k, retryTimes);
      // A pause cut short by the job's cancellation ends the retries.
      if (retryInterval > 0 && !sync::SleepFor(std::chrono::seconds(retryInterval))) break;
      if (VixDiskLib_Write(lowHandle_, startSector, numSectors, data.data()) == VIX_OK) {
        log::Info("VixDiskLib_Write on disk %v recovered from retry %v.", String(), k);
        return nullptr;
      }
    }
  } else {
    log::Info(
        "VixDiskLib_Write on disk %v failed with %v. Start Sector:%v. Number of Sectors:%v. It will not be "
        "retried because retryTimes is %v.",
        String(), first, startSector, numSectors, retryTimes);
  }
  log::Error("Data could not be written to disk %v. Start Sector:%v. Number of Sectors:%v. Error:%v",
             String(), startSector, numSectors, first);
  return first;
}

// Empty when the library state check fails or the library reports no mode.
std::string connDiskImpl::GetTransportMode() {
  if (checkVDDKState()) return "";
  const char* mode = VixDiskLib_GetTransportMode(lowHandle_);
  return mode ? mode : "";
}

std::pair<std::optional<DiskInfo>, Err> connDiskImpl::GetInfo() {
  if (Err e = checkVDDKState()) return {std::nullopt, e};
  VixDiskLibInfo* in = nullptr;
  if (Err e = NewErrVDDK(VixDiskLib_GetInfo(lowHandle_, &in))) {
    log::Error("Disk %v is unknown. Error:%v", String(), e);
    return {std::nullopt, e};
  }
  // Every field is copied out before the library record is freed, and null strings become empty.
  DiskInfo info;
  info.BiosGeo = {in->biosGeo.cylinders, in->biosGeo.heads, in->biosGeo.sectors};
  info.PhysGeo = {in->physGeo.cylinders, in->physGeo.heads, in->physGeo.sectors};
  info.Sectors = in->capacity;
  info.AdapterType = static_cast<uint32_t>(in->adapterType);
  info.NumLinks = in->numLinks;
  info.ParentFileNameHint = in->parentFileNameHint ? in->parentFileNameHint : "";
  info.Uuid = in->uuid ? in->uuid : "";
  info.LogicalSectorSize = in->logicalSectorSize;
  info.PhysicalSectorSize = in->physicalSectorSize;
  VixDiskLib_FreeInfo(in);
  log::Info("Disk %v is %v.", String(), info);
  return {info, nullptr};
}

// Shared by IsAttachPossible and Attach. call receives this disk's handle first and the child's
// handle second, and the child's handle is returned on success.
std::pair<VixDiskLibHandle, Err> connDiskImpl::attachCheck(const std::shared_ptr<ConnDisk>& child,
                                                           VixError (*call)(VixDiskLibHandle,
                                                                            VixDiskLibHandle)) {
  if (Err e = checkVDDKState()) return {nullptr, e};
  // Only disks of this layer have a library handle.
  auto* c = dynamic_cast<connDiskImpl*>(child.get());
  // A null child, or a child that is not a connDiskImpl, gives an invalid-argument error without
  // any library call.
  Err e = c ? NewErrVDDK(call(lowHandle_, c->lowHandle_)) : NewErrVDDK(E_VDDK_INVALID_ARG);
  if (e) {
    log::Error("Child disk %v could not be attached to disk %v. Error:%v", child ? child->String() : "<nil>",
               String(), e);
    return {nullptr, e};
  }
  return {c->lowHandle_, nullptr};
}

Err connDiskImpl::IsAttachPossible(const std::shared_ptr<ConnDisk>& child) {
  auto [h, e] = attachCheck(child, &VixDiskLib_IsAttachPossible);
  // child is non-null here, because a null child returns an error.
  if (!e) log::Info("Child disk %v could be attached to disk %v.", child->String(), String());
  return e;
}

Err connDiskImpl::Attach(const std::shared_ptr<ConnDisk>& child) {
  auto [h, e] = attachCheck(child, &VixDiskLib_Attach);
  if (e) return e;
  log::Info("Child disk %v was attached to disk %v successfully.", child->String(), String());
  // After a successful attach this object drops its handle and connection reference without
  // closing them.
  conn_.reset();
  lowHandle_ = nullptr;
  return nullptr;
}

std::pair<uint64_t, Err> connDiskImpl::SpaceNeededForClone(uint32_t cloneDiskType) {
  if (Err e = checkVDDKState()) return {0, e};
  uint64_t needed = 0;
  Err e = NewErrVDDK(
      VixDiskLib_SpaceNeededForClone(lowHandle_, static_cast<VixDiskLibDiskType>(cloneDiskType), &needed));
  if (e) {
    log::Error("The space required to copy disk %v is unknown. Error:%v", String(), e);
    return {0, e};
  }
  // needed is shown in whole megabytes of 1048576 bytes each.
  log::Info("%vMB is required to copy disk %v.", needed / 1048576, String());
  return {needed, nullptr};
}

}  // namespace ferrow::vddk
