/*
 * Starts the lab status service as a child process and gives tests what they need around it:
 * credentials enciphered in the job file's format, test certificates, environment changes that are
 * undone, and job specifications. Each StatusServiceTest gets its own service, key file and
 * captured log in SetUp. TearDown takes them down in the reverse order, so the restored
 * environment and the reset delivery settings are in place before the service stops.
 */
#include "status_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "backup/status/delivery.h"
#include "backup/status/status.h"

namespace statustest {

namespace {

// Returns the raw 16-byte digest, not hex, because Encipher uses it both as an AES-128 key and as
// a block of the clear text.
std::string md5(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string base64(const std::string& data) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte; resizing to its returned
  // length drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Pads plain with NULs to a multiple of 16, puts its MD5 digest in front, and enciphers that with
// AES-128-ECB under MD5(key + salt) with padding off. For kSession (15 characters) the clear text
// is 16 + 16 = 32 bytes, the salt plus cipher is 40 bytes, and the result is 56 base64 characters.
std::string Encipher(const std::string& key, const std::string& plain) {
  const std::string salt = "saltsalt";
  std::string text = plain;
  text.resize((text.size() + 15) / 16 * 16, '\0');
  std::string clear = md5(text) + text;
  std::string aesKey = md5(key + salt);
  std::string out(clear.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(aesKey.data()),
                     nullptr);
  // Padding can be off because the clear text is always 16 digest bytes plus a multiple of 16.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(clear.data()), static_cast<int>(clear.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return base64(salt + out);
}

const std::string& CertDir() {
  // Constructed even when the variable is set; it lives until exit, so the made certificates
  // outlast every test.
  static testsupport::TempDir made;
  static const std::string dir = [] {
    const char* given = std::getenv("FERROW_STATUS_TEST_CERTS");
    if (given && *given) return std::string(given);
    auto r = testsupport::RunProcess({"/bin/bash", std::string(FERROW_SOURCE_DIR) + "/lab/make-certs.sh", made.path()});
    if (r.status != 0) throw std::runtime_error("make-certs.sh failed: " + r.err);
    return made.path();
  }();
  return dir;
}

// The service is asked for port 0 and writes the ports it got to ports.json. The constructor waits
// for that file to appear.
LabService::LabService() {
  const std::string cert = CertDir();
  const std::string ports = dir_.file("ports.json");
  std::vector<std::string> args = {"python3",
                                   std::string(FERROW_SOURCE_DIR) + "/lab/status_service.py",
                                   "--http-port", "0", "--https-port", "0",
                                   "--cert", cert + "/server.pem", "--key", cert + "/server.key",
                                   "--record", dir_.file("requests.jsonl"),
                                   "--control", dir_.file("control.json"),
                                   "--ports-file", ports};
  std::string logPath = dir_.file("service.log");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child sends its stderr to service.log so that a failed start can be reported with the
  // log's text.
  if (pid_ == 0) {
    FILE* f = std::freopen(logPath.c_str(), "w", stderr);
    (void)f;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // Polls for up to 1000 × 20 ms. If the child has already exited it is reaped here, and pid_ is
  // cleared so the destructor does not signal a reaped pid.
  for (int i = 0; i < 1000 && !testsupport::Exists(ports); ++i) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("status service ended: " + testsupport::ReadFile(logPath));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto j = nlohmann::json::parse(testsupport::ReadFile(ports));
  http_ = j.at("http").get<int>();
  https_ = j.at("https").get<int>();
}

LabService::~LabService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

void LabService::Control(const std::string& json) { testsupport::WriteFile(dir_.file("control.json"), json); }

// The service records one JSON object per line. Blank lines are skipped, and a missing file means
// no requests have arrived yet.
std::vector<nlohmann::json> LabService::Requests() const {
  std::vector<nlohmann::json> out;
  std::string path = dir_.file("requests.jsonl");
  if (!testsupport::Exists(path)) return out;
  std::istringstream in(testsupport::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is read before the change, so the destructor can tell "was unset" (unsetenv)
  // from "was set" (setenv back).
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Disk i gets device key 2000 + i and names ending in i. For {4096} that is one disk, "Hard disk
// 0", key 2000, change id "52 aa/0". Disks is always present, even for an empty list.
ferrow::backup::BackupSpec MakeSpec(const std::vector<uint64_t>& diskSizes) {
  ferrow::backup::BackupSpec spec;
  spec.UserSessionId = Encipher(kKey, kSession);
  spec.VmSessionId = kVm;
  spec.Disks.emplace();
  for (size_t i = 0; i < diskSizes.size(); ++i) {
    ferrow::backup::DiskSpec d;
    std::string n = std::to_string(i);
    d.Label = "Hard disk " + n;
    d.SourceDeviceKey = 2000 + static_cast<int32_t>(i);
    d.ChangeId = "52 aa/" + n;
    d.SourceUuid = "src-uuid-" + n;
    d.DestinationUuid = "dst-uuid-" + n;
    d.SourcePath = "[ds1] vm/disk" + n + ".vmdk";
    d.SnapshotPath = "[ds1] vm/disk" + n + "-000001.vmdk";
    d.DestinationPath = "[ds2] vm/disk" + n + ".vmdk";
    d.TotalBytes = diskSizes[i];
    spec.Disks->push_back(d);
  }
  return spec;
}

void StatusServiceTest::SetEnv(const std::string& name, std::optional<std::string> value) {
  // Each call adds a ScopedEnv. TearDown pops them last-first, so setting the same name twice
  // still ends with the value from before the test.
  env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
}

// The service must be running before the delivery endpoint is set, because its ports are only
// known once it has started.
void StatusServiceTest::SetUp() {
  svc_ = std::make_unique<LabService>();
  std::string keyFile = tmp_.file("ferrow.key");
  testsupport::WriteFile(keyFile, kKey + "\n");
  chmod(keyFile.c_str(), 0600);
  SetEnv("TAMSEL_FERROW_KEY_FILE", keyFile);
  SetEnv("TAMSEL_RABBITMQ_SERVER", "localhost");
  SetEnv("API_TOKEN", "token-1");
  ferrow::backup::SetDeliveryEndpointForTest("localhost", svc_->HttpPort(), svc_->HttpsPort());
  mem_ = std::make_shared<ferrow::log::MemoryOutput>();
  ferrow::log::Get().AddOutput(mem_);
}

void StatusServiceTest::TearDown() {
  ferrow::log::Get().RemoveOutput(mem_);
  ferrow::log::Get().SetLevel(ferrow::log::LevelInformational);
  ferrow::backup::ResetDeliveryForTest();
  while (!env_.empty()) env_.pop_back();
  svc_.reset();
}

std::shared_ptr<ferrow::backup::backupStatus> StatusServiceTest::NewDoc(const std::vector<uint64_t>& diskSizes,
                                                                       bool standalone) {
  return ferrow::backup::newBackupStatus(MakeSpec(diskSizes), standalone);
}

std::vector<nlohmann::ordered_json> StatusServiceTest::Bodies() const {
  std::vector<nlohmann::ordered_json> out;
  // Each recorded request holds its body as a JSON string. Parsing it into ordered_json keeps the
  // key order as sent.
  for (const auto& r : svc_->Requests()) out.push_back(nlohmann::ordered_json::parse(r.at("body").get<std::string>()));
  return out;
}

// Matches whole captured lines only. A line that merely contains `line` does not count.
bool StatusServiceTest::Logged(const std::string& line) {
  for (const auto& l : mem_->Lines()) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace statustest
