#include "backup/storage/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>
#include <thread>
#include <vector>

#include "backup/storage/random.h"
#include "test_support.h"

namespace fb = ferrow::backup;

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
  fb::ExecResult r = fb::RunProgram("/bin/sh", {"-c", "touch \"$0\"; echo started; exec sleep 600", started},
                                    fb::Capture::Combined, &cancel);
  raiser.join();
  EXPECT_EQ(r.failure, "signal: Terminated");
  EXPECT_EQ(r.output, "started\n");

  r = fb::RunProgram("/bin/sh", {"-c", "echo ran"}, fb::Capture::Combined, &cancel);
  EXPECT_EQ(r.failure, "start /bin/sh: cancelled");
  EXPECT_EQ(r.output, "");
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
