#pragma once
// Runs an external program directly with an argument list (never through a
// shell), so that texts from the job specification cannot change what runs.
#include <chrono>
#include <cstddef>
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
  // Hands the descriptor over to the caller, unclosed.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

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

// How much of a program's output is kept, and the note that ends output cut there.
inline constexpr std::size_t kOutputLimit = 64 * 1024;
inline constexpr const char* kOutputCutNote = "... (output cut at 64 KiB)";

struct ExecResult {
  // The captured output (empty with Capture::Discard): its first kOutputLimit
  // bytes, followed by kOutputCutNote when there was more.
  std::string output;
  // Empty when the program ran and ended with exit status 0; otherwise why not:
  // "exit status N", "signal: NAME", or why it could not be started.
  std::string failure;
  // The exit status, or -1 when the program did not start or was killed.
  int exitStatus = -1;
  // The runner ended the program, or kept it from starting, because of its time
  // limit or the cancellation: what it printed and how it ended answer nothing.
  bool cut = false;
  // The program was started (a failed start leaves whatever it was to do undone).
  bool started = false;

  bool ok() const { return failure.empty(); }
};

// How long a program that is being ended gets after SIGTERM before SIGKILL, how
// long after SIGKILL it is given up (a program stuck in the kernel outlives it),
// and how long output is still read once the program has ended (a child of it may
// hold the output open for far longer).
inline constexpr std::chrono::nanoseconds kKillGrace = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kGiveUpGrace = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kOutputGrace = std::chrono::milliseconds(250);

// What a raised cancellation does to a program.
enum class OnCancel {
  // The job is ending without it: it is not started, and one running is sent
  // SIGTERM at once and SIGKILL kKillGrace later, or sooner: kGiveUpGrace before
  // a positive cancelledLimit has passed since the cancellation, so that the
  // runner has returned by then.
  Cut,
  // It is part of the job's end: it still starts, and is over once it has run
  // cancelledLimit (positive) in all: its group gets SIGKILL kGiveUpGrace before
  // (one that has run longer is killed at once), and the failure is "cut short
  // after <limit>, the job is ending".
  Finish,
};

// Starts `path` with `args` (argv[0] is `path`), standard input from /dev/null,
// in a process group of its own, and waits for it to end. A positive timeLimit
// ends the group once it has passed: SIGTERM, then SIGKILL kKillGrace later; the
// failure is then "timed out after <limit>". When cancel is given and raised, the
// program is ended as onCancel says, and the result says how it ended (a program
// not started: "start <path>: cancelled"). A program that outlives SIGKILL by
// kGiveUpGrace is given up (left to end on its own) so that the caller never
// hangs; the failure then ends in "<path> did not end after SIGKILL".
// Output is read while the program runs (past kOutputLimit only to be dropped), so
// that it never blocks on a full pipe, and the cancellation and limits are acted on
// even while it writes without end. Once the program has ended, its output is read
// for at most kOutputGrace more (none past the point where the cancellation would
// cut it): what its children still write after that is lost, and they are left
// running.
ExecResult RunProgram(const std::string& path, const std::vector<std::string>& args, Capture capture,
                      const sync::Cancellation* cancel = nullptr,
                      std::chrono::nanoseconds timeLimit = std::chrono::nanoseconds::zero(),
                      std::chrono::nanoseconds cancelledLimit = std::chrono::nanoseconds::zero(),
                      OnCancel onCancel = OnCancel::Cut);

// Replaces kKillGrace, kOutputGrace and kGiveUpGrace (tests); returns the old ones.
struct ExecGraces {
  std::chrono::nanoseconds kill = kKillGrace;
  std::chrono::nanoseconds output = kOutputGrace;
  std::chrono::nanoseconds giveUp = kGiveUpGrace;
};
ExecGraces SetExecGracesForTest(ExecGraces graces);

// While set, the runner's SIGKILL is not sent: a program that ignores SIGTERM then
// outlives SIGKILL as one stuck in the kernel does (tests). Returns the old setting.
bool SetKillWithheldForTest(bool withheld);

}  // namespace ferrow::backup
