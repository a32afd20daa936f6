#include "test_clock.h"

#include <errno.h>
#include <linux/futex.h>
#include <time.h>

#include <atomic>

namespace krptest {
namespace {

constexpr uint64_t kNsPerSec = 1000000000u;
// What a yield costs the test clock.
constexpr uint64_t kYieldNs = 1000;
// How much real time a timed futex wait sleeps before it looks at the test
// clock again.
constexpr uint64_t kWaitSliceNs = 1000000;

// The clock's state: one clock per process (test_clock.h), read by every
// thread that the library runs.
std::atomic<uint64_t> g_mono{0};
std::atomic<int64_t> g_wall{0};
std::atomic<uint64_t> g_slept{0};
std::atomic<uint64_t> g_sleeps{0};
std::atomic<bool> g_advance_on_sleep{true};
// The table the clock was installed over: the calls it does not fake, and
// the real waits under its timed futex waits, go there.
std::atomic<const KstOsApi *> g_below{nullptr};

const KstOsApi *Below() { return g_below.load(std::memory_order_acquire); }

uint64_t ToNs(const timespec &ts) {
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

timespec FromNs(uint64_t ns) {
  return {static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)};
}

uint64_t RealNs(clockid_t clock) {
  timespec ts{};
  Below()->clock_gettime(clock, &ts);
  return ToNs(ts);
}

void Move(uint64_t ns) {
  g_mono.fetch_add(ns, std::memory_order_relaxed);
  g_wall.fetch_add(static_cast<int64_t>(ns), std::memory_order_relaxed);
}

int ClockGettime(clockid_t clock, struct timespec *ts) {
  switch (clock) {
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_BOOTTIME:
      *ts = FromNs(g_mono.load(std::memory_order_relaxed));
      return 0;
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
      *ts = FromNs(static_cast<uint64_t>(g_wall.load(std::memory_order_relaxed)));
      return 0;
    default:
      return Below()->clock_gettime(clock, ts);
  }
}

int Nanosleep(const struct timespec *req, struct timespec *rem) {
  const uint64_t ns = ToNs(*req);
  g_slept.fetch_add(ns, std::memory_order_relaxed);
  g_sleeps.fetch_add(1, std::memory_order_relaxed);
  if (g_advance_on_sleep.load(std::memory_order_relaxed)) Move(ns);
  if (rem) *rem = timespec{};
  return 0;
}

int SchedYield() {
  Move(kYieldNs);
  return Below()->sched_yield();
}

// The deadline of a timed wait on the test clock: FUTEX_WAIT takes a
// relative time-out, FUTEX_WAIT_BITSET an absolute moment (of the wall
// clock with FUTEX_CLOCK_REALTIME).
uint64_t Deadline(int op, const struct timespec &timeout, bool *wall) {
  *wall = (op & FUTEX_CLOCK_REALTIME) != 0;
  if ((op & FUTEX_CMD_MASK) == FUTEX_WAIT) {
    *wall = false;
    return g_mono.load(std::memory_order_relaxed) + ToNs(timeout);
  }
  return ToNs(timeout);
}

bool Passed(uint64_t deadline, bool wall) {
  const uint64_t now = wall ? static_cast<uint64_t>(g_wall.load(std::memory_order_relaxed))
                            : g_mono.load(std::memory_order_relaxed);
  return now >= deadline;
}

long Futex(uint32_t *uaddr, int op, uint32_t val, const struct timespec *timeout,
           uint32_t *uaddr2, uint32_t val3) {
  const int cmd = op & FUTEX_CMD_MASK;
  const KstOsApi *real = Below();
  if ((cmd != FUTEX_WAIT && cmd != FUTEX_WAIT_BITSET) || !timeout)
    return real->futex(uaddr, op, val, timeout, uaddr2, val3);
  bool wall = false;
  const uint64_t deadline = Deadline(op, *timeout, &wall);
  for (;;) {
    if (Passed(deadline, wall)) {
      errno = ETIMEDOUT;
      return -1;
    }
    // A short real wait: FUTEX_WAIT's time-out is relative, the bitset
    // wait's an absolute moment of the real clock it names.
    const timespec slice =
        cmd == FUTEX_WAIT ? FromNs(kWaitSliceNs)
                          : FromNs(RealNs(wall ? CLOCK_REALTIME : CLOCK_MONOTONIC) + kWaitSliceNs);
    const long r = real->futex(uaddr, op, val, &slice, uaddr2, val3);
    if (r == 0 || errno != ETIMEDOUT) return r;
  }
}

long FutexWaitv(void *waiters, unsigned int count, unsigned int flags,
                const struct timespec *timeout, clockid_t clock) {
  const KstOsApi *real = Below();
  if (!timeout) return real->futex_waitv(waiters, count, flags, timeout, clock);
  const bool wall = clock == CLOCK_REALTIME;
  const uint64_t deadline = ToNs(*timeout);
  for (;;) {
    if (Passed(deadline, wall)) {
      errno = ETIMEDOUT;
      return -1;
    }
    const timespec slice = FromNs(RealNs(clock) + kWaitSliceNs);
    const long r = real->futex_waitv(waiters, count, flags, &slice, clock);
    if (r >= 0 || errno != ETIMEDOUT) return r;
  }
}

}  // namespace

TestClock::TestClock(Sleeps sleeps) : table_(*KstOsApiCurrent()), previous_(KstOsApiCurrent()) {
  g_below.store(previous_, std::memory_order_release);
  g_mono.store(RealNs(CLOCK_MONOTONIC), std::memory_order_relaxed);
  g_wall.store(static_cast<int64_t>(RealNs(CLOCK_REALTIME)), std::memory_order_relaxed);
  g_slept.store(0, std::memory_order_relaxed);
  g_sleeps.store(0, std::memory_order_relaxed);
  g_advance_on_sleep.store(sleeps == Sleeps::kAdvance, std::memory_order_relaxed);
  table_.clock_gettime = ClockGettime;
  table_.nanosleep = Nanosleep;
  table_.sched_yield = SchedYield;
  table_.futex = Futex;
  table_.futex_waitv = FutexWaitv;
  KstOsApiInstall(&table_);
}

TestClock::~TestClock() {
  KstOsApiInstall(previous_ == KstOsApiDefault() ? nullptr : previous_);
}

void TestClock::Advance(uint64_t ns) { Move(ns); }

void TestClock::AdvanceWall(int64_t ns) { g_wall.fetch_add(ns, std::memory_order_relaxed); }

uint64_t TestClock::MonotonicNs() const { return g_mono.load(std::memory_order_relaxed); }

uint64_t TestClock::SleptNs() const { return g_slept.load(std::memory_order_relaxed); }

uint64_t TestClock::SleepCount() const { return g_sleeps.load(std::memory_order_relaxed); }

}  // namespace krptest
