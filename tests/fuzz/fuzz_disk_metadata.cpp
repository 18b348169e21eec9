// Per-disk metadata file reader: any file either loads or is refused with an error
// text. A loaded record is written as text that loads back to the same text, and a
// list keeps its state: null stays absent (the restore writes the whole disk),
// [] stays present and empty (the restore writes nothing).
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/common/disk_metadata.h"
#include "fuzz_support.h"

using namespace ferrow::backup;
using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::QuietLog();
  static fuzzsupport::MemFile file;
  auto [rec, err] = loadDiskBackupMetadata(file.root(), file.Set(std::string_view(reinterpret_cast<const char*>(data), size)));
  Check(!rec != err.empty(), "a record or an error text, never both or neither");
  if (!rec) return 0;

  const std::string text = jsoncodec::Indented(ToJson(*rec));
  auto [again, againErr] = loadDiskBackupMetadata(file.root(), file.Set(text));
  Check(again != nullptr, "a written record loads again");
  Check(jsoncodec::Indented(ToJson(*again)) == text, "a written record loads to the same text");
  Check(again->ChangedAreas == rec->ChangedAreas, "changedAreas keeps its areas and state");
  Check(again->ChangedAreasAll == rec->ChangedAreasAll, "changedAreasAll keeps its areas and state");
  return 0;
}
