#pragma once
// The program-wide logger: levelled, synchronous, with a coloured console output
// and a size-rotated file output. Every line starts with the UTC time header.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/format.h"

namespace ferrow::log {

enum Level : int {
  LevelEmergency = 0,
  LevelAlert = 1,
  LevelCritical = 2,
  LevelError = 3,
  LevelWarning = 4,
  LevelNotice = 5,
  LevelInformational = 6,
  LevelDebug = 7,
};

using TimePoint = std::chrono::system_clock::time_point;

// Opens path (open(2) flags and mode) without following a symbolic link there: the
// job's log folder is writable by everyone, so a link planted in it must not send
// the program's writes elsewhere. A link found is reported on standard error.
// Returns the descriptor, or -1 with errno set (ELOOP for a link).
int OpenNoFollow(const std::string& path, int flags, unsigned mode);

// The level's tag, such as "[E] ".
const char* LevelTag(int level);

// The 25-character time header of a line (UTC, milliseconds, "Z", a blank) and
// the day of the month of t in the local time zone.
std::pair<std::string, int> formatTimeHeader(TimePoint t);

class Output {
 public:
  virtual ~Output() = default;
  // Writes one tagged message; returns an error text on failure, else "".
  virtual std::string Write(TimePoint t, int level, const std::string& tagged) = 0;
  virtual void Flush() {}
  virtual void Close() {}
};

class ConsoleOutput : public Output {
 public:
  explicit ConsoleOutput(int fd = 1) : fd_(fd) {}
  std::string Write(TimePoint t, int level, const std::string& tagged) override;

 private:
  int fd_;
  std::mutex mu_;
};

struct FileSettings {
  std::string filename;
  unsigned perm = 0644;
  int64_t maxSize = 52428800;
  unsigned rotatePerm = 0440;
  int maxDays = 7;
};

class FileOutput : public Output {
 public:
  // Opens (creating, appending) the file; returns null and an error text on failure.
  static std::pair<std::shared_ptr<FileOutput>, std::string> Open(const FileSettings& s);
  ~FileOutput() override;

  std::string Write(TimePoint t, int level, const std::string& tagged) override;
  void Flush() override;
  void Close() override;

  int64_t Size() const { return size_.load(); }
  int64_t Lines() const { return lines_.load(); }
  // Waits for every clean-up task started so far.
  void WaitCleanups();

 private:
  explicit FileOutput(FileSettings s) : s_(std::move(s)) {}
  std::string openFile();
  void rotateLocked(TimePoint t);
  void startCleanup();

  FileSettings s_;
  std::shared_mutex mu_;
  int fd_ = -1;
  std::atomic<int64_t> size_{0};
  std::atomic<int64_t> lines_{0};
  std::mutex cleanMu_;
  std::vector<std::thread> cleaners_;
};

// Keeps the tagged messages in memory (tests).
class MemoryOutput : public Output {
 public:
  std::string Write(TimePoint t, int level, const std::string& tagged) override;
  std::vector<std::string> Lines();
  // Whole text, one tagged message per line.
  std::string Text();
  bool Contains(std::string_view s);
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  Logger();

  // The format is the program's own text and is written as it is (without operands
  // also its "%"); text from outside goes in as an operand, which is escaped.
  template <class... A>
  void Write(int level, std::string_view format, const A&... args) {
    if (level > level_.load(std::memory_order_relaxed)) return;
    if constexpr (sizeof...(A) == 0) {
      emit(level, std::string(format));
    } else {
      emit(level, LineText(format, args...));
    }
  }
  template <class... A>
  void Error(std::string_view f, const A&... a) { Write(LevelError, f, a...); }
  template <class... A>
  void Warning(std::string_view f, const A&... a) { Write(LevelWarning, f, a...); }
  template <class... A>
  void Informational(std::string_view f, const A&... a) { Write(LevelInformational, f, a...); }
  template <class... A>
  void Debug(std::string_view f, const A&... a) { Write(LevelDebug, f, a...); }

  void SetLevel(int level) { level_.store(level); }
  int GetLevel() const { return level_.load(); }

  // The first output added replaces the console output the logger starts with.
  void AddOutput(std::shared_ptr<Output> o);
  std::string AddConsole();
  std::string AddFile(const FileSettings& s);
  void RemoveOutput(const std::shared_ptr<Output>& o);
  // Flushes and closes every output and empties the list.
  void Close();
  // Back to the state at program load (tests).
  void Reset();

 private:
  void emit(int level, const std::string& msg);

  std::atomic<int> level_{LevelInformational};
  std::mutex mu_;
  std::shared_ptr<const std::vector<std::shared_ptr<Output>>> outputs_;
  bool added_ = false;
};

// The one program-wide logger.
Logger& Get();

template <class... A>
void Error(std::string_view f, const A&... a) { Get().Write(LevelError, f, a...); }
template <class... A>
void Warn(std::string_view f, const A&... a) { Get().Write(LevelWarning, f, a...); }
template <class... A>
void Info(std::string_view f, const A&... a) { Get().Write(LevelInformational, f, a...); }
template <class... A>
void Debug(std::string_view f, const A&... a) { Get().Write(LevelDebug, f, a...); }

}  // namespace ferrow::log
