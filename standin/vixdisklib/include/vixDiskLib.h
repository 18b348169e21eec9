/*
 * vixDiskLib.h: the C interface of our stand-in disk library (libvixDiskLib.so.7).
 *
 * It gives the calling shape that the program's binding (src/vddk) uses: every
 * call returns a 64-bit error number (0 = success, the low 16 bits name the error);
 * texts handed in stay owned by the caller; records the library allocates are
 * released through the library's own release calls.
 */
#ifndef FERROW_STANDIN_VIXDISKLIB_H
#define FERROW_STANDIN_VIXDISKLIB_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps these functions exported from the shared library even when it is built with hidden symbols
   by default. */
#define VIXDISKLIB_API __attribute__((visibility("default")))

/* Compare only VIX_ERROR_CODE(err) with the VIX_E_ numbers; the upper bits are not part of the
   error number. */
typedef uint64_t VixError;
/* An int used as a truth value; zero is false. */
typedef int Bool;
/* Disk positions, lengths and capacities across this interface count sectors. */
typedef uint64_t VixDiskLibSectorType;

#define VIX_OK 0
/* For example VIX_ERROR_CODE(0x10000 | 4) gives 4, VIX_E_FILE_NOT_FOUND. */
#define VIX_ERROR_CODE(err) ((err)&0xFFFF)

/* Error numbers (low 16 bits of a VixError). */
#define VIX_E_FAIL 1
#define VIX_E_OUT_OF_MEMORY 2
#define VIX_E_INVALID_ARG 3
/* The descriptor parser returns this when stat reports ENOENT. */
#define VIX_E_FILE_NOT_FOUND 4
#define VIX_E_OBJECT_IS_BUSY 5
#define VIX_E_NOT_SUPPORTED 6
/* The descriptor rewrite returns this when writing, syncing, closing or renaming its temporary
   file fails. */
#define VIX_E_FILE_ERROR 7
#define VIX_E_DISK_FULL 8
#define VIX_E_INCORRECT_FILE_TYPE 9
#define VIX_E_CANCELLED 10
#define VIX_E_FILE_READ_ONLY 11
#define VIX_E_FILE_ALREADY_EXISTS 12
/* The descriptor parser returns this for other stat failures and for a file it cannot open; the
   rewrite returns it when the temporary file cannot be created. */
#define VIX_E_FILE_ACCESS_ERROR 13
#define VIX_E_REQUIRES_LARGE_FILES 14
#define VIX_E_FILE_ALREADY_LOCKED 15
#define VIX_E_VMDB 16
#define VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT 20
#define VIX_E_FILE_TOO_BIG 21
#define VIX_E_FILE_NAME_INVALID 22
#define VIX_E_ALREADY_EXISTS 23
#define VIX_E_BUFFER_TOOSMALL 24
#define VIX_E_OBJECT_NOT_FOUND 25
#define VIX_E_INVALID_HANDLE 1000
#define VIX_E_NOT_FOUND 2000
#define VIX_E_HOST_USER_PERMISSIONS 3014
#define VIX_E_SNAPSHOT_NOTFOUND 13003
#define VIX_E_HOST_DISK_INVALID_VALUE 14003
#define VIX_E_HOST_NETWORK_CONN_REFUSED 14008
#define VIX_E_HOST_TCP_SOCKET_ERROR 14009
#define VIX_E_HOST_NBD_HASHFILE_VOLUME 14011
#define VIX_E_DISK_INVAL 16000
#define VIX_E_DISK_NOINIT 16001
#define VIX_E_DISK_NOIO 16002
#define VIX_E_DISK_PARTIALCHAIN 16003
#define VIX_E_DISK_NEEDSREPAIR 16006
#define VIX_E_DISK_OUTOFRANGE 16007
#define VIX_E_DISK_CID_MISMATCH 16008
#define VIX_E_DISK_CANTSHRINK 16009
#define VIX_E_DISK_PARTMISMATCH 16010
#define VIX_E_DISK_UNSUPPORTEDDISKVERSION 16011
#define VIX_E_DISK_OPENPARENT 16012
#define VIX_E_DISK_NOTSUPPORTED 16013
#define VIX_E_DISK_NEEDKEY 16014
#define VIX_E_DISK_NOKEYOVERRIDE 16015
#define VIX_E_DISK_NOTENCRYPTED 16016
#define VIX_E_DISK_NOKEY 16017
#define VIX_E_DISK_INVALIDPARTITIONTABLE 16018
#define VIX_E_DISK_NOTNORMAL 16019
#define VIX_E_DISK_NOTENCDESC 16020
#define VIX_E_DISK_NEEDVMFS 16022
#define VIX_E_DISK_RAWTOOBIG 16024
#define VIX_E_DISK_TOOMANYOPENFILES 16027
#define VIX_E_DISK_TOOMANYREDO 16028
#define VIX_E_DISK_RAWTOOSMALL 16029
#define VIX_E_DISK_INVALIDCHAIN 16030
#define VIX_E_DISK_KEY_NOTFOUND 16052
/* The descriptor parser returns this for a non-regular or oversized file, a NUL byte, an
   out-of-range number, or anything but a single-extent vmfs or monolithicFlat disk. */
#define VIX_E_DISK_INVALIDDISK 16063
#define VIX_E_CANNOT_CONNECT_TO_HOST 18000
#define VIX_E_SCREEN_CAPTURE_ERROR 20000
#define VIX_E_SCREEN_CAPTURE_BAD_FORMAT 20001
#define VIX_E_SCREEN_CAPTURE_COMPRESSION_FAIL 20002
#define VIX_E_SCREEN_CAPTURE_LARGE_DATA 20003

/* Smallest chunk and most chunks per request of VixDiskLib_QueryAllocatedBlocks. */
#define VIXDISKLIB_MIN_CHUNK_SIZE 128
/* With the smallest chunk, one request spans at most 524288 × 128 = 67108864 sectors. */
#define VIXDISKLIB_MAX_CHUNK_NUMBER 524288

/* Open flags. */
#define VIXDISKLIB_FLAG_OPEN_UNBUFFERED 1
/* Each flag is one bit, so flags combine with bitwise OR; READ_ONLY | SINGLE_LINK is 6. */
#define VIXDISKLIB_FLAG_OPEN_SINGLE_LINK 2
#define VIXDISKLIB_FLAG_OPEN_READ_ONLY 4
#define VIXDISKLIB_FLAG_OPEN_COMPRESSION_ZLIB 16
#define VIXDISKLIB_FLAG_OPEN_COMPRESSION_FASTLZ 32
#define VIXDISKLIB_FLAG_OPEN_COMPRESSION_SKIPZ 64

/* These values cross the C interface as plain numbers, so their numbering must stay as it is. */
typedef enum {
  VIXDISKLIB_DISK_MONOLITHIC_SPARSE = 1,
  VIXDISKLIB_DISK_MONOLITHIC_FLAT = 2,
  VIXDISKLIB_DISK_SPLIT_SPARSE = 3,
  VIXDISKLIB_DISK_SPLIT_FLAT = 4,
  VIXDISKLIB_DISK_VMFS_FLAT = 5,
  VIXDISKLIB_DISK_STREAM_OPTIMIZED = 6,
  VIXDISKLIB_DISK_VMFS_THIN = 7,
  VIXDISKLIB_DISK_VMFS_SPARSE = 8,
  VIXDISKLIB_DISK_UNKNOWN = 256
} VixDiskLibDiskType;

typedef enum {
  VIXDISKLIB_ADAPTER_IDE = 1,
  VIXDISKLIB_ADAPTER_SCSI_BUSLOGIC = 2,
  VIXDISKLIB_ADAPTER_SCSI_LSILOGIC = 3,
  VIXDISKLIB_ADAPTER_UNKNOWN = 256
} VixDiskLibAdapterType;

typedef enum { VIXDISKLIB_CRED_UID = 1 } VixDiskLibCredType;

/* The user name and password of a VIXDISKLIB_CRED_UID record. */
typedef struct {
  char *userName;
  char *password;
} VixDiskLibUidPasswdCreds;

/* Strings placed in the record are owned by it (malloc'ed by the caller) and
 * freed by VixDiskLib_FreeConnectParams. */
typedef struct VixDiskLibConnectParams {
  /* As the comment above says, FreeConnectParams frees these strings, so they must come from
     malloc and not from literals or stack buffers. */
  char *vmxSpec;
  char *serverName;
  char *thumbPrint;
  /* Selects which member of creds is in use; VIXDISKLIB_CRED_UID, the only value, means uid. */
  VixDiskLibCredType credType;
  struct {
    VixDiskLibUidPasswdCreds uid;
  } creds;
  uint32_t port;
} VixDiskLibConnectParams;

typedef struct {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
} VixDiskLibGeometry;

/* Returned by VixDiskLib_GetInfo and released with VixDiskLib_FreeInfo together with its strings,
   as the header's ownership rule says; capacity counts sectors. */
typedef struct {
  VixDiskLibGeometry biosGeo;
  VixDiskLibGeometry physGeo;
  VixDiskLibSectorType capacity;
  VixDiskLibAdapterType adapterType;
  int numLinks;
  char *parentFileNameHint;
  char *uuid;
  uint32_t logicalSectorSize;
  uint32_t physicalSectorSize;
} VixDiskLibInfo;

typedef struct {
  VixDiskLibDiskType diskType;
  VixDiskLibAdapterType adapterType;
  uint16_t hwVersion;
  VixDiskLibSectorType capacity;
  uint32_t logicalSectorSize;
  uint32_t physicalSectorSize;
} VixDiskLibCreateParams;

/* Both fields are VixDiskLibSectorType and so count sectors. */
typedef struct {
  VixDiskLibSectorType offset;
  VixDiskLibSectorType length;
} VixDiskLibBlock;

typedef struct {
  uint32_t numBlocks;
  /* Declared with one element: read only the first numBlocks entries of the list that
     VixDiskLib_QueryAllocatedBlocks returns, and release it with VixDiskLib_FreeBlockList. */
  VixDiskLibBlock blocks[1];
} VixDiskLibBlockList;

/* Connection and disk handles point to types whose layout is hidden, so callers only pass them
   back to the library. */
typedef struct VixDiskLibConnectionObj *VixDiskLibConnection;
typedef struct VixDiskLibHandleObj *VixDiskLibHandle;

/* A message arrives as a printf-style format with its arguments in a va_list. */
typedef void VixDiskLibGenericLogFunc(const char *fmt, va_list args);
/* Called with the caller's progressData and the percent done so far. */
typedef Bool (*VixDiskLibProgressFunc)(void *progressData, int percentCompleted);

VIXDISKLIB_API VixError VixDiskLib_InitEx(uint32_t majorVersion, uint32_t minorVersion,
                                          VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn,
                                          VixDiskLibGenericLogFunc *panic, const char *libDir,
                                          const char *configFile);
VIXDISKLIB_API void VixDiskLib_Exit(void);

/* The text of an error number (NULL when unknown); release with FreeErrorText. */
VIXDISKLIB_API char *VixDiskLib_GetErrorText(VixError err, const char *locale);
VIXDISKLIB_API void VixDiskLib_FreeErrorText(char *text);

/* Release the record with VixDiskLib_FreeConnectParams, which also frees the strings placed in it. */
VIXDISKLIB_API VixDiskLibConnectParams *VixDiskLib_AllocateConnectParams(void);
VIXDISKLIB_API void VixDiskLib_FreeConnectParams(VixDiskLibConnectParams *params);

VIXDISKLIB_API VixError VixDiskLib_PrepareForAccess(const VixDiskLibConnectParams *params,
                                                    const char *identity);
VIXDISKLIB_API VixError VixDiskLib_EndAccess(const VixDiskLibConnectParams *params, const char *identity);

/* A record without a server name makes a hosted connection to local files. */
VIXDISKLIB_API VixError VixDiskLib_ConnectEx(const VixDiskLibConnectParams *params, Bool readOnly,
                                             const char *snapshotRef, const char *transportModes,
                                             VixDiskLibConnection *connection);
VIXDISKLIB_API VixError VixDiskLib_Disconnect(VixDiskLibConnection connection);
VIXDISKLIB_API VixError VixDiskLib_Cleanup(const VixDiskLibConnectParams *params, uint32_t *numCleanedUp,
                                           uint32_t *numRemaining);

/* flags takes the VIXDISKLIB_FLAG_OPEN_ bits; release the handle with VixDiskLib_Close. */
VIXDISKLIB_API VixError VixDiskLib_Open(const VixDiskLibConnection connection, const char *path,
                                        uint32_t flags, VixDiskLibHandle *diskHandle);
VIXDISKLIB_API VixError VixDiskLib_Close(VixDiskLibHandle diskHandle);

/* readBuffer receives numSectors sectors from startSector on. */
VIXDISKLIB_API VixError VixDiskLib_Read(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                        VixDiskLibSectorType numSectors, uint8_t *readBuffer);
VIXDISKLIB_API VixError VixDiskLib_Write(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                         VixDiskLibSectorType numSectors, const uint8_t *writeBuffer);

/* The mode's name, owned by the library. */
VIXDISKLIB_API const char *VixDiskLib_GetTransportMode(VixDiskLibHandle diskHandle);

/* chunkSize counts sectors and is no smaller than VIXDISKLIB_MIN_CHUNK_SIZE; the list comes back
   in *blockList. */
VIXDISKLIB_API VixError VixDiskLib_QueryAllocatedBlocks(VixDiskLibHandle diskHandle,
                                                        VixDiskLibSectorType startSector,
                                                        VixDiskLibSectorType numSectors,
                                                        VixDiskLibSectorType chunkSize,
                                                        VixDiskLibBlockList **blockList);
VIXDISKLIB_API VixError VixDiskLib_FreeBlockList(VixDiskLibBlockList *blockList);

/* Keys: each followed by a zero byte, the list ended by an empty key. */
VIXDISKLIB_API VixError VixDiskLib_GetMetadataKeys(VixDiskLibHandle diskHandle, char *keys, size_t maxLen,
                                                   size_t *requiredLen);
VIXDISKLIB_API VixError VixDiskLib_ReadMetadata(VixDiskLibHandle diskHandle, const char *key, char *buf,
                                                size_t bufLen, size_t *requiredLen);
VIXDISKLIB_API VixError VixDiskLib_WriteMetadata(VixDiskLibHandle diskHandle, const char *key,
                                                 const char *val);

/* progressCallbackData comes back to progressFunc as its progressData. */
VIXDISKLIB_API VixError VixDiskLib_Create(const VixDiskLibConnection connection, const char *path,
                                          const VixDiskLibCreateParams *createParams,
                                          VixDiskLibProgressFunc progressFunc, void *progressCallbackData);
VIXDISKLIB_API VixError VixDiskLib_Unlink(VixDiskLibConnection connection, const char *path);
VIXDISKLIB_API VixError VixDiskLib_CheckRepair(const VixDiskLibConnection connection, const char *filename,
                                               Bool repair);

/* *info is allocated by the library; release it only with VixDiskLib_FreeInfo. */
VIXDISKLIB_API VixError VixDiskLib_GetInfo(VixDiskLibHandle diskHandle, VixDiskLibInfo **info);
VIXDISKLIB_API void VixDiskLib_FreeInfo(VixDiskLibInfo *info);

VIXDISKLIB_API VixError VixDiskLib_Attach(VixDiskLibHandle parent, VixDiskLibHandle child);
VIXDISKLIB_API VixError VixDiskLib_IsAttachPossible(VixDiskLibHandle parent, VixDiskLibHandle child);
VIXDISKLIB_API VixError VixDiskLib_SpaceNeededForClone(VixDiskLibHandle diskHandle,
                                                       VixDiskLibDiskType cloneDiskType,
                                                       uint64_t *spaceNeeded);

#ifdef __cplusplus
}
#endif

#endif /* FERROW_STANDIN_VIXDISKLIB_H */
