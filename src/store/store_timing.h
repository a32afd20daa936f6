// The time windows of the store in one place: the direct opening's retry
// and the flush thread's period and stop wait. (The pack's windows stand
// with the pack.)
//
// Invariants:
// 1. Pauses are slept with KstSleep and times stamped with KstWallSeconds,
//    so a test's clock turns them; the flush thread's event wait and the
//    wait for its end elapse in real time (platform.h).
// 2. A change reaches the disk at most kFlushPeriodMs after it was made,
//    unless a flush fails.
#ifndef KRP_STORE_STORE_TIMING_H
#define KRP_STORE_STORE_TIMING_H

#include <cstdint>

namespace ts_timing {

// A direct shared or exclusive open that meets the other kind is tried this
// often, with this pause after each failure (store_direct.cc).
constexpr int kOpenAttempts = 2;
constexpr uint32_t kOpenRetryPauseMs = 1000;
// The flush thread syncs the file at most this long after a change; the
// store's close waits this long for the thread before it says so
// (store_open.cc).
constexpr uint32_t kFlushPeriodMs = 2000;
constexpr uint32_t kFlushThreadWaitMs = 10000;

}  // namespace ts_timing

#endif  // KRP_STORE_STORE_TIMING_H
