// Backup metadata file reader: any file either loads or is refused with an error
// text. A loaded document is stored as text that loads back to the same text, and
// the document a failed next run would store from it (merged with its complete
// disks) loads back too and keeps every complete disk's record.
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/metadata.h"
#include "fuzz_support.h"

using namespace ferrow::backup;
using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::QuietLog();
  static fuzzsupport::MemFile file;
  auto [doc, err] = loadLastBackupMetadata(file.root(), file.Set(std::string_view(reinterpret_cast<const char*>(data), size)));
  Check(!doc != err.empty(), "a document or an error text, never both or neither");
  if (!doc) return 0;
  Check(doc->numOfDisks == static_cast<int>(doc->Disks.size()), "disk count matches the records");

  const std::string text = backupMetadataText(*doc);
  auto [again, againErr] = loadLastBackupMetadata(file.root(), file.Set(text));
  Check(again != nullptr, "a stored document loads again");
  Check(backupMetadataText(*again) == text, "a stored document loads to the same text");

  // The next run failed on every disk: its stored document carries this one's
  // complete records, so that the run after it stays incremental.
  auto current = std::make_shared<backupStatus>();
  current->Status = "failed";
  current->numOfDisks = doc->numOfDisks;
  current->Disks = doc->Disks;
  for (diskStatus& d : current->Disks) d.Status = "failed";
  auto merged = GetBackupMetadata(current, doc);
  Check(merged->Disks.size() == doc->Disks.size(), "the merged document keeps the run's disks");
  for (const diskStatus& d : merged->Disks) {
    if (getCompleteDiskStatus(*doc, d.SourceUuid)) {
      Check(d.Status == "complete", "a disk complete before stays complete");
      Check(d.ChangeId == GetDiskChangedId(*doc, d.SourceUuid), "and keeps its change id");
    }
  }
  const std::string mergedText = backupMetadataText(*merged);
  auto [next, nextErr] = loadLastBackupMetadata(file.root(), file.Set(mergedText));
  Check(next != nullptr && backupMetadataText(*next) == mergedText, "the merged document loads again");
  return 0;
}
