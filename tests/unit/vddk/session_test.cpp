// The library session: start and end, the state guard, error values, log hooks.
#include <sys/stat.h>

#include <filesystem>

#include "vddk_fixture.h"

namespace vddktest {
namespace {

using ferrow::err::CodeOf;
using ferrow::vddk::checkVDDKState;
using ferrow::vddk::GetVddkLogs;
using ferrow::vddk::Initialize;
using ferrow::vddk::NewErrVDDK;
using ferrow::vddk::NewErrVDDKEx;
using ferrow::vddk::Shutdown;

using Session = VddkTest;

// The fixture has already started the library, so this test walks the guard through started, ended
// and restarted states and checks which error texts each state yields.
TEST_F(Session, GuardStatesAndErrorTexts) {
  // Started: a second start does nothing, library texts are used.
  mem->Clear();
  // A start while already started returns no error and logs nothing at all.
  EXPECT_EQ(Initialize(), nullptr);
  EXPECT_TRUE(mem->Lines().empty());
  EXPECT_EQ(checkVDDKState(), nullptr);
  auto e = NewErrVDDK(15);
  EXPECT_EQ(e->Code(), "evddk-15");
  EXPECT_EQ(e->Desc(), "The file is already in use");
  // A zero code means success and yields no error object, with or without extra text.
  EXPECT_EQ(NewErrVDDK(0), nullptr);
  EXPECT_EQ(NewErrVDDKEx(0, "x"), nullptr);
  // Only the low 16 bits become the code, yet the object is still made because the full value is
  // nonzero: 0x10000 keeps 0 and gives "evddk-0".
  EXPECT_EQ(NewErrVDDK(0x10000)->Code(), "evddk-0");
  // The upper bits are dropped: (7<<32)|(1<<16)|16063 keeps only its low 16 bits, 16063, which the
  // library still describes.
  auto high = NewErrVDDK((uint64_t{7} << 32) | (1u << 16) | 16063);
  EXPECT_EQ(high->Code(), "evddk-16063");
  EXPECT_EQ(high->Desc(), "The file is not a virtual disk");
  EXPECT_EQ(NewErrVDDK(4242)->Desc(), "Unknown VDDK error.");  // the library has no text for it

  // Ended: guarded operations refuse, no library texts.
  Shutdown();
  // Shutdown logs its own info line.
  EXPECT_TRUE(mem->Contains("[I] VDDK was uninitialized successfully."));
  auto g = checkVDDKState();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Error(), "VDDK is not initialized. (evddk-50000)");
  EXPECT_TRUE(mem->Contains("[E] VDDK is not initialized."));
  // Library descriptions are only looked up while started; code 15, described above, now gets the
  // generic text.
  EXPECT_EQ(NewErrVDDK(15)->Desc(), "Unknown VDDK error.");
  // A connect logs its start line before the guard refuses it, and the refusal carries the
  // not-initialized code.
  auto [c, ce] = ferrow::vddk::NewConn(ServerParams(), false);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(CodeOf(ce), "evddk-50000");
  EXPECT_TRUE(mem->Contains(
      "[I] Start to connect to virtual machine vm-42@vc.lab.local:443(web01),(User:admin) ..."));

  // Started again.
  EXPECT_EQ(Initialize(), nullptr);
  EXPECT_EQ(checkVDDKState(), nullptr);
}

// Trailing slashes are stripped from VDDK_HOME, and the resulting folder and config path appear in
// both our log lines and the library's own start line.
TEST_F(Session, FolderAndConfigLines) {
  Shutdown();
  std::string dir = tmp.path() + "/lib";
  ::mkdir(dir.c_str(), 0755);
  ::setenv("VDDK_HOME", (dir + "///").c_str(), 1);
  mem->Clear();
  ASSERT_EQ(Initialize(), nullptr);
  EXPECT_TRUE(mem->Contains("[I] Start to initialize VDDK ..."));
  EXPECT_TRUE(mem->Contains("[I] VDDK_HOME=" + dir + ", VDDK_CONFIG_FILE=" + config + "."));
  EXPECT_TRUE(mem->Contains("[I] VDDK(" + dir + ") was initialized successfully."));
  // The library's own start line comes through the info hook.
  EXPECT_TRUE(mem->Contains("libDir: " + dir + ", config: " + config));
  Shutdown();

  // Only slashes: no folder at all, not an error; no config file either.
  ::setenv("VDDK_HOME", "///", 1);
  ::unsetenv("VDDK_CONFIG_FILE");
  mem->Clear();
  ASSERT_EQ(Initialize(), nullptr);
  EXPECT_TRUE(mem->Contains("[I] VDDK_HOME=, VDDK_CONFIG_FILE=."));
  EXPECT_TRUE(mem->Contains("[I] VDDK() was initialized successfully."));
  EXPECT_TRUE(mem->Contains("libDir: <none>, config: <none>"));
}

// With VDDK_HOME unset, start falls back to the default folders, so the test is skipped wherever
// one of them exists.
TEST_F(Session, NoLibraryFolder) {
  for (const char* f :
       {"/opt/TAMSEL/vmware-vix-disklib", "/opt/vmware-vix-disklib", "/usr/lib/vmware-vix-disklib"}) {
    struct stat st {};
    if (::stat(f, &st) == 0) GTEST_SKIP() << f << " exists on this machine";
  }
  Shutdown();
  ::unsetenv("VDDK_HOME");
  mem->Clear();
  auto e = Initialize();
  ASSERT_NE(e, nullptr);
  // A failed start returns evddk-1, logs the error, and leaves the guard in the not-started state.
  EXPECT_EQ(e->Error(), "VDDK_HOME is not set. (evddk-1)");
  EXPECT_TRUE(mem->Contains("[E] VDDK_HOME is not set."));
  EXPECT_EQ(CodeOf(checkVDDKState()), "evddk-50000");
}

// The default folders are looked up in a private mount namespace with an empty /opt
// holding only the second default, as a folder or as a plain file.
TEST(SessionDefaults, SecondDefaultFolderInPrivateNamespace) {
  // Private mount namespaces need privileges; without them the test is skipped rather than failed.
  if (testsupport::RunProcess({"/usr/bin/env", "unshare", "-m", "true"}).status != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  // The default lookup must accept the second default both as a folder (mkdir) and as a plain file
  // (touch).
  for (const char* make : {"mkdir", "touch"}) {
    SCOPED_TRACE(make);
    // The shell makes the mounts private so the tmpfs over /opt stays inside the namespace,
    // creates the entry, then re-executes this same binary to run only the disabled inner test;
    // "sh" fills $0, so $1 is the maker and $2 the binary.
    auto r = testsupport::RunProcess(
        {"/usr/bin/env", "unshare", "-m", "sh", "-c",
         "mount --make-rprivate / && mount -t tmpfs none /opt && \"$1\" /opt/vmware-vix-disklib && exec \"$2\" "
         "--gtest_also_run_disabled_tests --gtest_filter=SessionDefaultsInner.DISABLED_*",
         "sh", make, std::filesystem::read_symlink("/proc/self/exe").string()},
        {{"FERROW_VDDK_DEFAULTS_INNER", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    // A skip here would mean the inner test ran without its environment flag, so a skip counts as
    // a failure.
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
  }
}

// It is disabled so ordinary runs ignore it, and it also requires the flag set by the outer test.
TEST(SessionDefaultsInner, DISABLED_SecondDefaultFolder) {
  if (!std::getenv("FERROW_VDDK_DEFAULTS_INNER")) GTEST_SKIP() << "runs only inside SessionDefaults";
  ::unsetenv("VDDK_HOME");
  ::unsetenv("VDDK_CONFIG_FILE");
  // This is not a fixture test, so it attaches its own capture and removes it before checking,
  // which leaves the process-wide logger as it was.
  auto mem = std::make_shared<ferrow::log::MemoryOutput>();
  ferrow::log::Get().AddOutput(mem);
  EXPECT_EQ(Initialize(), nullptr);
  Shutdown();
  ferrow::log::Get().RemoveOutput(mem);
  EXPECT_TRUE(mem->Contains("[I] VDDK_HOME=/opt/vmware-vix-disklib, VDDK_CONFIG_FILE=."));
  EXPECT_TRUE(mem->Contains("[I] VDDK(/opt/vmware-vix-disklib) was initialized successfully."));
}

TEST_F(Session, LibraryStartFails) {
  Shutdown();
  // An "init" rule makes the library start report 16001; the returned error carries that code, and
  // the log line adds it as a Vix Error Code.
  Faults(json::array({{{"op", "init"}, {"error", 16001}}}));
  mem->Clear();
  auto e = Initialize();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "VDDK could not be initialized. (evddk-16001)");
  EXPECT_TRUE(mem->Contains("[E] VDDK could not be initialized. Vix Error Code:16001."));
  EXPECT_EQ(CodeOf(checkVDDKState()), "evddk-50000");
}

// It runs in a child because the panic flag outlives Shutdown and would poison later tests.
TEST_F(Session, PanicIsStickyAcrossShutdownAndStart) {
  auto [path, files] = ServerDisk("p", 64);
  RunIsolated([&, &path = path, &files = files] {
    // The panic is logged on another thread during the first read, and every read and write call
    // logs an info line, so refused calls can be counted.
    Faults(json::array({{{"op", "read"}, {"log", "panic"}, {"text", "disk exploded"}, {"thread", "other"}},
                        {{"op", "read"}, {"times", -1}, {"log", "info"}, {"text", "read call"}},
                        {{"op", "write"}, {"times", -1}, {"log", "info"}, {"text", "write call"}}}));
    auto c = Server();
    auto d = Open(c, path);
    std::vector<uint8_t> buf(512);
    // The panic does not fail the read that triggered it; only later guarded calls are refused.
    EXPECT_EQ(d->ReadSector(0, 1, buf, 0, 0), nullptr);  // the read itself went through
    EXPECT_TRUE(mem->Contains("[E] <VDDK> disk exploded"));
    // The table key drops the space that the log line puts after the tag.
    EXPECT_EQ(GetVddkLogs().at("<VDDK>disk exploded"), 3);

    auto g = checkVDDKState();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Error(), "VDDK Panic ever happened. (evddk-50001)");
    EXPECT_EQ(CodeOf(d->ReadSector(0, 1, buf, 3, 1)), "evddk-50001");
    EXPECT_EQ(CodeOf(d->WriteSector(0, 1, buf, 3, 1)), "evddk-50001");
    // A refused call here yields an empty transport mode rather than an error.
    EXPECT_EQ(d->GetTransportMode(), "");
    EXPECT_EQ(Count("[I] <VDDK> read call"), 1);  // the refused ones never reached the library
    EXPECT_EQ(Count("[I] <VDDK> write call"), 0);
    EXPECT_EQ(NewErrVDDK(15)->Desc(), "Unknown VDDK error.");
    // Closing runs no guard: the disk and the connection are released all the same.
    EXPECT_EQ(d->Close(), nullptr);
    EXPECT_TRUE(d->isClosed());
    // The lock file being gone shows that the disk was really released despite the panic.
    EXPECT_FALSE(testsupport::Exists(files.descriptor + ".lck"));
    EXPECT_EQ(c->Close(), nullptr);

    Shutdown();
    EXPECT_EQ(CodeOf(checkVDDKState()), "evddk-50000");
    mem->Clear();
    // Restarting reports the sticky panic without logging it again and without marking the library
    // started.
    auto e = Initialize();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), "VDDK Panic ever happened. (evddk-50001)");
    EXPECT_FALSE(mem->Contains("[E] VDDK Panic ever happened."));
    EXPECT_EQ(CodeOf(checkVDDKState()), "evddk-50000");  // never counted as started
  });
}

// A panic logged during the library's own start makes Initialize fail with the panic code, and the
// library stays not started.
TEST_F(Session, PanicDuringStart) {
  RunIsolated([&] {
    Shutdown();
    Faults(json::array({{{"op", "init"}, {"log", "panic"}, {"text", "cannot start"}}}));
    EXPECT_EQ(CodeOf(Initialize()), "evddk-50001");
    EXPECT_EQ(CodeOf(checkVDDKState()), "evddk-50000");
  });
}

// Trace over three opens: open 1 logs the info line, the spaced warning and the 5000-character
// warning; open 2 logs the warning again; open 3 logs it as a panic. All texts are trimmed, long
// ones are cut to 2047 characters, and same-text warnings and panics share one table entry.
TEST_F(Session, HookTextsCutTrimmedAndCollectedOnce) {
  auto [path, files] = ServerDisk("h", 64);
  RunIsolated([&, &path = path] {
    auto before = GetVddkLogs();  // what earlier tests of this process collected
    std::string longText(5000, 'x');
    Faults(json::array({
        {{"op", "open"}, {"log", "info"}, {"text", "  hello info \n"}},
        {{"op", "open"}, {"log", "warning"}, {"text", " \t spaced warning \n"}},
        {{"op", "open"}, {"log", "warning"}, {"text", longText}, {"thread", "other"}},
        {{"op", "open"}, {"nth", 2}, {"log", "warning"}, {"text", "spaced warning"}},
        {{"op", "open"}, {"nth", 3}, {"log", "panic"}, {"text", "spaced warning  "}},
    }));
    auto c = Server();
    for (int i = 0; i < 3; ++i) {
      auto d = Open(c, path, ferrow::vddk::FLAG_OPEN_READ_ONLY);
      d->Close();
    }
    EXPECT_EQ(Count("[I] <VDDK> hello info"), 1);
    EXPECT_EQ(Count("[W] <VDDK> spaced warning"), 2);
    EXPECT_EQ(Count("[E] <VDDK> spaced warning"), 1);
    EXPECT_EQ(Count("[W] <VDDK> " + std::string(2047, 'x')), 1);
    auto want = before;
    want["<VDDK>spaced warning"] = 3;
    want["<VDDK>" + std::string(2047, 'x')] = 2;
    EXPECT_TRUE(GetVddkLogs() == want);
    // Info lines are never collected, so only the two warning texts add entries.
    EXPECT_EQ(GetVddkLogs().size(), before.size() + 2);
    c->Close();
  });
}

// A panic whose text is only whitespace sets the flag but logs no line and adds no table entry.
TEST_F(Session, BlankPanicLineOnlySetsTheFlag) {
  auto [path, files] = ServerDisk("b", 64);
  RunIsolated([&, &path = path] {
    Faults(json::array({{{"op", "open"}, {"log", "panic"}, {"text", "  \t\n "}}}));
    auto before = GetVddkLogs();
    mem->Clear();
    auto c = Server();
    auto d = Open(c, path);
    EXPECT_EQ(CodeOf(checkVDDKState()), "evddk-50001");
    EXPECT_TRUE(GetVddkLogs() == before);
    EXPECT_EQ(CountContaining("<VDDK>"), 0);
  });
}

}  // namespace
}  // namespace vddktest
