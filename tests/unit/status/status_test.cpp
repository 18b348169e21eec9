// The job status document: its content, every transition with its post and log
// line, the progress throttle (through the injectable clock) and its lock.
#include "backup/status/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "backup/status/delivery.h"
#include "err/err.h"
#include "status_fixture.h"
#include "sync/clock.h"
#include "vddk/vddk.h"

using ferrow::backup::backupStatus;
using ferrow::err::E_statusPost;
using ferrow::err::NewErr;
using testing::HasSubstr;

namespace statustest {
namespace {

using Clock = std::chrono::system_clock;

TEST(StatusDocument, NewDocumentCopiesTheSpecificationInKeyOrder) {
  // The output is attached before the documents are made, so any line newBackupStatus logs is
  // caught.
  auto mem = std::make_shared<ferrow::log::MemoryOutput>();
  ferrow::log::Get().AddOutput(mem);
  auto spec = MakeSpec({1024, 2048});
  (*spec.Disks)[1].Label = "<b>&</b>";
  auto doc = ferrow::backup::newBackupStatus(spec, true);
  EXPECT_TRUE(mem->Lines().empty());
  auto other = ferrow::backup::newBackupStatus(spec, false);
  ferrow::log::Get().RemoveOutput(mem);
  EXPECT_EQ(mem->Lines(), std::vector<std::string>{"[I] Not using rabbitmq"});

  EXPECT_EQ(doc->userSessionId, spec.UserSessionId);
  EXPECT_EQ(doc->vmMonitorId, kVm);
  EXPECT_EQ(doc->numOfDisks, 2);
  EXPECT_EQ(doc->numOfDiskDone, 0);
  EXPECT_EQ(doc->lastPercentage, 0u);
  std::string disk0 =
      R"({"status":"pending","closeState":"","label":"Hard disk 0","sourceDeviceKey":2000,"changeId":"52 aa/0",)"
      R"("sourceUuid":"src-uuid-0","destinationUuid":"dst-uuid-0","sourcePath":"[ds1] vm/disk0.vmdk",)"
      R"("snapshotPath":"[ds1] vm/disk0-000001.vmdk","destinationPath":"[ds2] vm/disk0.vmdk","totalBytes":1024,)"
      R"("changedBytes":0,"processedBytes":0,"srcTransportMode":"","dstTransportMode":"","srcReadTime":0,)"
      R"("dstWriteTime":0,"transferDuration":0})";
  std::string json = ferrow::backup::jsoncodec::Compact(doc->ToJson());
  // find("},{") marks the end of disk 0, and the +1 keeps its closing brace. The prefix therefore
  // covers the job fields and the first disk only.
  EXPECT_EQ(json.substr(0, json.find("},{") + 1),
            R"({"status":"","proxyStatus":"INITIALIZING","percentage":0,"totalBytes":3072,"changedBytes":0,)"
            R"("processedBytes":0,"disks":[)" + disk0);
  EXPECT_THAT(json, HasSubstr(R"("label":"\u003cb\u003e\u0026\u003c/b\u003e")"));

  // An absent disk list and an empty one both give "disks":[] and a totalBytes of 0.
  for (auto disks : {std::optional<std::vector<ferrow::backup::DiskSpec>>(),
                     std::optional<std::vector<ferrow::backup::DiskSpec>>(std::vector<ferrow::backup::DiskSpec>{})}) {
    spec.Disks = disks;
    auto empty = ferrow::backup::newBackupStatus(spec, true);
    EXPECT_EQ(ferrow::backup::jsoncodec::Compact(empty->ToJson()),
              R"({"status":"","proxyStatus":"INITIALIZING","percentage":0,"totalBytes":0,"changedBytes":0,)"
              R"("processedBytes":0,"disks":[]})");
  }
}

class StatusPosts : public StatusServiceTest {
 protected:
  // Reads one string field from every posted document, in posting order.
  std::vector<std::string> Field(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& b : Bodies()) out.push_back(b.at(key).get<std::string>());
    return out;
  }
  // Returns each value's JSON text, so strings keep their quotes, as in "\"pending\"".
  std::vector<std::string> DiskField(int disk, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& b : Bodies()) out.push_back(b.at("disks").at(disk).at(key).dump());
    return out;
  }
};

// Thirteen calls make thirteen posts. The job stays running until CompleteJob. proxyStatus turns
// TRANSFERRING at StartDisk and COMPLETED when the last disk completes (post 7). CloseDiskState
// codes 2 and 0 become destination_failed and done.
TEST_F(StatusPosts, WholeJobPostsEveryTransitionInOrder) {
  auto doc = NewDoc({4096, 8192});
  ASSERT_EQ(doc->StartJob(), nullptr);
  // WithLock changes fields under the document's lock without posting.
  doc->WithLock([](backupStatus& s) {
    s.Disks[0].ChangedBytes = 1000;
    s.Disks[1].ChangedBytes = 0;
    s.ChangedBytes = 1000;
  });
  ASSERT_EQ(doc->InitDisk(0), nullptr);
  ASSERT_EQ(doc->StartDisk(0, "nbdssl"), nullptr);
  ASSERT_EQ(doc->UpdateProcessedSize(0, 1000), nullptr);  // 100 %: posts at once
  doc->WithLock([](backupStatus& s) {
    s.Disks[0].SrcReadTime = 11;
    s.Disks[0].DstWriteTime = 12;
    s.Disks[0].TransferDuration = 13;
  });
  ASSERT_EQ(doc->CompleteDisk(0, "nbdssl", "file"), nullptr);
  ASSERT_EQ(doc->InitDisk(1), nullptr);
  ASSERT_EQ(doc->CompleteDisk(1, "", ""), nullptr);
  ASSERT_EQ(doc->ClosingDisk(0), nullptr);
  ASSERT_EQ(doc->CloseDiskState(0, 2), nullptr);
  ASSERT_EQ(doc->ClosingDisk(1), nullptr);
  ASSERT_EQ(doc->CloseDiskState(1, 0), nullptr);
  ASSERT_EQ(doc->CompleteTransfer(), nullptr);
  ASSERT_EQ(doc->CompleteJob(), nullptr);

  for (const auto& r : svc_->Requests()) {
    EXPECT_EQ(r["path"], "/vmbackupstatus/localhost/" + kSession + "/" + kVm);
  }
  using V = std::vector<std::string>;
  V jobStates(12, "running");
  jobStates.push_back("complete");
  EXPECT_EQ(Field("status"), jobStates);
  EXPECT_EQ(Field("proxyStatus"),
            (V{"INITIALIZING", "INITIALIZING", "TRANSFERRING", "TRANSFERRING", "TRANSFERRING", "TRANSFERRING",
               "COMPLETED", "COMPLETED", "COMPLETED", "COMPLETED", "COMPLETED", "COMPLETED", "COMPLETED"}));
  EXPECT_EQ(DiskField(0, "status"),
            (V{"\"pending\"", "\"initializing\"", "\"running\"", "\"running\"", "\"complete\"", "\"complete\"",
               "\"complete\"", "\"complete\"", "\"complete\"", "\"complete\"", "\"complete\"", "\"complete\"",
               "\"complete\""}));
  EXPECT_EQ(DiskField(1, "status"),
            (V{"\"pending\"", "\"pending\"", "\"pending\"", "\"pending\"", "\"pending\"", "\"initializing\"",
               "\"complete\"", "\"complete\"", "\"complete\"", "\"complete\"", "\"complete\"", "\"complete\"",
               "\"complete\""}));
  EXPECT_EQ(DiskField(0, "closeState"),
            (V{"\"\"", "\"\"", "\"\"", "\"\"", "\"\"", "\"\"", "\"\"", "\"closing\"", "\"destination_failed\"",
               "\"destination_failed\"", "\"destination_failed\"", "\"destination_failed\"",
               "\"destination_failed\""}));
  EXPECT_EQ(DiskField(1, "closeState").back(), "\"done\"");

  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 13u);
  EXPECT_EQ(bodies[0]["changedBytes"], 0);  // the direct write travels with the next post
  EXPECT_EQ(bodies[1]["changedBytes"], 1000);
  EXPECT_EQ(bodies[2]["disks"][0]["srcTransportMode"], "nbdssl");
  EXPECT_EQ(bodies[3]["percentage"], 100);
  EXPECT_EQ(bodies[3]["processedBytes"], 1000);
  EXPECT_EQ(bodies[4]["disks"][0]["dstTransportMode"], "file");
  EXPECT_EQ(bodies[4]["disks"][0]["transferDuration"], 13);
  EXPECT_EQ(bodies[4]["disks"][0]["srcReadTime"], 11);
  EXPECT_EQ(bodies[4]["disks"][0]["dstWriteTime"], 12);
  EXPECT_EQ(bodies[4]["disks"][0]["processedBytes"], 1000);
  // A job that did not fail carries no error key.
  EXPECT_FALSE(bodies.back().contains("error"));
  // The document's keys, in order, in every post.
  std::vector<std::string> keys;
  // items() of an ordered_json keeps insertion order, so this checks the document's key order.
  for (const auto& [k, v] : bodies.back().items()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"status", "proxyStatus", "percentage", "totalBytes", "changedBytes", "processedBytes", "disks"}));
  EXPECT_EQ(bodies.back()["totalBytes"], 12288);

  std::vector<std::string> transitionLines;
  for (const auto& l : LogLines()) {
    if (l.find("set to") != std::string::npos) transitionLines.push_back(l);
  }
  // Disk-level changes log no "set to" line. COMPLETED is logged twice because it is set once by
  // the last CompleteDisk and again later, even though the value is already COMPLETED.
  EXPECT_EQ(transitionLines, (V{"[I] job status set to: running", "[I] ProxyStatus set to: TRANSFERRING",
                                "[I] ProxyStatus set to: COMPLETED", "[I] ProxyStatus set to: COMPLETED",
                                "[I] job status set to: complete"}));
}

// COMPLETED needs every disk complete, so with three disks it appears only after the third. With
// no disks, StartJob leaves INITIALIZING and CompleteTransfer sets COMPLETED with an empty disks
// array.
TEST_F(StatusPosts, CompletedProxyStatusOnlyWhenTheLastDiskCompletes) {
  auto doc = NewDoc({1, 1, 1});
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(doc->CompleteDisk(i, "hotadd", "file"), nullptr);
    EXPECT_EQ(doc->ProxyStatus, i == 2 ? "COMPLETED" : "INITIALIZING") << i;
  }
  auto none = NewDoc({});
  ASSERT_EQ(none->StartJob(), nullptr);
  EXPECT_EQ(none->ProxyStatus, "INITIALIZING");
  ASSERT_EQ(none->CompleteTransfer(), nullptr);
  EXPECT_EQ(Bodies().back()["proxyStatus"], "COMPLETED");
  EXPECT_EQ(Bodies().back()["disks"], nlohmann::ordered_json::array());
}

// E_cancelled marks the disk cancelled and leaves the job running. E_terminated sets the job to
// terminated, leaves the disk running and logs the disk index. Any other code, near misses
// included, fails the disk.
TEST_F(StatusPosts, FailDiskByCode) {
  struct Case {
    ferrow::err::Err e;
    std::string job, disk, line;
  } cases[] = {
      {ferrow::err::E_cancelled, "running", "cancelled", ""},
      {ferrow::err::E_terminated, "terminated", "running", "[I] job status set to: terminated, diskIndex: 1"},
      {NewErr("evddk-16000", "read failed"), "running", "failed", ""},
      {NewErr("ebackup-cancelled-not", "near miss"), "running", "failed", ""},
  };
  for (const auto& c : cases) {
    auto doc = NewDoc({1, 1});
    ASSERT_EQ(doc->StartJob(), nullptr);
    ASSERT_EQ(doc->StartDisk(1, "nbd"), nullptr);
    // Cleared after setup so only FailDisk's lines are inspected.
    mem_->Clear();
    EXPECT_EQ(doc->FailDisk(c.e, 1), nullptr);
    auto b = Bodies().back();
    EXPECT_EQ(b["status"], c.job) << c.e->Code();
    EXPECT_EQ(b["disks"][1]["status"], c.disk) << c.e->Code();
    // Every case leaves the other disk pending.
    EXPECT_EQ(b["disks"][0]["status"], "pending") << c.e->Code();
    EXPECT_FALSE(b.contains("error"));
    bool lined = false;
    for (const auto& l : LogLines()) lined = lined || l.find("job status set to") != std::string::npos;
    EXPECT_EQ(lined, !c.line.empty()) << mem_->Text();
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(c.line)) << mem_->Text();
    }
  }
}

// FailJob sets the job status from the error and logs the change. It places {code, desc} third,
// after proxyStatus, in its own post and in every later one. CloseDiskState code 3 gives
// both_failed.
TEST_F(StatusPosts, FailJobByCodeKeepsTheErrorInEveryLaterPost) {
  struct Case {
    ferrow::err::Err e;
    std::string job;
  } cases[] = {
      {ferrow::err::E_cancelled, "cancelled"},
      {ferrow::err::E_terminated, "terminated"},
      {NewErr("Mounting failed", "mount.nfs: access denied"), "failed"},
  };
  for (const auto& c : cases) {
    auto doc = NewDoc({1});
    mem_->Clear();
    EXPECT_EQ(doc->FailJob(c.e), nullptr);
    EXPECT_TRUE(Logged("[I] job status set to: " + c.job)) << mem_->Text();
    ASSERT_EQ(doc->CloseDiskState(0, 3), nullptr);
    auto bodies = Bodies();
    // The last two bodies are FailJob's post and CloseDiskState's post.
    for (size_t i = bodies.size() - 2; i < bodies.size(); ++i) {
      EXPECT_EQ(bodies[i]["status"], c.job);
      EXPECT_EQ(bodies[i]["error"].dump(), nlohmann::ordered_json({{"code", c.e->Code()}, {"desc", c.e->Desc()}}).dump());
      std::vector<std::string> keys;
      for (const auto& [k, v] : bodies[i].items()) keys.push_back(k);
      EXPECT_EQ(keys[2], "error");
    }
    EXPECT_EQ(bodies.back()["disks"][0]["closeState"], "both_failed");
  }
}

// Library messages go through goVDDKLogHook and are kept once per text, so four calls leave three.
// FailJob posts each as a {"log","level"} record starting with "<VDDK>" before the failed
// document.
TEST_F(StatusPosts, FailJobSendsTheLibraryMessagesFirst) {
  ferrow::vddk::goVDDKLogHook(ferrow::vddk::VIX_LOG_WARN, "warn one\n");
  ferrow::vddk::goVDDKLogHook(ferrow::vddk::VIX_LOG_PANIC, "panic two\n");
  ferrow::vddk::goVDDKLogHook(ferrow::vddk::VIX_LOG_ERROR, "open three\n");
  ferrow::vddk::goVDDKLogHook(ferrow::vddk::VIX_LOG_WARN, "warn one\n");  // a repeat is sent once
  auto collected = ferrow::vddk::GetVddkLogs();
  ASSERT_EQ(collected.size(), 3u);

  auto doc = NewDoc({1});
  EXPECT_EQ(doc->FailJob(NewErr("evddk-1", "no library")), nullptr);
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 4u);
  // A map checks text and level without fixing the order in which the three were posted.
  std::map<std::string, int> sent;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : bodies[i].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"log", "level"}));
    sent[bodies[i]["log"].get<std::string>()] = bodies[i]["level"].get<int>();
  }
  EXPECT_EQ(sent, collected);
  for (const auto& [text, level] : sent) EXPECT_EQ(text.rfind("<VDDK>", 0), 0u) << text;
  EXPECT_EQ(bodies[3]["status"], "failed");
  EXPECT_EQ(bodies[3]["error"]["code"], "evddk-1");
}

// The first request is answered 500 and the rest 200. A failed message post neither stops FailJob
// nor makes it return an error, and the document still goes out last.
TEST_F(StatusPosts, FailJobPostsTheDocumentEvenWhenTheMessagesFail) {
  ferrow::vddk::goVDDKLogHook(ferrow::vddk::VIX_LOG_WARN, "warn\n");
  size_t messages = ferrow::vddk::GetVddkLogs().size();
  svc_->Control(R"({"queue":[{"status":500}],"status":200})");
  auto doc = NewDoc({1});
  EXPECT_EQ(doc->FailJob(ferrow::err::E_terminated), nullptr);
  auto reqs = svc_->Requests();
  ASSERT_EQ(reqs.size(), messages + 1);
  EXPECT_THAT(reqs.back()["body"].get<std::string>(), HasSubstr(R"("status":"terminated")"));
}

// A post answered 500 returns E_statusPost but leaves the change in the document, so the next
// successful post still shows running. The service records failed requests too, hence three
// bodies.
TEST_F(StatusPosts, AFailedPostKeepsTheChangeForTheNextPost) {
  auto doc = NewDoc({1});
  svc_->Control(R"({"status":500})");
  EXPECT_EQ(doc->StartJob(), E_statusPost);
  EXPECT_EQ(doc->UploadLog(".nfs0001 removed"), E_statusPost);
  svc_->Control(R"({"status":200})");
  EXPECT_EQ(doc->InitDisk(0), nullptr);
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1].dump(), R"({"log":".nfs0001 removed","level":0})");
  EXPECT_EQ(bodies[2]["status"], "running");
  EXPECT_EQ(bodies[2]["disks"][0]["status"], "initializing");
}

// The transition is logged before the post is tried. The missing server name then ends it with the
// error line and no request.
TEST_F(StatusPosts, StartJobWithoutServerNameFails) {
  SetEnv("TAMSEL_RABBITMQ_SERVER", std::nullopt);
  auto doc = NewDoc({1});
  EXPECT_EQ(doc->StartJob(), E_statusPost);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"[I] job status set to: running",
                                                  "[E] HELVOR Server could not be connected."}));
  EXPECT_TRUE(svc_->Requests().empty());
}

// The throttle, driven by a fake clock.
class Throttle : public StatusServiceTest {
 protected:
  // The clock is replaced for the test and restored in TearDown. now_ counts seconds since the
  // epoch and starts at 1,000,000 s, which prints as 1970-01-12T13:46:40.000Z.
  void SetUp() override {
    StatusServiceTest::SetUp();
    old_ = ferrow::sync::SetNowForTest([this] { return Clock::time_point(std::chrono::seconds(now_.load())); });
  }
  void TearDown() override {
    ferrow::sync::SetNowForTest(old_);
    StatusServiceTest::TearDown();
  }
  // Atomic so the replaced clock can read it from whichever thread asks the time.
  std::atomic<int64_t> now_{1'000'000};
  ferrow::sync::NowFn old_;
};

// Bytes add up per disk. Reaching 100 % posts at once, but staying there does not. Below 100 %, a
// rise posts only 120 s or more after the last post or the document's creation. After more than
// 300 s without a post, a call posts even with no rise and logs the 5-minute line.
TEST_F(Throttle, PostsOnlyWhenTheRulesLetItThrough) {
  struct Step {
    int64_t at;  // seconds after the document was made
    uint64_t bytes;
    bool posts;
    bool fiveMinuteLine;
  };
  struct Case {
    const char* name;
    uint64_t changedBytes;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing planned: 100 % at once, then only after more than 300 s",
       0,
       {{0, 5, true, false}, {1, 5, false, false}, {300, 5, false, false}, {301, 5, true, true}}},
      {"no post within 120 s below 100 %",
       1000,
       {{0, 10, false, false}, {119, 10, false, false}, {120, 10, true, false}, {121, 100, false, false}}},
      {"100 % posts at once",
       1000,
       {{1, 10, false, false}, {2, 990, true, false}, {3, 0, false, false}}},
      {"no rise: silent until more than 300 s",
       1000,
       {{150, 500, true, false}, {300, 0, false, false}, {450, 0, false, false}, {451, 0, true, true}}},
      {"rise after more than 300 s of silence logs the 5-minute line",
       1000,
       {{200, 100, true, false}, {501, 100, true, true}, {600, 100, false, false}}},
      {"rise after exactly 300 s posts without the line",
       1000,
       {{200, 100, true, false}, {500, 100, true, false}}},
  };
  for (const auto& c : cases) {
    // Reset per case, so each case counts seconds from its own new document.
    now_ = 1'000'000;
    auto doc = NewDoc({1 << 20});
    doc->WithLock([&](backupStatus& s) {
      s.ChangedBytes = c.changedBytes;
      s.Disks[0].ChangedBytes = c.changedBytes;
    });
    // Requests accumulate across cases, so each step compares with the count before it.
    size_t posts = svc_->Requests().size();
    for (const auto& st : c.steps) {
      mem_->Clear();
      now_ = 1'000'000 + st.at;
      EXPECT_EQ(doc->UpdateProcessedSize(0, st.bytes), nullptr);
      size_t after = svc_->Requests().size();
      EXPECT_EQ(after - posts, st.posts ? 1u : 0u) << c.name << " at " << st.at;
      posts = after;
      // The line reports the disk's running byte total after this call.
      bool line = Logged("[I] No percentage change in last 5 minutes for disk [ds1] vm/disk0.vmdk. " +
                         std::to_string(doc->Disks[0].ProcessedBytes) + " bytes processed.");
      EXPECT_EQ(line, st.fiveMinuteLine) << c.name << " at " << st.at << "\n" << mem_->Text();
    }
  }
}

// Percentage is the job's processed total over its ChangedBytes, truncated: 100 / 300 gives 33,
// then 100 + 350 = 450 exceeds 300 and is capped at 100. Each debug line's lastUpdateT is the last
// post's time: first the creation time, then 120 s later.
TEST_F(Throttle, CountsBytesAndPercentageAndLogsEveryCall) {
  ferrow::log::Get().SetLevel(ferrow::log::LevelDebug);
  auto doc = NewDoc({1 << 20, 1 << 20});
  doc->WithLock([](backupStatus& s) { s.ChangedBytes = 300; });
  // Moving 120 s on lets the first rise post.
  now_ += 120;
  ASSERT_EQ(doc->UpdateProcessedSize(1, 100), nullptr);
  EXPECT_EQ(doc->Percentage, 33u);
  EXPECT_EQ(doc->Disks[1].ProcessedBytes, 100u);
  EXPECT_EQ(doc->ProcessedBytes, 100u);
  ASSERT_EQ(doc->UpdateProcessedSize(0, 350), nullptr);  // more than planned: capped at 100
  EXPECT_EQ(doc->Percentage, 100u);
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["percentage"], 33);
  EXPECT_EQ(bodies[1]["percentage"], 100);
  EXPECT_TRUE(Logged("[D] UpdateProcessedSize: diskIndex: 1, SourcePath: [ds1] vm/disk1.vmdk, ProcessedBytes: 100, "
                     "Percent: 33, lastPrecent: 0, lastUpdateT: 1970-01-12T13:46:40.000Z"))
      << mem_->Text();
  EXPECT_TRUE(Logged("[D] UpdateProcessedSize: diskIndex: 0, SourcePath: [ds1] vm/disk0.vmdk, ProcessedBytes: 350, "
                     "Percent: 100, lastPrecent: 33, lastUpdateT: 1970-01-12T13:48:40.000Z"))
      << mem_->Text();
}

// More bytes than were counted as changed (a disk copied whole after its list
// narrowed to nothing), and counts whose hundredfold does not fit in 64 bits.
TEST_F(Throttle, PercentageStaysWithinZeroToAHundred) {
  // Percentages are truncated, so 999 of 1000 gives 99. They also come out right where the
  // hundredfold exceeds 64 bits: 2^61 of 2^62 gives 50, 3·2^61 of 2^63 gives 75, and max − 1 of
  // max gives 99.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct {
    uint64_t changed, processed;
    uint32_t want;
  } cases[] = {
      {1000, 999, 99},
      {1000, 1000, 100},
      {1000, 1001, 100},
      {1000, 5000, 100},
      {1000, max, 100},
      {uint64_t{1} << 62, uint64_t{1} << 61, 50},
      {uint64_t{1} << 63, (uint64_t{1} << 61) * 3, 75},
      {max, max - 1, 99},
  };
  for (const auto& c : cases) {
    auto doc = NewDoc({1 << 20});
    doc->WithLock([&](backupStatus& s) { s.ChangedBytes = c.changed; });
    EXPECT_EQ(doc->UpdateProcessedSize(0, c.processed), nullptr);
    EXPECT_EQ(doc->Percentage, c.want) << c.changed << " " << c.processed;
  }
}

// With nothing planned, the first byte makes 100 % and posts at once. The failure returns
// E_statusPost and the answer body is logged.
TEST_F(Throttle, FailedProgressPostIsReturned) {
  auto doc = NewDoc({1});
  svc_->Control(R"({"status":500,"body":"full"})");
  EXPECT_EQ(doc->UpdateProcessedSize(0, 1), E_statusPost);  // nothing planned: 100 %
  EXPECT_TRUE(Logged("[I] Failed to update status to microservice full"));
}

// The service stalls 0.5 s, and the main thread asks for the lock once the request has arrived. If
// the post holds the lock until the answer, the success line is already logged when WithLock's
// callback runs.
TEST_F(StatusPosts, LockIsHeldAcrossTheWholeExchange) {
  auto doc = NewDoc({1});
  svc_->Control(R"({"stall":0.5})");
  std::thread poster([&] { EXPECT_EQ(doc->StartJob(), nullptr); });
  // Once the service has the request, the post is in flight.
  for (int i = 0; i < 500 && svc_->Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(svc_->Requests().size(), 1u);
  bool answered = doc->WithLock([&](backupStatus&) {
    return Logged("[I] Successfully updated the status to microservice");
  });
  poster.join();
  EXPECT_TRUE(answered) << "the lock was free while the post was in flight";
}

// Once the job is cancelled it is ending: a post before the final state gets the
// short limit, the final state ("terminated", "failed", "complete") the whole one.
TEST_F(StatusPosts, AfterCancellationOnlyTheFinalStateKeepsTheWholeLimit) {
  // The whole limit is 20 s and the short one 300 ms, against a 1 s stall. Before cancellation,
  // InitDisk waits the stall out. After it, ClosingDisk, CompleteTransfer and UploadLog time out,
  // while FailJob and CompleteJob still succeed.
  ferrow::backup::SetDeliveryTimeoutForTest(std::chrono::seconds(20), std::chrono::milliseconds(300));
  auto doc = NewDoc({1});
  auto cancel = std::make_shared<ferrow::sync::Cancellation>();
  doc->cancel = cancel;
  svc_->Control(R"({"stall":1})");
  EXPECT_EQ(doc->InitDisk(0), nullptr) << "a job not cancelled waits as long as before";
  cancel->Cancel();
  mem_->Clear();
  EXPECT_EQ(doc->ClosingDisk(0), E_statusPost);
  EXPECT_EQ(doc->CompleteTransfer(), E_statusPost);
  EXPECT_THAT(mem_->Text(), HasSubstr("imed out"));
  EXPECT_EQ(doc->UploadLog("left over"), E_statusPost);
  EXPECT_EQ(doc->FailJob(ferrow::err::E_terminated), nullptr) << mem_->Text();
  EXPECT_EQ(doc->CompleteJob(), nullptr) << mem_->Text();
  EXPECT_EQ(Bodies().back().at("status"), "complete");
}

// A post under way when the job is cancelled is cut to the short limit too.
TEST_F(StatusPosts, CancellationCutsAPostUnderWay) {
  // The 30 s stall matches the 30 s limit. The post is already in flight when Cancel runs, and it
  // ends after 300 ms with its own log line instead of waiting out the stall.
  ferrow::backup::SetDeliveryTimeoutForTest(std::chrono::seconds(30), std::chrono::milliseconds(300));
  auto doc = NewDoc({1});
  auto cancel = std::make_shared<ferrow::sync::Cancellation>();
  doc->cancel = cancel;
  svc_->Control(R"({"stall":30})");
  std::thread poster([&] { EXPECT_EQ(doc->StartDisk(0, "nbd"), E_statusPost); });
  for (int i = 0; i < 500 && svc_->Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(svc_->Requests().size(), 1u);
  cancel->Cancel();
  poster.join();
  EXPECT_TRUE(Logged("[I] Failed to update status to microservice Post \"http://localhost:" +
                     std::to_string(svc_->HttpPort()) + "/vmbackupstatus/localhost/******/" + kVm +
                     "\": cut short after 300ms, the job is ending"))
      << mem_->Text();
}

}  // namespace
}  // namespace statustest
