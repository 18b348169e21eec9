/*
 * Implements the shared test helpers: a temporary folder removed on destruction, whole-file reads
 * and writes that throw on failure, and RunProcess. RunProcess forks a program with a merged
 * environment and collects its exit status, stdout and stderr.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when it is set and non-empty; otherwise /tmp.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ferrow-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Rotated logs are made read-only; make sure removal is not refused.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Reads until end of file, retrying on EINTR and stopping on any other error, then closes fd.
static void drain(int fd, std::string* into) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const std::string& cwd, bool stdoutClosed) {
  int outp[2], errp[2];
  // O_CLOEXEC closes the original pipe ends at exec. The copies made by dup2 onto 1 and 2 do not
  // carry the flag, so they stay open.
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (stdoutClosed) {
    close(outp[0]);
    outp[0] = -1;
  }
  std::map<std::string, std::string> full;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // An empty value removes the variable. Because the map is sorted, the child's environment is
    // in name order.
    if (v.empty()) full.erase(k); else full[k] = v;
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : full) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argcopy = argv;
  for (auto& s : argcopy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A test that ran the driver in-process ignores SIGPIPE; the child starts as a shell would start it.
    signal(SIGPIPE, SIG_DFL);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // execve does not search PATH, so argv[0] must be a path to the program. A failed chdir exits
    // 126, a failed exec 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent closes its write ends so that end of file arrives once the child closes its own.
  close(outp[1]);
  close(errp[1]);
  ProcessResult r;
  // stderr is drained on a thread while stdout is drained here, so a full pipe never blocks the
  // child.
  std::thread t([&] { drain(errp[0], &r.err); });
  if (outp[0] >= 0) drain(outp[0], &r.out);
  t.join();
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A signal becomes 128 + its number, so SIGKILL gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace testsupport
