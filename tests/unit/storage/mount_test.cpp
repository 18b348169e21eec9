// Mount layer tests. Those named StorageHarness* mount for real and run only inside
// tests/harness/netns-run.sh (tests/e2e/storage/*.sh start them there); the rest
// run anywhere.
#include "backup/storage/mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "backup/storage/datastore.h"
#include "backup/storage/exec.h"
#include "storage_fixture.h"
#include "sync/clock.h"
#include "sync/task.h"

using namespace std::chrono_literals;

namespace {

bool inHarness() {
  const char* h = std::getenv("FERROW_HARNESS");
  return h && std::string(h) == "1";
}
std::string externalIp() {
  const char* ip = std::getenv("FERROW_HARNESS_EXTERNAL_IP");
  return ip ? ip : "";
}

// The lab folder behind an export; made when missing.
std::string makeExport(const std::string& host, const std::string& share) {
  std::string dir = std::string(std::getenv("FERROW_LAB_EXPORTS")) + "/" + host + share;
  EXPECT_EQ(fb::MkdirAll(dir, 0755), "");
  return dir;
}

// Runs fn in a child process (another process of the same job on this host);
// true when it returned true.
bool inChild(const std::function<bool()>& fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Sets an environment variable for the object's life.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvVar() { unsetenv(name_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
};

class StorageHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inHarness() || externalIp().empty()) GTEST_SKIP() << "runs inside tests/harness/netns-run.sh";
    auto [cmds, err] = fb::findMountCommandPaths();
    ASSERT_EQ(err, "");
    tools = cmds;
    hostid = fb::getHostid().first;
    ASSERT_FALSE(hostid.empty());
  }
  fb::MountCommands tools;
  std::string hostid;
  static constexpr uint64_t kBlock = 1048576;

  std::pair<fb::MountPoints, std::string> mount(uint64_t job, const std::map<std::string, fb::NfsInfo>& nfs,
                                                const std::string& mountPt = "") {
    return fb::mountNfs(tools.mountCmd, tools.mountpointCmd, job, nfs, kBlock, 0, mountPt);
  }
  bool mounted(const std::string& folder) { return fb::isMounted(tools.mountpointCmd, folder); }
};

}  // namespace

// ---- anywhere ----

TEST(MountFolder, PathAndMarkerForms) {
  EXPECT_EQ(fb::mountFolderPath({"10.0.0.5", "/exports/fs1"}, 42), "/helvorkelpra/helvorkelpra__exports_fs1_10.0.0.5_42");
  EXPECT_EQ(fb::markerPath("/m", "vm-7", "a8c0", 42), "/m/.vm-7.a8c0.42");
  // A machine id from the job file cannot move the marker out of the folder.
  EXPECT_EQ(fb::markerPath("/m", "x/../../etc/y", "a8c0", 42), "/m/.x_.._.._etc_y.a8c0.42");
}

TEST(MountPointTest, ProgramExitStatus) {
  TempDir dir;
  auto [cmds, err] = fb::findMountCommandPaths();
  ASSERT_EQ(err, "");
  ASSERT_FALSE(cmds.mountpointCmd.empty());
  EXPECT_TRUE(fb::isMounted(cmds.mountpointCmd, "/proc"));
  EXPECT_FALSE(fb::isMounted(cmds.mountpointCmd, dir.path()));
  EXPECT_FALSE(fb::isMounted("", "/proc"));  // no mountpoint program: never mounted
}

TEST(LocalHost, LoopbackAndLocalAddresses) {
  const std::set<std::string> local{"10.1.2.3"};
  EXPECT_EQ(fb::checkNfsHost(local, "10.1.2.3"), std::make_pair(true, std::string()));
  EXPECT_EQ(fb::checkNfsHost(local, "127.0.0.9"), std::make_pair(true, std::string()));
  EXPECT_EQ(fb::checkNfsHost(local, "::1"), std::make_pair(true, std::string()));
  EXPECT_EQ(fb::checkNfsHost(local, "::ffff:10.1.2.3"), std::make_pair(true, std::string()));
  EXPECT_EQ(fb::checkNfsHost(local, "10.1.2.4"), std::make_pair(false, std::string()));
  EXPECT_EQ(fb::checkNfsHost({}, "192.0.2.1"), std::make_pair(false, std::string()));
  for (const auto& ip : fb::getExternalIps()) {
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
}

TEST(MarkerFiles, CountOnlyThisHostAndJob) {
  TempDir dir;
  EXPECT_TRUE(fb::isAllBackupDone(dir.path(), "X", 42));
  for (const char* n : {".vm-7.X.43", ".vm-7.Y.42", "vm-7.X.42x", ".vm-7.X.420", "other"}) WriteFile(dir.file(n), "");
  EXPECT_TRUE(fb::isAllBackupDone(dir.path(), "X", 42));
  WriteFile(dir.file(".vm-9.X.42"), "");
  EXPECT_FALSE(fb::isAllBackupDone(dir.path(), "X", 42));

  // A folder that cannot be listed counts as free.
  LogCapture log;
  EXPECT_TRUE(fb::isAllBackupDone(dir.file("missing"), "X", 42));
  EXPECT_TRUE(log.Contains("[E] Command to list directory failed: ("));
}

TEST(MarkerFiles, CreateAndRemove) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, ""), "");
  EXPECT_TRUE(Exists(dir.file(".vm-1.X.42")));
  EXPECT_TRUE(log.Contains("Backup started marker file created: " + dir.file(".vm-1.X.42")));
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, "done"), "");
  EXPECT_FALSE(Exists(dir.file(".vm-1.X.42")));
  EXPECT_TRUE(log.Contains("Backup started marker file cleaned up: " + dir.file(".vm-1.X.42")));
  // A second removal fails, is logged and still succeeds.
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, "done"), "");
  EXPECT_TRUE(log.Contains("[E] Command to remove (" + dir.file(".vm-1.X.42") + ") failed: (remove " +
                           dir.file(".vm-1.X.42") + ": No such file or directory)"));
  // Making it fails in a missing folder, with the reason in the text.
  std::string err = fb::touchFile(dir.file("missing"), "vm-1", "X", 42, "");
  EXPECT_EQ(err, "Command touch finished with error: open " + dir.file("missing/.vm-1.X.42") +
                     ": No such file or directory, desc ()");
}

// Another run of the same job and machine in a process of its own: it makes its
// marker and holds it until release() (or dies without removing it).
class OtherRun {
 public:
  OtherRun(const std::string& folder, bool removeAtEnd) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      char b = fb::touchFile(folder, "vm-1", "X", 42, "").empty() ? 1 : 0;
      if (write(ready[1], &b, 1) != 1) _exit(1);
      if (read(go[0], &b, 1) < 0) _exit(1);
      if (removeAtEnd) fb::touchFile(folder, "vm-1", "X", 42, "done");
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char b = 0;
    made_ = read(ready[0], &b, 1) == 1 && b == 1;
    close(ready[0]);
  }
  ~OtherRun() { release(); }
  OtherRun(const OtherRun&) = delete;
  OtherRun& operator=(const OtherRun&) = delete;
  bool made() const { return made_; }
  void release() {
    if (go_ >= 0) close(go_);
    go_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool made_ = false;
};

std::vector<std::string> markersIn(const std::string& dir) {
  std::vector<std::string> names;
  EXPECT_EQ(fb::ListDirNames(dir, &names), "");
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MarkerFiles, EachRunOfOneJobAndMachineHasItsOwn) {
  TempDir dir;
  const std::string own = ".vm-1." + std::to_string(getpid()) + ".X.42";
  OtherRun first(dir.path(), true);
  ASSERT_TRUE(first.made());
  ASSERT_EQ(markersIn(dir.path()), std::vector<std::string>{".vm-1.X.42"});

  // This run finds the name held: it marks under a name of its own, which the
  // count sees, and renews that one when it marks again (the re-check).
  LogCapture log;
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, ""), "");
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, ""), "");
  EXPECT_EQ(markersIn(dir.path()), (std::vector<std::string>{own, ".vm-1.X.42"}));
  EXPECT_TRUE(log.Contains("Backup started marker file created: " + dir.file(own)));

  // Its end removes its own marker only: the first run's still holds the folder.
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, "done"), "");
  EXPECT_EQ(markersIn(dir.path()), std::vector<std::string>{".vm-1.X.42"});
  EXPECT_FALSE(fb::isAllBackupDone(dir.path(), "X", 42));
  first.release();
  EXPECT_TRUE(fb::isAllBackupDone(dir.path(), "X", 42));

  // And the other way round: the first run ends while the second goes on.
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, ""), "");
  OtherRun second(dir.path(), true);
  ASSERT_TRUE(second.made());
  EXPECT_EQ(markersIn(dir.path()).size(), 2u);
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, "done"), "");
  EXPECT_EQ(markersIn(dir.path()).size(), 1u);
  EXPECT_FALSE(fb::isAllBackupDone(dir.path(), "X", 42));
  second.release();
  EXPECT_TRUE(fb::isAllBackupDone(dir.path(), "X", 42));
}

TEST(MarkerFiles, ARunThatDiedHoldsNothing) {
  TempDir dir;
  // A run killed before its end left the plain marker: the next run takes it
  // over (no second name) and its end leaves no marker, as a retry always did.
  {
    OtherRun killed(dir.path(), false);
    ASSERT_TRUE(killed.made());
  }
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, ""), "");
  EXPECT_EQ(markersIn(dir.path()), std::vector<std::string>{".vm-1.X.42"});
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, "done"), "");
  EXPECT_TRUE(markersIn(dir.path()).empty());

  // A run's end removes no marker but its own: not a live run's, and not one
  // left under a name of its own by a run that died, nor another machine's.
  const std::vector<std::string> kept{".vm-1.12345.X.42", ".vm-1.12345-2.X.42", ".vm-2.X.42"};
  for (const auto& n : kept) WriteFile(dir.file(n), "");
  OtherRun live(dir.path(), true);
  ASSERT_TRUE(live.made());
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, ""), "");
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, "done"), "");
  std::vector<std::string> want = kept;
  want.push_back(".vm-1.X.42");  // the live run's
  std::sort(want.begin(), want.end());
  EXPECT_EQ(markersIn(dir.path()), want);
}

TEST(Unmount, InPlaceFoldersAreNeverTouched) {
  TempDir dir;
  LogCapture log;
  fb::unmountNfs("/bin/false", "X", 1, {{"ds", dir.path()}});
  EXPECT_TRUE(Exists(dir.path()));
  EXPECT_FALSE(log.Contains("Unmounting"));
}

TEST(Unmount, OnlyFoldersOfTheProgramsOwnFormAreReleased) {
  // An export used in place names any folder; one that only starts like a mount
  // folder is neither unmounted nor removed.
  storagetest::StorageRoot root;
  TempDir tools;
  const std::string umount = tools.file("umount");
  WriteFile(umount, "#!/bin/sh\necho \"$2\" >> " + tools.file("calls") + "\n");
  ASSERT_EQ(chmod(umount.c_str(), 0755), 0);
  ASSERT_EQ(fb::MkdirAll(root.root() + "/victim", 0755), "");
  ASSERT_EQ(fb::MkdirAll(root.mountFolder("x/deeper"), 0755), "");
  ASSERT_EQ(fb::MkdirAll(root.mountFolder("_s_h_1"), 0755), "");
  LogCapture log;
  fb::unmountNfs(umount, "X", 1,
                 {{"a", root.mountFolder("_s_h_1/../../victim")},
                  {"b", root.mountFolder("x/deeper")},
                  {"c", root.mountFolder("_s_h_1/")},
                  {"d", root.mountFolder("_s_h_1")}});
  EXPECT_EQ(ReadFile(tools.file("calls")), root.mountFolder("_s_h_1") + "\n");
  EXPECT_TRUE(Exists(root.root() + "/victim"));
  EXPECT_TRUE(Exists(root.mountFolder("x/deeper")));
  EXPECT_FALSE(Exists(root.mountFolder("_s_h_1")));
}

TEST(Unmount, AHangingUmountIsEndedAtItsTimeLimit) {
  storagetest::StorageRoot root;
  TempDir tools;
  const std::string umount = tools.file("umount");
  WriteFile(umount, "#!/bin/sh\necho hanging\nexec sleep 600\n");
  ASSERT_EQ(chmod(umount.c_str(), 0755), 0);
  const std::string folder = root.mountFolder("_s_h_1");
  ASSERT_EQ(fb::MkdirAll(folder, 0755), "");
  const fb::ProgramTimeLimits old = fb::SetProgramTimeLimitsForTest({fb::kMountTimeLimit, 300ms});
  LogCapture log;
  fb::unmountNfs(umount, "X", 1, {{"a", folder}});
  fb::SetProgramTimeLimitsForTest(old);
  // The program's output is logged with its line feed escaped, within the one record.
  EXPECT_TRUE(log.Contains("Command finished with status: (timed out after 300ms), desc (hanging\\n)"));
  EXPECT_TRUE(log.Contains("[W] Unmount of " + folder + " did not end; it may stay mounted"));
  EXPECT_TRUE(log.Contains("Removing directory " + folder + "..."));
  EXPECT_FALSE(Exists(folder));
}

// Sets the limits of the host programs, and raises a cancellation that the job's
// pauses (and so its programs) follow, for the object's life.
class SignalledJob {
 public:
  explicit SignalledJob(fb::ProgramTimeLimits limits, bool signalled = true)
      : old_(fb::SetProgramTimeLimitsForTest(limits)), pauses_(cancel_) {
    if (signalled) cancel_->Cancel();
  }
  ~SignalledJob() { fb::SetProgramTimeLimitsForTest(old_); }
  SignalledJob(const SignalledJob&) = delete;
  SignalledJob& operator=(const SignalledJob&) = delete;

 private:
  fb::ProgramTimeLimits old_;
  std::shared_ptr<ferrow::sync::Cancellation> cancel_ = std::make_shared<ferrow::sync::Cancellation>();
  ferrow::sync::CancelPauses pauses_;
};

// Raises the cancellation of a SignalledJob made unsignalled once file exists (for
// at most a minute), for the object's life.
class RaiseWhen {
 public:
  RaiseWhen(std::shared_ptr<ferrow::sync::Cancellation> cancel, std::string file)
      : t_([cancel, file] {
          // A job signalled already runs no program: nothing to wait for then.
          for (int i = 0; i < 6000 && !cancel->Cancelled() && !Exists(file); i++) std::this_thread::sleep_for(10ms);
          cancel->Cancel();
        }) {}

 private:
  std::jthread t_;
};

TEST(Unmount, ASignalledJobStillUnmountsWithinItsShortLimit) {
  // Only the unmount that must be cut gets a short limit: one that ends has one
  // that no loaded machine reaches.
  struct Case {
    const char* what;
    const char* script;  // the umount program; "$2" is the folder
    std::chrono::nanoseconds limit;
    bool cut;
  };
  const Case cases[] = {
      {"umount ends", "#!/bin/sh\necho \"$2\" >> \"$(dirname \"$0\")/calls\"\n", 600s, false},
      {"umount hangs", "#!/bin/sh\ntrap '' TERM\necho hanging\nexec sleep 600\n", 300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    storagetest::StorageRoot root;
    TempDir tools;
    const std::string umount = tools.file("umount");
    WriteFile(umount, c.script);
    ASSERT_EQ(chmod(umount.c_str(), 0755), 0);
    const std::string folder = root.mountFolder("_s_h_1");
    ASSERT_EQ(fb::MkdirAll(folder, 0755), "");
    LogCapture log;
    {
      SignalledJob job({fb::kMountTimeLimit, fb::kToolTimeLimit, c.limit});
      fb::unmountNfs(umount, "X", 1, {{"a", folder}});
    }
    EXPECT_TRUE(log.Contains("Unmounting " + folder + "..."));
    // (Killed as soon as it runs, it may not have printed yet.)
    EXPECT_EQ(log.Contains("Command finished with status: (cut short after 300ms, the job is ending), desc ("), c.cut);
    EXPECT_EQ(log.Contains("[W] Unmount of " + folder + " did not end; it may stay mounted"), c.cut);
    if (!c.cut) {
      EXPECT_EQ(ReadFile(tools.file("calls")), folder + "\n");
    }
    EXPECT_FALSE(Exists(folder));  // never mounted here, so the removal works either way
  }
}

// Three mount folders of one job, made.
fb::MountPoints threeFolders(const storagetest::StorageRoot& root) {
  fb::MountPoints table;
  for (const char* f : {"_a_h_1", "_b_h_1", "_c_h_1"}) {
    table[f] = root.mountFolder(f);
    EXPECT_EQ(fb::MkdirAll(table[f], 0755), "");
  }
  return table;
}

// An umount program that records its call, and waits (a minute at most) until
// all three unmounts have started; then it notes its folder in "together" and
// ends. One after the other, each would wait in vain.
const char* const kUmountTogether =
    "#!/bin/sh\nd=$(dirname \"$0\")\necho $$ >> \"$d/calls\"\ntouch \"$d/started\"\n"
    "i=0; while [ \"$(wc -l < \"$d/calls\")\" -lt 3 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
    "[ \"$(wc -l < \"$d/calls\")\" -ge 3 ] || exit 1\n"
    "echo \"$2\" >> \"$d/together\"\n";

TEST(Unmount, TheUnmountsOfASignalledJobRunSideBySide) {
  // Signalled before the end (and so before the first unmount), or during the
  // first unmount of the end: either way the three run at once.
  for (bool beforeTheEnd : {true, false}) {
    SCOPED_TRACE(beforeTheEnd ? "signal before the end" : "signal during the first unmount");
    storagetest::StorageRoot root;
    TempDir tools;
    const std::string umount = tools.file("umount");
    WriteFile(umount, kUmountTogether);
    ASSERT_EQ(chmod(umount.c_str(), 0755), 0);
    const fb::MountPoints table = threeFolders(root);
    LogCapture log;
    {
      auto cancel = std::make_shared<ferrow::sync::Cancellation>();
      const fb::ProgramTimeLimits old = fb::SetProgramTimeLimitsForTest({fb::kMountTimeLimit, 600s, 600s});
      ferrow::sync::CancelPauses pauses(cancel);
      if (beforeTheEnd) cancel->Cancel();
      {
        RaiseWhen raise(cancel, tools.file("started"));
        fb::unmountNfs(umount, "X", 1, table);
      }
      fb::SetProgramTimeLimitsForTest(old);
    }
    const std::string together = Exists(tools.file("together")) ? ReadFile(tools.file("together")) : "";
    for (const auto& [k, folder] : table) {
      EXPECT_NE(together.find(folder + "\n"), std::string::npos) << together;
      EXPECT_TRUE(log.Contains("Unmounting " + folder + "..."));
      EXPECT_FALSE(Exists(folder));
    }
    EXPECT_FALSE(log.Contains("may stay mounted"));
  }
}

TEST(Unmount, AnUnsignalledJobUnmountsOneAfterAnother) {
  storagetest::StorageRoot root;
  TempDir tools;
  const std::string umount = tools.file("umount");
  WriteFile(umount, "#!/bin/sh\nd=$(dirname \"$0\")\necho \"start $2\" >> \"$d/calls\"\nsleep 0.1\n"
                    "echo \"end $2\" >> \"$d/calls\"\n");
  ASSERT_EQ(chmod(umount.c_str(), 0755), 0);
  const fb::MountPoints table = threeFolders(root);
  LogCapture log;
  fb::unmountNfs(umount, "X", 1, table);
  std::string want;
  for (const auto& [k, folder] : table) want += "start " + folder + "\nend " + folder + "\n";
  EXPECT_EQ(ReadFile(tools.file("calls")), want);
  // Each folder's lines before the next one's.
  const std::string text = log.Text();
  size_t at = 0;
  for (const auto& [k, folder] : table) {
    for (const std::string& line : {"Unmounting " + folder + "...", "Removing directory " + folder + "..."}) {
      const size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << text;
      at = found;
    }
  }
}

TEST(Unmount, AnUnmountWithoutATaskOrAProgramStillEnds) {
  // The system refuses the unmounts' tasks (a process limit): each runs on the
  // calling flow. A program that cannot be started names its folder.
  struct Case {
    const char* what;
    bool refuseTasks;
    bool program;  // the umount program exists
  };
  const Case cases[] = {
      {"no thread", true, true},
      {"no program", false, false},
  };
  for (const auto& c : cases) {
    for (bool signalled : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (signalled ? ", signalled" : ""));
      storagetest::StorageRoot root;
      TempDir tools;
      const std::string umount = tools.file("umount");
      if (c.program) {
        WriteFile(umount, "#!/bin/sh\necho \"$2\" >> \"$(dirname \"$0\")/calls\"\n");
        ASSERT_EQ(chmod(umount.c_str(), 0755), 0);
      }
      const fb::MountPoints table = threeFolders(root);
      LogCapture log;
      {
        SignalledJob job({fb::kMountTimeLimit, 600s, 600s}, signalled);
        const ferrow::sync::TaskRefusalFn old =
            ferrow::sync::SetTaskRefusalForTest(c.refuseTasks ? ferrow::sync::TaskRefusalFn([] { return true; })
                                                              : ferrow::sync::TaskRefusalFn());
        fb::unmountNfs(umount, "X", 1, table);
        ferrow::sync::SetTaskRefusalForTest(old);
      }
      for (const auto& [k, folder] : table) {
        EXPECT_TRUE(log.Contains("Unmounting " + folder + "..."));
        EXPECT_EQ(log.Contains("[W] Unmount of " + folder + " did not end; it may stay mounted"), !c.program)
            << log.Text();
        EXPECT_FALSE(Exists(folder));
        EXPECT_EQ(log.Contains("The unmount of " + folder + " could not get a task of its own"), c.refuseTasks);
      }
      if (c.program) {
        const std::string calls = ReadFile(tools.file("calls"));
        EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 3) << calls;
      }
    }
  }
}

TEST(MountTable, AMountedFolderHoldsItsOwnShare) {
  TempDir dir;
  const std::string table = dir.file("mtab");
  WriteFile(table,
            "proc /proc proc rw 0 0\n"
            "nfs1.lab:/backup/sub /m/f nfs rw 0 0\n"
            "nfs1.lab:/old /m/g nfs rw 0 0\n"
            "nfs1.lab:/backup_sub/ /m/g nfs rw 0 0\n"
            "nfs1.lab:/ /m/root nfs rw 0 0\n"
            "nfs1.lab:/s /m/with\\040blank nfs rw 0 0\n");
  fb::SetMountTableForTest(table);
  struct Case {
    const char* folder;
    const char* server;
    const char* failure;  // "" : used
  };
  const Case cases[] = {
      {"/m/f", "nfs1.lab:/backup/sub", ""},
      {"/m/f", "nfs1.lab:/backup/sub//", ""},
      {"/m/f", "nfs1.lab:/backup_sub", "Mountpoint /m/f is mounted from nfs1.lab:/backup/sub, not from nfs1.lab:/backup_sub"},
      {"/m/f", "nfs2.lab:/backup/sub", "Mountpoint /m/f is mounted from nfs1.lab:/backup/sub, not from nfs2.lab:/backup/sub"},
      // The last entry is the mount on top.
      {"/m/g", "nfs1.lab:/backup_sub", ""},
      {"/m/g", "nfs1.lab:/old", "Mountpoint /m/g is mounted from nfs1.lab:/backup_sub/, not from nfs1.lab:/old"},
      {"/m/root", "nfs1.lab:/", ""},
      {"/m/with blank", "nfs1.lab:/s", ""},
      {"/m/none", "nfs1.lab:/s", "Mountpoint /m/none is mounted from an unknown share, not from nfs1.lab:/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.server);
    EXPECT_EQ(fb::checkMountedShare(c.folder, c.server), c.failure);
  }
  fb::SetMountTableForTest(dir.file("missing"));
  EXPECT_EQ(fb::checkMountedShare("/m/f", "nfs1.lab:/backup/sub"),
            "Mountpoint /m/f is mounted from an unknown share, not from nfs1.lab:/backup/sub");
  fb::SetMountTableForTest("");
}

TEST(MountTable, AFolderIsFoundByItsResolvedPath) {
  // The kernel's table (and a mount program) names a folder with the links on
  // its way resolved: "root" is a link to "big", as a mount root may be.
  TempDir dir;
  const std::string real = dir.path() + "/big";
  for (const char* f : {"f", "g", "h", "s"}) ASSERT_EQ(fb::MkdirAll(real + "/" + f, 0755), "");
  ASSERT_EQ(symlink(real.c_str(), dir.file("root").c_str()), 0);
  char* resolved = realpath(real.c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  const std::string big(resolved);
  std::free(resolved);
  const std::string root = dir.file("root");
  const std::string table = dir.file("mtab");
  WriteFile(table,
            "nfs1.lab:/a/b " + big + "/f nfs rw 0 0\n"
            "nfs1.lab:/a/b " + big + "/g nfs rw 0 0\n"
            // A mount on top, named as given: the last entry by either name counts.
            "nfs1.lab:/a_b " + root + "/g nfs rw 0 0\n"
            "nfs1.lab:/a_b " + root + "/s nfs rw 0 0\n"
            "nfs1.lab:/a/b " + big + "/s nfs rw 0 0\n"
            "nfs1.lab:/a/b " + big + "/gone nfs rw 0 0\n");
  fb::SetMountTableForTest(table);
  struct Case {
    std::string folder;
    const char* server;
    std::string failure;  // "" : used
  };
  const Case cases[] = {
      {big + "/f", "nfs1.lab:/a/b", ""},   // the resolved path itself
      {root + "/f", "nfs1.lab:/a/b", ""},  // through the link root
      {root + "/f", "nfs1.lab:/a_b",
       "Mountpoint " + root + "/f is mounted from nfs1.lab:/a/b, not from nfs1.lab:/a_b"},  // another share
      {root + "/g", "nfs1.lab:/a_b", ""},
      {root + "/g", "nfs1.lab:/a/b", "Mountpoint " + root + "/g is mounted from nfs1.lab:/a_b, not from nfs1.lab:/a/b"},
      {root + "/s", "nfs1.lab:/a/b", ""},
      // Only the folder's parent is resolved: the mount root itself, which a server
      // that stopped answering holds, is never looked up (stood in for by a folder
      // that is not there).
      {root + "/gone", "nfs1.lab:/a/b", ""},
      {root + "/h", "nfs1.lab:/a/b",
       "Mountpoint " + root + "/h is mounted from an unknown share, not from nfs1.lab:/a/b"},  // not shown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.server);
    EXPECT_EQ(fb::checkMountedShare(c.folder, c.server), c.failure);
  }
  fb::SetMountTableForTest("");
}

TEST(MountTable, TheRecheckUsesOnlyAFolderOfItsOwnShare) {
  // The mount-point test says mounted (at once, or once the mount program ran:
  // another process mounted the folder meanwhile, so that the try fails as on a
  // mounted folder); the table says which share.
  storagetest::StorageRoot root;
  TempDir tools;
  const std::string mountpoint = tools.file("mountpoint");
  const std::string mount = tools.file("mount");
  WriteFile(mount, "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/mounts\"\nexit 32\n");
  ASSERT_EQ(chmod(mount.c_str(), 0755), 0);
  const std::map<std::string, fb::NfsInfo> nfs{{"ds1", {"192.0.2.1", "/a/b"}}, {"local", {"127.0.0.1", "/srv/x"}}};
  const std::string folder = fb::mountFolderPath(nfs.at("ds1"), 7);
  ASSERT_EQ(fb::MkdirAll(folder, 0755), "");
  const std::string table = tools.file("mtab");
  fb::SetMountTableForTest(table);
  const std::string own = "192.0.2.1:/a/b " + folder + " nfs rw 0 0\n";
  const std::string other = own + "192.0.2.1:/a_b " + folder + " nfs rw 0 0\n";
  const std::string otherText = "Mountpoint " + folder + " is mounted from 192.0.2.1:/a_b, not from 192.0.2.1:/a/b";
  const std::string unknownText =
      "Mountpoint " + folder + " is mounted from an unknown share, not from 192.0.2.1:/a/b";
  struct Case {
    const char* what;
    bool mountsAgain;  // not mounted at the re-check
    std::string mtab;
    std::string failure;
    fb::ShareFault fault;
  };
  const Case cases[] = {
      {"own share", false, own, "", fb::ShareFault::None},
      {"another share", false, other, otherText, fb::ShareFault::Other},
      // Not shown: the job fails, but the folder stays its own (its end counts the markers).
      {"not shown", false, "", unknownText, fb::ShareFault::Unknown},
      {"mounted again: own share", true, own, "", fb::ShareFault::None},
      {"mounted again: another share", true, other, otherText, fb::ShareFault::Other},
      {"mounted again: not shown", true, "", unknownText, fb::ShareFault::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(tools.file("mounts").c_str());
    WriteFile(mountpoint, c.mountsAgain ? "#!/bin/sh\n[ -e \"$(dirname \"$0\")/mounts\" ]\n" : "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(mountpoint.c_str(), 0755), 0);
    WriteFile(table, c.mtab);
    std::string otherShare;
    fb::ShareFault fault = fb::ShareFault::None;
    ferrow::sync::FakeSleep sleep;
    // An export used in place is a folder of this host, which no share names.
    const std::string err = fb::recheckMountPoints({{"ds1", folder}, {"local", "/srv/x"}}, "vm-1", "X", mount,
                                                   mountpoint, 7, nfs, 1024, 0, &otherShare, &fault);
    EXPECT_EQ(err, c.failure);
    EXPECT_EQ(otherShare, c.fault == fb::ShareFault::Other ? folder : "");
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(Exists(tools.file("mounts")), c.mountsAgain);  // nothing mounted on top of a mounted folder
    EXPECT_TRUE(sleep.Pauses().empty());                       // nor tried again
    // Marked again only where it mounted its own share (a failed mount removes the folder it made).
    const bool marked = Exists(folder) && !markersIn(folder).empty();
    EXPECT_EQ(marked, c.mountsAgain && c.failure.empty());
    if (marked) {
      EXPECT_EQ(fb::touchFile(folder, "vm-1", "X", 7, "done"), "");
    }
    ASSERT_EQ(fb::MkdirAll(folder, 0755), "");
  }
  fb::SetMountTableForTest("");
}

TEST(MarkerFiles, TheCountRemovesOnlyTheMarkerOfARunThatDied) {
  // A run's marker is held under a lock for the run's life: one whose lock is
  // free was left by a run that was killed. A plain marker may be a run's of the
  // previous version, which holds no lock, and always counts.
  struct Case {
    const char* name;
    enum { Dead, Live, Folder } kind;
    bool counted;
    const char* hostid = "X";
  };
  const Case cases[] = {
      {".vm-1.4242.X.42", Case::Dead, false},
      {".vm-1.4242-3.X.42", Case::Dead, false},
      {".vm-1.4242.X.42", Case::Live, true},
      {".vm-1.4242-1.X.42", Case::Live, true},
      {".vm-1.X.42", Case::Dead, true},          // plain, unlocked
      {".vm-1.X.42", Case::Live, true},          // plain, held
      {".vm-1.4242.X.42", Case::Folder, true},   // not a marker this program makes
      {".vm-1.42a.X.42", Case::Dead, true},      // no process id
      {".vm-1.4242-.X.42", Case::Dead, true},
      // Only ".<vm>.<pid>[-<n>].<hostid>.<job>" with every part there is a run's;
      // every other name that ends in the suffix counts as it is.
      {".vm.123.X.42", Case::Dead, false},
      {".vm.123-2.X.42", Case::Dead, false},
      {".a.b.7.X.42", Case::Dead, false},        // a machine id with a dot
      {".vm.7.a.b.42", Case::Dead, false, "a.b"},
      {".X.42", Case::Dead, true},               // no machine part at all
      {".a.b.42", Case::Dead, true, "a.b"},
      {".1.2.42", Case::Dead, true, "1.2"},
      {"..X.42", Case::Dead, true},              // an empty machine part
      {"..123.X.42", Case::Dead, true},
      {".123.X.42", Case::Dead, true},           // plain, of machine "123"
      {".vm..X.42", Case::Dead, true},           // empty process id
      {".vm.-2.X.42", Case::Dead, true},
      {".vm.12-.X.42", Case::Dead, true},        // empty count
      {".vm.12-x.X.42", Case::Dead, true},
      {".vm.1-2-3.X.42", Case::Dead, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(c.kind == Case::Dead ? " dead" : c.kind == Case::Live ? " live" : " folder") +
                 " of " + c.hostid);
    TempDir dir;
    fb::UniqueFd held;
    if (c.kind == Case::Folder) {
      ASSERT_EQ(mkdir(dir.file(c.name).c_str(), 0755), 0);
    } else {
      WriteFile(dir.file(c.name), "");
    }
    if (c.kind == Case::Live) {
      // Another open of this process counts as another run: the lock is per open.
      held.reset(open(dir.file(c.name).c_str(), O_RDWR | O_CLOEXEC));
      struct flock fl {};
      fl.l_type = F_WRLCK;
      ASSERT_EQ(fcntl(held.get(), F_OFD_SETLK, &fl), 0);
    }
    const bool removed = !c.counted;
    LogCapture log;
    EXPECT_EQ(fb::isAllBackupDone(dir.path(), c.hostid, 42), !c.counted);
    EXPECT_EQ(Exists(dir.file(c.name)), !removed);
    EXPECT_EQ(log.Contains("Removed the marker file of a run that ended: " + dir.file(c.name)), removed);
  }
}

TEST(MarkerFiles, ANameNoLongerThanTheSuffixIsNoRunsMarker) {
  // The count passes over these names before it parses any (they do not end in
  // ".<hostid>.<job>"), so the parser is asked about them here, on its own, next
  // to run markers it must take.
  struct Case {
    const char* name;
    const char* hostid;
    bool run;
  };
  const Case cases[] = {
      {".42", "X", false},
      {".X.42", "a.X", false},
      {".b.42", "a.b", false},
      {".vm.123.X.42", "X", true},
      {".vm.7.a.b.42", "a.b", true},
      {".vm-1.4242-3.X.42", "X", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + c.hostid);
    EXPECT_EQ(fb::isRunMarkerName(c.name, c.hostid, 42), c.run);
  }
}

TEST(MarkerFiles, ARunRemovesItsMarkerWhereItMadeIt) {
  // The folder's mount changes under the run (stood in for by a move): the file
  // at the marker's name in the folder now is another share's, and stays; the
  // run's own marker goes where it lies.
  const std::function<void(const std::string&)> ends[] = {
      [](const std::string& f) { fb::releaseMarker(f, "vm-1", "X", 42); },
      [](const std::string& f) { EXPECT_EQ(fb::touchFile(f, "vm-1", "X", 42, "done"), ""); },
  };
  for (const auto& end : ends) {
    TempDir dir;
    const std::string folder = dir.file("m");
    ASSERT_EQ(fb::MkdirAll(folder, 0755), "");
    ASSERT_EQ(fb::touchFile(folder, "vm-1", "X", 42, ""), "");
    ASSERT_EQ(rename(folder.c_str(), dir.file("covered").c_str()), 0);
    ASSERT_EQ(fb::MkdirAll(folder, 0755), "");
    WriteFile(folder + "/.vm-1.X.42", "");
    LogCapture log;
    end(folder);
    EXPECT_TRUE(Exists(folder + "/.vm-1.X.42"));
    EXPECT_FALSE(Exists(dir.file("covered/.vm-1.X.42")));
    EXPECT_TRUE(log.Contains("Backup started marker file cleaned up: " + folder + "/.vm-1.X.42"));
  }
  // Without a marker of its own, a release looks at nothing.
  TempDir dir;
  WriteFile(dir.file(".vm-1.X.42"), "");
  LogCapture log;
  fb::releaseMarker(dir.path(), "vm-1", "X", 42);
  EXPECT_TRUE(Exists(dir.file(".vm-1.X.42")));
  EXPECT_EQ(log.Text(), "");
}

TEST(MarkerFiles, AKilledSecondRunHoldsTheFolderNoLonger) {
  TempDir dir;
  // This run has the plain marker; a second run of the same job file marks under
  // its process id and is killed.
  ASSERT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, ""), "");
  {
    OtherRun second(dir.path(), false);
    ASSERT_TRUE(second.made());
    ASSERT_EQ(markersIn(dir.path()).size(), 2u);
    EXPECT_FALSE(fb::isAllBackupDone(dir.path(), "X", 42));  // while it lives
  }
  EXPECT_FALSE(fb::isAllBackupDone(dir.path(), "X", 42));  // this run's own still counts
  EXPECT_EQ(markersIn(dir.path()), std::vector<std::string>{".vm-1.X.42"});
  EXPECT_EQ(fb::touchFile(dir.path(), "vm-1", "X", 42, "done"), "");
  EXPECT_TRUE(fb::isAllBackupDone(dir.path(), "X", 42));
}

TEST(MountTable, AFolderMountedFromAnotherShareIsNotUsed) {
  if (fb::getExternalIps().empty()) GTEST_SKIP() << "needs an external address";
  // The mount-point test says mounted; the mount program records its calls and,
  // in the second case, fails as a mount program does on a mounted folder.
  storagetest::StorageRoot root;
  TempDir tools;
  const std::string mountpoint = tools.file("mountpoint");
  const std::string mount = tools.file("mount");
  // An address: nothing to resolve, and never this host's.
  const std::map<std::string, fb::NfsInfo> nfs{{"ds", {"192.0.2.1", "/backup_sub"}}};
  const std::string folder = fb::mountFolderPath(nfs.at("ds"), 1);
  const std::string table = tools.file("mtab");
  fb::SetMountTableForTest(table);
  WriteFile(mount, "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/mounts\"\necho busy\nexit 32\n");
  ASSERT_EQ(chmod(mount.c_str(), 0755), 0);
  struct Case {
    const char* what;
    const char* mountpointScript;
    const char* table;
    std::string failure;
  };
  const std::string other = "Mountpoint " + folder + " is mounted from 192.0.2.1:/backup/sub, not from 192.0.2.1:/backup_sub";
  const Case cases[] = {
      {"found mounted", "#!/bin/sh\nexit 0\n", "192.0.2.1:/backup/sub", other},
      {"found mounted, own share", "#!/bin/sh\nexit 0\n", "192.0.2.1:/backup_sub", ""},
      {"unknown share", "#!/bin/sh\nexit 0\n", "", "Mountpoint " + folder +
                                                         " is mounted from an unknown share, not from 192.0.2.1:/backup_sub"},
      // Not mounted at first, mounted by another process when the try fails.
      {"mounted meanwhile", "#!/bin/sh\n[ -e \"$(dirname \"$0\")/mounts\" ]\n", "192.0.2.1:/backup/sub", other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(tools.file("mounts").c_str());
    WriteFile(mountpoint, c.mountpointScript);
    ASSERT_EQ(chmod(mountpoint.c_str(), 0755), 0);
    WriteFile(table, *c.table ? std::string(c.table) + " " + folder + " nfs rw 0 0\n" : "");
    ferrow::sync::FakeSleep sleep;
    auto [t, e] = fb::mountNfs(mount, mountpoint, 1, nfs, 1024, 0, "");
    EXPECT_EQ(e, c.failure);
    EXPECT_EQ(t.empty(), !c.failure.empty());
    EXPECT_TRUE(sleep.Pauses().empty());  // no further try on top of another share
    const bool tried = std::string(c.what) == "mounted meanwhile";
    EXPECT_EQ(Exists(tools.file("mounts")), tried);
  }
  fb::SetMountTableForTest("");
}

TEST(MountPointTest, AnUnansweredTestIsNoAnswer) {
  // The mountpoint program never ends; the mount program records each call and fails.
  TempDir tools;
  const std::string mountpoint = tools.file("mountpoint");
  WriteFile(mountpoint, "#!/bin/sh\nexec sleep 600\n");
  const std::string mount = tools.file("mount");
  WriteFile(mount, "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/mounts\"\necho busy\nexit 32\n");
  for (const std::string& p : {mountpoint, mount}) ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  const std::map<std::string, fb::NfsInfo> nfs{{"ds", {"h", "/s"}}};

  struct Cause {
    const char* what;
    fb::ProgramTimeLimits limits;
    bool signalled;
    const char* why;
  };
  const Cause causes[] = {
      // (A signalled job starts no test: see Signalled.NoProgramStartsAndOneUnderWayIsCut.)
      {"time limit", {fb::kMountTimeLimit, 300ms, fb::kSignalledToolLimit}, false, "timed out after 300ms"},
  };
  struct Step {
    const char* what;
    std::function<std::string(const std::string& folder)> run;
  };
  const Step steps[] = {
      {"re-check", [&](const std::string& folder) {
         return fb::recheckMountPoints({{"ds", folder}}, "vm-1", "X", mount, mountpoint, 1, nfs, 1024, 0);
       }},
      {"mount", [&](const std::string& folder) {
         return fb::mountNfs(mount, mountpoint, 1, nfs, 1024, 0, folder).second;
       }},
      {"after a failed try", [&](const std::string& folder) {
         return fb::execMountCmdWithRetry(mount, "o", "h:/s", mountpoint, folder, 2, 60);
       }},
  };
  for (const auto& cause : causes) {
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(cause.what) + ", " + step.what);
      if (std::string(step.what) == "mount" && fb::getExternalIps().empty()) continue;  // fails before the test
      storagetest::StorageRoot root;
      const std::string folder = root.mountFolder("_s_h_1");
      ASSERT_EQ(fb::MkdirAll(folder, 0755), "");
      ::unlink(tools.file("mounts").c_str());
      ferrow::sync::FakeSleep sleep;
      LogCapture log;
      std::string e;
      {
        SignalledJob job(cause.limits, cause.signalled);
        e = step.run(folder);
      }
      const std::string unknown = "Could not tell whether " + folder + " is a mount point: " + cause.why;
      EXPECT_TRUE(log.Contains("[E] " + unknown));
      if (std::string(step.what) == "after a failed try") {
        // That try's failure ends the tries: none is made on top of the folder.
        EXPECT_EQ(e.rfind("Command finished with error: ", 0), 0u) << e;
        EXPECT_TRUE(sleep.Pauses().empty());
        EXPECT_FALSE(log.Contains("Command mount retry"));
      } else {
        EXPECT_EQ(e, unknown);
        EXPECT_FALSE(Exists(tools.file("mounts")));
        EXPECT_FALSE(log.Contains("Recheck found"));
      }
      // At most the one try that came before the test.
      const std::string mounts = Exists(tools.file("mounts")) ? ReadFile(tools.file("mounts")) : "";
      EXPECT_LE(std::count(mounts.begin(), mounts.end(), '\n'), 1) << mounts;
    }
  }
}

TEST(Signalled, NoProgramStartsAndOneUnderWayIsCut) {
  // Each program records its call and touches "mark", then runs (a while at most)
  // until SIGTERM ends it. The job is signalled before the step, or once the
  // step's first program runs: the mountpoint test of the first of three folders
  // in the re-check and in the mount step, the mount try after which the test
  // would come.
  TempDir tools;
  const std::string mountpoint = tools.file("mountpoint");
  WriteFile(mountpoint, "#!/bin/sh\nd=$(dirname \"$0\")\necho x >> \"$d/tests\"\ntouch \"$d/mark\"\nexec sleep 10\n");
  const std::string mount = tools.file("mount");
  WriteFile(mount, "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$@\" >> \"$d/mounts\"\ntouch \"$d/mark\"\nexec sleep 10\n");
  for (const std::string& p : {mountpoint, mount}) ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  const std::map<std::string, fb::NfsInfo> nfs{{"ds", {"h", "/s"}}};
  auto lines = [&](const char* name) {
    const std::string f = tools.file(name);
    const std::string text = Exists(f) ? ReadFile(f) : "";
    return std::count(text.begin(), text.end(), '\n');
  };

  struct Step {
    const char* what;
    std::function<std::string(const storagetest::StorageRoot& root)> run;
    std::string (*before)(const storagetest::StorageRoot&, const std::string& mountpoint, const std::string& mount);
    std::string (*during)(const storagetest::StorageRoot&);
    long testsDuring, mountsDuring;
  };
  const Step steps[] = {
      {"re-check",
       [&](const storagetest::StorageRoot& root) {
         fb::MountPoints table;
         for (const char* f : {"_a_h_1", "_b_h_1", "_s_h_1"}) table[f] = root.mountFolder(f);
         return fb::recheckMountPoints(table, "vm-1", "X", mount, mountpoint, 1, nfs, 1024, 0);
       },
       [](const storagetest::StorageRoot& root, const std::string&, const std::string&) {
         return "The job is ending: mountpoint " + root.mountFolder("_a_h_1") + " was not checked again";
       },
       [](const storagetest::StorageRoot& root) {
         return "Could not tell whether " + root.mountFolder("_a_h_1") + " is a mount point: signal: Terminated";
       },
       1, 0},
      {"mount",
       [&](const storagetest::StorageRoot& root) {
         return fb::mountNfs(mount, mountpoint, 1, nfs, 1024, 0, root.mountFolder("_s_h_1")).second;
       },
       [](const storagetest::StorageRoot& root, const std::string& mp, const std::string&) {
         return "Could not tell whether " + root.mountFolder("_s_h_1") + " is a mount point: start " + mp +
                ": cancelled";
       },
       [](const storagetest::StorageRoot& root) {
         return "Could not tell whether " + root.mountFolder("_s_h_1") + " is a mount point: signal: Terminated";
       },
       1, 0},
      {"mount try",
       [&](const storagetest::StorageRoot& root) {
         return fb::execMountCmdWithRetry(mount, "o", "h:/s", mountpoint, root.mountFolder("_s_h_1"), 2, 60);
       },
       [](const storagetest::StorageRoot&, const std::string&, const std::string& m) {
         return "Command finished with error: start " + m + ": cancelled, desc ()";
       },
       [](const storagetest::StorageRoot&) { return std::string("Command finished with error: signal: Terminated, desc ()"); },
       0, 1},
  };
  for (const auto& step : steps) {
    for (bool during : {false, true}) {
      SCOPED_TRACE(std::string(step.what) + (during ? ", signal while it runs" : ", signal before"));
      if (std::string(step.what) == "mount" && fb::getExternalIps().empty()) continue;  // fails before the test
      storagetest::StorageRoot root;
      ASSERT_EQ(fb::MkdirAll(root.mountFolder("_s_h_1"), 0755), "");
      for (const char* f : {"tests", "mounts", "mark"}) ::unlink(tools.file(f).c_str());
      ferrow::sync::FakeSleep sleep;
      LogCapture log;
      std::string e;
      {
        // Limits that no loaded machine reaches: only the signal ends a program.
        auto cancel = std::make_shared<ferrow::sync::Cancellation>();
        const fb::ProgramTimeLimits old = fb::SetProgramTimeLimitsForTest({600s, 600s, 600s});
        ferrow::sync::CancelPauses pauses(cancel);
        if (!during) cancel->Cancel();
        {
          RaiseWhen raise(cancel, tools.file("mark"));
          e = step.run(root);
        }
        fb::SetProgramTimeLimitsForTest(old);
      }
      EXPECT_EQ(e, during ? step.during(root) : step.before(root, mountpoint, mount));
      EXPECT_EQ(lines("tests"), during ? step.testsDuring : 0);
      EXPECT_EQ(lines("mounts"), during ? step.mountsDuring : 0);
      EXPECT_TRUE(sleep.Pauses().empty());
      EXPECT_FALSE(log.Contains("Recheck found"));
    }
  }
}

TEST(MountRetry, LargestRetryCountStillTries) {
  // A mount program that fails its first try and succeeds on the next.
  TempDir dir;
  const std::string prog = dir.file("mount");
  WriteFile(prog, "#!/bin/sh\n[ -e \"$4/tried\" ] && exit 0\ntouch \"$4/tried\"\necho busy\nexit 32\n");
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  ferrow::sync::FakeSleep sleep;
  LogCapture log;
  EXPECT_EQ(fb::execMountCmdWithRetry(prog, "o", "h:/s", "", dir.path(), UINT64_MAX, 5), "");
  EXPECT_TRUE(Exists(dir.file("tried")));
  EXPECT_EQ(sleep.Pauses(), (std::vector<std::chrono::nanoseconds>{5s}));
  EXPECT_TRUE(log.Contains("Command mount retry, 1/18446744073709551615 ..."));
}

TEST(MountRetry, AHangingMountIsEndedAtItsTimeLimit) {
  TempDir dir;
  const std::string prog = dir.file("mount");
  WriteFile(prog, "#!/bin/sh\necho trying\nexec sleep 600\n");
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  const fb::ProgramTimeLimits old = fb::SetProgramTimeLimitsForTest({300ms, fb::kToolTimeLimit});
  LogCapture log;
  const std::string e = fb::execMountCmdWithRetry(prog, "o", "h:/s", "", dir.path(), 0, 60);
  fb::SetProgramTimeLimitsForTest(old);
  EXPECT_EQ(e, "Command finished with error: timed out after 300ms, desc (trying)");
}

TEST(MountRetry, CancelledJobEndsTheTries) {
  // A mount program that always fails, counting its tries.
  TempDir dir;
  const std::string prog = dir.file("mount");
  WriteFile(prog, "#!/bin/sh\necho x >> \"$4/tries\"\necho busy\nexit 32\n");
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  auto cancel = std::make_shared<ferrow::sync::Cancellation>();
  ferrow::sync::CancelPauses pauses(cancel);
  const std::string tries = dir.file("tries");
  std::thread raiser([&] {
    for (int i = 0; i < 1000 && access(tries.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(10ms);
    cancel->Cancel();
  });
  LogCapture log;
  const std::string e = fb::execMountCmdWithRetry(prog, "o", "h:/s", "", dir.path(), 3, 3600);
  raiser.join();
  // The try ended by itself or was ended by the cancellation: either way the only one.
  EXPECT_EQ(e.rfind("Command finished with error: ", 0), 0u) << e;
  EXPECT_EQ(ReadFile(dir.file("tries")), "x\n");
  EXPECT_FALSE(log.Contains("Command mount retry"));
}

// ---- inside the harness ----

TEST_F(StorageHarness, ToolsAddressAndHostid) {
  EXPECT_EQ(tools.mountCmd, "/bin/mount");  // the first folder searched
  EXPECT_FALSE(tools.umountCmd.empty());
  EXPECT_FALSE(tools.mountpointCmd.empty());
  EXPECT_EQ(fb::getExternalIps(), std::set<std::string>{externalIp()});
  EXPECT_EQ(fb::checkNfsHost({externalIp()}, "proxy.lab"), std::make_pair(true, std::string()));
  EXPECT_EQ(fb::checkNfsHost({externalIp()}, "localhost"), std::make_pair(true, std::string()));
  EXPECT_EQ(fb::checkNfsHost({externalIp()}, "nfs1.lab"), std::make_pair(false, std::string()));
  auto [local, err] = fb::checkNfsHost({externalIp()}, "unknown.invalid");
  EXPECT_FALSE(local);
  EXPECT_EQ(err.rfind("lookup unknown.invalid: ", 0), 0u) << err;
}

TEST_F(StorageHarness, TwoProcessesOfOneJobShareTheMount) {
  const uint64_t job = 4201;
  const std::string exportDir = makeExport("nfs1.lab", "/exports/fs1");
  const std::map<std::string, fb::NfsInfo> nfs{{"ds1", {"nfs1.lab", "/exports/fs1"}}};
  const std::string folder = "/helvorkelpra/helvorkelpra__exports_fs1_nfs1.lab_4201";
  TempDir tmp;
  EnvVar mountLog("FERROW_MOUNT_LOG", tmp.file("mount.log"));

  // First process (vm-1): mounts and marks.
  auto [table, err] = mount(job, nfs);
  ASSERT_EQ(err, "");
  EXPECT_EQ(table, (fb::MountPoints{{"ds1", folder}}));
  EXPECT_TRUE(mounted(folder));
  ASSERT_EQ(fb::touchFile(folder, "vm-1", hostid, job, ""), "");
  EXPECT_TRUE(Exists(exportDir + "/.vm-1." + hostid + ".4201"));  // written through the mount
  EXPECT_NE(ReadFile(tmp.file("mount.log"))
                .find("[\"-o\", \"rw,hard,wsize=1048576,rsize=1048576,tcp,vers=3,timeo=600\", "
                      "\"nfs1.lab:/exports/fs1\", \"" + folder + "\"]"),
            std::string::npos);

  // Second process (vm-2): finds the folder mounted and marks it too.
  EXPECT_TRUE(inChild([&, &table = table] {
    LogCapture log;
    auto [t2, e2] = mount(job, nfs);
    return e2.empty() && t2 == table && log.Contains("Mountpoint " + folder + " is already mounted") &&
           !log.Contains("Calling 'mount") && fb::touchFile(folder, "vm-2", hostid, job, "").empty();
  }));

  // Markers of another host or another job do not hold the folder.
  WriteFile(exportDir + "/.vm-9.otherhost.4201", "");
  WriteFile(exportDir + "/.vm-9." + hostid + ".4202", "");

  // vm-1 ends first: vm-2's marker keeps the folder mounted.
  {
    LogCapture log;
    ASSERT_EQ(fb::touchFile(folder, "vm-1", hostid, job, "done"), "");
    fb::unmountNfs(tools.umountCmd, hostid, job, table);
    EXPECT_TRUE(log.Contains("Backup for other VMs is still in progress, skip unmount " + folder));
    EXPECT_TRUE(mounted(folder));
  }

  // vm-2 ends last and unmounts. Each child is a run of its own: this one marks
  // again as vm-2's run would, taking over the marker that its run left.
  EXPECT_TRUE(inChild([&, &table = table] {
    LogCapture log;
    if (!fb::touchFile(folder, "vm-2", hostid, job, "").empty()) return false;
    if (!fb::touchFile(folder, "vm-2", hostid, job, "done").empty()) return false;
    fb::unmountNfs(tools.umountCmd, hostid, job, table);
    return log.Contains("Unmounting " + folder + "...") && log.Contains("Removing directory " + folder + "...");
  }));
  EXPECT_FALSE(mounted(folder));
  EXPECT_FALSE(Exists(folder));
  EXPECT_FALSE(Exists(exportDir + "/.vm-2." + hostid + ".4201"));
  EXPECT_TRUE(Exists(exportDir + "/.vm-9.otherhost.4201"));
}

TEST_F(StorageHarness, MountRetriesWithPauses) {
  makeExport("nfs2.lab", "/exports/r");
  const std::map<std::string, fb::NfsInfo> nfs{{"ds", {"nfs2.lab", "/exports/r"}}};
  const std::string folder = fb::mountFolderPath(nfs.at("ds"), 4202);
  TempDir tmp;
  EnvVar failFile("FERROW_MOUNT_FAIL_FILE", tmp.file("fail"));

  // Two failures, then success.
  WriteFile(tmp.file("fail"), "2");
  {
    ferrow::sync::FakeSleep sleep;
    LogCapture log;
    auto [table, err] = fb::mountNfs(tools.mountCmd, tools.mountpointCmd, 4202, nfs, 65536, 4, "");
    ASSERT_EQ(err, "");
    EXPECT_EQ(table.at("ds"), folder);
    EXPECT_EQ(sleep.Pauses(), (std::vector<std::chrono::nanoseconds>{60s, 60s}));
    EXPECT_TRUE(log.Contains("Calling 'mount -o rw,hard,wsize=65536,rsize=65536,tcp,vers=4,timeo=600 "
                             "nfs2.lab:/exports/r " + folder + "'"));
    EXPECT_TRUE(log.Contains("Command mount finished with error: exit status 32, desc (mount.nfs: Connection "
                             "timed out), will retry in 60 seconds"));
    EXPECT_TRUE(log.Contains("Command mount retry, 1/2 ..."));
    EXPECT_TRUE(log.Contains("Command mount retry, 2/2 ..."));
    EXPECT_TRUE(log.Contains("Command mount succeeded for " + folder));
    EXPECT_TRUE(mounted(folder));
    fb::unmountNfs(tools.umountCmd, hostid, 4202, table);
    EXPECT_FALSE(Exists(folder));
  }

  // Three failures: the last try's failure and output, the folder removed.
  WriteFile(tmp.file("fail"), "3");
  ferrow::sync::FakeSleep sleep;
  LogCapture log;
  auto [table, err] = mount(4202, nfs);
  EXPECT_EQ(err, "Command finished with error: exit status 32, desc (mount.nfs: Connection timed out)");
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(sleep.Pauses().size(), 2u);
  EXPECT_FALSE(Exists(folder));
  EXPECT_EQ(ReadFile(tmp.file("fail")), "0");
}

TEST_F(StorageHarness, FailuresHandBackOnlyWhatThisCallMounted) {
  makeExport("nfs1.lab", "/exports/ok");
  makeExport("nfs1.lab", "/exports/other");
  // Entries are visited in key order here: "a" is mounted before "b" fails.
  const std::map<std::string, fb::NfsInfo> nfs{{"a", {"nfs1.lab", "/exports/ok"}}, {"b", {"nfs2.lab", "/nope"}}};
  const std::string a = fb::mountFolderPath(nfs.at("a"), 4204);
  ferrow::sync::FakeSleep sleep;
  auto [table, err] = mount(4204, nfs);
  EXPECT_EQ(err, "Command finished with error: exit status 32, desc (mount.nfs: access denied by server while "
                 "mounting nfs2.lab:/nope)");
  // The failed export's folder is gone; the one mounted before it comes back for release.
  EXPECT_EQ(table, (fb::MountPoints{{"a", a}}));
  EXPECT_TRUE(mounted(a));
  EXPECT_FALSE(Exists(fb::mountFolderPath(nfs.at("b"), 4204)));

  // A folder found mounted (another process of the job mounted it) is not handed
  // back; one mounted before a host that cannot be resolved is.
  const std::map<std::string, fb::NfsInfo> nfs2{
      {"a", {"nfs1.lab", "/exports/ok"}}, {"m", {"nfs1.lab", "/exports/other"}}, {"x", {"nfs9.invalid", "/s"}}};
  auto [t2, e2] = mount(4204, nfs2);
  EXPECT_EQ(e2.rfind("Invalid host. lookup nfs9.invalid: ", 0), 0u) << e2;
  const std::string m = fb::mountFolderPath(nfs2.at("m"), 4204);
  EXPECT_EQ(t2, (fb::MountPoints{{"m", m}}));
  fb::unmountNfs(tools.umountCmd, hostid, 4204, {{"a", a}, {"m", m}});
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(m));

  // A folder that no entry produces: nothing mounted, no error.
  auto [t3, e3] = mount(4204, nfs, "/helvorkelpra/helvorkelpra_nothing");
  EXPECT_EQ(e3, "");
  EXPECT_TRUE(t3.empty());
}

TEST_F(StorageHarness, SameExportTwiceIsOneFolderUnmountedOnce) {
  makeExport("nfs1.lab", "/exports/same");
  const std::map<std::string, fb::NfsInfo> nfs{{"k1", {"nfs1.lab", "/exports/same"}},
                                               {"k2", {"nfs1.lab", "/exports/same"}}};
  LogCapture log;
  auto [table, err] = mount(4205, nfs);
  ASSERT_EQ(err, "");
  EXPECT_EQ(table.at("k1"), table.at("k2"));
  EXPECT_TRUE(log.Contains("Mountpoint " + table.at("k1") + " is already mounted"));
  fb::unmountNfs(tools.umountCmd, hostid, 4205, table);
  std::string text = log.Text();
  size_t first = text.find("Unmounting ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("Unmounting ", first + 1), std::string::npos);
  EXPECT_FALSE(Exists(table.at("k1")));
}

TEST_F(StorageHarness, InPlaceExports) {
  makeExport("nfs1.lab", "/exports/fs3");
  ASSERT_EQ(fb::MkdirAll("/morra/inplace", 0755), "");
  ASSERT_EQ(fb::MkdirAll("/morra/self", 0755), "");
  const std::map<std::string, fb::NfsInfo> nfs{{"ext", {"nfs1.lab", "/exports/fs3"}},
                                               {"loop", {"localhost", "/morra/inplace"}},
                                               {"self", {"proxy.lab", "/morra/self"}}};
  LogCapture log;
  auto [table, err] = mount(4203, nfs);
  ASSERT_EQ(err, "");
  const std::string ext = fb::mountFolderPath(nfs.at("ext"), 4203);
  EXPECT_EQ(table, (fb::MountPoints{{"ext", ext}, {"loop", "/morra/inplace"}, {"self", "/morra/self"}}));
  EXPECT_TRUE(log.Contains("Datastore loop is on localhost, skip mounting"));
  EXPECT_TRUE(log.Contains("Datastore self is on localhost, skip mounting"));
  std::vector<std::string> folders;
  ASSERT_EQ(fb::ListDirNames("/helvorkelpra", &folders), "");
  EXPECT_EQ(folders, std::vector<std::string>{ext.substr(std::string("/helvorkelpra/").size())});
  for (const auto& [k, f] : table) EXPECT_EQ(fb::touchFile(f, "vm-1", hostid, 4203, ""), "");

  // An in-place share path must itself be a mount point at the re-check.
  std::string rerr = fb::recheckMountPoints(table, "vm-1", hostid, tools.mountCmd, tools.mountpointCmd, 4203, nfs,
                                            kBlock, 0);
  EXPECT_EQ(rerr, "The target volume /morra/inplace is not a mount point.");
  EXPECT_TRUE(log.Contains("[E] The target volume /morra/inplace is not a mount point."));
  for (const char* p : {"/morra/inplace", "/morra/self"}) ASSERT_EQ(::mount(p, p, nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(fb::recheckMountPoints(table, "vm-1", hostid, tools.mountCmd, tools.mountpointCmd, 4203, nfs, kBlock, 0),
            "");

  for (const auto& [k, f] : table) fb::touchFile(f, "vm-1", hostid, 4203, "done");
  fb::unmountNfs(tools.umountCmd, hostid, 4203, table);
  EXPECT_FALSE(Exists(ext));
  EXPECT_TRUE(mounted("/morra/inplace"));  // never unmounted
  EXPECT_TRUE(mounted("/morra/self"));
  for (const char* p : {"/morra/inplace", "/morra/self"}) umount2(p, MNT_DETACH);
}

TEST_F(StorageHarness, RecheckMountsAgainWhatAnotherProcessUnmounted) {
  const std::string exportDir = makeExport("nfs2.lab", "/exports/re");
  const std::map<std::string, fb::NfsInfo> nfs{{"ds", {"nfs2.lab", "/exports/re"}}};
  auto [table, err] = mount(4206, nfs);
  ASSERT_EQ(err, "");
  const std::string folder = table.at("ds");

  // Another process of the job found the folder free before our marker was there.
  EXPECT_TRUE(inChild([&, &table = table] {
    fb::unmountNfs(tools.umountCmd, hostid, 4206, table);
    return true;
  }));
  EXPECT_FALSE(Exists(folder));

  LogCapture log;
  EXPECT_EQ(fb::recheckMountPoints(table, "vm-3", hostid, tools.mountCmd, tools.mountpointCmd, 4206, nfs, kBlock, 0),
            "");
  EXPECT_TRUE(log.Contains("Recheck found mountpoint " + folder + " is not mounted, trying to mount again"));
  EXPECT_TRUE(mounted(folder));
  EXPECT_TRUE(Exists(exportDir + "/.vm-3." + hostid + ".4206"));
  fb::touchFile(folder, "vm-3", hostid, 4206, "done");
  fb::unmountNfs(tools.umountCmd, hostid, 4206, table);
  EXPECT_FALSE(Exists(folder));
}

TEST_F(StorageHarness, FailedTryOnAMountedFolderCountsAsSuccess) {
  makeExport("nfs1.lab", "/exports/ex");
  const std::map<std::string, fb::NfsInfo> nfs{{"ds", {"nfs1.lab", "/exports/ex"}}};
  auto [table, err] = mount(4207, nfs);
  ASSERT_EQ(err, "");
  const std::string folder = table.at("ds");
  const std::string opts = "rw,hard,wsize=1,rsize=1,tcp,vers=3,timeo=600";

  // The stand-in refuses a mounted folder, as a mount program does.
  LogCapture log;
  EXPECT_EQ(fb::execMountCmdWithRetry(tools.mountCmd, opts, "nfs1.lab:/exports/ex", tools.mountpointCmd, folder, 2,
                                      60),
            "");
  EXPECT_TRUE(log.Contains("Mountpoint " + folder + " is already mounted, will continue"));

  // Without a mountpoint program no failed try is excused.
  ferrow::sync::FakeSleep sleep;
  std::string e2 = fb::execMountCmdWithRetry(tools.mountCmd, opts, "nfs1.lab:/exports/ex", "", folder, 2, 60);
  EXPECT_EQ(e2, "Command finished with error: exit status 32, desc (mount.nfs: " + folder +
                    " is busy or already mounted)");
  EXPECT_EQ(sleep.Pauses().size(), 2u);
  fb::unmountNfs(tools.umountCmd, hostid, 4207, table);
}

TEST_F(StorageHarness, TheKernelsTableNamesAFolderTheSystemTableDoesNot) {
  // The harness's /etc/mtab is a file of its own, which shows only what the mount
  // stand-in mounted (as a file left over in place of the usual link to the
  // kernel's table would); the kernel's table shows every mount, a bind mount
  // with its device as the source.
  TempDir dir;
  const std::string folder = dir.file("f");
  ASSERT_EQ(fb::MkdirAll(folder, 0755), "");
  ASSERT_EQ(::mount(dir.path().c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  fb::ShareFault fault = fb::ShareFault::None;
  const std::string text = fb::checkMountedShare(folder, "nfs1.lab:/exports/ex", &fault);
  EXPECT_EQ(fault, fb::ShareFault::Other) << text;
  const std::string head = "Mountpoint " + folder + " is mounted from ", tail = ", not from nfs1.lab:/exports/ex";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_GT(text.size(), head.size() + tail.size()) << text;
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
  ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
  // A folder neither table shows.
  EXPECT_EQ(fb::checkMountedShare(folder, "nfs1.lab:/exports/ex", &fault),
            "Mountpoint " + folder + " is mounted from an unknown share, not from nfs1.lab:/exports/ex");
  EXPECT_EQ(fault, fb::ShareFault::Unknown);
}

TEST(StorageHarnessNoExternal, NoExternalAddress) {
  if (!inHarness() || !externalIp().empty()) GTEST_SKIP() << "runs inside netns-run.sh --no-external";
  EXPECT_TRUE(fb::getExternalIps().empty());
  auto [cmds, cerr] = fb::findMountCommandPaths();
  ASSERT_EQ(cerr, "");
  for (const std::string& mountPt : {std::string(), std::string("/helvorkelpra/helvorkelpra_x")}) {
    auto [t, e] = fb::mountNfs(cmds.mountCmd, cmds.mountpointCmd, 1, {}, 1048576, 0, mountPt);
    EXPECT_EQ(e, "No external ip found");
    auto [t2, e2] = fb::mountNfs(cmds.mountCmd, cmds.mountpointCmd, 1, {{"ds", {"localhost", "/morra/x"}}}, 1048576,
                                 0, mountPt);
    EXPECT_EQ(e2, "No external ip found");
    EXPECT_TRUE(t2.empty());
  }
}
