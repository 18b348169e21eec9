#pragma once
// Shared pieces of the transfer tests: the stand-in library started once per
// program with a fault file, flat disks on local files, and an open disk that
// records every sector call before handing it to the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "log/log.h"
#include "test_support.h"
#include "vddk/vddk.h"

namespace transfertest {

namespace fv = ferrow::vddk;

// The library session of the test program; fault rules go to FaultFile().
class StandinEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    setenv("VDDK_HOME", (std::string(FERROW_BINARY_DIR) + "/vddk").c_str(), 1);
    const std::string conf = dir_->file("vddk.conf");
    testsupport::WriteFile(
        conf, "standin.datastoreRoot = " + dir_->path() + "\nstandin.faultFile = " + FaultFile() + "\n");
    setenv("VDDK_CONFIG_FILE", conf.c_str(), 1);
    ASSERT_EQ(fv::Initialize(), nullptr);
  }
  void TearDown() override {
    fv::Shutdown();
    dir_.reset();
  }
  static std::string FaultFile() {
    return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/ferrow-transfer-faults-" +
           std::to_string(getpid()) + ".json";
  }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
};

// Rules take effect at the next connection.
inline void SetFaults(const std::string& rulesJson) {
  testsupport::WriteFile(StandinEnv::FaultFile(), "{\"rules\": [" + rulesJson + "]}");
}
inline void ClearFaults() { std::remove(StandinEnv::FaultFile().c_str()); }

// A flat disk of `sectors` sectors at descPath, its data file filled with `data`
// (zeros beyond it, left sparse).
inline void MakeFlatDisk(const std::string& descPath, uint64_t sectors, const std::string& data = "") {
  const std::string flat = descPath.substr(0, descPath.size() - 5) + "-flat.vmdk";
  const std::string flatName = flat.substr(flat.rfind('/') + 1);
  testsupport::WriteFile(descPath,
                         "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\n\n# Extent description\nRW " +
                             std::to_string(sectors) + " FLAT \"" + flatName +
                             "\" 0\n\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"lsilogic\"\n");
  testsupport::WriteFile(flat, data);
  ASSERT_EQ(truncate(flat.c_str(), static_cast<off_t>(sectors * 512)), 0);
}

inline std::string FlatOf(const std::string& descPath) {
  return descPath.substr(0, descPath.size() - 5) + "-flat.vmdk";
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; k++) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

struct SectorCall {
  bool write = false;
  uint64_t start = 0;
  uint64_t count = 0;
  int32_t retryTimes = 0;
  int32_t retryInterval = 0;
  bool operator==(const SectorCall&) const = default;
};

// Forwards everything to a disk of the real binding and records the sector
// calls; `before` runs ahead of each forwarded read or write and `after` once it
// returned (both on the calling task).
class RecordingDisk : public fv::ConnDisk {
 public:
  explicit RecordingDisk(std::shared_ptr<fv::ConnDisk> inner) : inner_(std::move(inner)) {}

  std::function<void(const SectorCall&)> before;
  std::function<void(const SectorCall&, const ferrow::err::Err&)> after;

  std::vector<SectorCall> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

  ferrow::err::Err ReadSector(uint64_t startSector, uint64_t numSectors, std::span<uint8_t> data,
                              int32_t retryTimes, int32_t retryInterval) override {
    return record({false, startSector, numSectors, retryTimes, retryInterval}, [&] {
      return inner_->ReadSector(startSector, numSectors, data, retryTimes, retryInterval);
    });
  }
  ferrow::err::Err WriteSector(uint64_t startSector, uint64_t numSectors, std::span<const uint8_t> data,
                               int32_t retryTimes, int32_t retryInterval) override {
    return record({true, startSector, numSectors, retryTimes, retryInterval}, [&] {
      return inner_->WriteSector(startSector, numSectors, data, retryTimes, retryInterval);
    });
  }

  ferrow::err::Err Attach(const std::shared_ptr<fv::ConnDisk>& child) override {
    return inner_->Attach(child);
  }
  ferrow::err::Err Close() override { return inner_->Close(); }
  uint32_t GetFlags() const override { return inner_->GetFlags(); }
  std::pair<std::optional<fv::DiskInfo>, ferrow::err::Err> GetInfo() override { return inner_->GetInfo(); }
  std::pair<std::map<std::string, std::string>, ferrow::err::Err> GetMetadata() override {
    return inner_->GetMetadata();
  }
  std::pair<std::vector<std::string>, ferrow::err::Err> GetMetadataKeys() override {
    return inner_->GetMetadataKeys();
  }
  std::string GetPath() const override { return inner_->GetPath(); }
  std::string GetTransportMode() override { return inner_->GetTransportMode(); }
  ferrow::err::Err IsAttachPossible(const std::shared_ptr<fv::ConnDisk>& child) override {
    return inner_->IsAttachPossible(child);
  }
  ferrow::err::Err QueryAllocatedBlocks(uint64_t chunkSize, std::vector<fv::Block>& blocks) override {
    return inner_->QueryAllocatedBlocks(chunkSize, blocks);
  }
  std::pair<std::string, ferrow::err::Err> ReadMetadata(const std::string& key) override {
    return inner_->ReadMetadata(key);
  }
  std::pair<uint64_t, ferrow::err::Err> SpaceNeededForClone(uint32_t t) override {
    return inner_->SpaceNeededForClone(t);
  }
  ferrow::err::Err WriteMetadata(const std::string& key, const std::string& value) override {
    return inner_->WriteMetadata(key, value);
  }
  std::string String() const override { return inner_->String(); }
  bool isClosed() const override { return inner_->isClosed(); }

 private:
  template <class F>
  ferrow::err::Err record(const SectorCall& c, F&& call) {
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(c);
    }
    if (before) before(c);
    ferrow::err::Err e = call();
    if (after) after(c, e);
    return e;
  }

  std::shared_ptr<fv::ConnDisk> inner_;
  std::mutex mu_;
  std::vector<SectorCall> calls_;
};

// The bytes at a byte offset of a PatternDisk (offsets of whole 8-byte words):
// each word is a mix of its index, so no two blocks are alike.
inline uint64_t PatternWord(uint64_t wordIndex) {
  uint64_t z = wordIndex * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
inline void FillPattern(uint8_t* p, uint64_t offset, uint64_t length) {
  for (uint64_t k = 0; k < length; k += 8) {
    const uint64_t v = PatternWord((offset + k) / 8);
    std::memcpy(p + k, &v, std::min<uint64_t>(8, length - k));
  }
}

// A disk that exists only in the test, of any size and without files: reads
// give the pattern at their offset, writes are checked against it. Both note the
// buffer that the caller handed over.
class PatternDisk : public fv::ConnDisk {
 public:
  // The buffers handed to reads and writes, in call order.
  std::vector<const uint8_t*> Buffers() {
    std::lock_guard<std::mutex> g(mu_);
    return buffers_;
  }
  // Writes whose bytes differ from the pattern.
  int BadWrites() {
    std::lock_guard<std::mutex> g(mu_);
    return badWrites_;
  }

  ferrow::err::Err ReadSector(uint64_t startSector, uint64_t numSectors, std::span<uint8_t> data, int32_t,
                              int32_t) override {
    FillPattern(data.data(), startSector * 512, numSectors * 512);
    note(data.data(), false);
    return nullptr;
  }
  ferrow::err::Err WriteSector(uint64_t startSector, uint64_t numSectors, std::span<const uint8_t> data, int32_t,
                               int32_t) override {
    std::vector<uint8_t> want(numSectors * 512);
    FillPattern(want.data(), startSector * 512, want.size());
    note(data.data(), std::memcmp(want.data(), data.data(), want.size()) != 0);
    return nullptr;
  }

  ferrow::err::Err Attach(const std::shared_ptr<fv::ConnDisk>&) override { return nullptr; }
  ferrow::err::Err Close() override { return nullptr; }
  uint32_t GetFlags() const override { return 0; }
  std::pair<std::optional<fv::DiskInfo>, ferrow::err::Err> GetInfo() override { return {std::nullopt, nullptr}; }
  std::pair<std::map<std::string, std::string>, ferrow::err::Err> GetMetadata() override { return {}; }
  std::pair<std::vector<std::string>, ferrow::err::Err> GetMetadataKeys() override { return {}; }
  std::string GetPath() const override { return "pattern"; }
  std::string GetTransportMode() override { return "file"; }
  ferrow::err::Err IsAttachPossible(const std::shared_ptr<fv::ConnDisk>&) override { return nullptr; }
  ferrow::err::Err QueryAllocatedBlocks(uint64_t, std::vector<fv::Block>&) override { return nullptr; }
  std::pair<std::string, ferrow::err::Err> ReadMetadata(const std::string&) override { return {}; }
  std::pair<uint64_t, ferrow::err::Err> SpaceNeededForClone(uint32_t) override { return {}; }
  ferrow::err::Err WriteMetadata(const std::string&, const std::string&) override { return nullptr; }
  std::string String() const override { return "pattern(read-write),(Handle:0x1)"; }
  bool isClosed() const override { return false; }

 private:
  void note(const uint8_t* buffer, bool bad) {
    std::lock_guard<std::mutex> g(mu_);
    buffers_.push_back(buffer);
    badWrites_ += bad;
  }

  std::mutex mu_;
  std::vector<const uint8_t*> buffers_;
  int badWrites_ = 0;
};

// Captures the program's log lines (debug included) while it lives.
class LogCapture {
 public:
  LogCapture() : mem_(std::make_shared<ferrow::log::MemoryOutput>()) {
    ferrow::log::Get().SetLevel(ferrow::log::LevelDebug);
    ferrow::log::Get().AddOutput(mem_);
  }
  ~LogCapture() {
    ferrow::log::Get().RemoveOutput(mem_);
    ferrow::log::Get().SetLevel(ferrow::log::LevelInformational);
  }
  std::vector<std::string> Lines() { return mem_->Lines(); }
  bool Contains(const std::string& s) { return mem_->Contains(s); }
  // Position of the first line containing s, or -1.
  int Find(const std::string& s) {
    auto lines = mem_->Lines();
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].find(s) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  int Count(const std::string& s) {
    int n = 0;
    for (const auto& l : mem_->Lines()) n += l.find(s) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<ferrow::log::MemoryOutput> mem_;
};

}  // namespace transfertest
