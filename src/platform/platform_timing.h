// Every time window of the platform layer in one place (the mutex's turns
// excepted: their run lengths and stale marks stand at the top of
// mutex.cc, beside the design note that explains them).
//
// Invariants:
// 1. Each window is measured on the clock of KstOsApi (clock.cc), so a
//    test's clock turns it; only waits the kernel times itself (futex and
//    mutex deadlines, condition variables) elapse in real time.
// 2. A poll never sleeps past its caller's deadline: pauses grow from their
//    first to their last value and are cut to what is left.
#ifndef KRP_PLATFORM_PLATFORM_TIMING_H
#define KRP_PLATFORM_PLATFORM_TIMING_H

#include <cstdint>

namespace kst_timing {

// ---- named objects (named_object.cc) --------------------------------------
// How long create, open and close wait for the creation lock.
constexpr uint32_t kCreationLockMs = 5000;
// flock has no timed form: the creation lock is polled with a pause that
// doubles from the first to the last value.
constexpr long kCreationLockFirstPauseNs = 20000;
constexpr long kCreationLockLastPauseNs = 2000000;

// ---- events (event.cc) ----------------------------------------------------
// A waiter spins before it sleeps; its budget adapts between these bounds.
constexpr uint32_t kEventMinSpinNs = 1000;
constexpr uint32_t kEventMaxSpinNs = 10000;
// A wait that ended within this (wake-up latency included) was a quick
// answer: a longer spin would have caught it.
constexpr long kEventQuickWaitNs = 100000;

// ---- threads (thread.cc) --------------------------------------------------
// An ended thread's join is polled (the thread library's own teardown) with
// a pause that doubles from the first value up to the last.
constexpr long kJoinFirstPauseNs = 20000;
constexpr long kJoinLastPauseNs = 1000000;

}  // namespace kst_timing

#endif  // KRP_PLATFORM_PLATFORM_TIMING_H
