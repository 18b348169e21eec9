#pragma once
// The proxy host's configuration file "ferrow.conf" (key=value lines).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "err/err.h"

namespace ferrow::backup {

struct Config {
  std::string TransportModes;
  uint32_t CompressMethod = 0;
  uint64_t BufferSectors = 0;
  uint64_t BufferSizeInKB = 0;
  uint64_t NfsBlockSizeInKB = 1024;
  uint64_t AutoUnmount = 1;
  uint64_t DiskOpenRetryTimes = 3;
  uint64_t DiskOpenRetryInterval = 180;
  bool UseAllocatedBlocksAsOptional = true;
  bool UseAllocatedBlocksForIncremental = true;
  uint64_t Debug = 0;

  // "{TransportModes: CompressMethod:0 ...}" with plus, else the bare values.
  std::string FmtV(bool plus) const;
};

// The transfer block size when the configuration gives none or one that cannot be used.
inline constexpr uint64_t BUFFER_SECTORS = 256;

// Transfer block size in sectors: bufferSizeInKB * 2 when set, else bufferSectors
// when set, else BUFFER_SECTORS. A setting that gives 0 sectors or a block whose
// byte size does not fit in 64 bits is refused: BUFFER_SECTORS is used, and
// refused (when given) receives the setting with its value ("bufferSizeInKB=...").
uint64_t blockSectorsOf(const Config& config, std::string* refused = nullptr);

// The longest pause between retries that a setting may ask for, in seconds (a day).
inline constexpr uint64_t MAX_RETRY_INTERVAL = 86400;

// A retry interval in seconds as the job uses it: a longer one than
// MAX_RETRY_INTERVAL is cut to it, with a warning naming setting and value.
uint64_t boundedRetryInterval(const char* setting, uint64_t seconds);

// Path of the configuration file: "ferrow.conf" beside the disk library's file
// named by VDDK_CONFIG_FILE, else "/opt/TAMSEL/etc/ferrow.conf". Never empty.
std::string getConfigFilePath();

// Reads the file into a new record (values that do not parse are stored as 0, or
// as the width's maximum when too large; unknown keys and lines without "=" are
// ignored) and logs "Parsed configuration file to %+v.", then warns of a block
// size that blockSectorsOf refuses and bounds diskOpenRetryInterval
// (boundedRetryInterval). Returns null and
// E_readFile when the file cannot be opened or read.
std::pair<std::shared_ptr<Config>, err::Err> parseConfig(const std::string& filePath);

// The file's text into a new record (what parseConfig does after reading), no log.
std::shared_ptr<Config> parseConfigText(std::string_view data);

// The number and boolean forms of the file, exposed for tests.
uint64_t parseConfigUint(const std::string& text, int bits);
bool parseConfigBool(const std::string& text);

}  // namespace ferrow::backup
