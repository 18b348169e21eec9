#include "ferrow/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "backup/jobspec/jsoncodec.h"
#include "err/path_error.h"
#include "log/escape.h"
#include "log/log.h"
#include "sync/profile.h"

#ifndef FERROW_VERSION
#define FERROW_VERSION "0.1.0"
#endif

namespace ferrow {

const char* const kVersion = FERROW_VERSION;
const char* const kBuildTime = __DATE__ " " __TIME__;
#if defined(__clang__)
const char* const kCompilerVersion = "clang " __clang_version__;
#else
const char* const kCompilerVersion = "gcc " __VERSION__;
#endif

namespace {

struct Switch {
  const char* longName;
  const char* shortName;
  const char* help;
};

// In the order of the usage text.
const Switch kSwitches[] = {
    {"restore", "r", "Restore mode."},
    {"console", "c", "Print logs to console (stdout) as well."},
    {"verbose", "v", "Debug mode."},
    {"autodelete", "a", "Delete <json-file> automatically after parsing it."},
    {"standalone", "s", "Standalone mode, no MQ required. For testing only."},
};

// Prints text on f. Standard output may be closed by its reader: that is reported
// on standard error together with the text, which would be lost otherwise.
void writeOut(FILE* f, const std::string& text) {
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
  if (ok || f != stdout) return;
  const std::string report =
      std::string("ferrow: cannot print on standard output (") + std::strerror(errno) + "): " + text;
  std::clearerr(f);
  (void)!::write(2, report.data(), report.size());
}

// Prints a failure's text as one line on standard output. The text may carry words
// from outside (a path on the storage, a host program's output, a peer's answer):
// escaped as in a log line, they can never start a line of their own.
void printError(const std::string& text) { writeOut(stdout, log::EscapeControls(text) + "\n"); }

// The parser's summary of all switches, names in ascending order.
std::string switchSummary(const std::string& program) {
  std::map<std::string, const char*> byName;
  for (const auto& s : kSwitches) {
    byName[s.longName] = s.help;
    byName[s.shortName] = s.help;
  }
  std::string out = "Usage of " + program + ":\n";
  for (const auto& [name, help] : byName) {
    out += "  -" + name;
    out += name.size() == 1 ? "\t" : "\n    \t";
    out += help;
    out += "\n";
  }
  return out;
}

std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

struct Switches {
  bool doRestore = false, toConsole = false, debugMode = false, autoDelete = false, standalone = false;
  std::vector<std::string> rest;  // the arguments after the switches
};

// Hand-written: the switch rules (one or two dashes, name=value, stop at the first
// non-switch or after "--", status 2 on errors and help) are the program's own.
// Returns false after writing the parser's message and summary on standard error.
bool parseSwitches(const std::vector<std::string>& args, Switches& sw) {
  std::map<std::string, bool*> byName = {
      {"restore", &sw.doRestore},       {"r", &sw.doRestore},     {"console", &sw.toConsole},
      {"c", &sw.toConsole},             {"verbose", &sw.debugMode}, {"v", &sw.debugMode},
      {"autodelete", &sw.autoDelete},   {"a", &sw.autoDelete},    {"standalone", &sw.standalone},
      {"s", &sw.standalone},
  };
  const std::string program = args.empty() ? "ferrow" : args[0];
  auto fail = [&](const std::string& msg) {
    writeOut(stderr, (msg.empty() ? "" : msg + "\n") + switchSummary(program));
    return false;
  };
  std::size_t k = 1;
  for (; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
        ++k;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = byName.find(name);
    if (it == byName.end()) {
      if (name == "h" || name == "help") return fail("");
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      *it->second = true;
      continue;
    }
    auto b = parseBool(*value);
    if (!b) return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
    *it->second = *b;
  }
  sw.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(k, args.size())), args.end());
  return true;
}

// Creates path and every missing parent with the given mode; "" or the failure's text.
std::string mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    return err::PathError("mkdir", path, ENOTDIR);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string e = mkdirAll(trimmed.substr(0, slash), mode);
    if (!e.empty()) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int saved = errno;
    // Another process of the job may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "";
    return err::PathError("mkdir", path, saved);
  }
  return "";
}

// Closes the logger when main_i ends, after everything arranged later.
struct LoggerCloser {
  ~LoggerCloser() { log::Get().Close(); }
};

// Writes the blocking profile into the profile file when main_i ends.
class ProfileWriter {
 public:
  ProfileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~ProfileWriter() {
    std::string report = sync::ProfileReport();
    std::size_t done = 0;
    while (done < report.size()) {
      ssize_t n = ::write(fd_, report.data() + done, report.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        log::Error("Error writing block profile: %v", err::PathError("write", path_, errno));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    sync::SetProfiling(false);
    ::close(fd_);
  }
  ProfileWriter(const ProfileWriter&) = delete;
  ProfileWriter& operator=(const ProfileWriter&) = delete;

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::string usageText() {
  std::string out = log::Sprintf("Virtual Disk Backup Program (%v, %v)\n", kVersion, kBuildTime);
  out += "\nUsage:\n";
  out += "    ferrow [-r|--restore] [-c|--console] [-v|--verbose] [-a|--autodelete] [-s|--standalone] <json-file>\n";
  out += "\nOptions and Arguments:\n";
  for (const auto& s : kSwitches) {
    out += std::string("    -") + s.shortName + "|--" + s.longName + ": " + " " + s.help + "\n";
  }
  out += "    <json-file>: Backup specification json file\n";
  out += "\n";
  return out;
}

std::string jobLogFolder(const backup::BackupSpec& spec) {
  const char* env = std::getenv("TAMSEL_FERROW_LOG_FOLDER");
  std::string root = (env && *env) ? env : "/data/log/ferrow";
  if (spec.JobSessionId > 0) return root + "/" + std::to_string(spec.JobSessionId);
  return root + "/" + backup::SafeFileName(spec.Timestamp);
}

bool runsRestore(const backup::BackupSpec& spec) { return spec.Type == "restore"; }

err::Err dispatchJob(const std::shared_ptr<backup::BackupSpec>& args, const std::shared_ptr<backup::Config>& config,
                     bool standalone) {
  if (runsRestore(*args)) return dorestore(args, config, standalone);
  return dobackup(args, config, standalone);
}

int main_i(const std::vector<std::string>& args) {
  // 1. The program's tasks are plain threads; the host schedules them on every processor.
  // A reader that closes standard output early (ferrow -c job.json | head) must not
  // end the job halfway: failed writes are reported instead.
  ::signal(SIGPIPE, SIG_IGN);
  // 2. Argument count, before the switches are parsed.
  if (args.size() < 2 || args.size() > 5) {
    writeOut(stdout, usageText());
    return 1;
  }
  // 3.-4. Switches, then exactly the job file.
  Switches sw;
  if (!parseSwitches(args, sw)) return 2;
  if (sw.rest.size() != 1) {
    writeOut(stdout, usageText());
    return 1;
  }
  const std::string& specPath = sw.rest[0];

  // 5.-6. The job specification; it is removed only once it was read and decoded.
  auto [spec, specErr] = backup::parseBackupArgs(specPath);
  if (specErr) {
    printError(specErr->Error());
    return 1;
  }
  if (sw.autoDelete) ::unlink(specPath.c_str());

  // 7. From here on the logger is closed on every way out.
  LoggerCloser closeLogger;
  // 8.-9. Console output and debug level as asked.
  if (sw.toConsole) log::Get().AddConsole();
  if (sw.debugMode) log::Get().SetLevel(log::LevelDebug);

  // 10.-12. The job's log folder and log file.
  const std::string logFolder = jobLogFolder(*spec);
  if (std::string e = mkdirAll(logFolder, 0777); !e.empty()) {
    printError(e);
    return 1;
  }
  const std::string fileBase = logFolder + "/" + backup::jobFileBase(*spec);
  log::FileSettings fs;
  fs.filename = fileBase + ".log";
  fs.perm = 0644;
  fs.maxSize = 52428800;
  if (std::string e = log::Get().AddFile(fs); !e.empty()) {
    printError(e);
    return 1;
  }

  // 13. Start lines.
  log::Info("ferrow version: %v, built at: %v, compiler version: %v", kVersion, kBuildTime, kCompilerVersion);
  log::Info("cmdline: %v, pid: %v", args, static_cast<long long>(::getpid()));

  // 14. The kept, masked copy of the job specification.
  backup::writeSpecToFile(*spec, logFolder);

  // 15.-16. The host's configuration.
  const std::string configPath = backup::getConfigFilePath();
  auto [config, cfgErr] = backup::parseConfig(configPath);
  if (cfgErr) {
    printError(cfgErr->Error());
    log::Error("Failed to parse configuration file %v.", configPath);
    return 1;
  }
  if (config->Debug != 0) log::Get().SetLevel(log::LevelDebug);

  // 17. Profiling of blocking waits when the switch exists.
  std::optional<ProfileWriter> profile;
  struct stat st {};
  if (::stat((logFolder + "/../../etc/enable_profiling").c_str(), &st) == 0) {
    const std::string profPath = fileBase + ".prof";
    int fd = log::OpenNoFollow(profPath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
      printError(err::PathError("open", profPath, errno));
      log::Error("Problem in enabling profiling.");
      return 1;
    }
    sync::ResetProfile();
    sync::SetProfiling(true);
    profile.emplace(fd, profPath);
  }

  // 18.-19. The job.
  err::Err jobErr = dispatchJob(spec, config, sw.standalone);
  if (jobErr) {
    printError(jobErr->Error());
    return 1;
  }
  return 0;
}

}  // namespace ferrow
