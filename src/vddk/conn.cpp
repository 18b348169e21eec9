// Library connections: to a virtual machine on a server, or hosted (local files);
// opening, creating, deleting and checking disks through them.
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "vddk/internal.h"

namespace ferrow::vddk {

namespace {

// Results of the connect and open steps; released by their owners on every way out.
struct Vix_ConnectResult {
  VixError error = VIX_OK;
  VixDiskLibConnectParams* params = nullptr;
  VixDiskLibConnection conn = nullptr;
  // Set only when PrepareForAccess succeeded; it tells the owner to call EndAccess when closing.
  bool preparedOK = false;
};
// Releases the parameter record still in the result, never the connection.
void Vix_ConnectResult_free(Vix_ConnectResult* r) {
  if (r->params) VixDiskLib_FreeConnectParams(r->params);
  delete r;
}
struct connectResultFree {
  void operator()(Vix_ConnectResult* r) const { Vix_ConnectResult_free(r); }
};
using connectResultPtr = std::unique_ptr<Vix_ConnectResult, connectResultFree>;

struct Vix_OpenResult {
  VixError error = VIX_OK;
  VixDiskLibHandle handle = nullptr;
};

// The record owns its strings and frees them, so each is a malloc'ed copy.
char* ownedCopy(const std::string& s) { return ::strdup(s.c_str()); }
// An empty string becomes null, so the library sees the option as not given; a non-null pointer is
// valid only while s lives.
const char* orNone(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// Fills a parameter record, optionally prepares the machine for access, and then connects. On
// success the result holds params and conn for the caller to take over. On failure both are null,
// error says why, and any preparation that was made has been undone.
connectResultPtr Vix_Connect(const std::string& vmxSpec, const std::string& serverName,
                             const std::string& thumbPrint, uint32_t port, const std::string& userName,
                             const std::string& password, bool readOnly, const char* snapshotRef,
                             const char* transportModes, const char* identity, bool vmc) {
  connectResultPtr r(new Vix_ConnectResult);
  r->params = VixDiskLib_AllocateConnectParams();
  if (!r->params) {
    r->error = VIX_E_OUT_OF_MEMORY;
    return r;
  }
  r->params->vmxSpec = ownedCopy(vmxSpec);
  r->params->serverName = ownedCopy(serverName);
  r->params->thumbPrint = ownedCopy(thumbPrint);
  r->params->credType = VIXDISKLIB_CRED_UID;
  r->params->creds.uid.userName = ownedCopy(userName);
  r->params->creds.uid.password = ownedCopy(password);
  r->params->port = port;

  // Preparation runs only when an identity is given and the machine spec was copied.
  if (r->params->vmxSpec && identity) {
    r->error = VixDiskLib_PrepareForAccess(r->params, identity);
    // Only the error's low 16 bits are compared with the tolerated codes.
    uint64_t low = r->error & 0xFFFF;
    if (r->error == VIX_OK) {
      r->preparedOK = true;
    } else if (low == E_VDDK_NOT_SUPPORTED_ON_REMOTE_OBJECT || (vmc && low == E_VDDK_HOST_USER_PERMISSIONS)) {
      r->error = VIX_OK;  // tolerated: go on without preparation
    }
  }
  // Connects only if preparation succeeded, was tolerated or was not attempted.
  if (r->error == VIX_OK) {
    r->error = VixDiskLib_ConnectEx(r->params, readOnly ? 1 : 0, snapshotRef, transportModes, &r->conn);
    if (r->error == VIX_OK) return r;
  }
  // Every failure path reaches this point, so a successful preparation is undone before the record
  // is freed.
  if (r->preparedOK) {
    VixDiskLib_EndAccess(r->params, identity);
    VixDiskLib_Cleanup(r->params, nullptr, nullptr);
    r->preparedOK = false;
  }
  // Freed and nulled here so that the result's deleter does not free it a second time.
  VixDiskLib_FreeConnectParams(r->params);
  r->params = nullptr;
  r->conn = nullptr;
  return r;
}

// Connects with no server, user or machine spec, for hosted use on local files.
connectResultPtr Vix_Connect_Hosted() {
  connectResultPtr r(new Vix_ConnectResult);
  r->params = VixDiskLib_AllocateConnectParams();
  if (!r->params) {
    r->error = VIX_E_OUT_OF_MEMORY;
    return r;
  }
  r->params->vmxSpec = nullptr;
  r->params->serverName = nullptr;
  r->params->creds.uid.userName = nullptr;
  r->params->creds.uid.password = nullptr;
  // Read-only is off (0), and no snapshot or transport modes are given.
  r->error = VixDiskLib_ConnectEx(r->params, 0, nullptr, nullptr, &r->conn);
  if (r->error != VIX_OK) {
    VixDiskLib_FreeConnectParams(r->params);
    r->params = nullptr;
    r->conn = nullptr;
  }
  return r;
}

// A success that returns a null handle becomes an error, so callers get a non-null handle whenever
// error is VIX_OK.
Vix_OpenResult Vix_Open(VixDiskLibConnection conn, const std::string& path, uint32_t flags) {
  Vix_OpenResult r;
  r.error = VixDiskLib_Open(conn, path.c_str(), flags, &r.handle);
  if (r.error != VIX_OK) {
    r.handle = nullptr;
  } else if (!r.handle) {
    goVDDKLogHook(VIX_LOG_ERROR, "Disk could not be opened. The returned handle is <null>.");
    r.error = E_VDDK_HOST_DISK_INVALID_VALUE;
  }
  return r;
}

VixError Vix_Create(VixDiskLibConnection conn, const std::string& path, const VixDiskLibCreateParams& cp,
                    void* progressData) {
  // progressData goes back to Vix_ProgressCallback and is null when no progress function was
  // given.
  return VixDiskLib_Create(conn, path.c_str(), &cp, &Vix_ProgressCallback, progressData);
}

void Vix_VixDiskLibConnectParams_free(VixDiskLibConnectParams* p) {
  if (p) VixDiskLib_FreeConnectParams(p);
}

std::string handleText(const void* h) { return log::Sprintf("%v", h); }

}  // namespace

// The snapshot appears only when one was requested.
std::string ConnParams::String() const {
  if (SnapshotRef.empty())
    return log::Sprintf("%v@%v:%v(%v),(User:%v)", VmMoId, ServerName, Port, VmName, UserName);
  return log::Sprintf("%v@%v:%v(%v),(Snapshot:%v),(User:%v)", VmMoId, ServerName, Port, VmName, SnapshotRef,
                      UserName);
}

// Sectors / 2048 gives megabytes for 512-byte sectors; for example, 4194304 sectors show as
// 2048MB.
std::string DiskCreateParams::String() const { return log::Sprintf("%vMB", Sectors / 2048); }

std::pair<std::shared_ptr<Conn>, Err> NewConn(const ConnParams& params, bool vmc) {
  log::Info("Start to connect to virtual machine %v ...", params);
  if (Err e = checkVDDKState()) return {nullptr, e};
  // The machine is named by its managed object id after the moRef= prefix; an empty snapshot,
  // transport mode or identity is passed as null.
  connectResultPtr r =
      Vix_Connect("moRef=" + params.VmMoId, params.ServerName, params.ThumbPrint, params.Port,
                  params.UserName, params.Password, params.ReadOnly, orNone(params.SnapshotRef),
                  orNone(params.TransportModes), orNone(params.Identity), vmc);
  if (r->error != VIX_OK) {
    Err e = NewErrVDDK(r->error);
    log::Error("Virtual machine %v could not be connected. Error:%v", params, e);
    return {nullptr, e};
  }
  // The connection takes over params and conn, and nulling them in the result keeps its deleter
  // from freeing the params.
  auto c = std::make_shared<connImpl>(params, r->params, r->conn, r->preparedOK);
  r->params = nullptr;
  r->conn = nullptr;
  log::Info("Virtual machine %v was connected successfully.", c->String());
  return {c, nullptr};
}

std::pair<std::shared_ptr<Conn>, Err> NewHostedConn(const ConnParams& params) {
  log::Info("Obtaining local host connection...");
  if (Err e = checkVDDKState()) return {nullptr, e};
  connectResultPtr r = Vix_Connect_Hosted();
  if (r->error != VIX_OK) {
    Err e = NewErrVDDK(r->error);
    log::Error("Virtual machine %v could not be connected. Error:%v", params, e);
    return {nullptr, e};
  }
  // A hosted connection is never prepared, so Close skips EndAccess.
  auto c = std::make_shared<connImpl>(params, r->params, r->conn, false);
  r->params = nullptr;
  r->conn = nullptr;
  return {c, nullptr};
}

// A connection that was not closed explicitly is closed here; Close does nothing once lowConn_ is
// null.
connImpl::~connImpl() {
  if (lowConn_) Close();
}

std::string connImpl::String() const { return log::Sprintf("%v,(Handle:%v)", params_, handleText(lowConn_)); }

std::pair<std::shared_ptr<ConnDisk>, Err> connImpl::Open(const std::string& path, uint32_t flags) {
  if (Err e = checkVDDKState()) return {nullptr, e};
  // The connection's mutex serializes the library calls made through it.
  std::lock_guard<sync::Mutex> g(mutex_);
  log::Info("Start to open disk %v of virtual machine %v ...", path, String());
  Vix_OpenResult r = Vix_Open(lowConn_, path, flags);
  if (r.error != VIX_OK) {
    Err e = NewErrVDDK(r.error);
    log::Warn("Disk %v could not be opened. Error:%v", path, e);
    return {nullptr, e};
  }
  // The disk holds a shared reference to this connection through shared_from_this, so the
  // connection must already be owned by a shared_ptr, as NewConn and NewHostedConn arrange.
  auto disk = std::make_shared<connDiskImpl>(shared_from_this(), path, flags, r.handle);
  log::Info("Disk %v was opened successfully.", disk->String());
  log::Info("Transport mode of disk %v is %v.", disk->String(), disk->GetTransportMode());
  return {disk, nullptr};
}

Err connImpl::Close() {
  std::lock_guard<sync::Mutex> g(mutex_);
  // A second Close returns no error.
  if (!lowConn_) return nullptr;
  log::Info("Start to disconnect virtual machine %v ...", String());
  if (preparedOK_) {
    std::string identity = params_.Identity;
    if (Err e = NewErrVDDK(VixDiskLib_EndAccess(lowParams_, identity.c_str()))) {
      log::Error("End access failed on virtual machine %v. Error:%v", String(), e);
    } else {
      log::Info("End access succeeded on virtual machine %v.", String());
    }
    preparedOK_ = false;
  }
  // The disconnect error is kept, and cleanup and freeing still run after a failed disconnect.
  Err disconnectErr = NewErrVDDK(VixDiskLib_Disconnect(lowConn_));
  lowConn_ = nullptr;
  uint32_t cleaned = 0, remaining = 0;
  // Cleanup uses the same parameter record and must run before that record is freed below.
  if (Err e = NewErrVDDK(VixDiskLib_Cleanup(lowParams_, &cleaned, &remaining))) {
    log::Warn("Cleanup failed on %v virtual machines. Error:%v", remaining, e);
  } else {
    log::Info("Cleanup succeeded on %v virtual machines.", cleaned);
  }
  Vix_VixDiskLibConnectParams_free(lowParams_);
  lowParams_ = nullptr;
  if (disconnectErr) {
    log::Error("Virtual machine %v could not be disconnected. Error:%v", params_, disconnectErr);
  } else {
    log::Info("Virtual machine %v was disconnected successfully.", params_);
  }
  // Only the disconnect result is returned; EndAccess and cleanup failures are only logged.
  return disconnectErr;
}

Err connImpl::Unlink(const std::string& path) {
  if (Err e = checkVDDKState()) return e;
  std::lock_guard<sync::Mutex> g(mutex_);
  Err e = NewErrVDDK(VixDiskLib_Unlink(lowConn_, path.c_str()));
  if (e) {
    log::Error("Disk %v could not be deleted. Error:%v", path, e);
  } else {
    log::Info("Disk %v was deleted successfully.", path);
  }
  return e;
}

// The repair flag is passed to the library as 1 or 0.
Err connImpl::CheckRepair(const std::string& filename, bool repair) {
  if (Err e = checkVDDKState()) return e;
  std::lock_guard<sync::Mutex> g(mutex_);
  Err e = NewErrVDDK(VixDiskLib_CheckRepair(lowConn_, filename.c_str(), repair ? 1 : 0));
  if (e) {
    log::Error("Disk %v of virtual machine %v could not be checked for internal consistency. Error:%v",
               filename, String(), e);
  } else {
    log::Info("Disk %v of virtual machine %v was checked for internal consistency.", filename, String());
  }
  return e;
}

Err connImpl::Create(const std::string& path, const DiskCreateParams& createParams, ProgressFunc progress) {
  if (Err e = checkVDDKState()) return e;
  std::lock_guard<sync::Mutex> g(mutex_);
  // Zero-initialised, so every field not set below starts at zero.
  VixDiskLibCreateParams cp{};
  cp.diskType = static_cast<VixDiskLibDiskType>(createParams.DiskType);
  cp.adapterType = static_cast<VixDiskLibAdapterType>(createParams.AdapterType);
  cp.hwVersion = createParams.HwVersion;
  cp.capacity = createParams.Sectors;
  cp.logicalSectorSize = 0;
  cp.physicalSectorSize = 0;
  // A given progress function is registered, and its handle is passed as the callback data;
  // without one, null is passed.
  void* progressData = progress ? addProgressFunc(std::move(progress)) : nullptr;
  Err e = NewErrVDDK(Vix_Create(lowConn_, path, cp, progressData));
  if (e) {
    log::Error("Disk %v(%v) could not be created on virtual machine %v. Error:%v", path, createParams,
               String(), e);
  } else {
    log::Info("Disk %v(%v) was created on virtual machine %v successfully.", path, createParams, String());
  }
  return e;
}

}  // namespace ferrow::vddk
