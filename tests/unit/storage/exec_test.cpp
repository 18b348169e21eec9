#include "backup/storage/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/storage/random.h"
#include "test_support.h"

namespace fb = ferrow::backup;
using namespace std::chrono_literals;

namespace {

// Sets the runner's graces for the object's life.
class Graces {
 public:
  explicit Graces(fb::ExecGraces g) : old_(fb::SetExecGracesForTest(g)) {}
  ~Graces() { fb::SetExecGracesForTest(old_); }
  Graces(const Graces&) = delete;
  Graces& operator=(const Graces&) = delete;

 private:
  fb::ExecGraces old_;
};

// Whether the process runs (and is not merely a zombie awaiting its parent).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST(RunProgram, CaptureModesAndStatus) {
  const std::string sh = "/bin/sh";
  const std::string script = "echo out; echo err >&2; echo out2; exit 3";
  fb::ExecResult r = fb::RunProgram(sh, {"-c", script}, fb::Capture::Combined);
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.failure, "exit status 3");
  EXPECT_FALSE(r.ok());

  r = fb::RunProgram(sh, {"-c", script}, fb::Capture::Stdout);
  EXPECT_EQ(r.output, "out\nout2\n");

  r = fb::RunProgram(sh, {"-c", "echo x; exit 0"}, fb::Capture::Discard);
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.exitStatus, 0);

  // Arguments reach the program as they are: no shell looks at them.
  r = fb::RunProgram("/bin/echo", {"a b", "$HOME;", "*"}, fb::Capture::Combined);
  EXPECT_EQ(r.output, "a b $HOME; *\n");

  r = fb::RunProgram(sh, {"-c", "kill -KILL $$"}, fb::Capture::Combined);
  EXPECT_EQ(r.failure, "signal: Killed");
  EXPECT_EQ(r.exitStatus, -1);

  r = fb::RunProgram("/nonexistent/prog", {}, fb::Capture::Combined);
  EXPECT_EQ(r.failure, "start /nonexistent/prog: No such file or directory");
  EXPECT_FALSE(r.ok());

  // Signals blocked in the caller are not blocked in the program.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  r = fb::RunProgram(sh, {"-c", "kill -TERM $$; sleep 5"}, fb::Capture::Combined);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.failure, "signal: Terminated");

  // Standard input is empty, so a program that reads it does not hang.
  r = fb::RunProgram("/bin/cat", {}, fb::Capture::Combined);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
}

TEST(RunProgram, CancellationEndsTheProgramOrKeepsItFromStarting) {
  ferrow::sync::Cancellation cancel;
  testsupport::TempDir dir;
  const std::string started = dir.file("started");
  // The program shows it runs and then waits far longer than any test runs; the
  // cancellation is raised once it runs.
  std::thread raiser([&] {
    for (int i = 0; i < 1000 && access(started.c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.Cancel();
  });
  fb::ExecResult r = fb::RunProgram("/bin/sh", {"-c", "echo started; touch \"$0\"; exec sleep 600", started},
                                    fb::Capture::Combined, &cancel);
  raiser.join();
  EXPECT_EQ(r.failure, "signal: Terminated");
  EXPECT_EQ(r.output, "started\n");

  r = fb::RunProgram("/bin/sh", {"-c", "echo ran"}, fb::Capture::Combined, &cancel);
  EXPECT_EQ(r.failure, "start /bin/sh: cancelled");
  EXPECT_EQ(r.output, "");
}

TEST(RunProgram, TimeLimitEndsTheProgramAndWhatItStarted) {
  Graces graces({200ms, 250ms});
  struct Case {
    const char* what;
    const char* script;  // writes the pid of a child of its own into "$0"
  };
  const Case cases[] = {
      {"ends at SIGTERM", "sleep 600 & echo $! > \"$0\"; echo started; wait"},
      // The child inherits the ignored SIGTERM too: only SIGKILL ends them.
      {"ignores SIGTERM", "trap '' TERM; sleep 600 & echo $! > \"$0\"; echo started; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string pidFile = dir.file("child");
    fb::ExecResult r = fb::RunProgram("/bin/sh", {"-c", c.script, pidFile}, fb::Capture::Combined, nullptr, 1s);
    EXPECT_EQ(r.failure, "timed out after 1s");
    EXPECT_EQ(r.exitStatus, -1);
    EXPECT_EQ(r.output, "started\n");
    // The signals went to the whole group: its child ends as well (soon, though
    // not necessarily before the runner returned).
    const pid_t child = std::stoi(testsupport::ReadFile(pidFile));
    for (int i = 0; i < 1000 && running(child); i++) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(child));
  }

  // Within its limit a program runs as without one.
  fb::ExecResult r = fb::RunProgram("/bin/sh", {"-c", "echo ok; exit 4"}, fb::Capture::Combined, nullptr, 600s);
  EXPECT_EQ(r.failure, "exit status 4");
  EXPECT_EQ(r.output, "ok\n");
}

TEST(RunProgram, ReturnsWhenTheProgramEndsThoughAChildHoldsItsOutput) {
  // The program leaves a child behind that keeps its output open for long; the
  // child's pid is the first line of the output.
  const char* script = "sleep 30 & echo $!; echo done >&2; exit 2";
  for (auto capture : {fb::Capture::Combined, fb::Capture::Stdout}) {
    fb::ExecResult r = fb::RunProgram("/bin/sh", {"-c", script}, capture);
    EXPECT_EQ(r.failure, "exit status 2");
    const size_t eol = r.output.find('\n');
    ASSERT_NE(eol, std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(eol + 1), capture == fb::Capture::Combined ? "done\n" : "");
    const pid_t child = std::stoi(r.output.substr(0, eol));
    // The runner did not wait for the child, and left it alone.
    EXPECT_TRUE(running(child));
    kill(child, SIGKILL);
  }
}

TEST(ProgramRandom, SeededSequenceRangeAndThreads) {
  fb::SeedRandom(123);
  std::vector<int32_t> a;
  for (int i = 0; i < 5; ++i) a.push_back(fb::RandomInt31());
  fb::SeedRandom(123);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fb::RandomInt31(), a[i]);

  std::vector<std::vector<int32_t>> drawn(4);
  std::vector<std::thread> ts;
  for (auto& d : drawn) {
    ts.emplace_back([&d] {
      for (int i = 0; i < 2000; ++i) d.push_back(fb::RandomInt31());
    });
  }
  for (auto& t : ts) t.join();
  std::set<int32_t> all;
  for (const auto& d : drawn) {
    for (int32_t v : d) {
      EXPECT_GE(v, 0);
      all.insert(v);
    }
  }
  EXPECT_GT(all.size(), 7990u);  // one shared sequence: threads do not repeat each other's values
}
