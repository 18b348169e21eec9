#include "backup/storage/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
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
  EXPECT_FALSE(r.cut);  // it ended so by itself: that is its answer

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

TEST(RunProgram, CancellationInEachPhase) {
  // Output still held is read for as long as a test may run: only the
  // cancellation ends that wait.
  Graces graces({200ms, 600s});
  enum Phase { BeforeStart, Running, OutputHeld };
  struct Case {
    const char* what;
    Phase phase;
    // Given "$0" (a file name): writes its process id to "$0.pid", then makes "$0"
    // once it runs (OutputHeld: once it is about to end, leaving a child that
    // holds its output).
    const char* script;
    std::chrono::nanoseconds cancelledLimit;  // 0: the cancellation cuts at once
    const char* failure;
    bool cut;
    const char* output;
  };
  const char* sleeps = "echo $$ > \"$0.pid\"; echo started; touch \"$0\"; exec sleep 600";
  const char* holds = "echo $$ > \"$0.pid\"; sleep 600 & echo started; touch \"$0\"";
  const Case cases[] = {
      {"before its start", BeforeStart, sleeps, 0s, "start /bin/sh: cancelled", true, ""},
      {"before its start, with time", BeforeStart, "echo ran", 30s, "", false, "ran\n"},
      {"while it runs", Running, sleeps, 0s, "signal: Terminated", true, "started\n"},
      // Time after the cancellation: a program that ends within it answers as usual.
      {"while it runs, with time, ends", Running,
       "echo $$ > \"$0.pid\"; echo started; touch \"$0\"; sleep 0.2; echo done", 30s, "", false, "started\ndone\n"},
      // One that outlasts it is killed, SIGTERM ignored or not.
      {"while it runs, with time, hangs", Running,
       "trap '' TERM; echo $$ > \"$0.pid\"; echo started; touch \"$0\"; exec sleep 600", 300ms,
       "cut short after 300ms, the job is ending", true, "started\n"},
      // The program has ended: its status is its answer, the held output is let go.
      {"while its output is held", OutputHeld, holds, 0s, "", false, "started\n"},
      {"while its output is held, with time", OutputHeld, holds, 300ms, "", false, "started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string mark = dir.file("mark");
    ferrow::sync::Cancellation cancel;
    if (c.phase == BeforeStart) cancel.Cancel();
    std::thread raiser([&] {
      if (c.phase == BeforeStart) return;
      for (int i = 0; i < 1000 && !testsupport::Exists(mark); i++) std::this_thread::sleep_for(10ms);
      if (c.phase == OutputHeld) {
        // Once the program is reaped, only its output is awaited.
        const std::string proc = "/proc/" + std::to_string(std::stoi(testsupport::ReadFile(mark + ".pid")));
        for (int i = 0; i < 1000 && testsupport::Exists(proc); i++) std::this_thread::sleep_for(10ms);
      }
      cancel.Cancel();
    });
    auto run = std::async(std::launch::async, [&] {
      return fb::RunProgram("/bin/sh", {"-c", c.script, mark}, fb::Capture::Combined, &cancel, 0s, c.cancelledLimit,
                            c.cancelledLimit > 0s ? fb::OnCancel::Finish : fb::OnCancel::Cut);
    });
    // A bound on a hang, not a measure: the runner returns once the cancellation has acted.
    const bool ended = run.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended && testsupport::Exists(mark + ".pid")) kill(-std::stoi(testsupport::ReadFile(mark + ".pid")), SIGKILL);
    raiser.join();
    const fb::ExecResult r = run.get();
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.cut, c.cut);
    EXPECT_EQ(r.output, c.output);
    // What the program left behind goes with it.
    if (testsupport::Exists(mark + ".pid")) kill(-std::stoi(testsupport::ReadFile(mark + ".pid")), SIGKILL);
  }
}

TEST(RunProgram, EndsWithinTheCancelledLimitAndGivesUpWhatOutlivesSIGKILL) {
  // The program ignores SIGTERM. With SIGKILL withheld it outlives SIGKILL, as one
  // stuck in the kernel does: it is given up kGiveUpGrace (here 200 ms) after
  // SIGKILL, never the 600 s that SIGTERM gets before SIGKILL. What must not
  // happen gets 600 s; a future's wait of a minute bounds a hang, it measures nothing.
  Graces graces({600s, 250ms, 200ms});
  struct Case {
    const char* what;
    bool withheld;  // SIGKILL is not sent
    bool cancel;    // raised once it runs; else its time limit ends it
    std::chrono::nanoseconds timeLimit, cancelledLimit;
    fb::OnCancel onCancel;
    const char* failure;
  };
  const Case cases[] = {
      // Cut by the cancellation: SIGTERM at once, SIGKILL before its limit is up.
      {"cut", false, true, 0s, 1s, fb::OnCancel::Cut, "signal: Killed"},
      {"cut, outlives SIGKILL", true, true, 0s, 1s, fb::OnCancel::Cut, "/bin/sh did not end after SIGKILL"},
      // Its time limit sent SIGTERM before the cancellation came.
      {"timed out, then cut", false, true, 300ms, 1s, fb::OnCancel::Cut, "timed out after 300ms"},
      {"finish, outlives SIGKILL", true, true, 0s, 300ms, fb::OnCancel::Finish,
       "cut short after 300ms, the job is ending; /bin/sh did not end after SIGKILL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string mark = dir.file("mark");
    // Once timed out, it marks itself again, so that the cancellation comes after.
    const std::string script = std::string("trap 'touch \"$0.termed\"' TERM; echo $$ > \"$0.pid\"; touch \"$0\"; ") +
                               "while :; do sleep 0.05; done";
    const bool old = fb::SetKillWithheldForTest(c.withheld);
    ferrow::sync::Cancellation cancel;
    std::thread raiser([&] {
      const std::string waitFor = c.timeLimit > 0s ? mark + ".termed" : mark;
      for (int i = 0; i < 6000 && !testsupport::Exists(waitFor); i++) std::this_thread::sleep_for(10ms);
      if (c.cancel) cancel.Cancel();
    });
    auto run = std::async(std::launch::async, [&] {
      return fb::RunProgram("/bin/sh", {"-c", script, mark}, fb::Capture::Combined, &cancel, c.timeLimit,
                            c.cancelledLimit, c.onCancel);
    });
    const bool ended = run.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    const pid_t pid = testsupport::Exists(mark + ".pid") ? std::stoi(testsupport::ReadFile(mark + ".pid")) : 0;
    if (!ended && pid > 0) kill(-pid, SIGKILL);
    raiser.join();
    const fb::ExecResult r = run.get();
    fb::SetKillWithheldForTest(old);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_TRUE(r.cut);
    EXPECT_TRUE(r.started);
    // Given up: it still runs, and is left to end on its own (here: ended by the test).
    if (pid > 0) {
      EXPECT_EQ(running(pid), c.withheld);
      kill(-pid, SIGKILL);
    }
  }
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
    EXPECT_TRUE(r.cut);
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

TEST(RunProgram, KeepsOutputUpToItsBound) {
  const std::string limit(fb::kOutputLimit, 'x');
  const std::string cut = limit + fb::kOutputCutNote;
  struct Case {
    const char* what;
    size_t bytes;         // of 'x', written by the program
    const char* then;     // shell text after the writer (a redirection of it, a next command)
    fb::Capture capture;
    std::string output;
  };
  const Case cases[] = {
      {"below the bound", fb::kOutputLimit - 1, "", fb::Capture::Combined, limit.substr(1)},
      {"at the bound", fb::kOutputLimit, "", fb::Capture::Combined, limit},
      {"one byte more", fb::kOutputLimit + 1, "", fb::Capture::Combined, cut},
      {"far more", 10 << 20, "", fb::Capture::Combined, cut},
      {"far more on standard error", 10 << 20, ">&2", fb::Capture::Combined, cut},
      {"far more, standard output alone", 10 << 20, "", fb::Capture::Stdout, cut},
      {"below the bound on standard output, far more on standard error", fb::kOutputLimit - 1,
       "; head -c 10M /dev/zero >&2", fb::Capture::Stdout, limit.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string script = std::string("head -c \"$0\" /dev/zero | tr '\\0' x ") + c.then;
    fb::ExecResult r = fb::RunProgram("/bin/sh", {"-c", script, std::to_string(c.bytes)}, c.capture);
    // The program wrote all of it (it never blocked on a full pipe) and ended.
    EXPECT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.output.size(), c.output.size());
    EXPECT_TRUE(r.output == c.output) << "ends with: "
                                      << r.output.substr(r.output.size() - std::min<size_t>(r.output.size(), 64));
  }
}

TEST(RunProgram, ReturnsWhenTheProgramEndsThoughAChildWritesWithoutEnd) {
  // The child ends by itself at its next write once the runner has let go of the pipe.
  fb::ExecResult r = fb::RunProgram("/bin/sh", {"-c", "yes & exit 3"}, fb::Capture::Combined);
  EXPECT_EQ(r.failure, "exit status 3");
  // What the child wrote within the grace, bounded.
  std::string kept = r.output;
  const std::string note = fb::kOutputCutNote;
  if (kept.size() >= note.size() && kept.compare(kept.size() - note.size(), note.size(), note) == 0) {
    kept.resize(kept.size() - note.size());
  }
  EXPECT_LE(kept.size(), fb::kOutputLimit);
  EXPECT_EQ(kept.find_first_not_of("y\n"), std::string::npos);
}

TEST(RunProgram, CancellationOrTimeLimitEndsAProgramThatWritesWithoutEnd) {
  Graces graces({200ms, 250ms});
  const std::string limit = [] {
    std::string s;
    while (s.size() < fb::kOutputLimit) s += "y\n";
    return s.substr(0, fb::kOutputLimit);
  }();
  struct Case {
    const char* what;
    const char* script;  // writes without end; touches "$0" once more than the bound is written
    bool cancel;         // raised then; else a time limit of 1 s ends it
    const char* failure;
  };
  const char* writes = "yes | { head -c 100000; touch \"$0\"; exec cat; }";
  const std::string ignoring = std::string("trap '' TERM; ") + writes;
  const Case cases[] = {
      {"cancelled", writes, true, "signal: Terminated"},
      // SIGTERM is ignored (also by what it starts, which inherits that): SIGKILL ends it.
      {"cancelled, ignores SIGTERM", ignoring.c_str(), true, "signal: Killed"},
      {"timed out", writes, false, "timed out after 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string started = dir.file("started");
    ferrow::sync::Cancellation cancel;
    std::thread raiser([&] {
      if (!c.cancel) return;
      for (int i = 0; i < 1000 && access(started.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(10ms);
      cancel.Cancel();
    });
    fb::ExecResult r = fb::RunProgram("/bin/sh", {"-c", c.script, started}, fb::Capture::Combined,
                                      c.cancel ? &cancel : nullptr, c.cancel ? 0s : 1s);
    raiser.join();
    EXPECT_TRUE(testsupport::Exists(started));
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.exitStatus, -1);
    EXPECT_TRUE(r.output == limit + fb::kOutputCutNote) << r.output.size();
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
