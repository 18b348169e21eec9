/*
 * Routes each log message from the process-wide Logger to a list of outputs: a coloured console,
 * an appending file that rotates by size, and an in-memory list. The Logger keeps that list as an
 * immutable vector behind a shared pointer and replaces the whole vector on every change, so emit
 * only copies the pointer under the lock and writes without it. Each output gets the same time and
 * the same tagged text. Failures never go back through the logger; they are written straight to
 * standard error. FileOutput rotation renames the file, reopens it and starts a thread that
 * deletes old rotated files, which WaitCleanups later joins.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace ferrow::log {

namespace {

// Indexed by the Level values 0..7; LevelTag and ConsoleOutput::Write check the range before
// indexing.
const char* const kTags[] = {"[M] ", "[A] ", "[C] ", "[E] ", "[W] ", "[N] ", "[I] ", "[D] "};
const char* const kColours[] = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};

// Writes all of s to fd in as few calls as the kernel allows.
bool writeAll(int fd, const std::string& s) {
  // write may write only part of the buffer, so the loop advances by what was written. On a real
  // error errno is left as is, so callers can pass it to strerror.
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Goes straight to descriptor 2 rather than through a Logger, so a failing output cannot start a
// loop of error reports; a failed write is ignored.
void reportStderr(const std::string& msg) {
  std::string line = "ferrow logger: " + msg + "\n";
  (void)!::write(2, line.data(), line.size());
}

}  // namespace

// With O_NOFOLLOW, a symbolic link as the last part of the path makes open fail with ELOOP. errno
// is saved because the report's write may change it.
int OpenNoFollow(const std::string& path, int flags, unsigned mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == ELOOP) {
    const int saved = errno;
    std::string line = "ferrow: " + path + " is a symbolic link; it is not opened\n";
    (void)!::write(2, line.data(), line.size());
    errno = saved;
  }
  return fd;
}

const char* LevelTag(int level) {
  if (level < 0 || level > 7) return "";
  return kTags[level];
}

std::pair<std::string, int> formatTimeHeader(TimePoint t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // time_point_cast rounds toward zero, so for t = -0.5s secs would be 0s, which is later than t.
  // Taking a second off gives -1s, and the remainder is then 500 ms.
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  std::time_t tt = system_clock::to_time_t(secs);
  long long ms = duration_cast<nanoseconds>(t - secs).count() / 1000000;
  std::tm utc{};
  gmtime_r(&tt, &utc);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[96];
  // 4+1+2+1+2+1+2+1+2+1+2+1+3 digits and separators, plus "Z" and a blank, gives the 25
  // characters.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  return {std::string(buf), local.tm_mday};
}

// ---- console -------------------------------------------------------------

std::string ConsoleOutput::Write(TimePoint t, int level, const std::string& tagged) {
  std::string line = formatTimeHeader(t).first;
  line += "\x1b[";
  // A level outside 0..7 gets colour code "0", the plain reset.
  line += (level >= 0 && level <= 7) ? kColours[level] : "0";
  line += "m";
  line += tagged;
  line += "\x1b[0m\n";
  // The line is built before the lock is taken; the lock only keeps whole lines from different
  // tasks from mixing.
  std::lock_guard<std::mutex> g(mu_);
  if (!writeAll(fd_, line)) return std::string("console write failed: ") + std::strerror(errno);
  return "";
}

// ---- file ----------------------------------------------------------------

std::pair<std::shared_ptr<FileOutput>, std::string> FileOutput::Open(const FileSettings& s) {
  if (s.filename.empty()) return {nullptr, "log file name is empty"};
  // Plain new is used because the constructor is private, which make_shared cannot call.
  std::shared_ptr<FileOutput> o(new FileOutput(s));
  std::string e = o->openFile();
  if (!e.empty()) return {nullptr, e};
  return {o, ""};
}

FileOutput::~FileOutput() {
  Close();
  WaitCleanups();
}

std::string FileOutput::openFile() {
  int fd = OpenNoFollow(s_.filename, O_WRONLY | O_CREAT | O_APPEND, s_.perm);
  if (fd < 0) return "open " + s_.filename + ": " + std::strerror(errno);
  // Sets perm even when the file already existed with another mode or the umask narrowed it on
  // creation.
  if (::fchmod(fd, s_.perm) != 0) {
    std::string e = "chmod " + s_.filename + ": " + std::strerror(errno);
    ::close(fd);
    return e;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string e = "stat " + s_.filename + ": " + std::strerror(errno);
    ::close(fd);
    return e;
  }
  fd_ = fd;
  // Size starts from what the file already holds, so an existing large file rotates on the next
  // write. Lines counts only what was written since this open.
  size_.store(st.st_size);
  lines_.store(0);
  return "";
}

void FileOutput::rotateLocked(TimePoint t) {
  fs::path p(s_.filename);
  std::string ext = p.extension().string();
  // For "logs/job.log", base is "logs/job" and ext ".log". Candidates are base.date.001.log up to
  // .999.
  std::string base = s_.filename.substr(0, s_.filename.size() - ext.size());
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::string target;
  for (int n = 1; n <= 999; ++n) {
    char num[16];
    std::snprintf(num, sizeof num, "%03d", n);
    std::string cand = base + "." + date + "." + num + ext;
    struct stat st {};
    // lstat treats a link as a taken name. Only ENOENT marks a name free; other errors move on to
    // the next number.
    if (::lstat(cand.c_str(), &st) != 0 && errno == ENOENT) {
      target = cand;
      break;
    }
  }
  if (target.empty()) {
    reportStderr("cannot rotate " + s_.filename + ": all 999 rotated names for " + date + " exist");
    return;
  }
  // The data is flushed to disk before the file is renamed.
  if (fd_ >= 0) ::fsync(fd_);
  if (::rename(s_.filename.c_str(), target.c_str()) != 0) {
    reportStderr("cannot rotate " + s_.filename + " to " + target + ": " + std::strerror(errno));
  } else if (fd_ >= 0) {
    // Only a moved file becomes read-only: after a failed move the same file is
    // reopened, which a user other than root could no longer write. Through the
    // descriptor, as a name in the folder may be a link by now.
    ::fchmod(fd_, s_.rotatePerm);
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // After a failed rename this reopens the same file, and size_ is still at least maxSize. So the
  // next Write tries to rotate again.
  std::string e = openFile();
  if (!e.empty()) reportStderr("cannot reopen log file after rotation: " + e);
  // Runs after every rotation attempt that got this far, even when the rename failed.
  startCleanup();
}

namespace {

// Removes the rotated logs under folder named <prefix>...<ext> that are older than maxAge.
void removeOldLogs(const std::string& folder, const std::string& ext, const std::string& prefix,
                   std::chrono::hours maxAge) {
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    reportStderr("log clean-up: walking " + folder + ": " + ec.message());
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      reportStderr("log clean-up: walking " + folder + ": " + ec.message());
      break;
    }
    const auto& entry = *it;
    std::error_code ec2;
    if (entry.is_directory(ec2)) continue;
    std::string name = entry.path().filename().string();
    // Matches only by stem prefix and extension. Any such file in the folder tree whose
    // modification time is older than maxAge is removed; errors from remove are ignored.
    if (name.rfind(prefix, 0) != 0) continue;
    if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    auto mtime = entry.last_write_time(ec2);
    if (ec2) continue;
    if (now - mtime > maxAge) fs::remove(entry.path(), ec2);
  }
}

}  // namespace

void FileOutput::startCleanup() {
  fs::path p(s_.filename);
  std::string folder = p.parent_path().empty() ? "." : p.parent_path().string();
  std::string ext = p.extension().string();
  std::string prefix = p.stem().string();
  // With maxDays 7 this gives 168 hours.
  std::chrono::hours maxAge = std::chrono::hours(24) * s_.maxDays;
  std::lock_guard<std::mutex> g(cleanMu_);
  // The system may refuse a thread (its limit): the clean-up then waits for the
  // next rotation instead of ending the process.
  try {
    // The thread is kept so WaitCleanups can join it. Threads pile up in cleaners_ until then.
    cleaners_.emplace_back(removeOldLogs, folder, ext, prefix, maxAge);
  } catch (const std::system_error& e) {
    reportStderr(std::string("log clean-up not started: ") + e.what());
  }
}

void FileOutput::WaitCleanups() {
  std::vector<std::thread> ts;
  {
    std::lock_guard<std::mutex> g(cleanMu_);
    // Swapping under the lock and joining outside it lets a rotation start a new clean-up
    // meanwhile. That new thread is left for the next call.
    ts.swap(cleaners_);
  }
  for (auto& t : ts) {
    if (t.joinable()) t.join();
  }
}

std::string FileOutput::Write(TimePoint t, int /*level*/, const std::string& tagged) {
  std::string line = formatTimeHeader(t).first;
  line += tagged;
  line += '\n';
  // The check, a rotation and the write of one whole line under one exclusive
  // hold: no other task's line may pass the check before this one is counted.
  std::unique_lock<std::shared_mutex> ul(mu_);
  // The check comes before the write, so a file can go past maxSize by one line. With maxSize 100,
  // size 90 and a 30-byte line, the file grows to 120 and the next write rotates.
  if (size_.load() >= s_.maxSize) rotateLocked(t);
  // fd_ is -1 after Close, or when the reopen after a rotation failed.
  if (fd_ < 0) return "log file is closed";
  if (!writeAll(fd_, line)) return std::string("log write failed: ") + std::strerror(errno);
  size_ += static_cast<int64_t>(line.size());
  lines_++;
  return "";
}

void FileOutput::Flush() {
  // A shared hold, so flushes can run side by side but never together with a Write, rotation or
  // Close.
  std::shared_lock<std::shared_mutex> sl(mu_);
  if (fd_ >= 0) ::fsync(fd_);
}

void FileOutput::Close() {
  std::unique_lock<std::shared_mutex> ul(mu_);
  if (fd_ >= 0) {
    ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

// ---- memory --------------------------------------------------------------

std::string MemoryOutput::Write(TimePoint, int, const std::string& tagged) {
  std::lock_guard<std::mutex> g(mu_);
  // Keeps only the tagged text, without the time header.
  lines_.push_back(tagged);
  return "";
}

std::vector<std::string> MemoryOutput::Lines() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

std::string MemoryOutput::Text() {
  std::lock_guard<std::mutex> g(mu_);
  std::string s;
  for (const auto& l : lines_) {
    s += l;
    s += '\n';
  }
  return s;
}

// Searches the joined text, so a match may cross a line break.
bool MemoryOutput::Contains(std::string_view s) { return Text().find(s) != std::string::npos; }

void MemoryOutput::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  lines_.clear();
}

// ---- logger --------------------------------------------------------------

Logger::Logger() {
  outputs_ = std::make_shared<const std::vector<std::shared_ptr<Output>>>(
      std::vector<std::shared_ptr<Output>>{std::make_shared<ConsoleOutput>()});
}

void Logger::AddOutput(std::shared_ptr<Output> o) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::shared_ptr<Output>> next;
  // added_ false means the list still holds only the starting console. The first added output
  // therefore starts a fresh list instead of joining it.
  if (added_) next = *outputs_;
  added_ = true;
  next.push_back(std::move(o));
  outputs_ = std::make_shared<const std::vector<std::shared_ptr<Output>>>(std::move(next));
}

std::string Logger::AddConsole() {
  AddOutput(std::make_shared<ConsoleOutput>());
  return "";
}

std::string Logger::AddFile(const FileSettings& s) {
  auto [o, e] = FileOutput::Open(s);
  if (!o) return e;
  AddOutput(o);
  return "";
}

void Logger::RemoveOutput(const std::shared_ptr<Output>& o) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::shared_ptr<Output>> next;
  for (const auto& x : *outputs_) {
    // Compares pointers, so every entry of this same object is removed.
    if (x != o) next.push_back(x);
  }
  outputs_ = std::make_shared<const std::vector<std::shared_ptr<Output>>>(std::move(next));
}

void Logger::Close() {
  std::shared_ptr<const std::vector<std::shared_ptr<Output>>> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = outputs_;
    outputs_ = std::make_shared<const std::vector<std::shared_ptr<Output>>>();
    added_ = true;
  }
  // The outputs are closed outside mu_. A task that took its snapshot earlier may still write to
  // one, and a closed FileOutput then returns "log file is closed".
  for (const auto& o : *old) {
    o->Flush();
    o->Close();
    if (auto f = std::dynamic_pointer_cast<FileOutput>(o)) f->WaitCleanups();
  }
}

void Logger::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  outputs_ = std::make_shared<const std::vector<std::shared_ptr<Output>>>(
      std::vector<std::shared_ptr<Output>>{std::make_shared<ConsoleOutput>()});
  added_ = false;
  level_.store(LevelInformational);
}

void Logger::emit(int level, const std::string& msg) {
  std::shared_ptr<const std::vector<std::shared_ptr<Output>>> outs;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Only the pointer is copied under the lock. A list swapped in meanwhile does not affect this
    // message.
    outs = outputs_;
  }
  std::string tagged = LevelTag(level);
  tagged += msg;
  // One time for every output, so the same message carries the same header everywhere.
  TimePoint now = std::chrono::system_clock::now();
  for (const auto& o : *outs) {
    std::string e = o->Write(now, level, tagged);
    if (!e.empty()) reportStderr(e);
  }
}

Logger& Get() {
  // Made at first use, which is program load (the driver logs first); never destroyed
  // so that tasks still running at exit can log safely.
  static Logger* l = new Logger();
  return *l;
}

}  // namespace ferrow::log
