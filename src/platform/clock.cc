// Clock reads, pauses, yields and liveness probes, all through KstOsApi
// (platform.h, "time, pauses and other processes").
#include <errno.h>
#include <signal.h>
#include <time.h>

#include "os_api.h"
#include "platform.h"

namespace {

constexpr uint64_t kNsPerSec = 1000000000ULL;
constexpr uint64_t kNsPerMs = 1000000ULL;

struct timespec Read(clockid_t clock) {
  struct timespec ts{};
  KstOsApiCurrent()->clock_gettime(clock, &ts);
  return ts;
}

uint64_t ToNs(const struct timespec &ts) {
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

// Splits nanoseconds into whole seconds and a remainder below one second, as nanosleep requires:
// 1500000000 gives {1, 500000000}.
struct timespec FromNs(uint64_t ns) {
  return {static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)};
}

}  // namespace

struct timespec KstMonotonicNow() { return Read(CLOCK_MONOTONIC); }

uint64_t KstMonotonicNs() { return ToNs(Read(CLOCK_MONOTONIC)); }

uint64_t KstCoarseMonotonicMs() { return ToNs(Read(CLOCK_MONOTONIC_COARSE)) / kNsPerMs; }

struct timespec KstWallNow() { return Read(CLOCK_REALTIME); }

uint32_t KstWallSeconds() { return static_cast<uint32_t>(Read(CLOCK_REALTIME).tv_sec); }

uint32_t KstSleep(uint32_t ms) {
  // The product is 64-bit because kNsPerMs is, so even 4294967295 ms does not overflow. Passing
  // `left` as both request and remainder lets each retry sleep only what is left.
  struct timespec left = FromNs(ms * kNsPerMs);
  // A signal cuts nanosleep short; go on with what is left.
  while (KstOsApiCurrent()->nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  // Any failure other than EINTR also ends the loop; the result is 0 either way.
  return KRP_OK;
}

void KstSleepNs(uint64_t ns) {
  const struct timespec ts = FromNs(ns);
  // A single call, so a signal ends this sleep early.
  KstOsApiCurrent()->nanosleep(&ts, nullptr);
}

void KstYield() { KstOsApiCurrent()->sched_yield(); }

bool KstProcessExists(uint32_t pid) {
  // Signal 0 only checks the target. EPERM means the process exists but may not be signalled;
  // errno is read only when kill fails.
  return KstOsApiCurrent()->kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}
