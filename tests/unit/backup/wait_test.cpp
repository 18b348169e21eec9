// The wait for disk results: results and queued signals, the signal texts; the
// making of a job object (backup and restore alike); the server timestamp line.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/backup_impl.h"
#include "backup/restore/restore.h"
#include "backup/restore/restore_impl.h"
#include "log/log.h"
#include "status_fixture.h"
#include "task_refusal.h"

namespace ferrow::backup {
namespace {

// A job object with two disks whose status posts go nowhere (no status server set).
struct jobFixture : ::testing::Test {
  // The job is made through NewBackup, just as callers make it. Casting the released pointer to
  // backupImpl gives the tests access to waitingForDisks and to the job's status object.
  void SetUp() override {
    ::unsetenv("TAMSEL_RABBITMQ_SERVER");
    auto spec = std::make_shared<BackupSpec>();
    spec->Disks = std::vector<DiskSpec>(2);
    auto [job, e] = NewBackup(spec, std::make_shared<Config>(), true, nullptr);
    ASSERT_EQ(e, nullptr);
    impl.reset(static_cast<backupImpl*>(job.release()));
    // The memory output is added after the job is made, so it captures only lines logged by the
    // test bodies.
    mem = std::make_shared<log::MemoryOutput>();
    log::Get().AddOutput(mem);
  }
  void TearDown() override {
    // The output is removed before the job is reset, so lines from destroying the job are not
    // captured.
    log::Get().RemoveOutput(mem);
    impl.reset();
  }
  std::unique_ptr<backupImpl> impl;
  std::shared_ptr<log::MemoryOutput> mem;
  // There are two handles on each side, one for each disk in the spec.
  std::vector<diskHandle> src = std::vector<diskHandle>(2), dst = std::vector<diskHandle>(2);
  doneQueue done{2, "done"};
};

// With one result for disk 1 and a count of 1, the wait takes it, leaves 0, and sets that disk's
// close state. With an error result and a count of 2, the wait stops at the error after taking one
// result, leaves 1, and returns that same error.
TEST_F(jobFixture, ResultsAreTakenUntilTheCountOrAnError) {
  done.Send(diskBackupResult{nullptr, 1});
  auto [left, closeFailed, e] = impl->waitingForDisks(src, dst, 1, done);
  EXPECT_EQ(left, 0);
  EXPECT_FALSE(closeFailed);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(impl->status->Disks[1].CloseState, "done");

  const err::Err failure = err::NewErr("evddk-16000", "read failed");
  done.Send(diskBackupResult{failure, 0});
  std::tie(left, closeFailed, e) = impl->waitingForDisks(src, dst, 2, done);
  EXPECT_EQ(left, 1);  // one awaited result was not taken
  EXPECT_EQ(e, failure);
}

// Each signal is raised on the test thread before the wait starts. The wait must return terminated
// with nothing taken (left equals the count, 2) and log the line that belongs to that signal.
TEST_F(jobFixture, SignalsEndTheWaitAsTerminated) {
  struct sigCase {
    int signo;
    const char* line;
  };
  for (const sigCase& c : {sigCase{SIGTERM, "[I] A SIGTERM signal was received, let's terminate the backup job."},
                           sigCase{SIGINT, "[I] Linux signal interrupt was received, let's cancel the backup job."}}) {
    SCOPED_TRACE(c.signo);
    // The output is cleared on each pass, so the line check sees only the current signal's text.
    mem->Clear();
    // Queued before the wait begins, the signal must still wake it.
    ASSERT_EQ(::raise(c.signo), 0);
    auto [left, closeFailed, e] = impl->waitingForDisks(src, dst, 2, done);
    EXPECT_EQ(left, 2);
    EXPECT_FALSE(closeFailed);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), "ebackup-terminated");
    EXPECT_TRUE(mem->Contains(c.line)) << mem->Text();
  }
}

// With a count of 0 the wait returns at once and does not read the queued signal. The later wait
// with a count of 2 must still end as terminated, whether it reads the queued result or the signal
// first.
TEST_F(jobFixture, NothingAwaitedReadsNoSignal) {
  ASSERT_EQ(::raise(SIGTERM), 0);
  auto [left, closeFailed, e] = impl->waitingForDisks(src, dst, 0, done);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(e, nullptr);
  // Still queued for the next wait (which may take the result first).
  done.Send(diskBackupResult{nullptr, 0});
  std::tie(left, closeFailed, e) = impl->waitingForDisks(src, dst, 2, done);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "ebackup-terminated");
}

// Making the job installs a SIGTERM handler. Close must restore the default for both SIGINT and
// SIGTERM, and calling it a second time must leave them at the default.
TEST_F(jobFixture, CloseGivesTheSignalsTheirDefaultsBack) {
  struct sigaction sa {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &sa), 0);
  EXPECT_NE(sa.sa_handler, SIG_DFL);
  impl->Close();
  impl->Close();  // a second close does nothing
  for (int signo : {SIGINT, SIGTERM}) {
    ASSERT_EQ(::sigaction(signo, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
  }
}

// When the forwarding task is refused a start, the queue must install no handler, so SIGTERM stays
// at the default. It must log an error line, and Stop must still be callable.
TEST(SignalQueue, AForwarderThatCannotStartLeavesTheSignalsAlone) {
  auto mem = std::make_shared<log::MemoryOutput>();
  log::Get().AddOutput(mem);
  {
    testsupport::RefuseTaskStart refuse(1);
    signalQueue q(1, [] {});
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    q.Stop();
  }
  log::Get().RemoveOutput(mem);
  EXPECT_TRUE(mem->Contains("[E] Signals cannot be queued for this job: ")) << mem->Text();
}

// Both jobs are made the same way: no spec is an invalid spec; a failed library
// start is posted as the job's failure and returned, and leaves no signal queue.
TEST(JobObject, MakingTheJob) {
  using maker = std::function<std::pair<bool, err::Err>(const std::shared_ptr<BackupSpec>&, const err::Err&)>;
  // Each maker reduces its constructor to a pair of job made and error, so one loop checks backup
  // and restore the same way.
  const std::vector<std::pair<std::string, maker>> makers = {
      {"backup",
       [](const std::shared_ptr<BackupSpec>& spec, const err::Err& vddkErr) {
         auto [job, e] = NewBackup(spec, std::make_shared<Config>(), true, vddkErr);
         return std::pair{job != nullptr, e};
       }},
      {"restore",
       [](const std::shared_ptr<BackupSpec>& spec, const err::Err& vddkErr) {
         auto [job, e] = NewRestore(spec, std::make_shared<Config>(), true, vddkErr);
         return std::pair{job != nullptr, e};
       }},
  };
  ::unsetenv("TAMSEL_RABBITMQ_SERVER");
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    auto [noneMade, invalid] = make(nullptr, nullptr);
    EXPECT_FALSE(noneMade);
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->Code(), "ebackup-invalid-spec");

    auto mem = std::make_shared<log::MemoryOutput>();
    log::Get().AddOutput(mem);
    // A non-null library error passed to the maker must come back as the same error. The failed
    // status must be logged first, and no handler may be left installed.
    const err::Err vddkErr = err::NewErr("evddk-1", "VDDK_HOME is not set.");
    auto [made, e] = make(std::make_shared<BackupSpec>(), vddkErr);
    log::Get().RemoveOutput(mem);
    EXPECT_FALSE(made);
    EXPECT_EQ(e, vddkErr);
    EXPECT_TRUE(mem->Contains("[I] job status set to: failed")) << mem->Text();
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);  // no job object, no queued signals
  }
}

// A signal that comes while a job is still starting ends it before its next step,
// as the wait ends it: its line, the terminated state and end; nothing is mounted.
struct JobRun : statustest::StatusServiceTest {};

TEST_F(JobRun, SignalEndsTheStartSteps) {
  // Makes the job, queues the signal (a forwarding task moves it into the queue)
  // and runs the job.
  auto runAfter = [](auto make, auto op) {
    // The spec holds one disk of 1 << 20 bytes. If making the job fails, the error is returned
    // before any signal is raised.
    return [make, op](int signo) -> err::Err {
      auto spec = std::make_shared<BackupSpec>(statustest::MakeSpec({1 << 20}));
      auto [made, e] = make(spec);
      EXPECT_EQ(e, nullptr);
      if (!made) return e;
      auto& job = *made;
      EXPECT_EQ(::raise(signo), 0);
      // The loop polls up to 3000 times at 10 ms each, about 30 seconds, until the forwarding task
      // has moved the signal into the cancel channel. Without this wait the run could start before
      // the signal is queued.
      for (int i = 0; i < 3000 && job.cancelChan->chan().Size() == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(job.cancelChan->chan().Size(), 1u) << "the signal was not queued";
      err::Err runErr = op(job);
      EXPECT_EQ(job.status->Status, "terminated");
      // Closing each job restores the default handlers before the next case makes a new job.
      job.Close();
      return runErr;
    };
  };
  const std::vector<std::pair<std::string, std::function<err::Err(int)>>> runners = {
      {"backup", runAfter(
                     [](const auto& spec) {
                       auto [job, e] = NewBackup(spec, std::make_shared<Config>(), true, nullptr);
                       return std::pair{std::unique_ptr<backupImpl>(static_cast<backupImpl*>(job.release())), e};
                     },
                     [](backupImpl& j) { return j.Backup(); })},
      {"restore", runAfter(
                      [](const auto& spec) {
                        auto [job, e] = NewRestore(spec, std::make_shared<Config>(), true, nullptr);
                        return std::pair{std::unique_ptr<restoreImpl>(static_cast<restoreImpl*>(job.release())), e};
                      },
                      [](restoreImpl& j) { return j.Restore(); })},
  };
  for (const auto& [name, run] : runners) {
    for (auto [signo, line] : {std::pair{SIGTERM, "A SIGTERM signal was received, let's terminate the "},
                               std::pair{SIGINT, "Linux signal interrupt was received, let's cancel the "}}) {
      SCOPED_TRACE(name + " " + line);
      mem_->Clear();
      err::Err e = run(signo);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code(), "ebackup-terminated");
      // The expected line is the signal's text followed by the job kind, such as "backup job."
      EXPECT_TRUE(Logged("[I] " + std::string(line) + name + " job.")) << mem_->Text();
      EXPECT_TRUE(Logged("[I] The " + name + " job is terminated.")) << mem_->Text();
      // The proxy host line comes from a later start step, so its absence shows the job stopped
      // before that step.
      EXPECT_FALSE(mem_->Contains("Proxy server hostid")) << "a step after the signal ran:\n" << mem_->Text();
    }
  }
}

TEST(BackupJob, ServerTimestampLine) {
  struct tsCase {
    std::string timestamp;
    std::string want;
  };
  // The last field is read as milliseconds, and the delta is (now - timestamp) / 1000, cut toward
  // zero. For example, 5500 ms gives 5 and -5500 ms gives -5. A leading '+' and extra whitespace
  // are accepted. A field like "12x" is read as 12, giving (1765700005500 - 12) / 1000 =
  // 1765700005. The last two cases keep only the echoed text, with no zone or delta.
  const int64_t now = 1765700005500;
  const std::vector<tsCase> cases = {
      {"Mon 2026-12-14 1765700000000", "HELVOR timestamp: Mon 2026-12-14 1765700000000. Proxy timezone: CET,  "
                                       "time delta Porxy-HELVOR (sec): 5"},
      {"a b 1765700011000", "HELVOR timestamp: a b 1765700011000. Proxy timezone: CET,  time delta "
                            "Porxy-HELVOR (sec): -5"},
      {"  a\tb   +1765700000000 ", "HELVOR timestamp:   a\tb   +1765700000000 . Proxy timezone: CET,  time delta "
                                   "Porxy-HELVOR (sec): 5"},
      {"a b 12x", "HELVOR timestamp: a b 12x. Proxy timezone: CET,  time delta Porxy-HELVOR (sec): 1765700005"},
      {"100% 1765700000000", "HELVOR timestamp: 100% 1765700000000"},
      {"a b c d", "HELVOR timestamp: a b c d"},
  };
  for (const tsCase& c : cases) EXPECT_EQ(helvorTimestampText(c.timestamp, now, "CET"), c.want);

  auto mem = std::make_shared<log::MemoryOutput>();
  log::Get().AddOutput(mem);
  // The "%d" is logged as plain text, not used as a format directive.
  logHelvorTimestamp("50%d done");
  log::Get().RemoveOutput(mem);
  EXPECT_TRUE(mem->Contains("[I] HELVOR timestamp: 50%d done")) << mem->Text();
}

}  // namespace
}  // namespace ferrow::backup
