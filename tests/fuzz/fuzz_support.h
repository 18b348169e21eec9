#pragma once
// Helpers shared by the fuzz targets.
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

// A file in memory holding the input, named by a path the readers open like any other.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) Fail("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the content; returns the path.
  const std::string& Set(std::string_view data) {
    if (::ftruncate(fd_, 0) != 0) Fail("ftruncate");
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n <= 0) Fail("pwrite");
      done += static_cast<size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace fuzzsupport
