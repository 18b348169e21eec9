// Job-file reader: any bytes either decode or are refused; a decoded record
// re-encodes, and its kept copy reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backup/jobspec/spec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrow::backup;
  std::string text(reinterpret_cast<const char*>(data), size);
  // The reader sees the bytes up to and including the first NUL.
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul + 1);
  BackupSpec spec;
  if (!jsoncodec::DecodeDocument(text, spec)) return 0;
  bool ok = false;
  std::string copy = jsoncodec::Indented(ToJson(spec), &ok);
  if (!ok) std::abort();
  BackupSpec again;
  if (!jsoncodec::DecodeDocument(copy, again)) std::abort();
  if (jsoncodec::Indented(ToJson(again)) != copy) std::abort();
  if (spec.Disks) {
    for (const auto& d : *spec.Disks) (void)d.String();
  }
  (void)jsoncodec::Compact(ToJson(spec));
  return 0;
}
