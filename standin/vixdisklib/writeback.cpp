// Write-back of a disk opened for writing while the writes go on.
#include <fcntl.h>

#include <system_error>

#include "standin.h"

namespace standin {

namespace {
// Written ranges go to the kernel in batches of about this many bytes.
constexpr uint64_t kBatchBytes = 8 << 20;
}  // namespace

WriteBack::~WriteBack() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  more_.notify_one();
  if (task_.joinable()) task_.join();
}

void WriteBack::Written(int fd, uint64_t offset, uint64_t length) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!task_.joinable()) {
      if (noTask_) return;
      try {
        task_ = std::thread([this, fd] { run(fd); });
      } catch (const std::system_error&) {
        noTask_ = true;  // no task to be had: the close's fsync writes everything
        return;
      }
    }
    if (!pending_.empty() && pending_.back().first + pending_.back().second == offset) {
      pending_.back().second += length;
    } else {
      pending_.emplace_back(offset, length);
    }
    pendingBytes_ += length;
    if (pendingBytes_ < kBatchBytes) return;
  }
  more_.notify_one();
}

void WriteBack::run(int fd) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    more_.wait(lk, [&] { return stop_ || pendingBytes_ >= kBatchBytes; });
    if (stop_) return;  // the close's fsync writes the rest
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.swap(pending_);
    pendingBytes_ = 0;
    lk.unlock();
    // Only starts the write-out, without waiting for it; a failure shows in the close's fsync.
    for (const auto& [offset, length] : ranges) {
      ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
    }
    lk.lock();
  }
}

}  // namespace standin
