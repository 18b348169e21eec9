// Connections: text forms, connecting with and without preparation, opening
// (locks, no handle), closing, and creating, checking and deleting disks.
#include "vddk_fixture.h"

namespace vddktest {
namespace {

using ferrow::err::CodeOf;
using ferrow::vddk::DiskCreateParams;
using ferrow::vddk::FLAG_OPEN_READ_ONLY;

using Connections = VddkTest;

// This needs no fixture: it only formats parameters.
TEST(ConnParamsText, SnapshotPartAndNoPassword) {
  ConnParams p = ServerParams();
  // The text form shows VM, server, port, name and user, but no password.
  EXPECT_EQ(p.String(), "vm-42@vc.lab.local:443(web01),(User:admin)");
  p.SnapshotRef = "snapshot-7";
  EXPECT_EQ(p.String(), "vm-42@vc.lab.local:443(web01),(Snapshot:snapshot-7),(User:admin)");
  // Neither the plain nor the verbose format contains any part of the password.
  EXPECT_EQ(ferrow::log::Sprintf("%v|%+v", p, p).find("s3cret"), std::string::npos);
}

TEST(DiskCreateParamsText, WholeMebibytes) {
  // Sectors are converted to whole MiB by truncation, with 2048 sectors per MiB: 2047 gives 0MB
  // and 4095 gives 1MB.
  for (auto [sectors, want] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "0MB"}, {2047, "0MB"}, {2048, "1MB"}, {4095, "1MB"}, {4096, "2MB"}}) {
    DiskCreateParams p;
    p.Sectors = sectors;
    EXPECT_EQ(ferrow::log::Sprintf("%v", p), want) << sectors;
  }
}

TEST_F(Connections, ServerConnectAndCredentials) {
  auto c = Server();
  ASSERT_NE(c, nullptr);
  std::string text = c->String();
  // While connected, the text gains a hex handle; rfind at position 0 checks for that prefix.
  EXPECT_EQ(text.rfind("vm-42@vc.lab.local:443(web01),(User:admin),(Handle:0x", 0), 0u) << text;
  EXPECT_TRUE(mem->Contains("[I] Virtual machine " + text + " was connected successfully."));
  // GetParams still holds the password even though String leaves it out.
  EXPECT_EQ(c->GetParams().Password, "s3cret-pw");
  EXPECT_EQ(c->Close(), nullptr);
  // After Close the handle prints as <nil>.
  EXPECT_EQ(c->String(), "vm-42@vc.lab.local:443(web01),(User:admin),(Handle:<nil>)");

  ConnParams bad = ServerParams();
  bad.Password = "wrong-pw";
  auto [c2, e] = ferrow::vddk::NewConn(bad, false);
  EXPECT_EQ(c2, nullptr);
  ASSERT_NE(e, nullptr);
  // A rejected login gives library error 3014.
  EXPECT_EQ(e->Code(), "evddk-3014");
  // The failure line uses the parameter text, since no handle exists.
  EXPECT_TRUE(
      mem->Contains("[E] Virtual machine vm-42@vc.lab.local:443(web01),(User:admin) could not be connected. "
                    "Error:" +
                    e->Error()));
  // Neither the right nor the wrong password reaches the log.
  EXPECT_FALSE(mem->Contains("s3cret-pw"));
  EXPECT_FALSE(mem->Contains("wrong-pw"));
}

// Empty server texts reach the library as empty strings (a missing one is refused with
// evddk-3); the empty snapshot, transport modes and identity as none (an empty one too).
TEST_F(Connections, EmptyTextsAndNone) {
  testsupport::WriteStandinConfig(tmp.path(), {root, "", "", faultFile});  // no credential check
  ConnParams p = ServerParams();
  // Chained assignment empties all three fields.
  p.ThumbPrint = p.UserName = p.Password = "";
  auto c = Server(p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Close(), nullptr);
}

// Preparation for access: which results are tolerated, and what the undo does.
TEST_F(Connections, PreparationForAccess) {
  struct Case {
    const char* name;
    uint64_t prepareError;
    uint64_t connectError;
    bool vmc;
    const char* wantCode;  // "" = connected
    bool wantConnectCall;
    bool wantEndAccess;  // at the undo or at Close
  };
  // Prepare error 20 is always tolerated. Error 3014 is tolerated only when vmc is true. Any other
  // prepare failure stops before connect. End access runs only when prepare succeeded.
  const Case cases[] = {
      {"prepared", 0, 0, false, "", true, true},
      {"not supported on remote", 20, 0, false, "", true, false},
      {"permissions with vmc", 3014, 0, true, "", true, false},
      {"permissions without vmc", 3014, 0, false, "evddk-3014", false, false},
      {"other failure", 16000, 0, true, "evddk-16000", false, false},
      {"prepared but connect fails", 0, 18000, false, "evddk-18000", true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each operation logs a line when called, so counting lines shows which library calls
    // happened.
    Faults(json::array({
        {{"op", "prepare"}, {"error", tc.prepareError}},
        {{"op", "connect"}, {"error", tc.connectError}, {"log", "info"}, {"text", "connect called"}},
        {{"op", "endAccess"}, {"log", "info"}, {"text", "end access called"}},
        {{"op", "cleanup"}, {"log", "info"}, {"text", "cleanup called"}},
    }));
    mem->Clear();
    ConnParams p = ServerParams();
    // An identity is needed for preparation to run at all.
    p.Identity = "ferrow-test";
    auto [c, e] = ferrow::vddk::NewConn(p, tc.vmc);
    EXPECT_EQ(CodeOf(e), tc.wantCode);
    EXPECT_EQ(Count("[I] <VDDK> connect called"), tc.wantConnectCall ? 1 : 0);
    if (c) {
      EXPECT_EQ(c->Close(), nullptr);
    }
    EXPECT_EQ(Count("[I] <VDDK> end access called"), tc.wantEndAccess ? 1 : 0);
    // When prepare succeeded but connect failed, the undo runs both end access and cleanup without
    // a connection object.
    if (tc.wantEndAccess && !c) {
      EXPECT_EQ(Count("[I] <VDDK> cleanup called"), 1);
    }
  }
}

// Without an identity, neither prepare nor end access is called, and no "End access" line is
// logged.
TEST_F(Connections, NoIdentityNoPreparation) {
  Faults(json::array({{{"op", "prepare"}, {"log", "info"}, {"text", "prepare called"}},
                      {{"op", "endAccess"}, {"log", "info"}, {"text", "end access called"}}}));
  auto c = Server();
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_EQ(CountContaining("prepare called"), 0);
  EXPECT_EQ(CountContaining("end access called"), 0);
  EXPECT_EQ(CountContaining("End access"), 0);
}

TEST_F(Connections, CloseOrderAndTwice) {
  ConnParams p = ServerParams();
  p.Identity = "ferrow-test";
  auto c = Server(p);
  std::string text = c->String();
  mem->Clear();
  EXPECT_EQ(c->Close(), nullptr);
  // Close runs end access, then cleanup, then disconnect. The last line uses the parameter text
  // because the handle is already gone.
  std::vector<std::string> want = {
      "[I] Start to disconnect virtual machine " + text + " ...",
      "[I] End access succeeded on virtual machine " + text + ".",
      "[I] Cleanup succeeded on 0 virtual machines.",
      "[I] Virtual machine " + p.String() + " was disconnected successfully.",
  };
  EXPECT_EQ(mem->Lines(), want);
  mem->Clear();
  // A second Close does nothing and logs nothing.
  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_TRUE(mem->Lines().empty());
}

TEST_F(Connections, CloseFailures) {
  struct Case {
    const char* op;
    uint64_t error;
    const char* wantCode;
    const char* wantLine;
  };
  // Only a disconnect failure is returned to the caller. Cleanup and end-access failures are only
  // logged, as a warning or an error.
  const Case cases[] = {
      {"disconnect", 14009, "evddk-14009",
       "[E] Virtual machine vm-42@vc.lab.local:443(web01),(User:admin) could not be "
       "disconnected. Error:A network socket error occurred (evddk-14009)"},
      {"cleanup", 14008, "",
       "[W] Cleanup failed on 0 virtual machines. Error:The server refused the connection "
       "(evddk-14008)"},
      {"endAccess", 16000, "", "End access failed on virtual machine"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.op);
    Faults(json::array({{{"op", tc.op}, {"error", tc.error}}}));
    ConnParams p = ServerParams();
    p.Identity = "ferrow-test";
    auto c = Server(p);
    mem->Clear();
    EXPECT_EQ(CodeOf(c->Close()), tc.wantCode);
    // Each case's failure line appears exactly once.
    EXPECT_EQ(CountContaining(tc.wantLine), 1);
    // Clean-up always runs and the connection ends closed.
    EXPECT_EQ(CountContaining("Cleanup "), 1);
    EXPECT_EQ(c->String().find("(Handle:<nil>)") != std::string::npos, true);
    // Even after a failed close, a second Close returns no error.
    EXPECT_EQ(c->Close(), nullptr);
  }
}

TEST_F(Connections, OpenWithoutHandle) {
  auto [path, files] = ServerDisk("nh", 64);
  // The library reports success on open but hands back no handle.
  Faults(json::array({{{"op", "open"}, {"noHandle", true}}}));
  auto c = Server();
  mem->Clear();
  auto [d, e] = c->Open(path, 0);
  EXPECT_EQ(d, nullptr);
  ASSERT_NE(e, nullptr);
  // The missing handle is mapped to error 14003.
  EXPECT_EQ(e->Error(), "Invalid value for the disk (evddk-14003)");
  std::vector<std::string> lines = mem->Lines();
  // Three lines are logged; the first is not checked here.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[E] <VDDK> Disk could not be opened. The returned handle is <null>.");
  EXPECT_EQ(lines[2], "[W] Disk " + path + " could not be opened. Error:" + e->Error());
  // The library-log counts are keyed by message text with no space after the tag.
  EXPECT_EQ(ferrow::vddk::GetVddkLogs().at("<VDDK>Disk could not be opened. The returned handle is <null>."),
            4);
  // The connection stays usable.
  EXPECT_NE(Open(c, path), nullptr);
}

TEST_F(Connections, OpenLogsAndTransportModes) {
  auto [path, files] = ServerDisk("tm", 64);
  struct Case {
    std::string modes;
    std::string want;
  };
  for (const Case& tc :
       std::vector<Case>{{"", "nbd"}, {"san:nbd", "san"}, {"bogus:hotadd", "hotadd"}, {"bogus", "nbd"}}) {
    ConnParams p = ServerParams();
    p.TransportModes = tc.modes;
    auto c = Server(p);
    mem->Clear();
    auto d = Open(c, path, FLAG_OPEN_READ_ONLY);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetTransportMode(), tc.want);
    EXPECT_TRUE(
        mem->Contains("[I] Start to open disk " + path + " of virtual machine " + c->String() + " ..."));
    EXPECT_TRUE(mem->Contains("[I] Disk " + d->String() + " was opened successfully."));
    EXPECT_TRUE(mem->Contains("[I] Transport mode of disk " + d->String() + " is " + tc.want + "."));
  }
  auto h = Hosted();
  EXPECT_TRUE(mem->Contains("[I] Obtaining local host connection..."));
  // A local connection opens the descriptor file itself, in "file" mode.
  EXPECT_EQ(Open(h, files.descriptor, FLAG_OPEN_READ_ONLY)->GetTransportMode(), "file");
}

TEST_F(Connections, LockFoundThenRemoved) {
  auto [path, files] = ServerDisk("lk", 64);
  auto c = Server();
  // The lock is a path made by adding .lck to the descriptor path.
  std::string lock = files.descriptor + ".lck";

  auto rw = Open(c, path);
  // A read-write open creates the lock.
  EXPECT_TRUE(testsupport::Exists(lock));
  // While the lock exists, both read-write and read-only opens fail with error 15.
  for (uint32_t flags : {0u, FLAG_OPEN_READ_ONLY}) {
    auto [d, e] = c->Open(path, flags);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(CodeOf(e), "evddk-15");
  }
  EXPECT_EQ(rw->Close(), nullptr);
  // Closing the writer removes the lock.
  EXPECT_FALSE(testsupport::Exists(lock));

  // A lock left behind (a crashed writer) blocks every open until it is removed.
  ASSERT_EQ(::mkdir(lock.c_str(), 0755), 0);
  EXPECT_EQ(CodeOf(c->Open(path, FLAG_OPEN_READ_ONLY).second), "evddk-15");
  ::rmdir(lock.c_str());
  auto ro = Open(c, path, FLAG_OPEN_READ_ONLY);
  ASSERT_NE(ro, nullptr);
  EXPECT_FALSE(testsupport::Exists(lock));  // read-only opens take no lock
  EXPECT_NE(Open(c, path, FLAG_OPEN_READ_ONLY), nullptr);
}

TEST_F(Connections, OpenFailuresFromTheLibrary) {
  auto [path, files] = ServerDisk("of", 64);
  // The first two opens fail with 20006, and the third goes through.
  Faults(json::array({{{"op", "open"}, {"times", 2}, {"error", 20006}}}));
  auto c = Server();
  EXPECT_EQ(CodeOf(c->Open(path, 0).second), "evddk-20006");
  EXPECT_EQ(CodeOf(c->Open(path, 0).second), "evddk-20006");
  EXPECT_NE(Open(c, path), nullptr);
  // Paths that do not name a disk of a datastore.
  EXPECT_EQ(CodeOf(c->Open("[ds1] vm/missing.vmdk", 0).second), "evddk-4");
  // Nor may a datastore path lead out of its datastore: ".." elements, an absolute
  // file path or a datastore named "..".
  for (const char* outside : {"[ds1] ../../etc/passwd", "[ds1] vm/../../ds2/x.vmdk", "[ds1] /etc/passwd",
                              "[ds1]   /etc/passwd", "[..] etc/passwd", "[ds1] vm/.."}) {
    // Each of these paths is refused with error 22 before any file is touched.
    EXPECT_EQ(CodeOf(c->Open(outside, 0).second), "evddk-22") << outside;
  }
  // A plain file path is not a datastore path, so it is refused on this connection.
  EXPECT_EQ(CodeOf(c->Open(files.descriptor, 0).second), "evddk-22");
  testsupport::WriteFile(root + "/ds1/vm/junk.vmdk", "not a descriptor\n");
  // A descriptor that cannot be parsed gives error 16063.
  EXPECT_EQ(CodeOf(c->Open("[ds1] vm/junk.vmdk", 0).second), "evddk-16063");
  testsupport::WriteFile(root + "/ds1/vm/huge.vmdk",
                         "createType=\"vmfs\"\nRW 99999999999999999999999 VMFS \"huge-flat.vmdk\" 0\n");
  EXPECT_EQ(CodeOf(c->Open("[ds1] vm/huge.vmdk", 0).second), "evddk-16063");
  // A read-only connection opens disks read-only only.
  Faults(json::array());
  ConnParams p = ServerParams();
  p.ReadOnly = true;
  auto roc = Server(p);
  // A read-write open on a read-only connection gives error 11.
  EXPECT_EQ(CodeOf(roc->Open(path, 0).second), "evddk-11");
  EXPECT_NE(Open(roc, path, FLAG_OPEN_READ_ONLY), nullptr);
}

TEST_F(Connections, CreateCheckUnlink) {
  auto c = Hosted();
  std::string path = tmp.file("new.vmdk");
  std::vector<int64_t> progress;
  DiskCreateParams cp;
  cp.DiskType = ferrow::vddk::DISK_MONOLITHIC_FLAT;
  cp.Sectors = 4096;
  mem->Clear();
  // The progress function receives only 0 and then 100.
  EXPECT_EQ(c->Create(path, cp, [&](int64_t pct) { progress.push_back(pct); }), nullptr);
  EXPECT_EQ(progress, (std::vector<int64_t>{0, 100}));
  // 4096 sectors is printed as 2MB.
  EXPECT_TRUE(mem->Contains("[I] Disk " + path + "(2MB) was created on virtual machine " + c->String() +
                            " successfully."));
  // The flat extent is named by inserting "-flat" and holds 4096 * 512 bytes.
  EXPECT_EQ(testsupport::ReadFile(tmp.file("new-flat.vmdk")).size(), 4096u * 512);

  // Without a progress function the library's progress calls let the creation go on.
  EXPECT_EQ(c->Create(tmp.file("quiet.vmdk"), cp, nullptr), nullptr);
  // Creating over an existing disk fails with error 12.
  auto e = c->Create(path, cp, nullptr);
  EXPECT_EQ(CodeOf(e), "evddk-12");
  EXPECT_TRUE(mem->Contains("[E] Disk " + path + "(2MB) could not be created on virtual machine " +
                            c->String() + ". Error:" + e->Error()));

  {
    // d goes out of scope at the closing brace, before CheckRepair and Unlink work on the file.
    auto d = Open(c, path);
    auto [info, ie] = d->GetInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Sectors, 4096u);
  }
  EXPECT_EQ(c->CheckRepair(path, true), nullptr);
  EXPECT_TRUE(mem->Contains("[I] Disk " + path + " of virtual machine " + c->String() +
                            " was checked for internal consistency."));
  // Unlink deletes both the descriptor and its flat extent.
  EXPECT_EQ(c->Unlink(path), nullptr);
  EXPECT_TRUE(mem->Contains("[I] Disk " + path + " was deleted successfully."));
  EXPECT_FALSE(testsupport::Exists(path));
  EXPECT_FALSE(testsupport::Exists(tmp.file("new-flat.vmdk")));
  // Once the disk is gone, Unlink and CheckRepair both give error 4.
  EXPECT_EQ(CodeOf(c->Unlink(path)), "evddk-4");
  EXPECT_EQ(CodeOf(c->CheckRepair(path, false)), "evddk-4");
}

}  // namespace
}  // namespace vddktest
