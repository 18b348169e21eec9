// Settings, log hooks and fault rules of the stand-in disk library.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "standin.h"

namespace standin {

namespace {

// Strips spaces, tabs, CR and LF from both ends, so "  a b \r" becomes "a b"; a line of only such
// characters becomes "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::mutex g_hookMu;
// Slot 0 stays unused so that Emit can index by level 1 to 3 directly.
VixDiskLibGenericLogFunc* g_hooks[4] = {nullptr, nullptr, nullptr, nullptr};

// The hooks take a format and a va_list, so one is built here; Emit passes "%s", so a '%' in the
// text is printed as it stands.
void callHook(VixDiskLibGenericLogFunc* f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  f(fmt, ap);
  va_end(ap);
}

}  // namespace

// An empty name gives the defaults; so does a file that cannot be read, since the first getline
// fails. Unknown keys are ignored, and a later line for the same key overwrites an earlier one.
Settings ReadSettings(const std::string& configFile) {
  Settings s;
  if (configFile.empty()) return s;
  std::ifstream in(configFile);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // Quotes are removed only when both ends have one, so "\"x\"" becomes x while a lone '"'
    // stays.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (key == "standin.datastoreRoot") {
      s.datastoreRoot = value;
    } else if (key == "standin.user") {
      s.user = value;
      // hasUser is set even for an empty value, so then only an empty user name passes.
      s.hasUser = true;
    } else if (key == "standin.password") {
      s.password = value;
      s.hasPassword = true;
    } else if (key == "standin.faultFile") {
      s.faultFile = value;
    } else if (key == "standin.writeBack") {
      // Only the exact texts "off", "0" and "false" turn it off; "no" or an empty value leaves it
      // on.
      s.writeBack = !(value == "off" || value == "0" || value == "false");
    }
  }
  return s;
}

void SetHooks(VixDiskLibGenericLogFunc* log, VixDiskLibGenericLogFunc* warn,
              VixDiskLibGenericLogFunc* panic) {
  std::lock_guard<std::mutex> g(g_hookMu);
  g_hooks[1] = log;
  g_hooks[2] = warn;
  g_hooks[3] = panic;
}

void Emit(int level, const std::string& text) {
  VixDiskLibGenericLogFunc* f = nullptr;
  {
    std::lock_guard<std::mutex> g(g_hookMu);
    // Levels outside 1 to 3 send nothing; the hook is called after the lock is released, so a slow
    // hook does not hold up SetHooks.
    if (level >= 1 && level <= 3) f = g_hooks[level];
  }
  if (f) callHook(f, "%s", text.c_str());
}

Faults& GlobalFaults() {
  static Faults f;
  return f;
}

void Faults::Load(const std::string& path) {
  std::vector<Rule> rules;
  if (!path.empty()) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      auto j = nlohmann::json::parse(ss.str());
      // A missing "rules" key gives no rules; a non-object rule makes value() throw, and the catch
      // then drops every rule, not only that one.
      for (const auto& r : j.value("rules", nlohmann::json::array())) {
        Rule x;
        x.op = r.value("op", "");
        x.path = r.value("path", "");
        x.key = r.value("key", "");
        x.nth = r.value("nth", uint64_t{1});
        x.times = r.value("times", int64_t{1});
        x.error = r.value("error", uint64_t{0});
        x.noHandle = r.value("noHandle", false);
        x.required = r.value("required", uint64_t{0});
        x.delayMs = r.value("delayMs", uint64_t{0});
        x.holdWhile = r.value("holdWhile", "");
        x.log = r.value("log", "");
        x.text = r.value("text", "");
        // Only the exact text "other" selects a new thread.
        x.otherThread = r.value("thread", "caller") == "other";
        rules.push_back(std::move(x));
      }
    } catch (const nlohmann::json::exception& e) {
      Emit(1, std::string("VixDiskLib: fault file ") + path + " ignored: " + e.what());
      rules.clear();
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  // The new Rule objects start with seen at 0, which restarts the counters; any_ lets Check skip
  // the lock while there are no rules.
  rules_ = std::move(rules);
  any_.store(!rules_.empty());
}

Hit Faults::Check(const char* op, const std::string& path, const std::string& key) {
  Hit hit;
  if (!any_.load(std::memory_order_relaxed)) return hit;
  std::vector<std::pair<int, std::string>> logs;
  std::vector<bool> other;
  uint64_t delayMs = 0;
  std::string holdWhile;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& r : rules_) {
      if (r.op != op) continue;
      // The path matches as a suffix: "b.vmdk" matches both "/x/b.vmdk" and "/x/ab.vmdk".
      if (!r.path.empty() && (path.size() < r.path.size() ||
                              path.compare(path.size() - r.path.size(), r.path.size(), r.path) != 0)) {
        continue;
      }
      if (!r.key.empty() && r.key != key) continue;
      // seen counts every matching call, including those that do not fire.
      ++r.seen;
      // With nth 2 and times 3, calls 2, 3 and 4 fire (2 <= seen < 5); with times -1, every call
      // from nth on fires; with times 0, none does.
      bool fires = r.seen >= r.nth && (r.times < 0 || r.seen < r.nth + static_cast<uint64_t>(r.times));
      if (!fires) continue;
      // When several rules fire, the first error and the first required size in file order win,
      // the longest delay wins, the first hold file wins, and each rule's log line is sent.
      if (hit.error == VIX_OK && r.error != 0) hit.error = r.error;
      if (r.noHandle) hit.noHandle = true;
      if (hit.required == 0) hit.required = r.required;
      delayMs = std::max(delayMs, r.delayMs);
      if (holdWhile.empty()) holdWhile = r.holdWhile;
      if (!r.log.empty()) {
        // Any other text, such as "info", goes to level 1.
        int level = r.log == "panic" ? 3 : r.log == "warning" ? 2 : 1;
        logs.emplace_back(level, r.text);
        other.push_back(r.otherThread);
      }
    }
  }
  // Hooks run outside the lock: they log and may call back into nothing of ours.
  for (size_t i = 0; i < logs.size(); ++i) {
    if (other[i]) {
      // The thread captures logs by reference, which stays valid because it is joined before the
      // loop moves on.
      std::thread t([&, i] { Emit(logs[i].first, logs[i].second); });
      t.join();
    } else {
      Emit(logs[i].first, logs[i].second);
    }
  }
  // The delay and then the hold run without the lock held, so other calls are not blocked
  // meanwhile.
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  // A test releases the call by removing the file, once it has done what must
  // happen while the call is in flight.
  while (!holdWhile.empty() && ::access(holdWhile.c_str(), F_OK) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return hit;
}

}  // namespace standin
