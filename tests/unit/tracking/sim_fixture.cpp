/*
 * Drives the lab's Python tools from the tests. Lab creates a temporary lab folder through labctl
 * with one virtual machine, runs further labctl commands on it, writes the simulator's control
 * file and reads back the simulator's request log. Sim forks the simulator on a lab folder and
 * blocks until the child writes its port to a file named for that Sim object. A Lab must be built
 * first, since a Sim is given its folder.
 */
#include "sim_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace trackingtest {

namespace {

// The lab's scripts live in the source tree, whose path is fixed when the tests are built.
const std::string kLabDir = std::string(FERROW_SOURCE_DIR) + "/lab";

}  // namespace

// Debian's interpreter when present: a version-manager shim on PATH costs a second per start.
std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// dir_ is declared before folder_ and root_, so the temporary folder exists before both paths are
// taken from it. "init" must run before "create-vm", which needs an initialised lab.
Lab::Lab() : folder_(dir_.file("lab")), root_(dir_.file("datastores")) {
  Ctl("init", {"--datastore-root", root_, "--user", kUser, "--password", kPassword});
  Ctl("create-vm", {"--vm", "vm-7", "--name", "db01", "--disk", "4M", "--disk", "1M"});
}

// A non-zero exit throws with labctl's stderr. Otherwise stdout is parsed as JSON, so a command
// that prints anything else throws a parse error instead.
nlohmann::json Lab::Ctl(const std::string& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", Python(), kLabDir + "/labctl.py", cmd, "--lab", folder_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::RunProcess(argv);
  if (r.status != 0) throw std::runtime_error("labctl " + cmd + " failed: " + r.err);
  return nlohmann::json::parse(r.out);
}

void Lab::Control(const nlohmann::json& j) {
  testsupport::WriteFile(folder_ + "/sim-control.json", j.dump());
}

std::vector<nlohmann::json> Lab::Requests() {
  std::vector<nlohmann::json> out;
  std::string path = folder_ + "/sim-requests.jsonl";
  // Before the simulator has logged any request there is no file, which gives an empty list rather
  // than an error.
  if (!testsupport::Exists(path)) return out;
  std::istringstream in(testsupport::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

Sim::Sim(const std::string& labFolder, const std::string& certDir) {
  // The object's address makes the file name unique per Sim, so two simulators on one lab folder
  // (a plain one and an HTTPS one) never read each other's port.
  const std::string portFile = labFolder + "/sim-port-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  std::vector<std::string> argv = {Python(), kLabDir + "/vsphere_sim.py", "--lab", labFolder, "--port-file",
                                   portFile};
  if (!certDir.empty()) {
    argv.insert(argv.end(), {"--cert", certDir + "/server.pem", "--key", certDir + "/server.key"});
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // _exit keeps the forked copy from running the test process's exit handlers and destructors
    // when exec fails.
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // Waits for the child to bind its port; this is start-up of a peer, not timed behaviour.
  for (int i = 0; i < 200; ++i) {
    if (testsupport::Exists(portFile)) {
      port_ = static_cast<uint32_t>(std::stoul(testsupport::ReadFile(portFile)));
      return;
    }
    int status = 0;
    // A child that already exited is reaped here, so the wait ends at once instead of after the
    // full 200 × 50 ms (about 10 s).
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("vsphere_sim exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After the wait runs out, the child is stopped and reaped so that no process outlives the
  // failed constructor.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("vsphere_sim did not start");
}

Sim::~Sim() {
  // pid_ is -1 once the child has been reaped, so only a running simulator is signalled.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void MakeCerts(const std::string& dir) {
  auto r = testsupport::RunProcess({"/usr/bin/env", "bash", kLabDir + "/make-certs.sh", dir});
  if (r.status != 0) throw std::runtime_error("make-certs.sh failed: " + r.err);
}

}  // namespace trackingtest
