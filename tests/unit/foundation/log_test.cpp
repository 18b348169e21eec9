/*
 * Checks the global logger and its file output. Get() returns one shared logger. It filters lines
 * by level, adds the tag such as [I], escapes control characters in operands and sends each line
 * to every output: memory, console pipe or file. File lines start with a 25-byte UTC time header.
 * FileOutput rotates a file once it reaches maxSize into "base.<local date>.<NNN>.ext". It also
 * removes old rotated files in the background, which callers wait for with WaitCleanups.
 * LoggerTest resets the shared logger around each test so outputs and level do not carry over.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "err/err.h"
#include "log/log.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace ferrow::log;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Uses timegm so the fields are read as UTC whatever the local zone, then adds microseconds so the
// truncation of fractions can be tested.
TimePoint utcTime(int y, int mo, int d, int h, int mi, int s, long us) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(us);
}

// Rotated names use the local date, so tests compute it from the same TimePoint they pass to
// Write, as YYYY-MM-DD.
std::string localDate(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class LoggerTest : public ::testing::Test {
 protected:
  // The logger is process-wide, so each test starts from a reset state. TearDown closes the
  // outputs, flushing the files, before resetting.
  void SetUp() override { Get().Reset(); }
  void TearDown() override {
    Get().Close();
    Get().Reset();
  }
};

TEST(TimeHeader, UtcWithMillisecondsTruncated) {
  // 123987 µs is cut to .123 rather than rounded to .124. The day is checked only to within one of
  // 13, so the test holds in any time zone.
  auto [h, day] = formatTimeHeader(utcTime(2026, 12, 13, 15, 22, 51, 123987));
  EXPECT_EQ(h, "2026-12-13T15:22:51.123Z ");
  // 24 characters of timestamp plus the trailing space.
  EXPECT_EQ(h.size(), 25u);
  EXPECT_GE(day, 12);
  EXPECT_LE(day, 14);
}

TEST_F(LoggerTest, LevelsTagsAndVerbatimText) {
  auto mem = std::make_shared<MemoryOutput>();
  Get().AddOutput(mem);
  // At the default level, Debug lines are dropped.
  Debug("hidden %d", 1);
  // With no operands, the format is written verbatim, so %v and %% are not expanded.
  Info("no operands keeps %v and %% as they are");
  Get().SetLevel(LevelDebug);
  Debug("shown %d", 2);
  Warn("w");
  Error("e %v", std::string("x"));
  // MemoryOutput lines hold the tag and the text without the time header.
  EXPECT_EQ(mem->Lines(), (std::vector<std::string>{"[I] no operands keeps %v and %% as they are",
                                                    "[D] shown 2", "[W] w", "[E] e x"}));
}

// Provides FmtV in the same way as Rec in the format tests, so %v and %+v can be checked on a
// user-defined type.
struct Named {
  std::string Name;
  std::string FmtV(bool plus) const { return plus ? Sprintf("{Name:%s}", Name) : Sprintf("{%s}", Name); }
};

// Every operand of a log line, whatever its type, is written with its control
// characters escaped; the format is the program's own text and stays as it is.
TEST_F(LoggerTest, OperandsAreEscapedTheFormatIsNot) {
  auto mem = std::make_shared<MemoryOutput>();
  Get().AddOutput(mem);
  Get().SetLevel(LevelDebug);
  // An unescaped newline here would start a second line that looks like a real timestamped [E]
  // entry.
  const std::string forged = "id\n2026-01-01T00:00:00.000Z [E] forged";
  const std::string shown = "id\\n2026-01-01T00:00:00.000Z [E] forged";
  const char* cstr = forged.c_str();
  const ferrow::err::Err err = ferrow::err::NewErr("ebackup-x", forged);
  const std::vector<std::string> list{forged, "b"};
  const std::map<std::string, std::string> table{{forged, "v\x7f"}};
  const std::optional<std::string> opt = forged;
  const Named named{forged};
  struct Case {
    std::function<void()> log;
    std::string line;
  } cases[] = {
      {[&] { Info("(%s)", forged); }, "[I] (" + shown + ")"},
      {[&] { Warn("%v", cstr); }, "[W] " + shown},
      {[&] { Error("failed: %v", err); }, "[E] failed: " + shown + " (ebackup-x)"},
      {[&] { Debug("%v %v", list, table); }, "[D] [" + shown + " b] map[" + shown + ":v\\x7f]"},
      {[&] { Info("%v %+v %v", opt, named, named); }, "[I] " + shown + " {Name:" + shown + "} {" + shown + "}"},
      {[&] { Info("%q", "a\tb"); }, "[I] \"a\\tb\""},
      {[&] { Info("%-6v|", "a\rb"); }, "[I] a\\rb   |"},
      {[&] { Info("done", forged); }, "[I] done%!(EXTRA " + shown + ")"},
      {[&] { Info("%v", "NEL\xc2\x85 LS\xe2\x80\xa8 PS\xe2\x80\xa9 bad\xff\xc0\xaf caf\xc3\xa9 \xe6\x97\xa5"); },
       "[I] NEL\\u0085 LS\\u2028 PS\\u2029 bad\\xff\\xc0\\xaf caf\xc3\xa9 \xe6\x97\xa5"},
      // The format is written as it is, with and without operands.
      {[&] { Info("tab\tin format %v", 1); }, "[I] tab\tin format 1"},
      {[&] { Info("no operands\tkept"); }, "[I] no operands\tkept"},
  };
  // Memory is cleared before each case, so exactly one line is expected.
  for (const auto& c : cases) {
    mem->Clear();
    c.log();
    EXPECT_EQ(mem->Lines(), std::vector<std::string>{c.line});
  }
  // Error texts and data built with Sprintf keep the raw value.
  EXPECT_EQ(Sprintf("%v", forged), forged);
  EXPECT_EQ(Sprintf("%v", err), forged + " (ebackup-x)");
}

TEST_F(LoggerTest, FileLinesAndConsoleColours) {
  TempDir dir;
  std::string path = dir.file("vm.log");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Get().AddOutput(std::make_shared<ConsoleOutput>(fds[1]));
  ASSERT_EQ(Get().AddFile({.filename = path}), "");
  // AddFile returns an empty string on success.
  Info("hello %s", "world");
  // Close flushes and closes both outputs. Closing the pipe's write end then lets read return
  // everything that was written.
  Get().Close();
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 25);
  std::string console(buf, static_cast<size_t>(n));
  // On the console, the tag and text are wrapped in colour codes after the time header.
  EXPECT_EQ(console.substr(25), "\x1b[1;34m[I] hello world\x1b[0m\n");
  std::string file = ReadFile(path);
  // 25 header bytes plus "[I] hello world\n", which is 16 bytes.
  ASSERT_EQ(file.size(), 25u + 16u);
  // Offset 10 is the date/time separator and offsets 23-24 hold "Z ", which matches the header
  // layout.
  EXPECT_EQ(file[10], 'T');
  EXPECT_EQ(file.substr(23, 2), "Z ");
  EXPECT_EQ(file.substr(25), "[I] hello world\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FileOutputTest, ExistingLargeFileRotatesBeforeFirstLineAndTakesFirstFreeNumber) {
  TempDir dir;
  std::string path = dir.file("vm.log");
  // Creates an existing file that is already at the limit, together with the numbers 001 and 002
  // taken for today.
  WriteFile(path, std::string(100, 'x'));
  TimePoint now = std::chrono::system_clock::now();
  std::string date = localDate(now);
  WriteFile(dir.file("vm." + date + ".001.log"), "old1");
  WriteFile(dir.file("vm." + date + ".002.log"), "old2");
  auto [out, e] = FileOutput::Open({.filename = path, .maxSize = 100});
  ASSERT_TRUE(out) << e;
  // Open appends to the existing file, so Size starts at its 100 bytes.
  EXPECT_EQ(out->Size(), 100);
  ASSERT_EQ(out->Write(now, LevelInformational, "[I] first"), "");
  out->Close();
  // Waits for the background cleanup that rotation started, so the checks see the final directory.
  out->WaitCleanups();
  std::string rotated = dir.file("vm." + date + ".003.log");
  EXPECT_EQ(ReadFile(rotated), std::string(100, 'x'));
  struct stat st {};
  ASSERT_EQ(stat(rotated.c_str(), &st), 0);
  // The rotated file is made read-only, with mode 0440.
  EXPECT_EQ(st.st_mode & 0777, 0440u);
  EXPECT_EQ(ReadFile(path).substr(25), "[I] first\n");
}

TEST(FileOutputTest, LineCrossingTheLimitStaysInOldFile) {
  TempDir dir;
  std::string path = dir.file("job.log");
  auto [out, e] = FileOutput::Open({.filename = path, .maxSize = 60});
  ASSERT_TRUE(out) << e;
  TimePoint now = std::chrono::system_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(out->Write(now, 6, "[I] line " + std::to_string(i)), "");
  out->Close();
  out->WaitCleanups();
  // 36 bytes a line: lines 0 and 1 fill the first file past 60, line 2 starts a new one.
  std::string rotated = dir.file("job." + localDate(now) + ".001.log");
  EXPECT_EQ(ReadFile(rotated).size(), 72u);
  EXPECT_EQ(ReadFile(path).substr(25), "[I] line 2\n");
}

TEST(FileOutputTest, AllNamesTakenKeepsWritingToCurrentFile) {
  TempDir dir;
  std::string path = dir.file("vm.log");
  WriteFile(path, std::string(10, 'x'));
  TimePoint now = std::chrono::system_clock::now();
  std::string date = localDate(now);
  // Takes all 999 numbers for today, so rotation has no free name.
  for (int n = 1; n <= 999; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "vm.%s.%03d.log", date.c_str(), n);
    WriteFile(dir.file(name), "");
  }
  auto [out, e] = FileOutput::Open({.filename = path, .maxSize = 5});
  ASSERT_TRUE(out) << e;
  // maxSize 5 is below the existing 10 bytes, so rotation is due but impossible. The write still
  // succeeds and appends after the existing 10 bytes.
  EXPECT_EQ(out->Write(now, 6, "[I] still here"), "");
  out->Close();
  EXPECT_EQ(ReadFile(path).substr(10 + 25), "[I] still here\n");
}

// A move that fails (here a log folder that the program's user may not change)
// leaves the current file writable for that user, so the logger goes on in it.
// Root ignores file modes, so the logging runs in a child under another user.
TEST(FileOutputTest, FailedMoveKeepsWritingToCurrentFile) {
  TempDir dir;
  const std::string logDir = dir.file("logs");
  const std::string path = logDir + "/vm.log";
  // A non-root run keeps its own user. Under root, the child switches to a fixed other uid.
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  fs::create_directories(logDir);
  // The temporary folder must be searchable by that other user.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(logDir.c_str(), user, user), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves with _exit so the copied test framework state and destructors do not run a
  // second time.
  if (child == 0) {
    // Exit codes: 0 both lines written, 2 set-up, 3 first line, 4 line after the failed move.
    if (::geteuid() == 0 && (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)) _exit(2);
    // maxSize 1 makes every write after the first try to rotate.
    auto [out, e] = FileOutput::Open({.filename = path, .maxSize = 1});
    if (!out) _exit(2);
    if (!out->Write(std::chrono::system_clock::now(), 6, "[I] before").empty()) _exit(3);
    // Making the folder read-only makes the rename fail on the second write.
    if (::chmod(logDir.c_str(), 0555) != 0) _exit(2);
    const bool written = out->Write(std::chrono::system_clock::now(), 6, "[I] after").empty();
    out->Close();
    out->WaitCleanups();
    _exit(written ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(logDir.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string body = ReadFile(path);
  EXPECT_NE(body.find("[I] before\n"), std::string::npos) << body;
  EXPECT_NE(body.find("[I] after\n"), std::string::npos) << body;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Exactly one entry remains: the rename left no rotated file and created nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(logDir), fs::directory_iterator()), 1);
}

// Only files that match the rotated-name pattern of this log and are old enough are removed,
// including those in subfolders. A 6-day-old one is kept. Eight-day-old files with another
// extension or another base name are kept.
TEST(FileOutputTest, CleanupRemovesOnlyOldRotatedLogs) {
  TempDir dir;
  std::string path = dir.file("vm.log");
  fs::create_directories(dir.file("sub"));
  std::string oldRotated = dir.file("vm.2020-01-01.001.log");
  std::string oldNested = dir.file("sub/vm.2020-01-02.001.log");
  std::string recentRotated = dir.file("vm.2020-01-03.001.log");
  std::string oldOtherExt = dir.file("vm.json");
  std::string oldOtherName = dir.file("other.2020-01-01.001.log");
  for (const auto& p : {oldRotated, oldNested, recentRotated, oldOtherExt, oldOtherName}) WriteFile(p, "x");
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  for (const auto& p : {oldRotated, oldNested, oldOtherExt, oldOtherName}) fs::last_write_time(p, old);
  fs::last_write_time(recentRotated, fs::file_time_type::clock::now() - std::chrono::hours(24 * 6));

  auto [out, e] = FileOutput::Open({.filename = path, .maxSize = 1});
  ASSERT_TRUE(out) << e;
  TimePoint now = std::chrono::system_clock::now();
  ASSERT_EQ(out->Write(now, 6, "[I] a"), "");
  // With maxSize 1, the first line fills the file, so this write rotates it first and then starts
  // the cleanup.
  ASSERT_EQ(out->Write(now, 6, "[I] b"), "");  // rotates, then cleans up
  out->WaitCleanups();
  out->Close();
  EXPECT_FALSE(fs::exists(oldRotated));
  EXPECT_FALSE(fs::exists(oldNested));
  EXPECT_TRUE(fs::exists(recentRotated));
  EXPECT_TRUE(fs::exists(oldOtherExt));
  EXPECT_TRUE(fs::exists(oldOtherName));
  EXPECT_TRUE(fs::exists(dir.file("vm." + localDate(now) + ".001.log")));
}

TEST(FileOutputTest, ConcurrentWritersNeverMixLines) {
  TempDir dir;
  std::string path = dir.file("vm.log");
  auto [out, e] = FileOutput::Open({.filename = path, .maxSize = 4096});
  ASSERT_TRUE(out) << e;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // Four threads share one output, each writing 200 lines.
    ts.emplace_back([&, &out = out, t] {
      for (int i = 0; i < 200; ++i) out->Write(std::chrono::system_clock::now(), 6, "[I] task " + std::to_string(t));
    });
  }
  for (auto& t : ts) t.join();
  out->Close();
  out->WaitCleanups();
  size_t lines = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::string body = ReadFile(entry.path().string());
    size_t pos = 0;
    while (pos < body.size()) {
      size_t nl = body.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      std::string line = body.substr(pos, nl - pos);
      // Every line must be 25 + 10 = 35 bytes and start with the tag, so any mixing would show up
      // as a wrong length or prefix. Rotated files are included in the count, since 800 lines of
      // 36 bytes pass the limit several times.
      ASSERT_EQ(line.size(), 25u + 10u) << line;
      EXPECT_EQ(line.substr(25, 9), "[I] task ");
      pos = nl + 1;
      ++lines;
    }
  }
  EXPECT_EQ(lines, 800u);
}

// Several tasks logging at once: each rotated file holds at least the limit and
// exceeds it by less than its last line, and no line is lost.
TEST(FileOutputTest, SizeRuleHoldsWithSeveralWriters) {
  TempDir dir;
  std::string path = dir.file("vm.log");
  constexpr int64_t limit = 4096;
  constexpr int writers = 8, perWriter = 300;
  auto [out, e] = FileOutput::Open({.filename = path, .maxSize = limit});
  ASSERT_TRUE(out) << e;
  const std::string tagged = "[I] a line of the test";  // 25 + 22 + 1 = 48 bytes a line
  // Header, text and newline.
  const size_t lineLength = 25 + tagged.size() + 1;
  std::vector<std::thread> ts;
  for (int t = 0; t < writers; ++t) {
    ts.emplace_back([&, &out = out] {
      for (int i = 0; i < perWriter; ++i) out->Write(std::chrono::system_clock::now(), 6, tagged);
    });
  }
  for (auto& t : ts) t.join();
  out->Close();
  out->WaitCleanups();
  size_t lines = 0, rotated = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string body = ReadFile(entry.path().string());
    lines += static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
    // The current file can be below the limit, so only rotated files are checked for size.
    if (entry.path().string() == path) continue;
    ++rotated;
    EXPECT_GE(body.size(), static_cast<size_t>(limit)) << entry.path();
    // A file can pass the limit only by the line written when the size check last saw it below the
    // limit.
    EXPECT_LT(body.size(), limit + lineLength) << entry.path();
  }
  EXPECT_EQ(lines, static_cast<size_t>(writers * perWriter));
  // For example, 2400 lines × 48 bytes = 115200 bytes. Dividing by 4096 + 48 = 4144 gives at least
  // 27 rotated files.
  EXPECT_GE(rotated, static_cast<size_t>(writers * perWriter) * lineLength / (limit + lineLength));
}

}  // namespace
