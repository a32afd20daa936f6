// Every time window of the client side in one place: how long a request
// waits for the mutex, the reply and each piece, how long the liveness of
// a host and an admission are trusted, how a client waits out a starting or
// cleaning host, and how long a disconnect waits for requests in flight.
//
// Invariants:
// 1. Every window is measured on the platform's clock (KstMonotonicNow,
//    KstCoarseMonotonicMs) or slept with KstSleep, so a test's clock turns
//    it; the event and mutex waits elapse in real time (platform.h).
// 2. The reply slice is far below the reply wait: a request looks at the
//    host's liveness many times before it gives up.
#ifndef KRP_TS_MTCLIENT_CLIENT_TIMING_H
#define KRP_TS_MTCLIENT_CLIENT_TIMING_H

#include <cstdint>

namespace krp::mt_timing {

// Request mutex, reply and piece waits; a test may shorten them
// (MtSetTimeouts).
constexpr uint32_t kMutexWaitMs = 15000;
constexpr uint32_t kReplyWaitMs = 15000;
constexpr uint32_t kPieceWaitMs = 15000;
// After a mutex wait timed out, the request pauses this long plus the low
// byte of the request counter (so that clients spread out) and tries once
// more.
constexpr uint32_t kMutexRetryPauseMs = 500;
// The slice of a reply wait between two looks at the host's liveness.
constexpr uint32_t kReplySliceMs = 50;
// A disconnect waits this long for the requests in flight to leave (each
// of them ends within its own bounded waits, and gives up at its next
// slice once a disconnect waits); after it, their handles are abandoned
// instead of closed under them.
constexpr uint32_t kDisconnectWaitMs = 60000;

// A full status check that admitted this process to a server that serves
// every process is trusted this long by the requests that follow.
constexpr uint32_t kAdmitTrustMs = 10;
// A host process that exists is trusted this long after a full probe found
// its thread mutex alive.
constexpr uint32_t kHostProbeMs = 1000;
// A host cleaning house is looked at again every kCleaningPollMs, at most
// kCleaningPolls times (3 minutes); a starting host every kStartingPollMs,
// at most kStartingPolls times (3 minutes).
constexpr uint32_t kCleaningPollMs = 50;
constexpr uint32_t kCleaningPolls = 3600;
constexpr uint32_t kStartingPollMs = 500;
constexpr uint32_t kStartingPolls = 360;

}  // namespace krp::mt_timing

#endif  // KRP_TS_MTCLIENT_CLIENT_TIMING_H
