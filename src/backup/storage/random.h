#pragma once
// The program-wide pseudo-random source. It seeds itself once on first use and
// may be seeded again; every call is safe from any task.
#include <cstdint>

namespace ferrow::backup {

// Restarts the sequence from `seed` (the jobs seed it with the time in seconds).
void SeedRandom(int64_t seed);

// A pseudo-random number from 0 to 2147483647.
int32_t RandomInt31();

}  // namespace ferrow::backup
