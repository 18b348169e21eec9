#pragma once
// Shared set-up of the tests that talk to a status service (status, restore): the
// lab's status service on free ports, a credential key file, the delivery settings
// in the environment, and a captured log.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/jobspec/spec.h"
#include "backup/status/status.h"
#include "log/log.h"
#include "test_support.h"

namespace statustest {

// Enciphers plain in the job specification's credential format (fixed salt).
std::string Encipher(const std::string& key, const std::string& plain);

// Test certificates: FERROW_STATUS_TEST_CERTS when set (a folder made by
// lab/make-certs.sh whose CA the caller made trusted), else made once per process.
const std::string& CertDir();

// lab/status_service.py on free loopback ports, stopped with SIGTERM.
class LabService {
 public:
  LabService();
  ~LabService();
  LabService(const LabService&) = delete;
  LabService& operator=(const LabService&) = delete;

  int HttpPort() const { return http_; }
  int HttpsPort() const { return https_; }
  // Replaces the control file (see lab/status_service.py --help).
  void Control(const std::string& json);
  // The recorded requests, in arrival order.
  std::vector<nlohmann::json> Requests() const;

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  int http_ = 0;
  int https_ = 0;
};

// Sets (or, with nullopt, removes) an environment variable; restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline const std::string kKey = "0123456789abcdefghijklmnopq";  // 27 characters
inline const std::string kSession = "user-session-42";
inline const std::string kVm = "vm-7";

// A job specification with the given disks' sizes.
ferrow::backup::BackupSpec MakeSpec(const std::vector<uint64_t>& diskSizes);

class StatusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The document of a job with these disks, its session id enciphered.
  std::shared_ptr<ferrow::backup::backupStatus> NewDoc(const std::vector<uint64_t>& diskSizes,
                                                        bool standalone = true);
  // Recorded request bodies, parsed with their key order.
  std::vector<nlohmann::ordered_json> Bodies() const;
  std::vector<std::string> LogLines() { return mem_->Lines(); }
  bool Logged(const std::string& line);

  testsupport::TempDir tmp_;
  std::unique_ptr<LabService> svc_;
  std::shared_ptr<ferrow::log::MemoryOutput> mem_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  void SetEnv(const std::string& name, std::optional<std::string> value);
};

}  // namespace statustest
