// Every time window of the host in one place: the start's polling of its
// server thread, the thread's store opening and idle checks, and the
// orderly stop's waits for the thread.
//
// Invariants:
// 1. Pauses are slept with KstSleep and polls counted on the platform's
//    clock, so a test's clock turns them; event and thread waits elapse in
//    real time (platform.h).
// 2. A stop that the engage event never announces is seen within
//    kIdleCheckMs (or kLostEventPollMs while the event's memory is lost).
#ifndef KRP_KRP_DLL_HOST_TIMING_H
#define KRP_KRP_DLL_HOST_TIMING_H

#include <cstdint>

namespace krp::host_timing {

// ---- the start (krp_host.cc) ------------------------------------------------
// The start polls the thread's progress every kStartPollMs; after
// kStartStallPolls polls without progress every further poll must see some.
constexpr uint32_t kStartPollMs = 100;
constexpr uint32_t kStartStallPolls = 1000;
// The start and the thread meet in two short handshakes (the thread's claim
// and the status block being ready), each polled at this pause.
constexpr uint32_t kHandshakePollMs = 1;

// ---- the server thread (server_lifecycle.cc) --------------------------------
// A store another process holds is tried kStoreOpenTries times, this far
// apart.
constexpr uint32_t kStoreOpenTries = 101;
constexpr uint32_t kStoreOpenRetryMs = 200;
// The claim of the thread mutex never waits.
constexpr uint32_t kThreadMutexWaitMs = 0;
// The engage wait's bound: how often an idle server checks the status block,
// and how late at most it notices a stop whose engage never came.
constexpr uint32_t kIdleCheckMs = 1000;
// Pause after a failed engage wait, and between stop checks while the
// engage event's memory is lost.
constexpr uint32_t kWaitFailedPauseMs = 10;
constexpr uint32_t kLostEventPollMs = 100;

// ---- the orderly stop (krp_host.cc) -----------------------------------------
// The stop's waits for the thread: 50 s (500 polls of 100 ms), after
// which the time-out is logged, and as long again before the thread is
// given up for lost (its context is then never freed).
constexpr uint32_t kThreadEndWaitMs = 50000;
constexpr uint32_t kThreadEndGraceMs = 50000;

}  // namespace krp::host_timing

#endif  // KRP_KRP_DLL_HOST_TIMING_H
