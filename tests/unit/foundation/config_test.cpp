/*
 * Tests the configuration reader: where the file path comes from, how text becomes an unsigned
 * number or a boolean, and how lines, comments, whitespace and over-long lines become key=value
 * pairs. They also cover what the reader logs and how an unusable transfer block size or an
 * over-long disk-open retry interval is replaced with a warning. Most cases write text to a
 * temporary file through parseText and check the returned Config. The logging cases attach a
 * memory output to the global logger just around the parse and detach it afterwards, so only that
 * parse's lines are captured.
 */
#include "backup/jobspec/config.h"

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "log/log.h"
#include "test_support.h"

using ferrow::backup::Config;
using ferrow::backup::parseConfig;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A parse error is recorded as a test failure, not thrown. A null result yields a default-built
// Config, so the caller's checks still run against the defaults.
Config parseText(const std::string& text) {
  TempDir dir;
  WriteFile(dir.file("ferrow.conf"), text);
  auto [cfg, e] = parseConfig(dir.file("ferrow.conf"));
  EXPECT_EQ(e, nullptr);
  return cfg ? *cfg : Config{};
}

// Saves one environment variable when built and puts it back when destroyed: the old value if
// there was one, otherwise the variable is unset. Only the name pointer is kept, so the name must
// outlive the guard; a string literal does.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// With the variable unset or empty, the fixed default path is used. Otherwise the last path
// component is replaced by ferrow.conf and the folder is kept: "/etc/vddk/vddk.conf" becomes
// "/etc/vddk/ferrow.conf", a trailing slash keeps the whole folder, and a name with no slash gives
// the bare file name.
TEST(ConfigPath, FollowsTheDiskLibraryConfigurationFile) {
  // The cases below overwrite the variable, so the caller's value is restored when the test ends.
  EnvGuard guard("VDDK_CONFIG_FILE");
  ::unsetenv("VDDK_CONFIG_FILE");
  EXPECT_EQ(ferrow::backup::getConfigFilePath(), "/opt/TAMSEL/etc/ferrow.conf");
  const std::pair<const char*, const char*> cases[] = {
      {"", "/opt/TAMSEL/etc/ferrow.conf"},
      {"/etc/vddk/vddk.conf", "/etc/vddk/ferrow.conf"},
      {"/etc/vddk/", "/etc/vddk/ferrow.conf"},
      {"vddk.conf", "ferrow.conf"},
      {"rel/dir/x", "rel/dir/ferrow.conf"},
      {"/x", "/ferrow.conf"},
  };
  for (const auto& [env, want] : cases) {
    ::setenv("VDDK_CONFIG_FILE", env, 1);
    EXPECT_EQ(ferrow::backup::getConfigFilePath(), want) << env;
  }
}

TEST(ConfigValues, NumbersAndBooleans) {
  // Each row holds the text, the bit width and the expected result. Decimal, 0x hexadecimal and
  // leading-0 octal are read, so "08" is bad octal and gives 0; signs, spaces, underscores, a 0b
  // prefix, a bare prefix or empty text also give 0. A value too large for the width saturates to
  // the width's maximum, even with trailing junk: 2^64 gives 18446744073709551615 at 64 bits, and
  // 4294967296 gives 4294967295 at 32 bits.
  const std::tuple<const char*, int, uint64_t> numbers[] = {
      {"0", 64, 0},
      {"10", 64, 10},
      {"0x10", 64, 16},
      {"0X1f", 64, 31},
      {"020", 64, 16},
      {"08", 64, 0},
      {"0x", 64, 0},
      {"", 64, 0},
      {"abc", 64, 0},
      {"-1", 64, 0},
      {"+1", 64, 0},
      {"1 0", 64, 0},
      {"1_000", 64, 0},
      {"0b1", 64, 0},
      {"18446744073709551615", 64, 18446744073709551615ULL},
      {"18446744073709551616", 64, 18446744073709551615ULL},
      {"99999999999999999999x", 64, 18446744073709551615ULL},
      {"0xffffffffffffffffff", 64, 18446744073709551615ULL},
      {"4294967295", 32, 4294967295ULL},
      {"4294967296", 32, 4294967295ULL},
  };
  for (const auto& [text, bits, want] : numbers) {
    EXPECT_EQ(ferrow::backup::parseConfigUint(text, bits), want) << text << "/" << bits;
  }
  // Only these six spellings are true. Mixed case such as tRUE, words such as yes or on, and empty
  // text are all false.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ferrow::backup::parseConfigBool(t)) << t;
  for (const char* t : {"0", "f", "false", "yes", "on", "tRUE", ""}) EXPECT_FALSE(ferrow::backup::parseConfigBool(t)) << t;
}

TEST(ConfigFile, LinesAndValues) {
  struct Case {
    std::string text;
    std::function<void(const Config&)> check;
  };
  const std::string longValue(5000, 'a');
  // Keys are matched case-sensitively, and only the first '=' splits key from value. A later
  // duplicate wins, and lines with no '=' or an empty key are skipped. compressMethod ends at 0
  // for an out-of-range value rather than saturating, unlike diskOpenRetryTimes. A non-empty
  // transportModes that lacks the exact lower-case nbdssl mode resets CompressMethod to 0, even
  // when it comes before compressMethod; an empty one leaves it alone.
  const Case cases[] = {
      {"# only comments\n\n   # indented comment\n\r\n",
       [](const Config& c) {
         Config d;
         // FmtV(true) renders every field with its name, so equal text means comments, blank lines
         // and a lone CRLF left all defaults in place.
         EXPECT_EQ(c.FmtV(true), d.FmtV(true));
       }},
      {"compressMethod=0x10", [](const Config& c) { EXPECT_EQ(c.CompressMethod, 16u); }},
      {"compressMethod=020", [](const Config& c) { EXPECT_EQ(c.CompressMethod, 16u); }},
      {"compressMethod=8", [](const Config& c) { EXPECT_EQ(c.CompressMethod, 0u); }},
      {"compressMethod=abc", [](const Config& c) { EXPECT_EQ(c.CompressMethod, 0u); }},
      {"compressMethod=99999999999", [](const Config& c) { EXPECT_EQ(c.CompressMethod, 0u); }},
      {"compressMethod=64\r\n", [](const Config& c) { EXPECT_EQ(c.CompressMethod, 64u); }},
      {"diskOpenRetryTimes=abc", [](const Config& c) { EXPECT_EQ(c.DiskOpenRetryTimes, 0u); }},
      {"diskOpenRetryTimes=99999999999999999999",
       [](const Config& c) { EXPECT_EQ(c.DiskOpenRetryTimes, 18446744073709551615ULL); }},
      {"useAllocatedBlocksForIncremental=yes",
       [](const Config& c) { EXPECT_FALSE(c.UseAllocatedBlocksForIncremental); }},
      {"useAllocatedBlocksAsOptional = False",
       [](const Config& c) { EXPECT_FALSE(c.UseAllocatedBlocksAsOptional); }},
      {"transportModes=nbd\ncompressMethod=16", [](const Config& c) { EXPECT_EQ(c.CompressMethod, 0u); }},
      {"compressMethod=16\ntransportModes=hotadd:nbdssl", [](const Config& c) { EXPECT_EQ(c.CompressMethod, 16u); }},
      {"compressMethod=16\ntransportModes=NBDSSL", [](const Config& c) { EXPECT_EQ(c.CompressMethod, 0u); }},
      {"compressMethod=16\ntransportModes=", [](const Config& c) { EXPECT_EQ(c.CompressMethod, 16u); }},
      {"  debug  =  1  ", [](const Config& c) { EXPECT_EQ(c.Debug, 1u); }},
      {"Debug=1", [](const Config& c) { EXPECT_EQ(c.Debug, 0u); }},
      {"# debug=1", [](const Config& c) { EXPECT_EQ(c.Debug, 0u); }},
      {"transportModes=a=b", [](const Config& c) { EXPECT_EQ(c.TransportModes, "a=b"); }},
      {"debug=1\ndebug=2\nno equals sign here\n=5\nunknown=1",
       [](const Config& c) { EXPECT_EQ(c.Debug, 2u); }},
      {"\xC2\xA0" "debug=3\xE3\x80\x80\n", [](const Config& c) { EXPECT_EQ(c.Debug, 3u); }},
      {"nfsBlockSizeInKB=64\nautoUnmount=0\nbufferSectors=128\nbufferSizeInKB=0x200\ndiskOpenRetryInterval=07",
       [](const Config& c) {
         // 0x200 is hexadecimal 512, and 07 is octal 7.
         EXPECT_EQ(c.NfsBlockSizeInKB, 64u);
         EXPECT_EQ(c.AutoUnmount, 0u);
         EXPECT_EQ(c.BufferSectors, 128u);
         EXPECT_EQ(c.BufferSizeInKB, 512u);
         EXPECT_EQ(c.DiskOpenRetryInterval, 7u);
       }},
      // A line over 4096 bytes reaches the reader in 4096-byte pieces: the rest of
      // the value is a line of its own, without "=".
      {"transportModes=" + longValue + "\ndebug=1",
       [](const Config& c) {
         // The first 4096-byte piece holds "transportModes=" (15 bytes) plus 4081 'a's. The
         // remaining 919 'a's arrive as a line with no '=' and are skipped, and debug=1 on the
         // next line is still read.
         EXPECT_EQ(c.TransportModes, std::string(4096 - 15, 'a'));
         EXPECT_EQ(c.Debug, 1u);
       }},
      {"#" + std::string(4095, 'x') + "debug=1", [](const Config& c) { EXPECT_EQ(c.Debug, 1u); }},
      // A carriage return at a piece's end stays with the next piece.
      {"#" + std::string(4094, 'x') + "\r" + std::string(4095, 'y') + "debug=4",
       [](const Config& c) { EXPECT_EQ(c.Debug, 4u); }},
  };
  // In the last case, '#' and 4094 'x's fill 4095 bytes. The carriage return moves to the next
  // piece, which is then '\r' plus 4095 'y's, so "debug=4" begins a piece of its own and is read.
  for (const auto& c : cases) {
    // Only the first 80 bytes are traced: enough to tell cases apart without printing the
    // 5000-byte value.
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 80)));
    c.check(parseText(c.text));
  }
}

// An empty file still produces exactly one Informational line showing every field with its default
// value. A missing file or a folder gives E_readFile.
TEST(ConfigFile, LogsTheRecordAndFailsOnlyWhenUnreadable) {
  auto mem = std::make_shared<ferrow::log::MemoryOutput>();
  ferrow::log::Get().AddOutput(mem);
  parseText("");
  ferrow::log::Get().RemoveOutput(mem);
  EXPECT_EQ(mem->Lines(), std::vector<std::string>{
                              "[I] Parsed configuration file to {TransportModes: CompressMethod:0 BufferSectors:0 "
                              "BufferSizeInKB:0 NfsBlockSizeInKB:1024 AutoUnmount:1 DiskOpenRetryTimes:3 "
                              "DiskOpenRetryInterval:180 UseAllocatedBlocksAsOptional:true "
                              "UseAllocatedBlocksForIncremental:true Debug:0}."});
  // The empty TransportModes renders as nothing, which leaves a blank right after the brace.
  EXPECT_EQ(Config{}.FmtV(false), "{ 0 0 0 1024 1 3 180 true true 0}");

  TempDir dir;
  auto [c1, e1] = parseConfig(dir.file("missing.conf"));
  EXPECT_EQ(e1, ferrow::err::E_readFile);
  EXPECT_EQ(c1, nullptr);
  // A folder cannot be read as a file, so it fails with the same error.
  auto [c2, e2] = parseConfig(dir.path());
  EXPECT_EQ(e2, ferrow::err::E_readFile);
}

// A block size that wraps to 0 sectors, or whose bytes do not fit in 64 bits, is
// refused with a warning naming it; the record keeps what the file says.
TEST(ConfigFile, UnusableBlockSizeIsRefusedWithAWarning) {
  // Sizes are counted in 512-byte sectors, two per KiB. 2^63 KiB doubles to 2^64, which wraps to 0
  // sectors. 2^62 KiB gives 2^63 sectors, whose bytes overflow 64 bits. 2^55 sectors times 512 is
  // 2^64 bytes, which wraps to 0. 2^54-1 KiB gives 2^55-2 sectors, which still fit.
  struct blockCase {
    const char* text;
    const char* refused;  // nullptr: accepted, no warning
    uint64_t sectors;
  } cases[] = {
      {"bufferSizeInKB=9223372036854775808\n", "bufferSizeInKB=9223372036854775808", 256},  // 2^63 KiB: 0 sectors
      {"bufferSizeInKB=0x4000000000000000\nbufferSectors=100\n", "bufferSizeInKB=4611686018427387904", 256},
      {"bufferSizeInKB=99999999999999999999\n", "bufferSizeInKB=18446744073709551615", 256},
      {"bufferSectors=36028797018963968\n", "bufferSectors=36028797018963968", 256},  // 2^55: 0 bytes
      {"bufferSectors=36028797018963969\n", "bufferSectors=36028797018963969", 256},  // 512 bytes after wrapping
      {"bufferSectors=36028797018963967\n", nullptr, 36028797018963967},             // the largest that fits
      {"bufferSizeInKB=18014398509481983\n", nullptr, 36028797018963966},
      {"bufferSizeInKB=64\nbufferSectors=36028797018963968\n", nullptr, 128},  // the other key is not used
      {"bufferSectors=0\n", nullptr, 256},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<ferrow::log::MemoryOutput>();
    ferrow::log::Get().AddOutput(mem);
    Config cfg = parseText(c.text);
    ferrow::log::Get().RemoveOutput(mem);
    // bufferSizeInKB takes precedence when set, so 64 KiB gives 128 and the bufferSectors beside
    // it is neither used nor checked. A refused bufferSizeInKB falls to the 256 default, not to
    // bufferSectors, and bufferSectors=0 also means the default.
    EXPECT_EQ(ferrow::backup::blockSectorsOf(cfg), c.sectors) << c.text;
    const std::vector<std::string> lines = mem->Lines();
    if (!c.refused) {
      // An accepted size logs only the Parsed line.
      EXPECT_EQ(lines.size(), 1u) << c.text << mem->Text();
      continue;
    }
    ASSERT_EQ(lines.size(), 2u) << c.text << mem->Text();
    EXPECT_EQ(lines[1], std::string("[W] Transfer block size ") + c.refused +
                            " refused: it wraps to 0 sectors or its byte size does not fit. Using the default of "
                            "256 sectors.");
    std::string refused;
    // The out-parameter reports the same key=value that the warning names.
    ferrow::backup::blockSectorsOf(cfg, &refused);
    EXPECT_EQ(refused, c.refused);
  }
}

// A disk-open pause longer than a day is cut to a day with a warning; the
// "Parsed" line still shows the file's value. No value wraps the pause.
TEST(ConfigFile, LongDiskOpenRetryIntervalIsCutToADay) {
  // The pause is capped at 86400 seconds, and 86400 itself is kept. The Parsed line is logged
  // before the cap, so it shows the file's value, saturated when too large: 99999999999999999999
  // shows as 18446744073709551615.
  struct intervalCase {
    const char* value;
    const char* stored;  // as the file's value reads; nullptr: kept, no warning
    uint64_t want;
  } cases[] = {
      {"180", nullptr, 180},
      {"86400", nullptr, 86400},
      {"86401", "86401", 86400},
      {"10000000000", "10000000000", 86400},
      {"9223372036854775807", "9223372036854775807", 86400},
      {"18446744073709551615", "18446744073709551615", 86400},
      {"99999999999999999999", "18446744073709551615", 86400},  // too large: the largest value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto mem = std::make_shared<ferrow::log::MemoryOutput>();
    ferrow::log::Get().AddOutput(mem);
    Config cfg = parseText(std::string("diskOpenRetryInterval=") + c.value + "\n");
    ferrow::log::Get().RemoveOutput(mem);
    EXPECT_EQ(cfg.DiskOpenRetryInterval, c.want);
    const std::vector<std::string> lines = mem->Lines();
    ASSERT_EQ(lines.size(), c.stored ? 2u : 1u) << mem->Text();
    if (!c.stored) continue;
    // The trailing space stops a shorter expected number from matching the start of a longer one.
    EXPECT_NE(lines[0].find(std::string("DiskOpenRetryInterval:") + c.stored + " "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], std::string("[W] Retry interval diskOpenRetryInterval=") + c.stored +
                            " seconds is longer than a day. Using 86400 seconds.");
  }
}

}  // namespace
