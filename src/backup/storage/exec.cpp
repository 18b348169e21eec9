#include "backup/storage/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "log/format.h"

extern char** environ;

namespace ferrow::backup {

namespace {

// Children start with no blocked signals and default dispositions, whatever the
// job's own signal handling has set up, each in a process group of its own, so
// that ending a program also ends what it started.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

std::string errnoText(int e) { return std::strerror(e); }

std::mutex g_gracesMu;
ExecGraces g_graces;
bool g_killWithheld = false;

bool killWithheld() {
  std::lock_guard<std::mutex> g(g_gracesMu);
  return g_killWithheld;
}

ExecGraces graces() {
  std::lock_guard<std::mutex> g(g_gracesMu);
  return g_graces;
}

// A started program, shared by the runner and the task that awaits its end. It
// is reaped under mu and signalled only under mu before that, so that a signal
// never reaches a process id that may have been given to another process.
struct Child {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  int waitErr = 0;
  // A byte on wakeWrite wakes the runner: the program has ended, or the
  // cancellation was raised.
  UniqueFd wakeRead, wakeWrite;

  void wake() {
    char b = 0;
    ssize_t n = write(wakeWrite.get(), &b, 1);  // a full pipe wakes the runner already
    (void)n;
  }
  bool ended() {
    std::lock_guard<std::mutex> g(mu);
    return reaped;
  }
  // The group is gone when the program left it and nothing else is in it.
  void signal(int sig) {
    if (sig == SIGKILL && killWithheld()) return;
    std::lock_guard<std::mutex> g(mu);
    if (reaped) return;
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
  }
};

// Runs on a task of its own: waits for the program's end (not for its output,
// which its children may hold open), reaps it and wakes the runner.
void awaitEnd(const std::shared_ptr<Child>& c) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(c->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> g(c->mu);
    int status = 0;
    pid_t r;
    while ((r = waitpid(c->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
      c->waitErr = errno;
    } else {
      c->status = status;
    }
    c->reaped = true;
  }
  c->wake();
}

void drainWakes(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// The captured output: its first kOutputLimit bytes; the rest is read and dropped,
// so that a program that writes without end neither blocks on a full pipe nor
// fills the job's memory.
class BoundedOutput {
 public:
  explicit BoundedOutput(std::string* kept) : kept_(kept) {}
  void append(const char* data, size_t n) {
    const size_t room = kOutputLimit - std::min(kept_->size(), kOutputLimit);
    kept_->append(data, std::min(n, room));
    if (n > room) cut_ = true;
  }
  // Adds the note that the output was cut, when it was.
  void finish() {
    if (cut_) kept_->append(kOutputCutNote);
  }

 private:
  std::string* kept_;
  bool cut_ = false;
};

// Reads at most budget bytes of what fd holds now into out: a budget, because a
// program that writes without end keeps the pipe from ever running dry, and the
// runner must get back to its cancellation and deadlines. False once fd is at its
// end (or fails).
bool readAvailable(int fd, BoundedOutput* out, size_t budget) {
  char buf[8192];
  while (budget > 0) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, budget));
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      budget -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

// How much one turn of the runner reads: a default pipe's worth.
constexpr size_t kReadBudget = 64 * 1024;

// What fd holds now, as a budget for its last read.
size_t queuedBytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// Milliseconds for poll until the earliest of the deadlines (-1: none), rounded up.
int pollTimeout(std::chrono::steady_clock::time_point now,
                std::initializer_list<std::optional<std::chrono::steady_clock::time_point>> deadlines) {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& d : deadlines) {
    if (d && (!first || *d < *first)) first = d;
  }
  if (!first) return -1;
  if (*first <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*first - now).count();
  return ms > 3600000 ? 3600000 : static_cast<int>(ms);
}

}  // namespace

ExecGraces SetExecGracesForTest(ExecGraces graces) {
  std::lock_guard<std::mutex> g(g_gracesMu);
  ExecGraces old = g_graces;
  g_graces = graces;
  return old;
}

bool SetKillWithheldForTest(bool withheld) {
  std::lock_guard<std::mutex> g(g_gracesMu);
  return std::exchange(g_killWithheld, withheld);
}

int UniqueFd::reset(int fd) {
  int rc = 0;
  if (fd_ >= 0 && close(fd_) != 0) rc = errno;
  fd_ = fd;
  return rc;
}

int WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

ExecResult RunProgram(const std::string& path, const std::vector<std::string>& args, Capture capture,
                      const sync::Cancellation* cancel, std::chrono::nanoseconds timeLimit,
                      std::chrono::nanoseconds cancelledLimit, OnCancel onCancel) {
  ExecResult res;
  const bool finish = onCancel == OnCancel::Finish && cancelledLimit > cancelledLimit.zero();
  if (cancel && !finish && cancel->Cancelled()) {
    res.failure = "start " + path + ": cancelled";
    res.cut = true;
    return res;
  }
  int p[2] = {-1, -1};
  if (capture != Capture::Discard && pipe2(p, O_CLOEXEC) != 0) {
    res.failure = "start " + path + ": " + errnoText(errno);
    return res;
  }
  UniqueFd readEnd(p[0]), writeEnd(p[1]);
  // Only the runner's end: the program's output stays blocking.
  if (readEnd.get() >= 0) fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

  auto child = std::make_shared<Child>();
  int w[2] = {-1, -1};
  if (pipe2(w, O_CLOEXEC | O_NONBLOCK) != 0) {
    res.failure = "start " + path + ": " + errnoText(errno);
    return res;
  }
  child->wakeRead.reset(w[0]);
  child->wakeWrite.reset(w[1]);

  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (capture == Capture::Discard) {
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(fa.get(), writeEnd.get(), 1);
  }
  if (capture == Capture::Combined) {
    posix_spawn_file_actions_adddup2(fa.get(), writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(path);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttr attr;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), environ);
  writeEnd.reset();  // the child holds its own copy; EOF comes when it exits
  if (rc != 0) {
    res.failure = "start " + path + ": " + errnoText(rc);
    return res;
  }
  child->pid = pid;
  res.started = true;

  std::thread waiter;
  try {
    waiter = std::thread(awaitEnd, child);
  } catch (const std::system_error& e) {
    child->signal(SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.failure = "wait " + path + ": " + e.what();
    res.cut = true;  // ended by the runner: no answer
    return res;
  }

  // A raised cancellation wakes the loop below, which ends the program.
  std::optional<sync::Cancellation::Hook> stop;
  if (cancel) stop.emplace(cancel, [child] { child->wake(); });

  using clock = std::chrono::steady_clock;
  const ExecGraces g = graces();
  const clock::time_point startedAt = clock::now();
  std::optional<clock::time_point> limitAt;
  if (timeLimit > timeLimit.zero()) limitAt = startedAt + timeLimit;
  std::optional<clock::time_point> cutAt;   // once the cancellation is seen: when it ends the run
  std::optional<clock::time_point> killBy;  // with OnCancel::Cut and a limit: SIGKILL is due by then
  int sent = 0;                            // the last signal sent to the group
  std::optional<clock::time_point> next;   // when it gets the next one (or is given up)
  std::optional<clock::time_point> readUntil;
  bool timedOut = false, cutShort = false, givenUp = false;
  bool outputOpen = readEnd.get() >= 0;
  BoundedOutput output(&res.output);
  auto send = [&](int sig, clock::time_point now) {
    child->signal(sig);
    sent = sig;
    next = now + (sig == SIGKILL ? g.giveUp : g.kill);
    if (sig == SIGTERM && killBy && *killBy < *next) next = killBy;
  };
  for (;;) {
    const clock::time_point now = clock::now();
    if (!cutAt && cancel && cancel->Cancelled()) {
      // SIGKILL comes kGiveUpGrace before the limit is up, so that even a program
      // that outlives it is over by then.
      const auto killAfter =
          std::chrono::duration_cast<clock::duration>(std::max(cancelledLimit - g.giveUp, cancelledLimit.zero()));
      if (finish) {
        cutAt = std::max(now, startedAt + killAfter);
      } else {
        cutAt = now;
        if (cancelledLimit > cancelledLimit.zero()) {
          killBy = now + killAfter;
          // One that its time limit already ended is killed by then too.
          if (sent == SIGTERM && *killBy < *next) next = killBy;
        }
      }
    }
    const bool cutDue = cutAt && now >= *cutAt;
    if (child->ended()) {
      if (!readUntil) readUntil = now + g.output;
      if (!outputOpen) break;
      if (now >= *readUntil || cutDue) {
        readAvailable(readEnd.get(), &output, queuedBytes(readEnd.get()));  // what is buffered still counts
        break;
      }
    } else if (sent == 0 && limitAt && now >= *limitAt) {
      timedOut = true;
      send(SIGTERM, now);
    } else if (sent == 0 && cutDue) {
      // A program given time after the cancellation has had it: it is killed
      // outright, so that the job ends within that time whatever the program does.
      cutShort = finish;
      send(finish ? SIGKILL : SIGTERM, now);
    } else if (sent == SIGTERM && (now >= *next || (cutDue && finish))) {
      send(SIGKILL, now);
    } else if (sent == SIGKILL && now >= *next) {
      givenUp = true;
      break;
    }

    // Only the deadlines that the state above acts on, so that one passed never spins the loop.
    std::optional<clock::time_point> due1, due2;
    if (child->ended()) {
      due1 = readUntil;
      due2 = cutAt;
    } else if (sent == 0) {
      due1 = limitAt;
      due2 = cutAt;
    } else {
      due1 = next;
      if (sent == SIGTERM && finish) due2 = cutAt;
    }
    pollfd fds[2] = {{child->wakeRead.get(), POLLIN, 0}, {readEnd.get(), POLLIN, 0}};
    if (poll(fds, outputOpen ? 2 : 1, pollTimeout(now, {due1, due2})) < 0) {
      if (errno == EINTR) continue;
      // Without poll only the program's end can be awaited.
      waiter.join();
      waiter = std::thread();
      outputOpen = false;
      continue;
    }
    if (fds[0].revents) drainWakes(child->wakeRead.get());
    if (outputOpen && fds[1].revents && !readAvailable(readEnd.get(), &output, kReadBudget)) {
      readEnd.reset();
      outputOpen = false;
    }
  }
  stop.reset();
  output.finish();
  res.cut = sent != 0;

  std::string cutText;
  if (timedOut) {
    cutText = "timed out after " + log::DurationString(timeLimit);
  } else if (cutShort) {
    cutText = "cut short after " + log::DurationString(cancelledLimit) + ", the job is ending";
  }
  if (givenUp) {
    // It outlived SIGKILL (a wait the kernel does not break off): its task reaps it
    // if it ever ends.
    waiter.detach();
    res.failure = (cutText.empty() ? "" : cutText + "; ") + path + " did not end after SIGKILL";
    return res;
  }
  if (waiter.joinable()) waiter.join();
  if (child->waitErr != 0) {
    res.failure = "wait " + path + ": " + errnoText(child->waitErr);
    return res;
  }
  if (!cutText.empty()) {
    res.failure = cutText;
    return res;
  }
  const int status = child->status;
  if (WIFEXITED(status)) {
    res.exitStatus = WEXITSTATUS(status);
    if (res.exitStatus != 0) res.failure = "exit status " + std::to_string(res.exitStatus);
  } else if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    res.failure = "signal: " + (name ? std::string(name) : std::to_string(WTERMSIG(status)));
  } else {
    res.failure = "unexpected wait status " + std::to_string(status);
  }
  return res;
}

}  // namespace ferrow::backup
