#pragma once
// Shared pieces of the storage tests: a temporary folder that stands in for the
// machine's root (so /helvorkelpra/... and /morra/... land inside it) and a log
// capture.
#include <memory>
#include <string>

#include "backup/storage/mount.h"
#include "log/log.h"
#include "test_support.h"

namespace storagetest {

// Moves the fixed storage roots under a temporary folder for the object's life.
class StorageRoot {
 public:
  StorageRoot() { ferrow::backup::SetStorageRootForTest(dir_.path()); }
  ~StorageRoot() { ferrow::backup::SetStorageRootForTest(""); }
  StorageRoot(const StorageRoot&) = delete;
  StorageRoot& operator=(const StorageRoot&) = delete;
  // The temporary root and the two allowed places under it.
  const std::string& root() const { return dir_.path(); }
  std::string morra(const std::string& rest) const { return dir_.path() + "/morra/" + rest; }
  std::string mountFolder(const std::string& rest) const {
    return dir_.path() + "/helvorkelpra/helvorkelpra_" + rest;
  }

 private:
  testsupport::TempDir dir_;
};

// Captures the logger's lines for the object's life.
class LogCapture {
 public:
  LogCapture() : mem_(std::make_shared<ferrow::log::MemoryOutput>()) { ferrow::log::Get().AddOutput(mem_); }
  ~LogCapture() { ferrow::log::Get().RemoveOutput(mem_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  bool Contains(const std::string& s) { return mem_->Contains(s); }
  std::string Text() { return mem_->Text(); }

 private:
  std::shared_ptr<ferrow::log::MemoryOutput> mem_;
};

}  // namespace storagetest

// The names every storage test uses.
namespace fb = ferrow::backup;
using storagetest::LogCapture;
using storagetest::StorageRoot;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
