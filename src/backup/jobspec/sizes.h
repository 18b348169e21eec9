#pragma once
// Readable sizes and durations for log lines.
#include <cstdint>
#include <string>

namespace ferrow::backup {

// "1023 B", "1.50 KB", "10.00 GB", ... in units of powers of 1024.
std::string byteToSize(uint64_t n);

// A span in nanoseconds as "1 hour(s) 2 min(s) 3 second(s)", "5 second(s)",
// "1 second" (a positive span below one second) or "0 second".
std::string formatDuration(int64_t d);

}  // namespace ferrow::backup
