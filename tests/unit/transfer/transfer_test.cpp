// The backup's and the restore's disk pipelines through the real binding on
// stand-in flat disks: block layout, stops, failures, progress, digest, timings.
#include "backup/transfer/transfer.h"

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "backup/jobspec/sizes.h"
#include "backup/status/status.h"
#include "sync/clock.h"
#include "task_refusal.h"
#include "transfer_fixture.h"

namespace fb = ferrow::backup;
using namespace transfertest;
using std::chrono::seconds;

static ::testing::Environment* const standinEnv = ::testing::AddGlobalTestEnvironment(new StandinEnv);

namespace {

using Areas = std::optional<std::vector<fb::DiskChangeExtent>>;

std::string md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; i++) out += ferrow::log::Sprintf("%02x", static_cast<unsigned>(md[i]));
  return out;
}

std::string vddkCode(uint64_t n) { return "evddk-" + std::to_string(n & 0xFFFF); }

// A one-shot signal between a hook and the test, with a bound on the wait so
// that a broken pipeline fails the test instead of hanging it.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens a latch when a log line containing a text is written.
class LineLatch : public ferrow::log::Output {
 public:
  explicit LineLatch(std::string text) : text_(std::move(text)) {}
  std::string Write(ferrow::log::TimePoint, int, const std::string& tagged) override {
    if (tagged.find(text_) != std::string::npos) latch.Open();
    return "";
  }
  Latch latch;

 private:
  std::string text_;
};

enum class Direction { backup, restore };

// One disk's run: the disk read from holds random data, the disk written to is
// empty; both open through hosted connections of the real binding.
class PipelineRun {
 public:
  PipelineRun(Direction d, uint64_t sectors, uint64_t dataBytes = 0) : dir(d), sectors_(sectors) {
    unsetenv("TAMSEL_RABBITMQ_SERVER");  // status posts fail at once; only progress failures count
    readPath_ = tmp_.file(dir == Direction::backup ? "vm.vmdk" : "saved.vmdk");
    writePath_ = tmp_.file(dir == Direction::backup ? "saved.vmdk" : "vm.vmdk");
    source_ = RandomBytes(dataBytes ? dataBytes : sectors * 512, 7);
    MakeFlatDisk(readPath_, sectors, source_);
    source_.resize(sectors * 512, '\0');
    MakeFlatDisk(writePath_, sectors);
  }
  ~PipelineRun() {
    if (reader) reader->Close();
    if (writer) writer->Close();
    for (auto& c : conns_) c->Close();
    ClearFaults();
  }

  // Runs over disks of the test's own in place of the files.
  void Use(std::shared_ptr<fv::ConnDisk> readFrom, std::shared_ptr<fv::ConnDisk> writeTo) {
    reader = std::make_shared<RecordingDisk>(std::move(readFrom));
    writer = std::make_shared<RecordingDisk>(std::move(writeTo));
  }

  // Connects (the fault rules set before take effect now) and opens both disks.
  void Open() {
    reader = std::make_shared<RecordingDisk>(open(readPath_, fv::FLAG_OPEN_READ_ONLY));
    writer = std::make_shared<RecordingDisk>(open(writePath_, 0));
  }

  // Runs the reader task to its end on this thread and takes its one result.
  fb::diskBackupResult Run(uint64_t bufferSectors, Areas areas) {
    disk.SourcePath = readPath_;
    disk.TotalBytes = sectors_ * 512;
    disk.ChangedAreas = std::move(areas);
    if (disk.ChangedBytes == 0 && !changedBytesZero) {
      disk.ChangedBytes = disk.TotalBytes;
      if (disk.ChangedAreas && !disk.ChangedAreas->empty()) {
        disk.ChangedBytes = 0;
        for (auto& a : *disk.ChangedAreas) disk.ChangedBytes += static_cast<uint64_t>(a.Length);
      }
    }
    spec.Disks.emplace().push_back(disk);
    status = fb::newBackupStatus(spec, true);
    // Unless a test wants a progress post, plan far more than is copied so that
    // the throttle never posts.
    status->ChangedBytes = planned ? planned : (uint64_t{1} << 50);
    status->lastUpdateTime = std::chrono::system_clock::now();
    fb::transferJob job = fb::TransferJobOf(spec, fb::Config{}, *status);
    job.bufferSectors = bufferSectors;
    job.checkWrites = checkWrites;
    fb::DiskSpec& d = (*spec.Disks)[0];
    // The pipeline knows the disks only as srcDisk (the machine's) and dstDisk (the saved one).
    std::shared_ptr<fv::ConnDisk> vmDisk = dir == Direction::backup ? reader : writer;
    std::shared_ptr<fv::ConnDisk> savedDisk = dir == Direction::backup ? writer : reader;
    if (dir == Direction::backup)
      fb::backupDisk(job, vmDisk, savedDisk, bufferSectors, d, 0, stop, done);
    else
      fb::restoreDisk(job, vmDisk, savedDisk, d, 0, stop, done);
    EXPECT_EQ(done.Size(), 1u) << "exactly one result per disk";
    fb::diskBackupResult res = *done.TryRecv();
    // As the main flow does once the disks closed without error.
    if (!res.err && settle) fb::SettleDisk(*status, res, d, nullptr);
    return res;
  }

  fb::DiskSpec& RunDisk() { return (*spec.Disks)[0]; }
  std::string Written() { return testsupport::ReadFile(FlatOf(writePath_)); }
  const std::string& Source() const { return source_; }
  // What the written disk must hold after blocks [start, start+count) were copied.
  std::string Expected(const std::vector<std::pair<uint64_t, uint64_t>>& blocks) const {
    std::string img(sectors_ * 512, '\0');
    for (auto [start, count] : blocks)
      img.replace(start * 512, count * 512, source_.substr(start * 512, count * 512));
    return img;
  }

  const Direction dir;
  fb::BackupSpec spec;
  fb::DiskSpec disk;
  bool changedBytesZero = false;
  bool settle = true;  // complete a copy that ended without error, as the main flow would
  std::function<ferrow::err::Err()> checkWrites;  // the writer's check around each block
  uint64_t planned = 0;
  std::shared_ptr<fb::backupStatus> status;
  std::shared_ptr<RecordingDisk> reader, writer;
  fb::stopSignal stop{1, "stop"};
  fb::doneQueue done{4, "done"};

 private:
  std::shared_ptr<fv::ConnDisk> open(const std::string& path, uint32_t flags) {
    auto [conn, e] = fv::NewHostedConn(fv::ConnParams{});
    EXPECT_EQ(e, nullptr);
    conns_.push_back(conn);
    auto [d, oe] = conn->Open(path, flags);
    EXPECT_EQ(oe, nullptr) << path;
    return d;
  }

  testsupport::TempDir tmp_;
  uint64_t sectors_;
  std::string readPath_, writePath_, source_;
  std::vector<std::shared_ptr<fv::Conn>> conns_;
};

// The reads and writes of the given blocks, in order.
std::vector<SectorCall> callsOf(const std::vector<std::pair<uint64_t, uint64_t>>& blocks, bool write,
                                int32_t retryTimes, int32_t retryInterval) {
  std::vector<SectorCall> out;
  for (auto [start, count] : blocks) out.push_back({write, start, count, retryTimes, retryInterval});
  return out;
}

TEST(TransferSizes, QueueRoomIsSixtyFourMiBOfWholeBlocks) {
  const std::pair<uint64_t, uint64_t> cases[] = {{256, 512},  {2048, 64},  {100, 1310},
                                                 {131072, 1}, {131073, 0}, {1, 131072}};
  for (auto [sectors, room] : cases) EXPECT_EQ(fb::DataChannelLen(sectors), room) << sectors;
}

TEST(TransferSizes, BlockSizeRule) {
  struct {
    uint64_t kb, sectors, want;
  } cases[] = {{0, 0, 256},
               {0, 100, 100},
               {64, 999, 128},
               {1024, 0, 2048},
               // Sizes that wrap, to 0 sectors or 0 bytes, or whose bytes do not fit: the default.
               {uint64_t{1} << 63, 0, 256},
               {uint64_t{1} << 63, 100, 256},
               {uint64_t{1} << 62, 0, 256},
               {0, uint64_t{1} << 55, 256},
               {0, (uint64_t{1} << 55) + 1, 256},
               {0, (uint64_t{1} << 55) - 1, (uint64_t{1} << 55) - 1}};
  for (auto c : cases) {
    fb::Config conf;
    conf.BufferSizeInKB = c.kb;
    conf.BufferSectors = c.sectors;
    EXPECT_EQ(fb::TransferBlockSectors(conf), c.want) << c.kb << "/" << c.sectors;
  }
}

struct LayoutCase {
  const char* name;
  uint64_t diskSectors;
  uint64_t bufferSectors;
  Areas areas;
  std::vector<std::pair<uint64_t, uint64_t>> blocks;  // start sector, sector count
};

std::vector<std::pair<uint64_t, uint64_t>> tenBlocksAndThree() {
  std::vector<std::pair<uint64_t, uint64_t>> b;
  for (uint64_t i = 0; i < 10; i++) b.push_back({i * 256, 256});
  b.push_back({2560, 3});
  return b;
}

const LayoutCase layoutCases[] = {
    {"TenBlocksThenShortBlock", 3000, 256, Areas{{{0, (10 * 256 + 3) * 512}}}, tenBlocksAndThree()},
    {"AreaBelowOneSectorGivesNoBlock", 64, 16, Areas{{{5 * 512, 511}, {10 * 512, 2 * 512}}}, {{10, 2}}},
    {"StartAndLengthCutSeparately", 64, 16, Areas{{{1000, 1500}}}, {{1, 2}}},
    {"PartSectorAtAreaEndDropped",
     4096,
     256,
     Areas{{{1048576, 585 * 512 + 480}}},
     {{2048, 256}, {2304, 256}, {2560, 73}}},
    {"AbsentListIsWholeDisk", 1000, 256, std::nullopt, {{0, 256}, {256, 256}, {512, 256}, {768, 232}}},
    {"EmptyListIsWholeDisk",
     1000,
     256,
     Areas{std::vector<fb::DiskChangeExtent>{}},
     {{0, 256}, {256, 256}, {512, 256}, {768, 232}}},
    {"AreasInListOrder",
     512,
     128,
     Areas{{{100 * 512, 300 * 512}, {0, 50 * 512}}},
     {{100, 128}, {228, 128}, {356, 44}, {0, 50}}},
    {"OneSectorBlocks", 8, 1, Areas{{{512, 3 * 512}}}, {{1, 1}, {2, 1}, {3, 1}}},
    // Blocks above 64 MiB: a queue without room, each block handed over directly.
    {"BlocksAboveQueueSize",
     2 * 131073 + 10,
     131073,
     std::nullopt,
     {{0, 131073}, {131073, 131073}, {262146, 10}}},
};

class TransferLayout : public ::testing::TestWithParam<std::tuple<LayoutCase, Direction>> {};

TEST_P(TransferLayout, ReadsAndWritesTheBlocksOfEachArea) {
  const auto& [c, dir] = GetParam();
  PipelineRun run(dir, c.diskSectors, std::min<uint64_t>(c.diskSectors * 512, 4 << 20));
  run.spec.RetryTimes = 2;
  run.spec.RetryInterval = 7;
  run.Open();
  ferrow::sync::FakeSleep sleep;
  LogCapture logs;
  auto r = run.Run(c.bufferSectors, c.areas);

  ASSERT_EQ(r.err, nullptr) << r.err->Error();
  EXPECT_EQ(r.diskIndex, 0);
  EXPECT_EQ(run.reader->Calls(), callsOf(c.blocks, false, 2, 7));
  // Only the restore retries its writes.
  const bool restore = dir == Direction::restore;
  EXPECT_EQ(run.writer->Calls(), callsOf(c.blocks, true, restore ? 2 : 0, restore ? 7 : 0));
  EXPECT_TRUE(run.Written() == run.Expected(c.blocks)) << "written disk differs from the source's blocks";
  EXPECT_TRUE(sleep.Pauses().empty());

  uint64_t bytes = 0;
  for (auto [s, n] : c.blocks) bytes += n * 512;
  EXPECT_EQ(run.status->ProcessedBytes, bytes);
  EXPECT_EQ(run.status->Disks[0].Status, "complete");
  if (!c.areas || c.areas->empty()) {
    ASSERT_TRUE(run.RunDisk().ChangedAreas.has_value());
    EXPECT_EQ(run.RunDisk().ChangedAreas->size(), 1u);
    EXPECT_EQ((*run.RunDisk().ChangedAreas)[0].Length, static_cast<int64_t>(c.diskSectors * 512));
  }
  const std::string wholeLine = c.areas ? "restoreDisk 0: len(*disk.ChangedAreas): 0, transfer all data"
                                        : "restoreDisk 0: disk.ChangedAreas: nil, transfer all data";
  EXPECT_EQ(logs.Contains(wholeLine), restore && (!c.areas || c.areas->empty()));
}

INSTANTIATE_TEST_SUITE_P(Table, TransferLayout,
                         ::testing::Combine(::testing::ValuesIn(layoutCases),
                                            ::testing::Values(Direction::backup, Direction::restore)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Direction::backup ? "_Backup" : "_Restore");
                         });

// The log texts and status of each direction.
struct Texts {
  Direction dir;
  const char* prefix;
  const char* start;
  const char* stopped;
  const char* failed;
  const char* success;
};
const Texts texts[] = {
    {Direction::backup, "backupDisk 0:", "Start to back up disk ", "Backing up disk %v is stopped.",
     "[E] Disk %v could not be backed up. Error:%v",
     "Disk %v was backed up successfully. Total bytes transferred "},
    {Direction::restore, "restoreDisk 0:", "Start to restore disk ", "Restoring disk %v is stopped.",
     "[E] Disk %v could not be restored. Error:%v",
     "Disk %v was restored successfully. Total bytes transferred "},
};

void PrintTo(const Texts& t, std::ostream* os) { *os << t.prefix; }
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Direction d, std::ostream* os) { *os << (d == Direction::backup ? "backup" : "restore"); }

class TransferPath : public ::testing::TestWithParam<Texts> {};

TEST_P(TransferPath, StopBeforeFirstBlockReadsNothing) {
  const Texts& t = GetParam();
  PipelineRun run(t.dir, 64);
  run.Open();
  run.stop.Close();
  LogCapture logs;
  auto r = run.Run(16, std::nullopt);

  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err, ferrow::err::E_terminated);
  EXPECT_TRUE(run.reader->Calls().empty());
  EXPECT_TRUE(run.writer->Calls().empty());
  EXPECT_TRUE(logs.Contains(std::string(t.prefix) + " stop received before transferring data"));
  EXPECT_TRUE(logs.Contains(ferrow::log::Sprintf(t.stopped, run.RunDisk())));
  EXPECT_TRUE(logs.Contains(ferrow::log::Sprintf("Disk (%v) write time: 0 secs (0s)", run.writer)));
  EXPECT_FALSE(logs.Contains("transfer all data"));
  EXPECT_EQ(run.status->Status, "terminated");
  EXPECT_EQ(run.status->Disks[0].Status, "running");
}

// Stop raised while reading the second of four blocks; the writer holds its first
// block until the reader has logged its stop, so each task's part is fixed.
TEST_P(TransferPath, StopWhileBufferingEndsAtTheNextLook) {
  const Texts& t = GetParam();
  PipelineRun run(t.dir, 64);
  run.Open();
  auto seen = std::make_shared<LineLatch>("stop received when transferring data - buffering");
  ferrow::log::Get().AddOutput(seen);
  int reads = 0;
  run.reader->after = [&](const SectorCall&, const ferrow::err::Err&) {
    if (++reads == 2) run.stop.Close();
  };
  run.writer->before = [&](const SectorCall&) { EXPECT_TRUE(seen->latch.Wait()); };
  LogCapture logs;
  auto r = run.Run(16, std::nullopt);
  ferrow::log::Get().RemoveOutput(seen);

  EXPECT_EQ(r.err, ferrow::err::E_terminated) << "the reader's own stop wins over the writer's";
  EXPECT_EQ(run.reader->Calls().size(), 2u);
  // The writer sees the stop after its first block and drops the second.
  EXPECT_EQ(run.writer->Calls().size(), 1u);
  EXPECT_TRUE(logs.Contains("writeDisk 0: stop received"));
  EXPECT_TRUE(run.Written() == run.Expected({{0, 16}}));
  EXPECT_TRUE(logs.Contains(ferrow::log::Sprintf(t.stopped, run.RunDisk())));
}

TEST_P(TransferPath, StopAfterTheWholeBlocksOfAnArea) {
  const Texts& t = GetParam();
  PipelineRun run(t.dir, 64);
  run.Open();
  auto seen = std::make_shared<LineLatch>(std::string(t.prefix) + " stop received when transferring data");
  ferrow::log::Get().AddOutput(seen);
  run.reader->after = [&](const SectorCall&, const ferrow::err::Err&) { run.stop.Close(); };
  run.writer->before = [&](const SectorCall&) { EXPECT_TRUE(seen->latch.Wait()); };
  LogCapture logs;
  auto r = run.Run(16, Areas{{{0, 21 * 512}}});  // one whole block and a short one
  ferrow::log::Get().RemoveOutput(seen);

  EXPECT_EQ(r.err, ferrow::err::E_terminated);
  EXPECT_EQ(run.reader->Calls().size(), 1u) << "the short block is not read";
  EXPECT_EQ(logs.Count(std::string(t.prefix) + " stop received when transferring data"), 1);
  EXPECT_FALSE(logs.Contains("- buffering"));
}

// The system has no thread for the writer: the disk fails at once with that
// reason, nothing is read or written, and the reader still sends its one result.
// The writer (first start) or the digest (second start, with the digest on) cannot
// start: nothing is read or written and the disk fails with the reason.
TEST_P(TransferPath, TaskThatCannotStartFailsTheDisk) {
  const Texts& t = GetParam();
  for (int refused : {1, 2}) {
    SCOPED_TRACE(refused == 1 ? "writer" : "digest");
    PipelineRun run(t.dir, 64);
    run.spec.ComputeDataMD5 = refused == 2;
    run.Open();
    LogCapture logs;
    testsupport::RefuseTaskStart refuse(refused);
    auto r = run.Run(16, std::nullopt);

    ASSERT_NE(r.err, nullptr);
    EXPECT_EQ(r.err->Error(), "Could not start a transfer task for disk (" + run.RunDisk().SourcePath +
                                  "): Resource temporarily unavailable (ebackup-task-start)");
    EXPECT_TRUE(run.reader->Calls().empty());
    EXPECT_TRUE(run.writer->Calls().empty());
    EXPECT_TRUE(logs.Contains(ferrow::log::Sprintf(t.failed, run.RunDisk(), r.err)));
    EXPECT_EQ(run.status->Disks[0].Status, "failed");
  }
}

// The writer's third write fails: it drops every later block, and the disk fails
// with the write's error (that the reader stops at its next look is shown with a
// hand-over queue below, where the order of the two tasks is fixed).
TEST_P(TransferPath, WriteFailureOnTheThirdBlock) {
  const Texts& t = GetParam();
  PipelineRun run(t.dir, 128);
  SetFaults(R"({"op": "write", "nth": 3, "times": -1, "error": 7})");
  run.Open();
  ferrow::sync::FakeSleep sleep;
  LogCapture logs;
  auto r = run.Run(16, std::nullopt);

  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Code(), vddkCode(7));
  EXPECT_EQ(run.writer->Calls().size(), 3u) << "blocks after the failure are dropped";
  EXPECT_TRUE(run.Written() == run.Expected({{0, 16}, {16, 16}}));
  EXPECT_TRUE(logs.Contains(ferrow::log::Sprintf(t.failed, run.RunDisk(), r.err)));
  EXPECT_EQ(run.status->Disks[0].Status, "failed");
  if (t.dir == Direction::backup) {
    EXPECT_TRUE(logs.Contains("It will not be retried because retryTimes is 0."));
  }
}

// The writer's check runs before each block: a failure keeps that block and the
// ones after it from being written (a file cut between blocks is not grown back
// by the next), and fails the disk with the check's error.
TEST(TransferWrites, TheCheckBeforeEachBlockStopsTheWrites) {
  for (int failingCall : {0, 1, 2, 4}) {
    SCOPED_TRACE(failingCall);
    PipelineRun run(Direction::backup, 64);
    run.Open();
    int calls = 0;
    std::vector<size_t> writesSeen;  // the writes done at each call
    run.checkWrites = [&]() -> ferrow::err::Err {
      writesSeen.push_back(run.writer->Calls().size());
      if (++calls != failingCall) return nullptr;
      return ferrow::err::NewErr("ebackup-incomplete-copy", "cut");
    };
    auto r = run.Run(16, std::nullopt);
    if (failingCall == 0) {
      EXPECT_EQ(r.err, nullptr);
      EXPECT_EQ(writesSeen, (std::vector<size_t>{0, 1, 2, 3}));
      EXPECT_EQ(run.writer->Calls().size(), 4u);
      continue;
    }
    EXPECT_EQ(run.writer->Calls().size(), static_cast<size_t>(failingCall - 1));
    ASSERT_NE(r.err, nullptr);
    EXPECT_EQ(r.err->Error(), "cut (ebackup-incomplete-copy)");
    EXPECT_EQ(run.status->Disks[0].Status, "failed");
  }
}

// With a hand-over queue (blocks above 64 MiB) the reader's second block waits
// for the writer to take it after its first write failed: a failed writer keeps
// taking blocks, so the reader gets on and stops at its next look (a writer that
// stopped taking them would leave the reader waiting for ever).
TEST_P(TransferPath, FailedWriterKeepsTakingBlocks) {
  const Texts& t = GetParam();
  const uint64_t block = 131073;
  PipelineRun run(t.dir, 3 * block, 1 << 20);
  SetFaults(R"({"op": "write", "error": 7})");
  run.Open();
  // The first write waits until the reader is past its look before the second block.
  Latch secondRead;
  int reads = 0;
  run.reader->before = [&](const SectorCall&) {
    if (++reads == 2) secondRead.Open();
  };
  run.writer->before = [&](const SectorCall&) { EXPECT_TRUE(secondRead.Wait()); };
  auto r = run.Run(block, std::nullopt);

  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Code(), vddkCode(7));
  EXPECT_EQ(run.reader->Calls().size(), 2u);
  EXPECT_EQ(run.writer->Calls().size(), 1u);
}

// A read fails while the writer still holds the queued blocks: they are written,
// then the disk fails with the read's error.
TEST_P(TransferPath, ReadFailureWithQueuedBlocks) {
  const Texts& t = GetParam();
  PipelineRun run(t.dir, 128);
  SetFaults(R"({"op": "read", "nth": 4, "error": 7})");
  run.Open();
  Latch readFailed;
  run.reader->after = [&](const SectorCall&, const ferrow::err::Err& e) {
    if (e) readFailed.Open();
  };
  run.writer->before = [&](const SectorCall& c) {
    if (c.start == 0) {
      EXPECT_TRUE(readFailed.Wait());
    }
  };
  LogCapture logs;
  auto r = run.Run(16, std::nullopt);

  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Code(), vddkCode(7));
  EXPECT_EQ(run.reader->Calls().size(), 4u);
  EXPECT_EQ(run.writer->Calls().size(), 3u);
  EXPECT_TRUE(run.Written() == run.Expected({{0, 48}}));
  EXPECT_TRUE(logs.Contains(ferrow::log::Sprintf(t.failed, run.RunDisk(), r.err)));
}

// The first block brings the job to 100 %, whose progress post cannot be delivered.
TEST_P(TransferPath, FailedProgressPostFailsTheDisk) {
  const Texts& t = GetParam();
  PipelineRun run(t.dir, 64);
  run.planned = 16 * 512;
  run.Open();
  LogCapture logs;
  auto r = run.Run(16, std::nullopt);

  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err, ferrow::err::E_statusPost);
  EXPECT_EQ(run.writer->Calls().size(), 1u) << "the writer stops after the failed report";
  EXPECT_TRUE(run.Written() == run.Expected({{0, 16}})) << "the written block stays";
  EXPECT_TRUE(logs.Contains(ferrow::log::Sprintf(t.failed, run.RunDisk(), r.err)));
  EXPECT_EQ(run.status->Disks[0].Status, "failed");
}

// The stop is raised once the reader has made its last look (during the short
// block's read) and the writer's first write fails: the writer logs its stop but
// sends only the write's error, which becomes the disk's.
TEST_P(TransferPath, WriteFailureWhileStopRaisedSendsOnlyTheWriteError) {
  const Texts& t = GetParam();
  PipelineRun run(t.dir, 64);
  SetFaults(R"({"op": "write", "times": -1, "error": 7})");
  run.Open();
  Latch shortRead;
  run.reader->after = [&](const SectorCall& c, const ferrow::err::Err&) {
    if (c.count == 5) {
      run.stop.Close();
      shortRead.Open();
    }
  };
  run.writer->before = [&](const SectorCall&) { EXPECT_TRUE(shortRead.Wait()); };
  LogCapture logs;
  auto r = run.Run(16, Areas{{{0, 21 * 512}}});  // one whole block and a short one

  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Code(), vddkCode(7));
  EXPECT_EQ(run.reader->Calls().size(), 2u);
  EXPECT_EQ(run.writer->Calls().size(), 1u) << "the failed writer drops the short block";
  EXPECT_EQ(logs.Count("writeDisk 0: stop received"), 1);
  EXPECT_FALSE(logs.Contains(std::string(t.prefix) + " stop received"));
  EXPECT_TRUE(logs.Contains(ferrow::log::Sprintf(t.failed, run.RunDisk(), r.err)));
}

TEST_P(TransferPath, SuccessLineCountsPlannedBytes) {
  const Texts& t = GetParam();
  PipelineRun run(t.dir, 64);
  run.changedBytesZero = true;
  run.Open();
  LogCapture logs;
  auto r = run.Run(16, Areas{{{0, 32 * 512}}});

  ASSERT_EQ(r.err, nullptr);
  EXPECT_GE(logs.Find(ferrow::log::Sprintf("%s%v.", t.start, run.RunDisk())), 0);
  const std::string line = ferrow::log::Sprintf(t.success, run.RunDisk());
  ASSERT_TRUE(logs.Contains(line + fb::byteToSize(0) + " in "));
  EXPECT_TRUE(logs.Contains("Speed: " + fb::byteToSize(0) + "/sec."));
  EXPECT_EQ(run.status->Disks[0].Status, "complete");
  // srcTransportMode is the machine's disk, whichever way the data went.
  auto vmDisk = t.dir == Direction::backup ? run.reader : run.writer;
  auto savedDisk = t.dir == Direction::backup ? run.writer : run.reader;
  EXPECT_EQ(run.status->Disks[0].SrcTransportMode, vmDisk->GetTransportMode());
  EXPECT_EQ(run.status->Disks[0].DstTransportMode, savedDisk->GetTransportMode());
  EXPECT_TRUE(run.Written() == run.Expected({{0, 32}}));
}

// A copy that ended without error is not complete until the main flow settles
// it: before, no success line and no "complete"; a failure found then (its
// close) fails the disk with the direction's failure line.
TEST_P(TransferPath, CopyCompletesOnlyWhenSettled) {
  const Texts& t = GetParam();
  for (bool closeFails : {false, true}) {
    PipelineRun run(t.dir, 64);
    run.settle = false;
    run.Open();
    LogCapture logs;
    auto r = run.Run(16, Areas{{{0, 32 * 512}}});
    ASSERT_EQ(r.err, nullptr);
    EXPECT_EQ(run.status->Disks[0].Status, "running");
    const std::string line = ferrow::log::Sprintf(t.success, run.RunDisk());
    EXPECT_FALSE(logs.Contains(line));
    EXPECT_EQ(r.srcTransportMode, (t.dir == Direction::backup ? run.reader : run.writer)->GetTransportMode());

    const ferrow::err::Err e = closeFails ? ferrow::err::NewErr("ebackup-close-file", "flush") : nullptr;
    fb::SettleDisk(*run.status, r, run.RunDisk(), e);
    EXPECT_EQ(run.status->Disks[0].Status, closeFails ? "failed" : "complete") << closeFails;
    EXPECT_EQ(logs.Contains(line), !closeFails);
    EXPECT_EQ(logs.Contains(ferrow::log::Sprintf(t.failed, run.RunDisk(), e)), closeFails);
  }
}

// A block size far beyond memory: the buffers for whole blocks cannot be had,
// which must not take the task down; the disk's shorter blocks still copy.
TEST_P(TransferPath, BlockSizeBeyondMemoryStillCopiesShortBlocks) {
  const Texts& t = GetParam();
  PipelineRun run(t.dir, 64);
  run.Open();
  auto r = run.Run(uint64_t{1} << 50, Areas{{{0, 32 * 512}}});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_TRUE(run.Written() == run.Expected({{0, 32}}));
}

// Many blocks, so that block buffers are used again while the digest is on: the
// digest and the written disk show that no buffer was reused too early.
TEST_P(TransferPath, DigestOfTheDataRead) {
  const Texts& t = GetParam();
  for (bool md5 : {false, true}) {
    PipelineRun run(t.dir, 2048);
    run.spec.ComputeDataMD5 = md5;
    run.Open();
    LogCapture logs;
    auto r = run.Run(16, Areas{{{10 * 512, 1000 * 512}, {1500 * 512, 37 * 512}}});
    ASSERT_EQ(r.err, nullptr);
    EXPECT_TRUE(run.Written() == run.Expected({{10, 1000}, {1500, 37}}));

    const int readLine = logs.Find(ferrow::log::Sprintf("Disk %v read time: ", run.RunDisk()));
    const int md5Line = logs.Find("changedData md5sum");
    EXPECT_GE(readLine, 0);
    if (!md5) {
      EXPECT_EQ(md5Line, -1);
      continue;
    }
    const std::string want =
        md5Hex(run.Source().substr(10 * 512, 1000 * 512) + run.Source().substr(1500 * 512, 37 * 512));
    EXPECT_GT(md5Line, readLine);
    EXPECT_TRUE(
        logs.Contains(ferrow::log::Sprintf("Disk %v changedData md5sum %s, time: ", run.RunDisk(), want)));
    // Only the backup keeps the digest in the disk record.
    EXPECT_EQ(run.RunDisk().ChangedDataMD5, t.dir == Direction::backup ? want : "");
  }
}

// More blocks than the queue holds (1 MiB blocks, room for 64), each area ending
// in a short block, and a writer quicker than the digest, so that buffers go
// round while the digest still holds some: the digest equals the MD5 of the data
// (worked out here with OpenSSL), every block is written intact, and every
// buffer, a short block's too, is one of the run's room + 2 buffers, so the
// blocks held for the digest come out of the same memory bound as the writer's.
TEST_P(TransferPath, ManyBlocksDigestAndBuffersWithinTheBound) {
  const Texts& t = GetParam();
  const uint64_t block = 2048;
  const uint64_t room = fb::DataChannelLen(block);
  ASSERT_EQ(room, 64u);
  // room + 3 blocks and 3 sectors; then 2 blocks and 100 sectors (the last 300
  // bytes are below a sector).
  const uint64_t second = 100 * block;
  const std::vector<fb::DiskChangeExtent> areas = {
      {0, static_cast<int64_t>(((room + 3) * block + 3) * 512)},
      {static_cast<int64_t>(second * 512), static_cast<int64_t>((2 * block + 100) * 512 + 300)}};
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  for (uint64_t i = 0; i < room + 3; i++) blocks.push_back({i * block, block});
  blocks.insert(blocks.end(),
                {{(room + 3) * block, 3}, {second, block}, {second + block, block}, {second + 2 * block, 100}});
  std::string data;
  for (auto [start, count] : blocks) {
    std::string bytes(count * 512, '\0');
    FillPattern(reinterpret_cast<uint8_t*>(bytes.data()), start * 512, bytes.size());
    data += bytes;
  }
  const std::string want = md5Hex(data);

  for (bool md5 : {false, true}) {
    SCOPED_TRACE(md5 ? "with the digest" : "without the digest");
    PipelineRun run(t.dir, 64);
    run.spec.ComputeDataMD5 = md5;
    auto from = std::make_shared<PatternDisk>();
    auto to = std::make_shared<PatternDisk>();
    run.Use(from, to);
    LogCapture logs;
    auto r = run.Run(block, areas);
    ASSERT_EQ(r.err, nullptr);

    EXPECT_EQ(run.writer->Calls(), callsOf(blocks, true, 0, 0));
    EXPECT_EQ(to->BadWrites(), 0);
    if (md5) {
      EXPECT_TRUE(
          logs.Contains(ferrow::log::Sprintf("Disk %v changedData md5sum %s, time: ", run.RunDisk(), want)));
    } else {
      EXPECT_EQ(logs.Find("changedData md5sum"), -1);
    }

    // The buffers read into: all within one stretch of room + 2 blocks, on block boundaries.
    const auto buffers = from->Buffers();
    ASSERT_EQ(buffers.size(), blocks.size());
    const uint8_t* low = *std::min_element(buffers.begin(), buffers.end());
    for (const uint8_t* b : buffers) {
      const uint64_t offset = static_cast<uint64_t>(b - low);
      EXPECT_EQ(offset % (block * 512), 0u) << offset;
      EXPECT_LT(offset, (room + 2) * block * 512) << offset;
    }
    EXPECT_EQ(to->Buffers(), buffers) << "each block is written from the buffer it was read into";
  }
}

// Reads and writes are slowed so that the times cannot round to zero.
TEST_P(TransferPath, TimesInTheStatusDocument) {
  const Texts& t = GetParam();
  PipelineRun run(t.dir, 64);
  run.Open();
  run.reader->before = [](const SectorCall&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  run.writer->before = [](const SectorCall&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  auto r = run.Run(16, std::nullopt);
  ASSERT_EQ(r.err, nullptr);

  const fb::diskStatus& d = run.status->Disks[0];
  EXPECT_GE(d.TransferDuration, 20u);
  if (t.dir == Direction::backup) {
    EXPECT_GE(d.SrcReadTime, 20u);
    EXPECT_GE(d.DstWriteTime, 20u);
    EXPECT_LE(d.SrcReadTime, d.TransferDuration);
  } else {
    EXPECT_EQ(d.SrcReadTime, 0u);
    EXPECT_EQ(d.DstWriteTime, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Both, TransferPath, ::testing::ValuesIn(texts), [](const auto& info) {
  return std::string(info.param.dir == Direction::backup ? "Backup" : "Restore");
});

// The restore retries a failed write with the job's settings and goes on.
TEST(TransferRestore, WriteRetriesRecover) {
  PipelineRun run(Direction::restore, 64);
  SetFaults(R"({"op": "write", "nth": 2, "times": 2, "error": 7})");
  run.spec.RetryTimes = 3;
  run.spec.RetryInterval = 9;
  run.Open();
  ferrow::sync::FakeSleep sleep;
  LogCapture logs;
  auto r = run.Run(16, std::nullopt);

  ASSERT_EQ(r.err, nullptr);
  EXPECT_TRUE(run.Written() == run.Source());
  EXPECT_EQ(sleep.Pauses(), (std::vector<std::chrono::nanoseconds>{seconds(9), seconds(9)}));
  EXPECT_TRUE(
      logs.Contains(ferrow::log::Sprintf("VixDiskLib_Write on disk %v recovered from retry 2.", run.writer)));
  EXPECT_EQ(run.status->Disks[0].Status, "complete");
}

}  // namespace
