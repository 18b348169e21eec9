#include "backup/storage/exec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

extern char** environ;

namespace ferrow::backup {

namespace {

// Children start with no blocked signals and default dispositions, whatever the
// job's own signal handling has set up.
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
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

}  // namespace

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
                      const sync::Cancellation* cancel) {
  ExecResult res;
  if (cancel && cancel->Cancelled()) {
    res.failure = "start " + path + ": cancelled";
    return res;
  }
  int p[2] = {-1, -1};
  if (capture != Capture::Discard && pipe2(p, O_CLOEXEC) != 0) {
    res.failure = "start " + path + ": " + errnoText(errno);
    return res;
  }
  UniqueFd readEnd(p[0]), writeEnd(p[1]);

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

  // A raised cancellation ends the program. The hook goes before the program is
  // reaped, so that its process id is never signalled once it may be reused.
  std::optional<sync::Cancellation::Hook> stop;
  if (cancel) stop.emplace(cancel, [pid] { ::kill(pid, SIGTERM); });

  if (capture != Capture::Discard) {
    char buf[8192];
    for (;;) {
      ssize_t n = read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        res.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }

  if (stop) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    stop.reset();
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      res.failure = "wait " + path + ": " + errnoText(errno);
      return res;
    }
  }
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
