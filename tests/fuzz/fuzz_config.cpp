// Configuration reader: any text gives a record whose values keep their rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/jobspec/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrow::backup;
  auto cfg = parseConfigText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) std::abort();
  uint32_t c = cfg->CompressMethod;
  if (c != 0 && c != 16 && c != 32 && c != 64) std::abort();
  if (c != 0 && !cfg->TransportModes.empty() && cfg->TransportModes.find("nbdssl") == std::string::npos) std::abort();
  (void)cfg->FmtV(true);
  return 0;
}
