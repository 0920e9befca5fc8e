#pragma once
// The system's wall clock as seconds and nanoseconds since the Unix epoch, read through a source
// that unit tests can replace to put the clock at any instant.

#include <cstdint>

namespace kdb {

struct WallTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;  // 0..999999999 from the system
};

using WallClockSource = WallTime (*)();

// CLOCK_REALTIME with a 64-bit seconds count on every platform, so 2038 passes on 32-bit ones.
WallTime read_realtime_clock();

// What the domain code reads: the source set last, the real clock by default.
WallTime wall_clock_now();

// Replaces the source (nullptr restores the real clock); returns the one it replaced.
WallClockSource set_wall_clock_source(WallClockSource source);

}  // namespace kdb
