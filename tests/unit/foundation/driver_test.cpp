// The driver through the real program: exit statuses, standard output and error,
// the job's log folder and the files in it.
#include "ferrow/driver.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "log/log.h"
#include "test_support.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The job itself fails here (no disk library, no status service): the driver
// reached dispatch, printed the job's error as one line and ended with status 1.
void expectJobFailed(const testsupport::ProcessResult& r) {
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // Searching from size-2 skips the final newline. When the output is a single line, rfind returns
  // npos and npos+1 wraps to 0, so the whole output is taken.
  std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  EXPECT_NE(last.find(" ("), std::string::npos) << last;  // an error's text: description (code)
  EXPECT_EQ(r.out.find("Usage:"), std::string::npos);
  // Neither read-file nor invalid-spec error appears, so the spec was read and decoded.
  EXPECT_EQ(r.out.find("(ebackup-read-file)"), std::string::npos);
  EXPECT_EQ(r.out.find("(ebackup-invalid-spec)"), std::string::npos);
}

// Gives each test a temporary host: an etc folder with a comments-only ferrow.conf, and a spec for
// session 42 and the machine web/vm-7. run() starts the built program with its environment pointed
// into that folder.
class DriverTest : public testing::Test {
 protected:
  void SetUp() override {
    // The log root is not created here, because tests check whether the program made it.
    root_ = dir_.file("log/ferrow");
    ::mkdir(dir_.file("etc").c_str(), 0755);
    // The configuration variable names etc/vddk.conf, which never exists. Only its folder matters,
    // since ferrow.conf is looked up beside it.
    WriteFile(dir_.file("etc/ferrow.conf"), "# test host\n");
    spec_ = dir_.file("spec.json");
    // The password value is searched for later, to show it appears in neither the log nor the kept
    // copy.
    WriteFile(spec_, R"({"jobSessionId": 42, "type": "backup", "source": {"vmName": "web", "vmMoId": "vm-7",
                          "password": "c2VjcmV0"}})");
  }
  testsupport::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), FERROW_BIN);
    // The library home points to a missing folder and the status server variable is empty, so the
    // job fails once dispatched, after the driver's own steps have run.
    return RunProcess(args, {{"TAMSEL_FERROW_LOG_FOLDER", root_},
                             {"VDDK_CONFIG_FILE", dir_.file("etc/vddk.conf")},
                             {"VDDK_HOME", dir_.file("no-library")},
                             {"TAMSEL_RABBITMQ_SERVER", ""},
                             {"TAMSEL_FERROW_KEY_FILE", dir_.file("none.key")}});
  }
  // The log file is named <vmName>-<vmMoId>.log inside the job folder, which is named after the
  // session id by default.
  std::string logText(const std::string& folder = "42") { return ReadFile(root_ + "/" + folder + "/web-vm-7.log"); }

  TempDir dir_;
  std::string root_, spec_;
};

TEST(Usage, TextLineByLine) {
  const std::string want = std::string("Virtual Disk Backup Program (") + ferrow::kVersion + ", " + ferrow::kBuildTime +
                           ")\n"
                           "\n"
                           "Usage:\n"
                           "    ferrow [-r|--restore] [-c|--console] [-v|--verbose] [-a|--autodelete] "
                           "[-s|--standalone] <json-file>\n"
                           "\n"
                           "Options and Arguments:\n"
                           "    -r|--restore:  Restore mode.\n"
                           "    -c|--console:  Print logs to console (stdout) as well.\n"
                           "    -v|--verbose:  Debug mode.\n"
                           "    -a|--autodelete:  Delete <json-file> automatically after parsing it.\n"
                           "    -s|--standalone:  Standalone mode, no MQ required. For testing only.\n"
                           "    <json-file>: Backup specification json file\n"
                           "\n";
  EXPECT_EQ(ferrow::usageText(), want);
}

// More than four arguments is refused before any switch is read. No arguments, no file, or
// anything left after the file (including "-c" placed after "--") prints the usage on standard
// output with status 1 and creates no log root.
TEST_F(DriverTest, ArgumentCountAndLeftoversPrintUsage) {
  const std::vector<std::string> cases[] = {
      {},
      {"-c", "-v", "-a", "-s", spec_},  // five: refused before the switches are read
      {spec_, "-c"},                    // parsing stops at the file name
      {"-c"},
      {"--", "-c", spec_},
  };
  for (const auto& args : cases) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, ferrow::usageText());
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(Exists(root_));
}

// Unknown or malformed switches and help requests end with status 2 and print nothing on standard
// output. Standard error gets the error message, if any, and then a usage summary; the spec is
// untouched and no log root is made. One or two dashes name the same switch, so "--bogus=1" is
// reported as -bogus, and -h=false still asks for help.
TEST_F(DriverTest, BadSwitchesAndHelpEndWithStatusTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x", spec_}, "flag provided but not defined: -x\n"},
      {{"--bogus=1", spec_}, "flag provided but not defined: -bogus\n"},
      {{"-c=maybe", spec_}, "invalid boolean value \"maybe\" for -c: parse error\n"},
      {{"---c", spec_}, "bad flag syntax: ---c\n"},
      {{"-=c", spec_}, "bad flag syntax: -=c\n"},
      {{"-h", spec_}, ""},
      {{"-help", spec_}, ""},
      {{"--help"}, ""},
      {{"-h=false", spec_}, ""},
  };
  for (const auto& [args, message] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err.substr(0, message.size()), message) << r.err;
    std::string summary = r.err.substr(message.size());
    // The summary names the program by the path it was started with.
    EXPECT_EQ(summary.rfind("Usage of " + std::string(FERROW_BIN) + ":\n", 0), 0u) << summary;
    // A one-letter switch has its description on the same line after a tab; a longer name has it
    // on the next line.
    EXPECT_NE(summary.find("  -a\tDelete <json-file> automatically after parsing it.\n"), std::string::npos);
    EXPECT_NE(summary.find("  -standalone\n    \tStandalone mode, no MQ required. For testing only.\n"),
              std::string::npos);
  }
  EXPECT_TRUE(Exists(spec_));
  EXPECT_FALSE(Exists(root_));
}

TEST_F(DriverTest, SwitchFormsAndLastValueWins) {
  // Two dashes, name=value and a repeated switch: autodelete ends off, so the file stays.
  auto r = run({"--autodelete", "-a=0", "--restore=true", spec_});
  expectJobFailed(r);
  EXPECT_TRUE(Exists(spec_));
  // Here the last form is --autodelete=T, which is true, so the spec is deleted; "--" ends the
  // switches before the file name.
  r = run({"-a=false", "--autodelete=T", "--", spec_});
  expectJobFailed(r);
  EXPECT_FALSE(Exists(spec_));
}

// Read and decode failures print one error line and end with status 1. The spec survives despite
// -a and no log folder is made, so deletion and folder creation both come after decoding.
TEST_F(DriverTest, UnreadableOrInvalidSpecIsKeptAndReported) {
  auto r = run({"-a", dir_.file("missing.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The file can not be opened or read. (ebackup-read-file)\n");
  // The explicit length 3 keeps the NUL byte after the object.
  for (const std::string& text : {std::string("{\"jobSessionId\": -1}"), std::string("{}\0", 3), std::string()}) {
    WriteFile(spec_, text);
    r = run({"-a", spec_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The backup specification is empty or invalid. (ebackup-invalid-spec)\n");
    EXPECT_TRUE(Exists(spec_));
  }
  EXPECT_FALSE(Exists(root_));
}

// With -a the spec is removed once decoded; the job folder 42 is created and the log file gets
// mode 0644.
TEST_F(DriverTest, StartUpWritesLogAndKeptCopy) {
  auto r = run({"-a", spec_});
  expectJobFailed(r);
  EXPECT_FALSE(Exists(spec_));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/42").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat((root_ + "/42/web-vm-7.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::string log = logText();
  std::vector<std::string> lines;
  for (std::size_t p = 0, n; (n = log.find('\n', p)) != std::string::npos; p = n + 1) {
    // Each log line starts with a 25-byte time header, which is cut off before comparing.
    lines.push_back(log.substr(p + 25, n - p - 25));  // without the time header
  }
  ASSERT_GE(lines.size(), 3u) << log;
  // The first three lines are fixed: version, then command line with pid, then parsed
  // configuration.
  EXPECT_EQ(lines[0], std::string("[I] ferrow version: ") + ferrow::kVersion + ", built at: " + ferrow::kBuildTime +
                          ", compiler version: " + ferrow::kCompilerVersion);
  EXPECT_EQ(lines[1].rfind("[I] cmdline: [" + std::string(FERROW_BIN) + " -a " + spec_ + "], pid: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("[I] Parsed configuration file to {TransportModes: CompressMethod:0", 0), 0u);

  std::string copy = ReadFile(root_ + "/42/web-vm-7.json");
  // The kept copy is indented by eight spaces and shows the password as "...".
  EXPECT_NE(copy.find("\n        \"password\": \"...\",\n"), std::string::npos);
  EXPECT_EQ(copy.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
}

// With session id 0 the folder is named after the timestamp. -c also copies log lines to standard
// output, starting with a terminal color sequence.
TEST_F(DriverTest, ConsoleAndLogFolderFromTimestamp) {
  WriteFile(spec_, R"({"jobSessionId": 0, "timestamp": "abc", "type": "restore",
                       "source": {"vmName": "web", "vmMoId": "vm-7"}})");
  auto r = run({"-c", spec_});
  expectJobFailed(r);
  EXPECT_NE(r.out.find("\x1b[1;34m[I] ferrow version: "), std::string::npos);
  EXPECT_NE(logText("abc").find("[I] Parsed configuration file to {"), std::string::npos);
}

// Only the exact lower-case "restore" selects a restore. Other case, surrounding spaces or empty
// text do not.
TEST(Dispatch, OnlyTheExactTypeRestoreRunsARestore) {
  const std::pair<const char*, bool> cases[] = {
      {"restore", true}, {"Restore", false}, {" restore", false}, {"restore ", false}, {"", false}, {"backup", false},
  };
  for (const auto& [type, restore] : cases) {
    ferrow::backup::BackupSpec s;
    s.Type = type;
    EXPECT_EQ(ferrow::runsRestore(s), restore) << type;
  }
}

// A regular file where the log root's parent should be makes creating the job folder fail, and the
// mkdir error is printed.
TEST_F(DriverTest, LogFolderOrFileFailures) {
  WriteFile(dir_.file("log"), "a file where the log root's parent should be");
  auto r = run({"-a", spec_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "mkdir " + dir_.file("log") + ": not a directory\n");
  EXPECT_FALSE(Exists(spec_));  // read and decoded: removed even though a later step failed

  ::unlink(dir_.file("log").c_str());
  ::mkdir(dir_.file("log").c_str(), 0755);
  ::mkdir(root_.c_str(), 0755);
  ::mkdir((root_ + "/42").c_str(), 0755);
  ::mkdir((root_ + "/42/web-vm-7.log").c_str(), 0755);  // the log file's name is taken by a folder
  WriteFile(spec_, R"({"jobSessionId": 42, "source": {"vmName": "web", "vmMoId": "vm-7"}})");
  // This spec has no type and runs without -a.
  r = run({spec_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out, "");
  EXPECT_FALSE(Exists(root_ + "/42/web-vm-7.json"));  // ended before the kept copy
}

// The log already records which configuration path failed, so the log file is opened before the
// configuration is read.
TEST_F(DriverTest, MissingConfigurationFile) {
  ::unlink(dir_.file("etc/ferrow.conf").c_str());
  auto r = run({spec_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The file can not be opened or read. (ebackup-read-file)\n");
  EXPECT_NE(logText().find("[E] Failed to parse configuration file " + dir_.file("etc/ferrow.conf") + ".\n"),
            std::string::npos);
}

// The debug value from the file is applied after the Parsed line, and that line shows Debug:1.
TEST_F(DriverTest, DebugFromConfigurationComesAfterTheParsedLine) {
  WriteFile(dir_.file("etc/ferrow.conf"), "debug = 1\n");
  auto r = run({spec_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(logText().find("[I] Parsed configuration file to {"), std::string::npos);
  EXPECT_NE(logText().find("Debug:1}."), std::string::npos);

  // In-process, the level is visible. The run is stopped at the profiling step,
  // right after the level was set and before any job starts.
  ::mkdir(dir_.file("log").c_str(), 0755);
  ::mkdir(dir_.file("log/etc").c_str(), 0755);
  // The switch file plus a folder at the profile's name make main_i stop at the profiling step
  // with status 1. By then the log level is already set, and the environment is set in this
  // process for main_i to read.
  WriteFile(dir_.file("log/etc/enable_profiling"), "");
  ::mkdir((root_ + "/42/web-vm-7.prof").c_str(), 0755);
  ::setenv("TAMSEL_FERROW_LOG_FOLDER", root_.c_str(), 1);
  ::setenv("VDDK_CONFIG_FILE", dir_.file("etc/vddk.conf").c_str(), 1);
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"debug = 1\n", {"ferrow", spec_}},
      {"debug = 0\n", {"ferrow", spec_}},
      {"debug = 0\n", {"ferrow", "-v", spec_}},
  };
  // debug=1 or -v gives the Debug level; debug=0 without -v leaves Informational.
  const int want[] = {ferrow::log::LevelDebug, ferrow::log::LevelInformational, ferrow::log::LevelDebug};
  for (std::size_t k = 0; k < 3; ++k) {
    // The logger is global, so it is reset before each run to keep one case's level from carrying
    // into the next.
    ferrow::log::Get().Reset();
    WriteFile(dir_.file("etc/ferrow.conf"), cases[k].first);
    EXPECT_EQ(ferrow::main_i(cases[k].second), 1);
    EXPECT_EQ(ferrow::log::Get().GetLevel(), want[k]) << k;
  }
  // The logger and both variables are reset, so later tests in this process do not inherit them.
  ferrow::log::Get().Reset();
  ::unsetenv("TAMSEL_FERROW_LOG_FOLDER");
  ::unsetenv("VDDK_CONFIG_FILE");
}

TEST_F(DriverTest, ProfilingSwitchFileOrFolder) {
  // Two folders above the job folder: <dir>/log/etc/enable_profiling.
  ::mkdir(dir_.file("log").c_str(), 0755);
  ::mkdir(dir_.file("log/etc").c_str(), 0755);
  // log/etc exists but holds no switch, so no profile is written.
  auto r = run({spec_});
  EXPECT_FALSE(Exists(root_ + "/42/web-vm-7.prof"));

  WriteFile(dir_.file("log/etc/enable_profiling"), "");
  r = run({spec_});
  expectJobFailed(r);
  EXPECT_TRUE(Exists(root_ + "/42/web-vm-7.prof"));

  ::unlink(dir_.file("log/etc/enable_profiling").c_str());
  ::mkdir(dir_.file("log/etc/enable_profiling").c_str(), 0755);
  ::unlink((root_ + "/42/web-vm-7.prof").c_str());
  // A folder named enable_profiling also switches profiling on, so only the name's existence
  // counts.
  r = run({spec_});
  EXPECT_TRUE(Exists(root_ + "/42/web-vm-7.prof"));

  // The profile file cannot be made.
  ::unlink((root_ + "/42/web-vm-7.prof").c_str());
  ::mkdir((root_ + "/42/web-vm-7.prof").c_str(), 0755);
  // Opening the profile fails on the folder, so the open error is printed, an error is logged and
  // the run ends.
  r = run({spec_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "open " + root_ + "/42/web-vm-7.prof: is a directory\n");
  EXPECT_NE(logText().find("[E] Problem in enabling profiling.\n"), std::string::npos);
}

// A reader that went away (ferrow -c job.json | head -c 10): the program does not
// die of SIGPIPE. Each failed console line and the final print are reported on
// standard error, and the log file still gets every line.
TEST_F(DriverTest, ClosedStandardOutputIsReportedNotFatal) {
  auto r = RunProcess({FERROW_BIN, "-c", spec_},
                      {{"TAMSEL_FERROW_LOG_FOLDER", root_},
                       {"VDDK_CONFIG_FILE", dir_.file("etc/vddk.conf")},
                       {"VDDK_HOME", dir_.file("no-library")},
                       {"TAMSEL_RABBITMQ_SERVER", ""},
                       {"TAMSEL_FERROW_KEY_FILE", dir_.file("none.key")}},
                      "", true);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ferrow logger: console write failed: Broken pipe\n"), std::string::npos) << r.err;
  // The job's error, which standard output did not take, is on standard error.
  const std::string log = logText();
  // The job's error is the last "[E] " entry in the log. Its text after that 4-byte tag must
  // reappear on standard error inside the cannot-print message.
  const auto failed = log.rfind("[E] ");
  ASSERT_NE(failed, std::string::npos) << log;
  const std::string jobErr = log.substr(failed + 4, log.find('\n', failed) - failed - 4);
  EXPECT_NE(r.err.find("ferrow: cannot print on standard output (Broken pipe): " + jobErr + "\n"), std::string::npos)
      << r.err;
  EXPECT_NE(log.find("[I] cmdline: "), std::string::npos);
}

// The log folder is writable by everyone: a link planted at the name of the log
// file, the kept copy or the profile is not followed, and its target is left as
// it was. The kept copy is only logged; the log file and the profile end the run.
TEST_F(DriverTest, LinksInTheLogFolderAreNotFollowed) {
  const std::string folder = root_ + "/42";
  ::mkdir(dir_.file("log").c_str(), 0755);
  ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  // The job folder is made writable by everyone (0777).
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  const std::string target = dir_.file("precious");
  // Resets the target to known text and mode 0600, then puts a symbolic link to it at the given
  // name in the job folder, replacing anything already there.
  auto plant = [&](const std::string& name) {
    WriteFile(target, "keep me");
    ::chmod(target.c_str(), 0600);
    const std::string link = folder + "/" + name;
    ::unlink(link.c_str());
    EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    return link;
  };
  // Checks that the target's text and mode are unchanged and that lstat still finds the link
  // itself, not a file written over it.
  auto expectUntouched = [&](const std::string& link) {
    EXPECT_EQ(ReadFile(target), "keep me");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  };

  // The kept copy: reported, and the job goes on without it.
  std::string link = plant("web-vm-7.json");
  auto r = run({spec_});
  expectJobFailed(r);
  // The link is reported once on standard error and logged as an error, but the job still reaches
  // dispatch.
  EXPECT_EQ(r.err, "ferrow: " + link + " is a symbolic link; it is not opened\n");
  EXPECT_NE(logText().find("[E] Problem in creating file (" + link + "), reason (open " + link +
                           ": too many levels of symbolic links)\n"),
            std::string::npos)
      << logText();
  expectUntouched(link);
  ::unlink(link.c_str());

  // The profile: profiling cannot be switched on, which ends the run.
  ::mkdir(dir_.file("log/etc").c_str(), 0755);
  WriteFile(dir_.file("log/etc/enable_profiling"), "");
  link = plant("web-vm-7.prof");
  r = run({spec_});
  EXPECT_EQ(r.status, 1);
  // Standard output gets the open error; standard error gets the link notice.
  EXPECT_EQ(r.out, "open " + link + ": too many levels of symbolic links\n");
  EXPECT_EQ(r.err, "ferrow: " + link + " is a symbolic link; it is not opened\n");
  EXPECT_NE(logText().find("[E] Problem in enabling profiling.\n"), std::string::npos);
  expectUntouched(link);

  // The log file: the file output cannot be added, which ends the run.
  const std::string log = folder + "/web-vm-7.log";
  ::unlink(log.c_str());
  // The earlier log file is removed first, so the link takes its place.
  link = plant("web-vm-7.log");
  r = run({spec_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "open " + link + ": Too many levels of symbolic links\n");
  EXPECT_EQ(r.err, "ferrow: " + link + " is a symbolic link; it is not opened\n");
  expectUntouched(link);
}

// The job folder sits under the root named by the log-folder variable, or under a fixed default
// when that variable is unset or empty. Session 0 uses the timestamp instead, with '/' replaced by
// '_', so "../../etc" stays a single name inside the root.
TEST(DriverFolders, LogFolderFromSessionIdOrTimestamp) {
  const char* old = std::getenv("TAMSEL_FERROW_LOG_FOLDER");
  // The caller's value is saved here and restored at the end.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ferrow::backup::BackupSpec s;
  s.JobSessionId = 42;
  s.Timestamp = "abc";
  ::unsetenv("TAMSEL_FERROW_LOG_FOLDER");
  EXPECT_EQ(ferrow::jobLogFolder(s), "/data/log/ferrow/42");
  ::setenv("TAMSEL_FERROW_LOG_FOLDER", "", 1);
  EXPECT_EQ(ferrow::jobLogFolder(s), "/data/log/ferrow/42");
  s.JobSessionId = 0;
  EXPECT_EQ(ferrow::jobLogFolder(s), "/data/log/ferrow/abc");
  ::setenv("TAMSEL_FERROW_LOG_FOLDER", "/tmp/x", 1);
  s.Timestamp = "../../etc";
  EXPECT_EQ(ferrow::jobLogFolder(s), "/tmp/x/.._.._etc");
  if (saved) ::setenv("TAMSEL_FERROW_LOG_FOLDER", saved->c_str(), 1);
  else ::unsetenv("TAMSEL_FERROW_LOG_FOLDER");
}

}  // namespace
