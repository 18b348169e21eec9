#pragma once
// A started library session on the stand-in with a datastore root, checked
// credentials and a fault file, plus a captured log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/log.h"
#include "standin_disk.h"
#include "test_support.h"
#include "vddk/vddk.h"

namespace vddktest {

using json = nlohmann::json;
using ferrow::vddk::Conn;
using ferrow::vddk::ConnDisk;
using ferrow::vddk::ConnParams;

inline ConnParams ServerParams() {
  ConnParams p;
  p.VmMoId = "vm-42";
  p.VmName = "web01";
  p.ServerName = "vc.lab.local";
  p.ThumbPrint = "AA:BB";
  p.Port = 443;
  p.UserName = "admin";
  p.Password = "s3cret-pw";
  p.ReadOnly = false;
  return p;
}

class VddkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() + "/ds";
    faultFile = tmp.file("faults.json");
    testsupport::WriteFaultRules(faultFile, json::array());
    config = testsupport::WriteStandinConfig(tmp.path(), {root, "admin", "s3cret-pw", faultFile});
    testsupport::UseStandin(config);
    mem = std::make_shared<ferrow::log::MemoryOutput>();
    ferrow::log::Get().AddOutput(mem);
    ferrow::log::Get().SetLevel(ferrow::log::LevelDebug);
    ASSERT_EQ(ferrow::vddk::Initialize(), nullptr);
  }
  void TearDown() override {
    ferrow::vddk::Shutdown();
    ferrow::log::Get().RemoveOutput(mem);
  }

  // Rules take effect at the next connect.
  void Faults(const json& rules) { testsupport::WriteFaultRules(faultFile, rules); }

  std::shared_ptr<Conn> Hosted() {
    auto [c, e] = ferrow::vddk::NewHostedConn(ConnParams{});
    EXPECT_EQ(e, nullptr) << ferrow::err::CodeOf(e);
    return c;
  }
  std::shared_ptr<Conn> Server(const ConnParams& p = ServerParams()) {
    auto [c, e] = ferrow::vddk::NewConn(p, false);
    EXPECT_EQ(e, nullptr) << ferrow::err::CodeOf(e);
    return c;
  }
  std::shared_ptr<ConnDisk> Open(const std::shared_ptr<Conn>& c, const std::string& path,
                                 uint32_t flags = 0) {
    auto [d, e] = c->Open(path, flags);
    EXPECT_EQ(e, nullptr) << ferrow::err::CodeOf(e);
    return d;
  }
  // A disk on datastore "ds1" in folder "vm": its server path and files.
  std::pair<std::string, testsupport::FlatDisk> ServerDisk(const std::string& name, uint64_t sectors) {
    return {"[ds1] vm/" + name + ".vmdk", testsupport::CreateFlatDisk(root + "/ds1/vm", name, sectors)};
  }

  // Captured lines (tagged) equal to line.
  int Count(const std::string& line) {
    auto lines = mem->Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  // Captured lines that contain part.
  int CountContaining(const std::string& part) {
    int n = 0;
    for (const auto& l : mem->Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

  testsupport::TempDir tmp;
  std::string root, faultFile, config;
  std::shared_ptr<ferrow::log::MemoryOutput> mem;
};

// Runs body in a child process, for tests that change process-wide state for good
// (the library's panic flag, the table of collected messages). The child's test
// failures are printed by the child and make it exit 1.
template <class F>
void RunIsolated(F body) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the isolated part failed (its output is above)";
}

}  // namespace vddktest
