#pragma once
// Test helpers for the stand-in disk library: flat disks (descriptor + sparse flat
// file) in a folder, the library's configuration file and its fault file, and the
// environment (VDDK_HOME, VDDK_CONFIG_FILE) that points the binding at them.
// Header-only so that any test folder can include it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The stand-in's library folder in the build tree.
inline std::string StandinHome() { return std::string(FERROW_BINARY_DIR) + "/vddk"; }

struct StandinSettings {
  std::string datastoreRoot;  // server paths "[ds] d/f.vmdk" live at <datastoreRoot>/ds/d/f.vmdk
  std::string user;           // empty: not checked
  std::string password;       // empty: not checked
  std::string faultFile;      // empty: no faults
};

// Writes <dir>/vddk.conf and returns its path.
inline std::string WriteStandinConfig(const std::string& dir, const StandinSettings& s) {
  std::string path = dir + "/vddk.conf";
  std::ofstream out(path, std::ios::trunc);
  if (!s.datastoreRoot.empty()) out << "standin.datastoreRoot = " << s.datastoreRoot << "\n";
  if (!s.user.empty()) out << "standin.user = " << s.user << "\n";
  if (!s.password.empty()) out << "standin.password = " << s.password << "\n";
  if (!s.faultFile.empty()) out << "standin.faultFile = " << s.faultFile << "\n";
  return path;
}

// Points this process's library start at the stand-in and the given config file.
inline void UseStandin(const std::string& configFile) {
  ::setenv("VDDK_HOME", StandinHome().c_str(), 1);
  ::setenv("VDDK_CONFIG_FILE", configFile.c_str(), 1);
}

// Writes the fault file: rules is a JSON array of rule objects, such as
// {{"op","read"},{"path","a.vmdk"},{"nth",2},{"error",16000}} (see the stand-in's source).
// The library reads it at its start and at every connect.
inline void WriteFaultRules(const std::string& path, const nlohmann::json& rules) {
  std::ofstream out(path, std::ios::trunc);
  out << nlohmann::json{{"rules", rules}}.dump(2);
}

struct FlatDisk {
  std::string descriptor;  // <dir>/<name>.vmdk
  std::string flat;        // <dir>/<name>-flat.vmdk
};

// The disk database a new test disk gets unless told otherwise.
inline std::vector<std::pair<std::string, std::string>> DefaultDdb() {
  return {{"adapterType", "lsilogic"},
          {"geometry.cylinders", "1024"},
          {"geometry.heads", "255"},
          {"geometry.sectors", "63"},
          {"uuid", "60 00 C2 91 2a 3b 4c 5d-6e 7f 80 91 a2 b3 c4 d5"},
          {"virtualHWVersion", "13"}};
}

// Creates a flat disk of `sectors` 512-byte sectors (the flat file sparse, all
// zeros); makes dir when missing. createType "vmfs" (extent VMFS) or "monolithicFlat" (FLAT).
inline FlatDisk CreateFlatDisk(const std::string& dir, const std::string& name, uint64_t sectors,
                               const std::vector<std::pair<std::string, std::string>>& ddb = DefaultDdb(),
                               const std::string& createType = "vmfs") {
  std::filesystem::create_directories(dir);
  FlatDisk d{dir + "/" + name + ".vmdk", dir + "/" + name + "-flat.vmdk"};
  { std::ofstream f(d.flat, std::ios::trunc | std::ios::binary); }
  std::filesystem::resize_file(d.flat, sectors * 512);
  std::ofstream out(d.descriptor, std::ios::trunc);
  out << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\nparentCID=ffffffff\n"
      << "createType=\"" << createType << "\"\n\n# Extent description\nRW " << sectors << " "
      << (createType == "vmfs" ? "VMFS" : "FLAT") << " \"" << name << "-flat.vmdk\" 0\n\n"
      << "# The Disk Data Base\n#DDB\n\n";
  for (const auto& [k, v] : ddb) out << "ddb." << k << " = \"" << v << "\"\n";
  return d;
}

// Writes bytes into a flat file at a sector, bypassing the library.
inline void WriteFlatSectors(const std::string& flat, uint64_t sector, const std::string& bytes) {
  int fd = ::open(flat.c_str(), O_WRONLY);
  if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * 512)) !=
                    static_cast<ssize_t>(bytes.size())) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot write " + flat);
  }
  ::close(fd);
}

// Reads count sectors of a flat file from a sector (zeros past its end).
inline std::string ReadFlatSectors(const std::string& flat, uint64_t sector, uint64_t count) {
  std::string buf(count * 512, '\0');
  int fd = ::open(flat.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot read " + flat);
  ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(sector * 512));
  ::close(fd);
  if (n < 0) throw std::runtime_error("cannot read " + flat);
  return buf;
}

}  // namespace testsupport
