// Disk metadata (the descriptor's disk database): the key list, single values and
// the whole table, read into buffers that grow to the size the library asks for.
#include <cstring>
#include <new>
#include <stdexcept>

#include "log/log.h"
#include "vddk/internal.h"

namespace ferrow::vddk {

namespace {

// Calls fill(buffer, size, &needed) with a buffer of initialSize bytes and again,
// with exactly the size asked for, while the library answers "buffer too small".
// On failure the buffer comes back empty; a buffer that cannot be had (the size the
// library asks for may be anything) is a failure, never an exception.
template <class Fill>
std::pair<VixError, std::vector<char>> readGrowing(size_t initialSize, Fill fill) {
  std::vector<char> buf;
  VixError e = VIX_OK;
  try {
    buf.resize(initialSize);
    size_t needed = 0;
    e = fill(buf.data(), buf.size(), &needed);
    while ((e & 0xFFFF) == E_VDDK_BUFFER_TOOSMALL) {
      // A library that asks for nothing more would loop forever.
      if (needed <= buf.size()) break;
      buf.assign(needed, '\0');
      e = fill(buf.data(), buf.size(), &needed);
    }
  } catch (const std::length_error&) {
    e = E_VDDK_OUT_OF_MEMORY;
  } catch (const std::bad_alloc&) {
    e = E_VDDK_OUT_OF_MEMORY;
  }
  if (e != VIX_OK) buf.clear();
  return {e, std::move(buf)};
}

std::pair<VixError, std::vector<char>> Vix_GetMetadataKeys(VixDiskLibHandle h) {
  return readGrowing(
      512, [h](char* b, size_t n, size_t* need) { return VixDiskLib_GetMetadataKeys(h, b, n, need); });
}

std::pair<VixError, std::vector<char>> Vix_ReadMetadata(VixDiskLibHandle h, const std::string& key) {
  return readGrowing(256, [h, &key](char* b, size_t n, size_t* need) {
    return VixDiskLib_ReadMetadata(h, key.c_str(), b, n, need);
  });
}

// Position of the key after the one at p (p points into a zero-separated list).
const char* Vix_GetNextMetadataKey(const char* p) { return p + std::char_traits<char>::length(p) + 1; }

std::vector<std::string> splitKeys(const std::vector<char>& buf) {
  std::vector<std::string> keys;
  const char* end = buf.data() + buf.size();
  for (const char* p = buf.data(); p < end && *p != '\0'; p = Vix_GetNextMetadataKey(p)) {
    // Stop at the buffer's end even when the library left out the final empty key.
    const void* z = std::memchr(p, '\0', static_cast<size_t>(end - p));
    if (!z) break;
    keys.emplace_back(p);
  }
  return keys;
}

// The key list in the library's order; a failure is logged here.
std::pair<std::vector<std::string>, Err> listKeys(VixDiskLibHandle h, const std::string& diskText) {
  auto [rc, buf] = Vix_GetMetadataKeys(h);
  if (rc != VIX_OK) {
    Err e = NewErrVDDK(rc);
    log::Error("Could not get metadata keys of disk (%v). Reason (%v)", diskText, e);
    return {{}, e};
  }
  return {splitKeys(buf), nullptr};
}

}  // namespace

std::pair<std::string, Err> connDiskImpl::ReadMetadata(const std::string& key) {
  if (Err e = checkVDDKState()) return {"", e};
  auto [rc, buf] = Vix_ReadMetadata(lowHandle_, key);
  if (rc != VIX_OK) {
    Err e = NewErrVDDK(rc);
    log::Error("Metadata (%v) of disk %v could not be read. Error:%v", key, String(), e);
    return {"", e};
  }
  return {std::string(buf.data(), ::strnlen(buf.data(), buf.size())), nullptr};
}

Err connDiskImpl::WriteMetadata(const std::string& key, const std::string& value) {
  if (Err e = checkVDDKState()) return e;
  Err e = NewErrVDDK(VixDiskLib_WriteMetadata(lowHandle_, key.c_str(), value.c_str()));
  if (e) {
    log::Error("Metadata %v of disk %v could not be written. Error:%v", key, String(), e);
  } else {
    log::Info("Metadata %v of disk %v was written successfully.", key, String());
  }
  return e;
}

std::pair<std::vector<std::string>, Err> connDiskImpl::GetMetadataKeys() {
  log::Info("GetMetadataKeys of disk (%v)", String());
  if (Err e = checkVDDKState()) return {{}, e};
  return listKeys(lowHandle_, String());
}

std::pair<std::map<std::string, std::string>, Err> connDiskImpl::GetMetadata() {
  log::Info("GetMetadata of disk (%v)", String());
  if (Err e = checkVDDKState()) return {{}, e};
  auto [keys, ke] = listKeys(lowHandle_, String());
  if (ke) return {{}, ke};
  std::map<std::string, std::string> table;
  for (const std::string& key : keys) {
    log::Debug("Getting value for metadata key (%v) (%x) of disk %v.", key, key, String());
    auto [value, e] = ReadMetadata(key);
    if (!e) {
      table[key] = value;
    } else if (key.find("comment") != std::string::npos || key.find("geometry.bios") != std::string::npos) {
      log::Info("Could not get value for (%v). Reason (%v). Ignored.", key, e);
    } else {
      log::Error("Could not get value for (%v). Reason (%v)", key, e);
      return {{}, e};
    }
  }
  return {table, nullptr};
}

}  // namespace ferrow::vddk
