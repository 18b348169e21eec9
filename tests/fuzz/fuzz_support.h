#pragma once
// Helpers shared by the fuzz targets.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "log/log.h"

namespace fuzzsupport {

// A broken invariant: says which, and aborts so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Log lines are formatted as in the program, then dropped.
class DiscardOutput : public ferrow::log::Output {
 public:
  std::string Write(ferrow::log::TimePoint, int, const std::string&) override { return ""; }
};
inline void QuietLog() {
  static const bool once = [] {
    ferrow::log::Get().AddOutput(std::make_shared<DiscardOutput>());
    return true;
  }();
  (void)once;
}

// A file holding the input in a folder of its own (the storage root the readers
// are given), named by a path the readers open like any other. The readers never
// follow a link, so this is a real file rather than a /proc/self/fd entry.
class MemFile {
 public:
  MemFile() {
    char dir[] = "/tmp/fuzz-input-XXXXXX";
    if (!::mkdtemp(dir)) Fail("mkdtemp");
    root_ = dir;
    path_ = root_ + "/input.json";
  }
  ~MemFile() {
    ::unlink(path_.c_str());
    ::rmdir(root_.c_str());
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the content; returns the path.
  const std::string& Set(std::string_view data) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("open");
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) Fail("write");
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path_;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_, path_;
};

}  // namespace fuzzsupport
