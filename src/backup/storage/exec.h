#pragma once
// Runs an external program directly with an argument list (never through a
// shell), so that texts from the job specification cannot change what runs.
#include <string>
#include <vector>

#include "sync/cancel.h"

namespace ferrow::backup {

// Owns a file descriptor and closes it on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes the held descriptor (if any) and holds fd; returns the close's errno or 0.
  int reset(int fd = -1);

 private:
  int fd_;
};

// Writes all of data to fd; returns errno or 0.
int WriteAll(int fd, const std::string& data);

// What happens to the program's standard output and standard error.
enum class Capture {
  Combined,  // both captured into one text, in the order written
  Stdout,    // standard output captured, standard error discarded
  Discard,   // both discarded
};

struct ExecResult {
  // The captured output (empty with Capture::Discard).
  std::string output;
  // Empty when the program ran and ended with exit status 0; otherwise why not:
  // "exit status N", "signal: NAME", or why it could not be started.
  std::string failure;
  // The exit status, or -1 when the program did not start or was killed.
  int exitStatus = -1;

  bool ok() const { return failure.empty(); }
};

// Starts `path` with `args` (argv[0] is `path`), standard input from /dev/null,
// and waits for it to end. When cancel is given and raised (before or while it
// runs), the program is not started, or is sent SIGTERM, and the result says so.
ExecResult RunProgram(const std::string& path, const std::vector<std::string>& args, Capture capture,
                      const sync::Cancellation* cancel = nullptr);

}  // namespace ferrow::backup
