/*
 * Names the disk library's error numbers as uint64_t constants under a shared E_VDDK_ prefix, each
 * equal to the library's VIX_E_ value of the same name, so the rest of the layer compares against
 * one set of names. Two numbers the library uses without naming them sit beside the named ones.
 * Two more belong to this layer alone and mark a library that is not started or has reported a
 * panic. Every constant is inline constexpr, so including the header in many files still gives one
 * definition of each.
 */
#pragma once
// The library's error numbers, as E_VDDK_<library name>, and this layer's own two.
#include <vixDiskLib.h>

#include <cstdint>

namespace ferrow::vddk {

// Each value is the library's constant converted to uint64_t.
inline constexpr uint64_t E_VDDK_FAIL = VIX_E_FAIL;
inline constexpr uint64_t E_VDDK_OUT_OF_MEMORY = VIX_E_OUT_OF_MEMORY;
// This layer also returns it for a buffer too short for the sectors asked, and for a child disk
// with no library handle.
inline constexpr uint64_t E_VDDK_INVALID_ARG = VIX_E_INVALID_ARG;
inline constexpr uint64_t E_VDDK_FILE_NOT_FOUND = VIX_E_FILE_NOT_FOUND;
inline constexpr uint64_t E_VDDK_OBJECT_IS_BUSY = VIX_E_OBJECT_IS_BUSY;
inline constexpr uint64_t E_VDDK_NOT_SUPPORTED = VIX_E_NOT_SUPPORTED;
inline constexpr uint64_t E_VDDK_FILE_ERROR = VIX_E_FILE_ERROR;
inline constexpr uint64_t E_VDDK_DISK_FULL = VIX_E_DISK_FULL;
inline constexpr uint64_t E_VDDK_INCORRECT_FILE_TYPE = VIX_E_INCORRECT_FILE_TYPE;
inline constexpr uint64_t E_VDDK_CANCELLED = VIX_E_CANCELLED;
inline constexpr uint64_t E_VDDK_FILE_READ_ONLY = VIX_E_FILE_READ_ONLY;
inline constexpr uint64_t E_VDDK_FILE_ALREADY_EXISTS = VIX_E_FILE_ALREADY_EXISTS;
inline constexpr uint64_t E_VDDK_FILE_ACCESS_ERROR = VIX_E_FILE_ACCESS_ERROR;
inline constexpr uint64_t E_VDDK_REQUIRES_LARGE_FILES = VIX_E_REQUIRES_LARGE_FILES;
inline constexpr uint64_t E_VDDK_FILE_ALREADY_LOCKED = VIX_E_FILE_ALREADY_LOCKED;
inline constexpr uint64_t E_VDDK_VMDB = VIX_E_VMDB;
// The connect step tolerates this code when it appears in the low 16 bits of a preparation error.
inline constexpr uint64_t E_VDDK_NOT_SUPPORTED_ON_REMOTE_OBJECT = VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT;
inline constexpr uint64_t E_VDDK_FILE_TOO_BIG = VIX_E_FILE_TOO_BIG;
inline constexpr uint64_t E_VDDK_FILE_NAME_INVALID = VIX_E_FILE_NAME_INVALID;
inline constexpr uint64_t E_VDDK_ALREADY_EXISTS = VIX_E_ALREADY_EXISTS;
inline constexpr uint64_t E_VDDK_BUFFER_TOOSMALL = VIX_E_BUFFER_TOOSMALL;
inline constexpr uint64_t E_VDDK_OBJECT_NOT_FOUND = VIX_E_OBJECT_NOT_FOUND;
inline constexpr uint64_t E_VDDK_INVALID_HANDLE = VIX_E_INVALID_HANDLE;
inline constexpr uint64_t E_VDDK_NOT_FOUND = VIX_E_NOT_FOUND;
// Tolerated the same way during preparation, but only for connections made with vmc set.
inline constexpr uint64_t E_VDDK_HOST_USER_PERMISSIONS = VIX_E_HOST_USER_PERMISSIONS;
inline constexpr uint64_t E_VDDK_SNAPSHOT_NOTFOUND = VIX_E_SNAPSHOT_NOTFOUND;
// This layer also sets it when the library reports a successful open but returns a null handle.
inline constexpr uint64_t E_VDDK_HOST_DISK_INVALID_VALUE = VIX_E_HOST_DISK_INVALID_VALUE;
inline constexpr uint64_t E_VDDK_HOST_NETWORK_CONN_REFUSED = VIX_E_HOST_NETWORK_CONN_REFUSED;
inline constexpr uint64_t E_VDDK_HOST_TCP_SOCKET_ERROR = VIX_E_HOST_TCP_SOCKET_ERROR;
inline constexpr uint64_t E_VDDK_HOST_NBD_HASHFILE_VOLUME = VIX_E_HOST_NBD_HASHFILE_VOLUME;
inline constexpr uint64_t E_VDDK_DISK_INVAL = VIX_E_DISK_INVAL;
inline constexpr uint64_t E_VDDK_DISK_NOINIT = VIX_E_DISK_NOINIT;
inline constexpr uint64_t E_VDDK_DISK_NOIO = VIX_E_DISK_NOIO;
inline constexpr uint64_t E_VDDK_DISK_PARTIALCHAIN = VIX_E_DISK_PARTIALCHAIN;
inline constexpr uint64_t E_VDDK_DISK_NEEDSREPAIR = VIX_E_DISK_NEEDSREPAIR;
inline constexpr uint64_t E_VDDK_DISK_OUTOFRANGE = VIX_E_DISK_OUTOFRANGE;
inline constexpr uint64_t E_VDDK_DISK_CID_MISMATCH = VIX_E_DISK_CID_MISMATCH;
inline constexpr uint64_t E_VDDK_DISK_CANTSHRINK = VIX_E_DISK_CANTSHRINK;
inline constexpr uint64_t E_VDDK_DISK_PARTMISMATCH = VIX_E_DISK_PARTMISMATCH;
inline constexpr uint64_t E_VDDK_DISK_UNSUPPORTEDDISKVERSION = VIX_E_DISK_UNSUPPORTEDDISKVERSION;
inline constexpr uint64_t E_VDDK_DISK_OPENPARENT = VIX_E_DISK_OPENPARENT;
inline constexpr uint64_t E_VDDK_DISK_NOTSUPPORTED = VIX_E_DISK_NOTSUPPORTED;
inline constexpr uint64_t E_VDDK_DISK_NEEDKEY = VIX_E_DISK_NEEDKEY;
inline constexpr uint64_t E_VDDK_DISK_NOKEYOVERRIDE = VIX_E_DISK_NOKEYOVERRIDE;
inline constexpr uint64_t E_VDDK_DISK_NOTENCRYPTED = VIX_E_DISK_NOTENCRYPTED;
inline constexpr uint64_t E_VDDK_DISK_NOKEY = VIX_E_DISK_NOKEY;
inline constexpr uint64_t E_VDDK_DISK_INVALIDPARTITIONTABLE = VIX_E_DISK_INVALIDPARTITIONTABLE;
inline constexpr uint64_t E_VDDK_DISK_NOTNORMAL = VIX_E_DISK_NOTNORMAL;
inline constexpr uint64_t E_VDDK_DISK_NOTENCDESC = VIX_E_DISK_NOTENCDESC;
inline constexpr uint64_t E_VDDK_DISK_NEEDVMFS = VIX_E_DISK_NEEDVMFS;
inline constexpr uint64_t E_VDDK_DISK_RAWTOOBIG = VIX_E_DISK_RAWTOOBIG;
inline constexpr uint64_t E_VDDK_DISK_TOOMANYOPENFILES = VIX_E_DISK_TOOMANYOPENFILES;
inline constexpr uint64_t E_VDDK_DISK_TOOMANYREDO = VIX_E_DISK_TOOMANYREDO;
inline constexpr uint64_t E_VDDK_DISK_RAWTOOSMALL = VIX_E_DISK_RAWTOOSMALL;
inline constexpr uint64_t E_VDDK_DISK_INVALIDCHAIN = VIX_E_DISK_INVALIDCHAIN;
inline constexpr uint64_t E_VDDK_DISK_KEY_NOTFOUND = VIX_E_DISK_KEY_NOTFOUND;
inline constexpr uint64_t E_VDDK_DISK_INVALIDDISK = VIX_E_DISK_INVALIDDISK;
inline constexpr uint64_t E_VDDK_CANNOT_CONNECT_TO_HOST = VIX_E_CANNOT_CONNECT_TO_HOST;
inline constexpr uint64_t E_VDDK_SCREEN_CAPTURE_ERROR = VIX_E_SCREEN_CAPTURE_ERROR;
inline constexpr uint64_t E_VDDK_SCREEN_CAPTURE_BAD_FORMAT = VIX_E_SCREEN_CAPTURE_BAD_FORMAT;
inline constexpr uint64_t E_VDDK_SCREEN_CAPTURE_COMPRESSION_FAIL = VIX_E_SCREEN_CAPTURE_COMPRESSION_FAIL;
inline constexpr uint64_t E_VDDK_SCREEN_CAPTURE_LARGE_DATA = VIX_E_SCREEN_CAPTURE_LARGE_DATA;
// Known to the library but not named in its headers.
inline constexpr uint64_t E_VDDK_SNAPSHOT_RRSUSPEND = 13022;
inline constexpr uint64_t E_VDDK_ASYNC_OK = 25000;

// This layer's own: the library is not started / has reported a panic.
inline constexpr uint64_t E_VDDK_NOT_INITIALIZED = 50000;
inline constexpr uint64_t E_VDDK_PANIC = 50001;

}  // namespace ferrow::vddk
