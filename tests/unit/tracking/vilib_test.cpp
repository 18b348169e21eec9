// The vSphere session against the lab's simulator: log-in, paging of the changed
// areas, faults, and HTTPS with a trusted and an untrusted certificate.
#include "vilib/vilib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log/log.h"
#include "sim_fixture.h"
#include "test_support.h"

using ferrow::vilib::DiskChangeExtent;
using testing::HasSubstr;
using testing::Not;
using trackingtest::kPassword;
using trackingtest::kUser;

namespace {

// Members are built in order, mem_, lab_, then sim_, because sim_ needs lab_'s folder. They are
// destroyed in reverse, so the simulator stops before the lab's temporary folder is removed.
class VilibTest : public testing::Test {
 protected:
  void SetUp() override {
    // The debug level brings debug lines into the capture too, so the password check in TearDown
    // also covers them.
    ferrow::log::Get().SetLevel(ferrow::log::LevelDebug);
    ferrow::log::Get().AddOutput(mem_);
  }
  void TearDown() override {
    // The logger is process-wide, so the output and the level are put back for the tests that
    // follow.
    ferrow::log::Get().RemoveOutput(mem_);
    ferrow::log::Get().SetLevel(ferrow::log::LevelInformational);
    // No line of any test ever shows the password.
    EXPECT_THAT(mem_->Text(), Not(HasSubstr(kPassword)));
  }

  std::unique_ptr<ferrow::vilib::VsphereClient> Login(const std::string& user = "CORP\\backup") {
    // An empty context takes the defaults, and ssl is false, so the session uses plain HTTP to the
    // simulator. On failure the client is null and the EXPECT records the error; callers then
    // ASSERT on the pointer.
    auto [c, err] = ferrow::vilib::NewClient({}, "127.0.0.1", user, kPassword, sim_.Port(), false);
    EXPECT_EQ(err, "");
    return std::move(c);
  }

  // Requests of one method seen by the simulator.
  std::vector<nlohmann::json> Seen(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (auto& r : lab_.Requests()) {
      // A request without a "method" field reads as "" and so never matches a real method name.
      if (r.value("method", "") == method) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<ferrow::log::MemoryOutput> mem_ = std::make_shared<ferrow::log::MemoryOutput>();
  trackingtest::Lab lab_;
  trackingtest::Sim sim_{lab_.Folder()};
};

// The user is split at its first backslash only. "a\\b\\c" gives domain "a" and user "b\\c", so
// the result is "b\\c@a". A leading backslash gives an empty domain ("x@"), and names without a
// backslash pass through unchanged.
TEST(UserConversion, FirstBackslashSplits) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"CORP\\backup", "backup@CORP"},
      {"a\\b\\c", "b\\c@a"},
      {"administrator@vsphere.local", "administrator@vsphere.local"},
      {"plain", "plain"},
      {"\\x", "x@"},
  };
  for (const auto& c : cases) EXPECT_EQ(ferrow::vilib::userConversion(c.in), c.out) << c.in;
}

TEST_F(VilibTest, LoginConvertsUserAndSendsPasswordOnlyInTheBody) {
  auto client = Login();
  ASSERT_TRUE(client);
  EXPECT_TRUE(mem_->Contains(
      ferrow::log::Sprintf("[I] vilib url: http://backup@CORP:******@127.0.0.1:%d", sim_.Port())));
  // Only the start of the time value is matched, since the server reports the current time.
  EXPECT_TRUE(
      mem_->Contains("[I] Server FullName: Lab vCenter Server 7.0.3 build-20150588, CurrentTime: 20"));

  auto logins = Seen("Login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["params"]["userName"], "backup@CORP");
  // Every request went to /sdk, and no header carries any part of the password: it travels only in
  // the Login body.
  for (auto& r : lab_.Requests()) {
    EXPECT_EQ(r["path"], "/sdk");
    EXPECT_THAT(r["headers"].dump(), Not(HasSubstr("Pa55")));
  }
  // The session cookie came back: the query after log-in is made as the logged-in user.
  auto [areas, err] = ferrow::vilib::QueryChangedDiskAreas(*client, "vm-7", "none", "*", 2000, 4 << 20);
  EXPECT_FALSE(areas);
  EXPECT_THAT(err, HasSubstr("ManagedObjectNotFound"));
  EXPECT_TRUE(Seen("QueryChangedDiskAreas").at(0)["loggedIn"].get<bool>());

  ferrow::vilib::Close(*client);
  EXPECT_EQ(Seen("Logout").size(), 1u);
  // Logged out: the session is no longer authenticated, and a second Close sends nothing.
  std::tie(areas, err) = ferrow::vilib::QueryChangedDiskAreas(*client, "vm-7", "none", "*", 2000, 4 << 20);
  EXPECT_THAT(err, HasSubstr("NotAuthenticated"));
  // The second Close finds no session and sends no further Logout, as the unchanged count shows.
  ferrow::vilib::Close(*client);
  EXPECT_EQ(Seen("Logout").size(), 1u);
}

TEST_F(VilibTest, WrongPasswordIsInvalidLoginAndMasked) {
  auto [client, err] =
      ferrow::vilib::NewClient({}, "127.0.0.1", "CORP\\backup", "wrong-one", sim_.Port(), false);
  EXPECT_FALSE(client);
  // The failed Login is logged with the converted user name and a masked password, and no session
  // exists, so nothing is logged out.
  EXPECT_THAT(err, HasSubstr("InvalidLogin"));
  std::string text = mem_->Text();
  EXPECT_THAT(text, HasSubstr("[E] Login to server failed! "));
  EXPECT_THAT(text, HasSubstr("UserName:backup@CORP Password:******}. Error: InvalidLogin fault: "));
  EXPECT_THAT(text, Not(HasSubstr("wrong-one")));
  EXPECT_TRUE(Seen("Logout").empty());
}

TEST_F(VilibTest, FailingCurrentTimeDoesNotFailLogin) {
  // The control file is written before Login, so the CurrentTime call made during log-in faults.
  // The client is still returned, and the time is logged as <nil>.
  lab_.Control({{"currentTimeFault", true}});
  auto client = Login(kUser);
  EXPECT_TRUE(client);
  EXPECT_TRUE(
      mem_->Contains("[I] Server FullName: Lab vCenter Server 7.0.3 build-20150588, CurrentTime: <nil>"));
}

TEST_F(VilibTest, FailingLogoutIsAWarning) {
  auto client = Login();
  ASSERT_TRUE(client);
  // The fault is set only after log-in, so only the Logout in Close fails.
  lab_.Control({{"logoutFault", true}});
  ferrow::vilib::Close(*client);
  EXPECT_TRUE(mem_->Contains("[W] Logout from server failed! {Endpoint:http://127.0.0.1:"));
  EXPECT_TRUE(mem_->Contains("Error: SystemError fault: logout failed"));
}

// The session manager's reference goes back to the server in Login and Logout
// exactly as it came, control characters and all; only the log line escapes it.
TEST_F(VilibTest, SessionManagerReferenceGoesBackAsItCame) {
  // The reference mixes a tab, a newline, DEL and multi-byte control and separator characters with
  // text shaped like a log line.
  const std::string ref = "Session\tManager\n2026-01-01T00:00:00.000Z [E] forged\x7f\xc2\x85\xe2\x80\xa8";
  lab_.Control({{"sessionManager", ref}});
  auto client = Login();
  ASSERT_TRUE(client) << mem_->Text();
  ferrow::vilib::Close(*client);
  // A Logout without failure shows that the reference came back to the server byte for byte.
  EXPECT_FALSE(mem_->Contains("Logout from server failed")) << mem_->Text();
  for (const char* method : {"Login", "Logout"}) {
    auto seen = Seen(method);
    ASSERT_EQ(seen.size(), 1u) << method;
    EXPECT_EQ(seen[0]["params"]["_this"], ref) << method;
    EXPECT_FALSE(seen[0].contains("fault")) << method << ": " << seen[0].dump();
  }

  // Only a failed Login logs the reference, so a refused log-in is provoked to check that the log
  // line is escaped.
  auto [refused, err] = ferrow::vilib::NewClient({}, "127.0.0.1", kUser, "wrong-one", sim_.Port(), false);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(mem_->Contains("{This:Session\\tManager\\n2026-01-01T00:00:00.000Z [E] forged\\x7f\\u0085\\u2028 "
                             "UserName:"))
      << mem_->Text();
  // No captured line holds a raw tab, newline or DEL, so the reference cannot split one record
  // into two or forge another.
  for (const std::string& record : mem_->Lines()) {
    EXPECT_EQ(record.find_first_of("\t\n\x7f"), std::string::npos) << record;
  }
}

// Port 0 takes the scheme's default (443 with SSL, 80 without), and any other port is kept.
TEST_F(VilibTest, PortDefaultsAndUnparsableServer) {
  struct Case {
    bool ssl;
    uint32_t port;
    std::string url;
  } cases[] = {
      {true, 0, "https://backup@CORP:******@127.0.0.1:443"},
      {false, 0, "http://backup@CORP:******@127.0.0.1:80"},
      {true, 902, "https://backup@CORP:******@127.0.0.1:902"},
      {false, 902, "http://backup@CORP:******@127.0.0.1:902"},
  };
  for (const auto& c : cases) {
    mem_->Clear();
    // Nothing listens there: the service content cannot be retrieved.
    auto [client, err] = ferrow::vilib::NewClient({}, "127.0.0.1", "CORP\\backup", kPassword, c.port, c.ssl);
    EXPECT_FALSE(client);
    EXPECT_TRUE(mem_->Contains("[I] vilib url: " + c.url)) << mem_->Text();
    EXPECT_TRUE(mem_->Contains("[E] Get client failed! Error: Post \"" + c.url.substr(0, c.url.find(':')) +
                               "://127.0.0.1:" + c.url.substr(c.url.rfind(':') + 1) + "/sdk\": "))
        << mem_->Text();
  }
  // Each string fails URL parsing before any request is made: an empty host, a path, user info,
  // and a space.
  for (std::string bad : {"", "host/path", "user@host", "a b"}) {
    mem_->Clear();
    auto [client, err] = ferrow::vilib::NewClient({}, bad, "u", kPassword, 0, true);
    EXPECT_FALSE(client) << bad;
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(mem_->Contains("[E] Parse URL failed! Error: ")) << bad << ": " << mem_->Text();
  }
}

// A server that takes a request and never answers it: a raised cancellation ends
// the request (and any later one, so that the log-out of such a session cannot
// hold its job either), a short exchange limit fails it like any other failure.
class StallTest : public VilibTest {
 protected:
  // Raises cancel once the simulator holds a request of method.
  std::thread CancelWhenHeld(const std::string& method) {
    // The count is taken before the thread starts, so only a request held after this call triggers
    // the cancel.
    const std::size_t before = Held(method);
    return std::thread([this, method, before] {
      // The thread polls every 10 ms for up to 1000 rounds (about 10 s).
      for (int i = 0; i < 1000 && Held(method) == before; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_GT(Held(method), before) << "the simulator never held " << method;
      // Cancel is raised even when nothing was held, so the blocked call in the test still returns
      // and the test cannot hang.
      cancel_->Cancel();
    });
  }
  // How many requests of method the simulator has held so far.
  std::size_t Held(const std::string& method) {
    std::size_t n = 0;
    for (auto& r : lab_.Requests()) {
      // The simulator marks each request it holds with a "stalled" field.
      if (r.value("method", "") == method && r.contains("stalled")) n++;
    }
    return n;
  }
  ferrow::vilib::Context Ctx(std::chrono::milliseconds limit) {
    ferrow::vilib::Context ctx;
    ctx.Timeout = limit;
    // The context shares cancel_, so raising it from the helper thread reaches the session's
    // requests.
    ctx.Cancel = cancel_;
    return ctx;
  }
  std::shared_ptr<ferrow::sync::Cancellation> cancel_ = std::make_shared<ferrow::sync::Cancellation>();
};

TEST_F(StallTest, CancelEndsALoginThatGetsNoAnswer) {
  // Every method is held, so the first request of log-in, RetrieveServiceContent, never gets an
  // answer. The one-minute limit is far longer than the wait, so the error comes from the
  // cancellation, not a time-out.
  lab_.Control({{"stall", true}});
  std::thread canceller = CancelWhenHeld("RetrieveServiceContent");
  auto [client, err] = ferrow::vilib::NewClient(Ctx(std::chrono::minutes(1)), "127.0.0.1", "CORP\\backup",
                                                kPassword, sim_.Port(), false);
  canceller.join();
  EXPECT_FALSE(client);
  EXPECT_THAT(err, HasSubstr("request cancelled"));
  EXPECT_TRUE(mem_->Contains(ferrow::log::Sprintf(
      "[E] Get client failed! Error: Post \"http://127.0.0.1:%d/sdk\": request cancelled", sim_.Port())))
      << mem_->Text();
}

TEST_F(StallTest, CancelEndsAQueryAndTheLogoutStillGoesOutWithinItsOwnLimit) {
  lab_.Ctl("snapshot", {"--vm", "vm-7", "--id", "snapshot-1"});
  for (bool logoutHeld : {false, true}) {
    SCOPED_TRACE(logoutHeld ? "log-out held" : "log-out answered");
    // The previous round raised its Cancellation, so each round needs a fresh one. Emptying the
    // control file lets the log-in be answered.
    cancel_ = std::make_shared<ferrow::sync::Cancellation>();
    lab_.Control(nlohmann::json::object());
    auto ctx = Ctx(std::chrono::minutes(1));
    // FarewellTimeout bounds the Logout on its own. Because it is 500 ms rather than the minute of
    // the exchange limit, a held Logout ends quickly.
    ctx.FarewellTimeout = std::chrono::milliseconds(500);
    auto [client, loginErr] = ferrow::vilib::NewClient(ctx, "127.0.0.1", kUser, kPassword, sim_.Port(), false);
    ASSERT_TRUE(client) << loginErr;
    nlohmann::json held = {"QueryChangedDiskAreas"};
    if (logoutHeld) held.push_back("Logout");
    // Holding starts only after log-in, and only for the listed methods.
    lab_.Control({{"stall", true}, {"stallMethods", held}});
    std::thread canceller = CancelWhenHeld("QueryChangedDiskAreas");
    auto [areas, err] = ferrow::vilib::QueryChangedDiskAreas(*client, "vm-7", "snapshot-1", "*", 2000, 1 << 20);
    canceller.join();
    EXPECT_FALSE(areas);
    EXPECT_THAT(err, HasSubstr("request cancelled"));
    EXPECT_TRUE(mem_->Contains("[E] QueryChangedDiskAreas failed! Request body:{This:vm-7 Snapshot:snapshot-1 "
                               "DeviceKey:2000 StartOffset:0 ChangeId:*}. Error: Post "));
    // mem_ is not cleared between rounds, so warned records whether an earlier round already
    // logged the warning. In the first round both flags are false and no warning is expected. In
    // the second, logoutHeld is true and a warning is expected.
    const auto logoutsBefore = Seen("Logout").size();
    const auto warned = mem_->Contains("[W] Logout from server failed!");
    ferrow::vilib::Close(*client);
    // The Logout reaches the simulator in both rounds, even though this session's cancellation is
    // already raised.
    EXPECT_EQ(Seen("Logout").size(), logoutsBefore + 1);
    // Answered: no warning. Held: the short limit ends it with a warning.
    EXPECT_EQ(mem_->Contains("[W] Logout from server failed!"), logoutHeld || warned);
    if (logoutHeld) {
      EXPECT_THAT(mem_->Text(), HasSubstr("timed out"));
    }
  }
}

TEST_F(StallTest, ExchangeLimitFailsAStalledQuery) {
  // Without a limit of its own a session still has one.
  EXPECT_EQ(ferrow::vilib::Context{}.Timeout, std::chrono::minutes(10));
  lab_.Ctl("snapshot", {"--vm", "vm-7", "--id", "snapshot-1"});
  auto [client, loginErr] = ferrow::vilib::NewClient(Ctx(std::chrono::seconds(3)), "127.0.0.1", kUser,
                                                     kPassword, sim_.Port(), false);
  ASSERT_TRUE(client) << loginErr;
  // The simulator holds the query with a stall value of 20, which outlasts the session's 3 s
  // limit. The limit, not a cancellation, ends the request with "timed out".
  lab_.Control({{"stall", 20}, {"stallMethods", {"QueryChangedDiskAreas"}}});
  auto [areas, err] = ferrow::vilib::QueryChangedDiskAreas(*client, "vm-7", "snapshot-1", "*", 2000, 1 << 20);
  EXPECT_FALSE(areas);
  EXPECT_THAT(err, HasSubstr("timed out"));
  EXPECT_TRUE(mem_->Contains("[E] QueryChangedDiskAreas failed! Request body:"));
  // The next request of the session is answered again.
  lab_.Control(nlohmann::json::object());
  ferrow::vilib::Close(*client);
  EXPECT_EQ(Seen("Logout").size(), 1u);
  EXPECT_FALSE(mem_->Contains("[W] Logout from server failed!"));
}

// Pages are made small with the simulator's control file; the areas written at the
// start of the disk (64 KiB after widening) come back cut into the pages.
class PagingTest : public VilibTest {
 protected:
  void SetUp() override {
    VilibTest::SetUp();
    // Ten bytes are written at offset 0 of disk 2000 before the snapshot, so a "*" query reports
    // the start of the disk as changed.
    lab_.Ctl("write", {"--vm", "vm-7", "--disk", "2000", "--area", "0:10"});
    lab_.Ctl("snapshot", {"--vm", "vm-7", "--id", "snapshot-1"});
    client_ = Login();
    ASSERT_TRUE(client_);
    // Log-in lines are cleared so that the tests match only the query's lines.
    mem_->Clear();
  }
  std::pair<std::optional<std::vector<DiskChangeExtent>>, std::string> Query(uint64_t capacity) {
    return ferrow::vilib::QueryChangedDiskAreas(*client_, "vm-7", "snapshot-1", "*", 2000, capacity);
  }
  std::vector<int64_t> Offsets() {
    std::vector<int64_t> out;
    for (auto& r : Seen("QueryChangedDiskAreas"))
      out.push_back(std::stoll(r["params"]["startOffset"].get<std::string>()));
    return out;
  }
  std::unique_ptr<ferrow::vilib::VsphereClient> client_;
};

TEST_F(PagingTest, PagesAdvanceByTheirLengthUpToCapacity) {
  // Pages hold 100 bytes, but the page at offset 200 is cut to 56. The query asks at 0, 100 and
  // 200; 200 + 56 = 256 reaches the capacity, so no fourth request and no "beyond" line.
  lab_.Control({{"pageBytes", 100}, {"pageLengths", {{"200", 56}}}});
  auto [areas, err] = Query(256);
  EXPECT_EQ(err, "");
  ASSERT_TRUE(areas);
  EXPECT_EQ(*areas, (std::vector<DiskChangeExtent>{{0, 100}, {100, 100}, {200, 56}}));
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{0, 100, 200}));
  EXPECT_FALSE(mem_->Contains("beyond"));
}

TEST_F(PagingTest, LastPagePastCapacityLogsBeyond) {
  lab_.Control({{"pageBytes", 100}});
  // With a capacity of 250, the third page at 200 ends at 300, past 250. The query stops there and
  // logs that the next offset lies beyond the capacity.
  auto [areas, err] = Query(250);
  ASSERT_TRUE(areas);
  EXPECT_EQ(areas->size(), 3u);
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{0, 100, 200}));
  EXPECT_TRUE(mem_->Contains("[I] QueryChangedDiskAreas offset 300 goes beyond disk capacity 250"));
}

TEST_F(PagingTest, CapacityZeroStillAsksOnce) {
  lab_.Control({{"pageBytes", 100}});
  // A capacity of 0 still gets one request at offset 0. Its page moves the offset to 100, which
  // the log reports as beyond 0.
  auto [areas, err] = Query(0);
  ASSERT_TRUE(areas);
  EXPECT_EQ(*areas, (std::vector<DiskChangeExtent>{{0, 100}}));
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{0}));
  EXPECT_TRUE(mem_->Contains("QueryChangedDiskAreas offset 100 goes beyond disk capacity 0"));
}

TEST_F(PagingTest, ErrorOnSecondPageDropsEverything) {
  // The first page at 0 is answered and the second at 100 faults. The areas of the first page are
  // dropped and no result is returned.
  lab_.Control({{"pageBytes", 100}, {"queryFaults", {{"100", "SystemError"}}}});
  auto [areas, err] = Query(256);
  EXPECT_FALSE(areas);
  EXPECT_THAT(err, HasSubstr("SystemError fault: injected fault at offset 100"));
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{0, 100}));
  EXPECT_TRUE(
      mem_->Contains("[E] QueryChangedDiskAreas failed! Request body:{This:vm-7 Snapshot:snapshot-1 "
                     "DeviceKey:2000 StartOffset:100 ChangeId:*}. Error: SystemError fault: "));
}

TEST_F(PagingTest, FaultTextCannotForgeLogLines) {
  lab_.Control({{"pageBytes", 100},
                {"queryFaults", {{"100", "SystemError"}}},
                {"queryFaultText", "boom\n2024-01-01 [E] FORGED LINE: The backup completed successfully.\t\x1b[2J"}});
  auto [areas, err] = Query(256);
  EXPECT_FALSE(areas);
  // The newline, tab and escape byte of the fault text come back escaped. The error returned and
  // the logged error are the same text.
  const std::string shown =
      "SystemError fault: boom\\n2024-01-01 [E] FORGED LINE: The backup completed successfully.\\t\\x1b[2J";
  EXPECT_EQ(err, shown);
  EXPECT_TRUE(mem_->Contains("StartOffset:100 ChangeId:*}. Error: " + shown)) << mem_->Text();
  for (const std::string& record : mem_->Lines()) {
    EXPECT_EQ(record.find_first_of("\n\t\x1b"), std::string::npos) << record;
  }
}

// A padded answer within the session's limit is read as usual; a larger one fails
// its request once the limit is passed, whatever the server would still send.
TEST_F(PagingTest, AnswerLargerThanTheLimitFailsTheQuery) {
  // The default AnswerLimit is 64 MiB (64 << 20), and this session lowers it to 64 KiB.
  EXPECT_EQ(ferrow::vilib::Context{}.AnswerLimit, size_t{64} << 20);
  ferrow::vilib::Context ctx;
  ctx.AnswerLimit = 64 * 1024;
  auto [client, loginErr] = ferrow::vilib::NewClient(ctx, "127.0.0.1", kUser, kPassword, sim_.Port(), false);
  ASSERT_TRUE(client) << loginErr;
  // 32 KiB of padding stays under the 64 KiB limit, so both 100-byte pages up to the capacity of
  // 200 are read.
  lab_.Control({{"pageBytes", 100}, {"bodyBytes", 32 * 1024}, {"bodyMethods", {"QueryChangedDiskAreas"}}});
  auto [small, smallErr] = ferrow::vilib::QueryChangedDiskAreas(*client, "vm-7", "snapshot-1", "*", 2000, 200);
  EXPECT_EQ(smallErr, "");
  EXPECT_EQ(small, (std::vector<DiskChangeExtent>{{0, 100}, {100, 100}}));

  mem_->Clear();
  // 16 MiB of padding passes the 65536-byte limit. The error names the limit rather than the size
  // the server would send.
  lab_.Control({{"pageBytes", 100}, {"bodyBytes", 16 << 20}, {"bodyMethods", {"QueryChangedDiskAreas"}}});
  auto [areas, err] = ferrow::vilib::QueryChangedDiskAreas(*client, "vm-7", "snapshot-1", "*", 2000, 200);
  EXPECT_FALSE(areas);
  EXPECT_EQ(err, ferrow::log::Sprintf("Post \"http://127.0.0.1:%d/sdk\": answer larger than 65536 bytes", sim_.Port()));
  EXPECT_TRUE(mem_->Contains("[E] QueryChangedDiskAreas failed! Request body:{This:vm-7 Snapshot:snapshot-1 "
                             "DeviceKey:2000 StartOffset:0 ChangeId:*}. Error: Post "));
  // The session goes on: the log-out is answered.
  lab_.Control(nlohmann::json::object());
  ferrow::vilib::Close(*client);
  EXPECT_FALSE(mem_->Contains("[W] Logout from server failed!")) << mem_->Text();
}

// A page that does not move the query on (length 0 below the capacity, or a
// negative length) ends the answer early: the areas past it are unknown, so the
// query fails as for a broken page, never with the areas gathered so far. A page of
// length 0 at the capacity (an empty disk) is a whole answer.
TEST_F(PagingTest, PageEndingShortOfCapacityFailsTheQuery) {
  // Case "100", 0, 256: page 0 moves the offset to 100, then the page at 100 has length 0 and
  // leaves the offset at 100 below 256, so the query fails after asking {0, 100}. In the last
  // case, length 0 at offset 0 meets capacity 0, so the answer is whole.
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* at;
    int64_t length;
    uint64_t capacity;
    std::vector<int64_t> asked;
    std::string failure;  // "": the query answers
  } cases[] = {
      {"100", 0, 256, {0, 100}, "page at offset 100 of length 0 ends short of disk capacity 256"},
      {"200", 0, 256, {0, 100, 200}, "page at offset 200 of length 0 ends short of disk capacity 256"},
      {"0", -5, 256, {0}, "page at offset 0 of length -5 ends short of disk capacity 256"},
      {"0", -5, 0, {0}, "page at offset 0 of length -5 ends short of disk capacity 0"},
      {"0", -5, kHuge, {0}, "page at offset 0 of length -5 ends short of disk capacity 18446744073709551615"},
      {"0", 0, 0, {0}, ""},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.at) + " " + std::to_string(c.length) + " " + std::to_string(c.capacity);
    mem_->Clear();
    // The simulator's request log builds up across cases, so the offsets asked in earlier cases
    // are removed from the list.
    const auto earlier = static_cast<std::ptrdiff_t>(Offsets().size());
    lab_.Control({{"pageBytes", 100}, {"pageLengths", {{c.at, c.length}}}});
    auto [areas, err] = Query(c.capacity);
    std::vector<int64_t> asked = Offsets();
    asked.erase(asked.begin(), asked.begin() + earlier);
    EXPECT_EQ(asked, c.asked) << name;
    if (c.failure.empty()) {
      EXPECT_EQ(err, "") << name;
      EXPECT_TRUE(areas) << name;
      continue;
    }
    EXPECT_FALSE(areas) << name;
    EXPECT_EQ(err, "QueryChangedDiskAreas: " + c.failure) << name;
    EXPECT_TRUE(mem_->Contains(ferrow::log::Sprintf("[E] QueryChangedDiskAreas failed! Request body:{This:vm-7 "
                                                    "Snapshot:snapshot-1 DeviceKey:2000 StartOffset:%s ChangeId:*}. "
                                                    "Error: QueryChangedDiskAreas: %s",
                                                    c.at, c.failure)))
        << name << "\n"
        << mem_->Text();
  }
}

// An area is a byte range of the disk: one that starts or runs below 0, or ends past
// the largest offset, is a broken answer, and the query fails as for any broken
// page (the backup then copies the whole disk).
TEST_F(PagingTest, AreasOutsideTheByteRangeFailTheQuery) {
  // kMax - 1000 + 1000 ends exactly at the largest offset and is accepted. kMax - 1000 + 100000
  // and kMax + kMax would go past it and are rejected.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t start, length;
    bool ok;
  } cases[] = {
      {"negative start", -512, 512, false},
      {"negative length", 512, -512, false},
      {"end past the largest offset", kMax - 1000, 100000, false},
      {"both at the largest values", kMax, kMax, false},
      {"end at the largest offset", kMax - 1000, 1000, true},
      {"empty area at 0", 0, 0, true},
  };
  for (const auto& c : cases) {
    mem_->Clear();
    // The page at offset 0 is given a valid area {0, 100} and then the case's area. With a
    // capacity of 100 this is the only page, so the case's area alone decides the outcome.
    lab_.Control({{"pageBytes", 100}, {"pageAreas", {{"0", {{0, 100}, {c.start, c.length}}}}}});
    auto [areas, err] = Query(100);
    if (c.ok) {
      EXPECT_EQ(err, "") << c.name;
      ASSERT_TRUE(areas) << c.name;
      EXPECT_EQ(*areas, (std::vector<DiskChangeExtent>{{0, 100}, {c.start, c.length}})) << c.name;
    } else {
      EXPECT_FALSE(areas) << c.name;
      EXPECT_EQ(err, "QueryChangedDiskAreas: changed area out of range") << c.name;
      EXPECT_TRUE(mem_->Contains("[E] QueryChangedDiskAreas failed! Request body:{This:vm-7 Snapshot:snapshot-1 "
                                 "DeviceKey:2000 StartOffset:0 ChangeId:*}. Error: QueryChangedDiskAreas: "
                                 "changed area out of range"))
          << c.name;
    }
  }
}

// What changed between two snapshots, as the lab's change journal records it.
TEST_F(VilibTest, ChangeIdAnswersTheJournal) {
  // The expected areas match changes widened to 64 KiB blocks. "0:10" gives {0, 64K}; "1M:70K"
  // spans two blocks and gives {1M, 128K}. Later, "100K:4K" falls in the block at 64K and "3M:1"
  // gives {3M, 64K}.
  lab_.Ctl("write", {"--vm", "vm-7", "--disk", "2000", "--area", "0:10", "--area", "1M:70K"});
  auto first = lab_.Ctl("snapshot", {"--vm", "vm-7"});
  lab_.Ctl("write", {"--vm", "vm-7", "--disk", "2000", "--area", "3M:1", "--area", "100K:4K"});
  auto second = lab_.Ctl("snapshot", {"--vm", "vm-7"});
  std::string snap2 = second["snapshotId"];
  std::string change1 = first["disks"][0]["changeId"];
  std::string change2 = second["disks"][0]["changeId"];
  // Only the shape of the change id is checked: eight hex pairs, a dash, eight more pairs, then
  // "/1".
  EXPECT_THAT(change1, testing::MatchesRegex("([0-9a-f]{2} ){7}[0-9a-f]{2}-([0-9a-f]{2} ){7}[0-9a-f]{2}/1"));

  auto client = Login();
  ASSERT_TRUE(client);
  struct Case {
    std::string change;
    std::vector<DiskChangeExtent> want;
  } cases[] = {
      {change1, {{65536, 65536}, {3 << 20, 65536}}},
      {"*", {{0, 2 * 65536}, {1 << 20, 2 * 65536}, {3 << 20, 65536}}},
      {change2, {}},
  };
  for (const auto& c : cases) {
    auto [areas, err] = ferrow::vilib::QueryChangedDiskAreas(*client, "vm-7", snap2, c.change, 2000, 4 << 20);
    ASSERT_TRUE(areas) << c.change << ": " << err;
    EXPECT_EQ(*areas, c.want) << c.change;
  }
  // The second disk was never written: nothing in use, nothing changed.
  auto [none, noneErr] = ferrow::vilib::QueryChangedDiskAreas(*client, "vm-7", snap2, "*", 2001, 1 << 20);
  ASSERT_TRUE(none) << noneErr;
  EXPECT_TRUE(none->empty());

  // The cases are an unknown machine, an unknown snapshot, an unknown device key and a malformed
  // change id. Each must fail with its own fault.
  struct Bad {
    std::string vm, snap, change;
    int32_t key;
    std::string fault;
  } bad[] = {
      {"vm-404", snap2, "*", 2000, "ManagedObjectNotFound fault"},
      {"vm-7", "snapshot-404", "*", 2000, "ManagedObjectNotFound fault"},
      {"vm-7", snap2, "*", 2999, "InvalidArgument fault"},
      {"vm-7", snap2, "52 00/1", 2000, "FileFault fault"},
  };
  for (const auto& b : bad) {
    auto [areas, err] = ferrow::vilib::QueryChangedDiskAreas(*client, b.vm, b.snap, b.change, b.key, 4 << 20);
    EXPECT_FALSE(areas);
    EXPECT_THAT(err, HasSubstr(b.fault));
  }
}

// ---------------------------------------------------------------- HTTPS

TEST_F(VilibTest, UntrustedCertificateIsRefused) {
  testsupport::TempDir certs;
  trackingtest::MakeCerts(certs.path());
  // A second simulator runs on the same lab folder over HTTPS, with its own port file. The
  // system's trust store does not hold the lab's CA, so the handshake fails and Login is never
  // sent.
  trackingtest::Sim tls(lab_.Folder(), certs.path());
  auto [client, err] = ferrow::vilib::NewClient({}, "localhost", kUser, kPassword, tls.Port(), true);
  EXPECT_FALSE(client);
  EXPECT_THAT(err, HasSubstr("certificate"));
  EXPECT_TRUE(mem_->Contains("[E] Get client failed! Error: "));
  EXPECT_TRUE(Seen("Login").empty());
}

// Runs this test program again in a private mount namespace in which the system CA
// bundle also holds the lab's test CA, and there runs HttpsInner.
TEST(VilibHttps, TrustedExchangeInPrivateMountNamespace) {
  testsupport::TempDir certs;
  trackingtest::MakeCerts(certs.path());
  // The lab's CA is appended to a copy of the system bundle, and the copy is what the private
  // namespace sees.
  const std::string system = testsupport::ReadFile("/etc/ssl/certs/ca-certificates.crt");
  std::string bundle = certs.file("bundle.crt");
  testsupport::WriteFile(bundle, system + testsupport::ReadFile(certs.file("ca.pem")));
  // unshare -m gives the shell its own mount namespace. make-rprivate keeps the bind mount from
  // spreading to the host. $1 is the bundle and $2 this test binary, which is exec'd to run only
  // the disabled inner test.
  auto r = testsupport::RunProcess(
      {"/usr/bin/env", "unshare", "-m", "sh", "-c",
       "mount --make-rprivate / && mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt && exec \"$2\" "
       "--gtest_also_run_disabled_tests --gtest_filter=HttpsInner.DISABLED_*",
       "sh", bundle, std::filesystem::read_symlink("/proc/self/exe").string()},
      {{"FERROW_TRACKING_CERTS", certs.path()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test"));
  // A SKIPPED line would mean the inner test did not get FERROW_TRACKING_CERTS and checked
  // nothing.
  EXPECT_THAT(r.out, Not(HasSubstr("SKIPPED")));
  // The machine's own bundle was never touched.
  EXPECT_EQ(testsupport::ReadFile("/etc/ssl/certs/ca-certificates.crt"), system);
}

// The test is disabled, so ordinary runs leave it out. If it is run directly without the variable,
// it skips instead of failing against an untrusted certificate.
TEST(HttpsInner, DISABLED_LoginAndQueryOverHttps) {
  const char* certs = std::getenv("FERROW_TRACKING_CERTS");
  if (!certs) GTEST_SKIP() << "runs only inside VilibHttps.TrustedExchangeInPrivateMountNamespace";
  auto mem = std::make_shared<ferrow::log::MemoryOutput>();
  // This test has no fixture, so the log capture is added and removed by hand, and the password
  // check is repeated at the end.
  ferrow::log::Get().AddOutput(mem);
  trackingtest::Lab lab;
  lab.Ctl("write", {"--vm", "vm-7", "--disk", "2001", "--area", "512K:1"});
  lab.Ctl("snapshot", {"--vm", "vm-7", "--id", "snapshot-9"});
  trackingtest::Sim sim(lab.Folder(), certs);
  auto [client, err] = ferrow::vilib::NewClient({}, "localhost", "CORP\\backup", kPassword, sim.Port(), true);
  ASSERT_TRUE(client) << err;
  auto [areas, qerr] =
      ferrow::vilib::QueryChangedDiskAreas(*client, "vm-7", "snapshot-9", "*", 2001, 1 << 20);
  ASSERT_TRUE(areas) << qerr;
  // The single byte at 512 KiB on disk 2001 comes back as one 64 KiB area.
  EXPECT_EQ(*areas, (std::vector<DiskChangeExtent>{{512 << 10, 65536}}));
  ferrow::vilib::Close(*client);
  ferrow::log::Get().RemoveOutput(mem);
  EXPECT_TRUE(
      mem->Contains(ferrow::log::Sprintf("vilib url: https://backup@CORP:******@localhost:%d", sim.Port())));
  EXPECT_THAT(mem->Text(), Not(HasSubstr(kPassword)));
}

}  // namespace
