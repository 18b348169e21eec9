#pragma once
// A lab folder kept by lab/labctl.py and a running lab/vsphere_sim.py serving it, for
// the tests of the vSphere session.
#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

namespace trackingtest {

inline const std::string kUser = "backup@CORP";
inline const std::string kPassword = "Pa55-w0rd&<secret>";

// A lab with one virtual machine "vm-7" and two disks (device keys 2000 and 2001).
class Lab {
 public:
  Lab();
  // Runs labctl with the lab's folder added after the command; returns its JSON output.
  nlohmann::json Ctl(const std::string& cmd, const std::vector<std::string>& args = {});
  // Writes <lab>/sim-control.json.
  void Control(const nlohmann::json& j);
  // The simulator's request log, one JSON object per request.
  std::vector<nlohmann::json> Requests();
  const std::string& Folder() const { return folder_; }
  const std::string& Root() const { return root_; }

 private:
  testsupport::TempDir dir_;
  std::string folder_;
  std::string root_;
};

// The simulator as a child process, listening on a free loopback port; stopped on
// destruction. With certDir, HTTPS with <certDir>/server.pem and server.key.
class Sim {
 public:
  explicit Sim(const std::string& labFolder, const std::string& certDir = "");
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  uint32_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint32_t port_ = 0;
};

// The Python interpreter that runs the lab's tools.
std::string Python();

// Makes the lab's test certificates (lab/make-certs.sh) in dir.
void MakeCerts(const std::string& dir);

}  // namespace trackingtest
