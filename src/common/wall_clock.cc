// glibc's 64-bit time interface for this file alone: on 32-bit platforms time_t is 32 bits by
// default and ends in 2038. No time type of this file reaches another library.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#ifndef _TIME_BITS
#define _TIME_BITS 64
#endif

#include "common/wall_clock.h"

#include <time.h>

#include <atomic>

namespace kdb {

namespace {

static_assert(sizeof(timespec{}.tv_sec) >= 8, "the clock needs a 64-bit seconds count");

std::atomic<WallClockSource> g_source{read_realtime_clock};

}  // namespace

WallTime read_realtime_clock() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return {};
  return {int64_t(ts.tv_sec), int64_t(ts.tv_nsec)};
}

WallTime wall_clock_now() { return g_source.load(std::memory_order_acquire)(); }

WallClockSource set_wall_clock_source(WallClockSource source) {
  return g_source.exchange(source ? source : read_realtime_clock, std::memory_order_acq_rel);
}

}  // namespace kdb
