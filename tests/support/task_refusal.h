#pragma once
// Makes one task start fail as the system fails it at its thread limit, for the
// life of the object (tests).
#include <atomic>
#include <memory>

#include "sync/task.h"

namespace testsupport {

class RefuseTaskStart {
 public:
  // n counts the starts from now on: 1 refuses the next one.
  explicit RefuseTaskStart(int n) {
    auto count = std::make_shared<std::atomic<int>>(0);
    old_ = ferrow::sync::SetTaskRefusalForTest([count, n] { return ++*count == n; });
  }
  ~RefuseTaskStart() { ferrow::sync::SetTaskRefusalForTest(old_); }
  RefuseTaskStart(const RefuseTaskStart&) = delete;
  RefuseTaskStart& operator=(const RefuseTaskStart&) = delete;

 private:
  ferrow::sync::TaskRefusalFn old_;
};

}  // namespace testsupport
