/*
 * Reads the job configuration: key=value lines, blank lines and '#' comments skipped, unknown keys
 * ignored. parseConfig reads the file, parseConfigText splits, trims and assigns each known key,
 * then the block size and retry interval are checked. Numbers accept decimal, 0x hex and leading-0
 * octal and clamp to the field's width.
 */
#include "backup/jobspec/config.h"

#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "backup/jobspec/jsoncodec.h"
#include "log/log.h"

namespace ferrow::backup {

// With plus the fields are named; without it only the values are printed, in the same order.
std::string Config::FmtV(bool plus) const {
  if (plus) {
    return log::Sprintf(
        "{TransportModes:%s CompressMethod:%d BufferSectors:%d BufferSizeInKB:%d NfsBlockSizeInKB:%d "
        "AutoUnmount:%d DiskOpenRetryTimes:%d DiskOpenRetryInterval:%d UseAllocatedBlocksAsOptional:%v "
        "UseAllocatedBlocksForIncremental:%v Debug:%d}",
        TransportModes, CompressMethod, BufferSectors, BufferSizeInKB, NfsBlockSizeInKB, AutoUnmount,
        DiskOpenRetryTimes, DiskOpenRetryInterval, UseAllocatedBlocksAsOptional, UseAllocatedBlocksForIncremental,
        Debug);
  }
  return log::Sprintf("{%s %d %d %d %d %d %d %d %v %v %d}", TransportModes, CompressMethod, BufferSectors,
                      BufferSizeInKB, NfsBlockSizeInKB, AutoUnmount, DiskOpenRetryTimes, DiskOpenRetryInterval,
                      UseAllocatedBlocksAsOptional, UseAllocatedBlocksForIncremental, Debug);
}

// The file sits in the folder of the variable's path: "/a/b/x.conf" gives "/a/b/ferrow.conf", a
// name with no slash gives "ferrow.conf" in the current folder, and an unset or empty variable the
// built-in path.
std::string getConfigFilePath() {
  const char* env = std::getenv("VDDK_CONFIG_FILE");
  std::string v = env ? env : "";
  if (v.empty()) return "/opt/TAMSEL/etc/ferrow.conf";
  auto slash = v.rfind('/');
  if (slash == std::string::npos) return "ferrow.conf";
  return v.substr(0, slash + 1) + "ferrow.conf";
}

// BufferSizeInKB wins over BufferSectors; one KiB is two 512-byte sectors, so 1024 gives 2048.
// maxSectors keeps sectors times 512 within 64 bits; a 0 result or one beyond it is refused, the
// setting named in refused, and the default returned.
uint64_t blockSectorsOf(const Config& config, std::string* refused) {
  constexpr uint64_t maxSectors = std::numeric_limits<uint64_t>::max() / 512;
  std::string setting;
  uint64_t sectors = BUFFER_SECTORS;
  if (config.BufferSizeInKB != 0) {
    setting = "bufferSizeInKB=" + std::to_string(config.BufferSizeInKB);
    // Twice the KiB, unless that already wraps.
    sectors = config.BufferSizeInKB <= maxSectors / 2 ? config.BufferSizeInKB * 2 : 0;
  } else if (config.BufferSectors != 0) {
    setting = "bufferSectors=" + std::to_string(config.BufferSectors);
    sectors = config.BufferSectors;
  }
  if (sectors == 0 || sectors > maxSectors) {
    if (refused) *refused = setting;
    return BUFFER_SECTORS;
  }
  return sectors;
}

uint64_t boundedRetryInterval(const char* setting, uint64_t seconds) {
  if (seconds <= MAX_RETRY_INTERVAL) return seconds;
  log::Warn("Retry interval %v=%v seconds is longer than a day. Using %v seconds.", setting, seconds,
            MAX_RETRY_INTERVAL);
  return MAX_RETRY_INTERVAL;
}

uint64_t parseConfigUint(const std::string& text, int bits) {
  // bits 32 gives 4294967295; 64 and above, the full uint64 range.
  const uint64_t maxVal = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  std::string_view s = text;
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // "0x" with no digits, a sign, a bad character or a digit too big for the base all give 0.
  if (s.empty()) return 0;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return 0;
    if (d >= base) return 0;
    // Too large: the width's maximum at once, whatever follows.
    if (n > (maxVal - d) / base) return maxVal;
    n = n * base + d;
  }
  return n;
}

bool parseConfigBool(const std::string& text) {
  // Every other text, such as "yes" or "TRUE " before trimming, is false.
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Removes white space (Unicode's, as the file may carry non-ASCII blanks) at both ends.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0, end = 0, k = 0;
  bool seen = false;
  while (k < s.size()) {
    auto [r, n] = jsoncodec::DecodeRune(s, k);
    // A byte that is not valid UTF-8 decodes as one byte of 0xFFFD and counts as text.
    bool space = !(r == 0xFFFD && n == 1) && isSpaceRune(r);
    if (!space) {
      if (!seen) start = k;
      seen = true;
      // end covers the whole last non-space rune, so a multibyte character is not cut.
      end = k + n;
    }
    k += n;
  }
  return seen ? s.substr(start, end - start) : std::string_view();
}

// Splits the file as a 4096-byte line reader does: a line ends at a line feed
// (a carriage return before it dropped); a longer line comes in pieces of at most
// 4096 bytes, a piece never ending in a carriage return that may pair with a line
// feed; the last line needs no line feed.
std::vector<std::string_view> splitLines(std::string_view data) {
  constexpr std::size_t kBuf = 4096;
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::string_view window = data.substr(pos, kBuf);
    auto nl = window.find('\n');
    if (nl != std::string_view::npos) {
      std::string_view line = window.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      pos += nl + 1;
    } else if (window.size() == kBuf) {
      std::string_view piece = window;
      // A 4096-byte window ending in a carriage return gives a 4095-byte piece, so the carriage
      // return starts the next window and can still be dropped before its line feed; a 5000-byte
      // line without one comes as 4096 and 904 bytes.
      if (piece.back() == '\r') piece.remove_suffix(1);
      lines.push_back(piece);
      pos += piece.size();
    } else {
      lines.push_back(window);
      pos = data.size();
    }
  }
  return lines;
}

}  // namespace

std::shared_ptr<Config> parseConfigText(std::string_view data) {
  auto cfg = std::make_shared<Config>();
  for (std::string_view raw : splitLines(data)) {
    // A later line with the same key overwrites the earlier value.
    if (raw.empty()) continue;
    std::string_view line = trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;  // no key=value: ignored like an unknown key
    std::string_view key = trimSpace(line.substr(0, eq));
    std::string value(trimSpace(line.substr(eq + 1)));
    if (key == "transportModes") cfg->TransportModes = value;
    else if (key == "compressMethod") cfg->CompressMethod = static_cast<uint32_t>(parseConfigUint(value, 32));
    else if (key == "bufferSectors") cfg->BufferSectors = parseConfigUint(value, 64);
    else if (key == "bufferSizeInKB") cfg->BufferSizeInKB = parseConfigUint(value, 64);
    else if (key == "nfsBlockSizeInKB") cfg->NfsBlockSizeInKB = parseConfigUint(value, 64);
    else if (key == "autoUnmount") cfg->AutoUnmount = parseConfigUint(value, 64);
    else if (key == "diskOpenRetryTimes") cfg->DiskOpenRetryTimes = parseConfigUint(value, 64);
    else if (key == "diskOpenRetryInterval") cfg->DiskOpenRetryInterval = parseConfigUint(value, 64);
    else if (key == "useAllocatedBlocksAsOptional") cfg->UseAllocatedBlocksAsOptional = parseConfigBool(value);
    else if (key == "useAllocatedBlocksForIncremental") cfg->UseAllocatedBlocksForIncremental = parseConfigBool(value);
    else if (key == "debug") cfg->Debug = parseConfigUint(value, 64);
    // Only 0, 16, 32 and 64 are kept; any other compressMethod value becomes 0.
    if (key == "compressMethod") {
      uint32_t c = cfg->CompressMethod;
      if (c != 0 && c != 16 && c != 32 && c != 64) cfg->CompressMethod = 0;
    }
  }
  // Compression is only kept for transport modes that include nbdssl.
  if (!cfg->TransportModes.empty() && cfg->CompressMethod != 0 &&
      cfg->TransportModes.find("nbdssl") == std::string::npos) {
    cfg->CompressMethod = 0;
  }
  return cfg;
}

std::pair<std::shared_ptr<Config>, err::Err> parseConfig(const std::string& filePath) {
  std::string data;
  // Any read failure gives E_readFile and no configuration.
  if (!jsoncodec::ReadWholeFile(filePath, data)) return {nullptr, err::E_readFile};
  auto cfg = parseConfigText(data);
  log::Info("Parsed configuration file to %+v.", *cfg);
  std::string refused;
  // The computed sector count is dropped here; the call only finds a refused setting to warn
  // about.
  blockSectorsOf(*cfg, &refused);
  if (!refused.empty()) {
    log::Warn("Transfer block size %v refused: it wraps to 0 sectors or its byte size does not fit. "
              "Using the default of %v sectors.",
              refused, BUFFER_SECTORS);
  }
  // The file's value stays in the line above; the job waits at most a day.
  cfg->DiskOpenRetryInterval = boundedRetryInterval("diskOpenRetryInterval", cfg->DiskOpenRetryInterval);
  return {cfg, nullptr};
}

}  // namespace ferrow::backup
