// A clock the test turns by hand.
//
// TestClock installs a copy of the platform's system-call table (os_api.h)
// whose clock, sleep and yield entries read and move a clock of the test's
// own; the table in force before comes back when it goes out of scope.
// Everything above the system-call table then runs on that clock: deadlines,
// spin budgets, run lengths, trust windows, time stamps and every pause.
//
// - The clock stands still until the test calls Advance (monotonic and wall
//   clock together) or AdvanceWall (the wall clock alone). It starts at the
//   real clocks' present values, so that a deadline the kernel is handed is
//   a sensible moment.
// - A sleep (KstSleep, KstSleepNs, the polls built on them) returns at once;
//   with Sleeps::kAdvance (the default) it first moves the clock on by what
//   it asked for, so a loop that polls until a deadline passes runs through
//   its whole window without waiting. Sleeps::kHold leaves the clock alone:
//   such a loop then goes on until the test advances the clock.
// - A yield really yields and moves the clock on by one microsecond, so that
//   a spin bounded by time ends.
// - A futex wait with a time-out (events, the word waits, the mutex's
//   sleeps) ends when the test clock passes its deadline, or when it is woken
//   as usual; it looks at the test clock every millisecond of real time.
//
// What stays real: waits the C library times itself (the robust mutex's
// pthread_mutex_clocklock, condition variables such as a thread's end), and
// other processes, which keep the real clock.
//
// One TestClock at a time per process; install it before starting the
// threads that should see it and let it go after they finished (os_api.h,
// invariant 2).
#ifndef KRP_TESTS_SUPPORT_TEST_CLOCK_H
#define KRP_TESTS_SUPPORT_TEST_CLOCK_H

#include <cstdint>

#include "os_api.h"

namespace krptest {

class TestClock {
 public:
  enum class Sleeps { kAdvance, kHold };
  explicit TestClock(Sleeps sleeps = Sleeps::kAdvance);
  ~TestClock();
  TestClock(const TestClock &) = delete;
  TestClock &operator=(const TestClock &) = delete;

  // Moves the monotonic and the wall clock on together.
  void Advance(uint64_t ns);
  void AdvanceMs(uint64_t ms) { Advance(ms * 1000000u); }
  // Moves the wall clock alone (a clock set by hand or by a time service):
  // forward for a positive `ns`, back for a negative one.
  void AdvanceWall(int64_t ns);

  // The clocks as the library sees them.
  uint64_t MonotonicNs() const;
  uint64_t MonotonicMs() const { return MonotonicNs() / 1000000u; }
  // Every sleep asked for since the clock was installed, added up, and how
  // many sleeps there were.
  uint64_t SleptNs() const;
  uint64_t SleepCount() const;

 private:
  KstOsApi table_;
  const KstOsApi *previous_;
};

}  // namespace krptest

#endif  // KRP_TESTS_SUPPORT_TEST_CLOCK_H
