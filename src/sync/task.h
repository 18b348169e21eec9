#pragma once
// The job's tasks are started through here. The system may refuse a new thread
// (its thread limit); that must fail the work the task was for, not end the
// process, and tests can make a start fail without reaching the real limit.
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace ferrow::sync {

// Asked before every start; true refuses it as the system refuses a thread at its
// limit (tests). An empty function refuses nothing.
using TaskRefusalFn = std::function<bool()>;

// Replace for tests; an empty function restores the default. Returns the old one.
TaskRefusalFn SetTaskRefusalForTest(TaskRefusalFn fn);

// Throws the system's error for a refused thread when a test refuses this start.
void RefuseTaskForTest();

// Starts fn on a new thread held by t (a std::thread or std::jthread). Returns ""
// or, when no thread could be made, the reason; t is left without a thread then.
template <class Thread, class Fn>
std::string StartTask(Thread& t, Fn&& fn) {
  try {
    RefuseTaskForTest();
    t = Thread(std::forward<Fn>(fn));
    return "";
  } catch (const std::system_error& e) {
    return e.what();
  }
}

}  // namespace ferrow::sync
