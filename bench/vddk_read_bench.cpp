// Reads a whole disk sequentially through the binding (hosted connection,
// read-only open) in blocks of a given number of sectors, and prints the wall
// seconds of the read loop. Run by bench/vddk_read.sh.
//
// Usage: vddk_read_bench <descriptor> [block sectors, default 256]
// Needs VDDK_HOME (and optionally VDDK_CONFIG_FILE) like the program.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "vddk/vddk.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <descriptor> [block sectors]\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  uint64_t block = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  // Only failures on the console: the per-open lines would dominate nothing but clutter.
  ferrow::log::Get().SetLevel(ferrow::log::LevelWarning);

  namespace vddk = ferrow::vddk;
  if (auto e = vddk::Initialize()) {
    std::fprintf(stderr, "%s\n", e->Error().c_str());
    return 1;
  }
  int rc = 0;
  {
    auto [conn, ce] = vddk::NewHostedConn(vddk::ConnParams{});
    if (ce) {
      std::fprintf(stderr, "%s\n", ce->Error().c_str());
      vddk::Shutdown();
      return 1;
    }
    auto [disk, de] = conn->Open(path, vddk::FLAG_OPEN_READ_ONLY);
    if (de) {
      std::fprintf(stderr, "%s\n", de->Error().c_str());
      rc = 1;
    } else {
      auto [info, ie] = disk->GetInfo();
      uint64_t total = info ? info->Sectors : 0;
      std::vector<uint8_t> buf(block * vddk::SECTOR_SIZE);
      auto start = std::chrono::steady_clock::now();
      for (uint64_t s = 0; s < total && rc == 0; s += block) {
        uint64_t n = std::min(block, total - s);
        if (auto e = disk->ReadSector(s, n, std::span<uint8_t>(buf.data(), n * vddk::SECTOR_SIZE), 0, 0)) {
          std::fprintf(stderr, "%s\n", e->Error().c_str());
          rc = 1;
        }
      }
      std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
      std::printf("%.6f\n", secs.count());
      disk->Close();
    }
    conn->Close();
  }
  vddk::Shutdown();
  return rc;
}
