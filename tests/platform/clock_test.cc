// The platform's clock, pauses and liveness probe, and the test clock that
// turns them: every reading follows the clock in the system-call table,
// sleeps move it on (or hold it), yields cost it a microsecond, timed waits
// end when it passes their deadline and not before, and the liveness probe
// tells a live process from a reaped one.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "named_test_util.h"
#include "platform.h"
#include "test_clock.h"
#include "test_support.h"

namespace {

using krptest::TestClock;

constexpr uint64_t kMs = 1000000;

uint64_t Ns(const struct timespec &ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(Clock, ReadingsFollowTheTestClock) {
  TestClock clock;
  const uint64_t mono = KstMonotonicNs();
  const uint64_t wall = Ns(KstWallNow());
  EXPECT_EQ(mono, clock.MonotonicNs());
  EXPECT_EQ(KstMonotonicNs(), mono);  // it stands still until turned
  EXPECT_EQ(Ns(KstWallNow()), wall);

  clock.AdvanceMs(2500);
  EXPECT_EQ(KstMonotonicNs(), mono + 2500 * kMs);
  EXPECT_EQ(Ns(KstMonotonicNow()), mono + 2500 * kMs);
  EXPECT_EQ(KstCoarseMonotonicMs(), (mono + 2500 * kMs) / kMs);
  EXPECT_EQ(Ns(KstWallNow()), wall + 2500 * kMs);
  EXPECT_EQ(KstWallSeconds(), (wall + 2500 * kMs) / 1000000000u);

  // The wall clock set back by an hour: the monotonic clock does not move.
  clock.AdvanceWall(-3600LL * 1000000000LL);
  EXPECT_EQ(KstMonotonicNs(), mono + 2500 * kMs);
  EXPECT_EQ(Ns(KstWallNow()), wall + 2500 * kMs - 3600ULL * 1000000000u);
}

TEST(Clock, SleepsMoveTheClockOnOrHoldIt) {
  {
    TestClock clock;
    const uint64_t t0 = KstMonotonicNs();
    EXPECT_EQ(KstSleep(1500), 0u);
    KstSleepNs(250000);
    EXPECT_EQ(KstMonotonicNs() - t0, 1500 * kMs + 250000);
    EXPECT_EQ(clock.SleptNs(), 1500 * kMs + 250000);
    EXPECT_EQ(clock.SleepCount(), 2u);
    // A yield really yields and costs the clock a microsecond.
    KstYield();
    EXPECT_EQ(KstMonotonicNs() - t0, 1500 * kMs + 251000);
  }
  {
    TestClock clock(TestClock::Sleeps::kHold);
    const uint64_t t0 = KstMonotonicNs();
    EXPECT_EQ(KstSleep(60000), 0u);  // returns at once, the clock held
    EXPECT_EQ(KstMonotonicNs(), t0);
    EXPECT_EQ(clock.SleptNs(), 60000 * kMs);
  }
}

// Each kind of timed wait, under a held clock: it does not end while the
// clock stands before its deadline (however long that takes in real time),
// and ends with 121 once the test turns the clock past it, long before its
// time-out could pass in real time.
TEST(Clock, TimedWaitsEndWhenTheClockPassesTheirDeadline) {
  constexpr uint32_t kTimeoutMs = 30000;
  KST_HSEM event = nullptr;
  ASSERT_EQ(KstCreateEventSem(nullptr, 0, 0, &event), 0u);
  uint32_t a = 0, b = 0;
  const KstWaitWord wa{&a, 0, false}, wb{&b, 0, false};
  struct Case {
    const char *what;
    std::function<uint32_t()> wait;
  };
  const Case cases[] = {
      {"event", [&] { return KstWaitForEventSem(event, kTimeoutMs); }},
      {"one word", [&] { return KstWaitOnWord(wa, kTimeoutMs); }},
      {"two words", [&] { return KstWaitOnWords(wa, wb, kTimeoutMs); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TestClock clock(TestClock::Sleeps::kHold);
    std::atomic<bool> done{false};
    uint32_t rc = 0;
    std::thread waiter([&] {
      rc = c.wait();
      done = true;
    });
    usleep(30000);
    EXPECT_FALSE(done.load());
    clock.AdvanceMs(kTimeoutMs - 10);  // a spin's yields may have moved it a few us
    usleep(30000);
    EXPECT_FALSE(done.load());
    clock.AdvanceMs(10);
    krptest::Stopwatch sw;
    while (!done && sw.Ms() < 10000) usleep(1000);
    EXPECT_TRUE(done.load());
    waiter.join();
    EXPECT_EQ(rc, 121u);
  }
  EXPECT_EQ(KstCloseEventSem(event), 0u);
}

// A signal still ends a wait at once under a held clock.
TEST(Clock, ASignalEndsAWaitUnderAHeldClock) {
  KST_HSEM event = nullptr;
  ASSERT_EQ(KstCreateEventSem(nullptr, 0, 0, &event), 0u);
  TestClock clock(TestClock::Sleeps::kHold);
  uint32_t rc = 99;
  std::thread waiter([&] { rc = KstWaitForEventSem(event, 5000); });
  usleep(20000);
  EXPECT_EQ(KstSignalEventSem(event), 0u);
  waiter.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(KstCloseEventSem(event), 0u);
}

TEST(Clock, ProcessExistsTellsALiveProcessFromAReapedOne) {
  EXPECT_TRUE(KstProcessExists(static_cast<uint32_t>(getpid())));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  EXPECT_TRUE(KstProcessExists(static_cast<uint32_t>(child)));  // running or a zombie
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(KstProcessExists(static_cast<uint32_t>(child)));
}

TEST(Clock, ResolvedPathsAndWhatStandsAtAPath) {
  krptest::TestEnv env;
  const std::string file = env.dir() + "/f", link = env.dir() + "/l";
  krptest::WriteFile(file, "x");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  char out[PATH_MAX];
  ASSERT_EQ(KstResolvePath((env.dir() + "/./l").c_str(), out), 0u);
  char dir[PATH_MAX];
  ASSERT_NE(realpath(env.dir().c_str(), dir), nullptr);
  EXPECT_EQ(std::string(out), std::string(dir) + "/f");
  EXPECT_EQ(KstResolvePath((env.dir() + "/missing").c_str(), out), 2u);
  EXPECT_EQ(KstResolvePath(nullptr, out), 87u);

  EXPECT_FALSE(KstPathHoldsNonFile(file.c_str()));
  EXPECT_TRUE(KstPathHoldsNonFile(link.c_str()));  // the link itself, not its file
  EXPECT_TRUE(KstPathHoldsNonFile(env.dir().c_str()));
  EXPECT_FALSE(KstPathHoldsNonFile((env.dir() + "/missing").c_str()));
  EXPECT_FALSE(KstPathHoldsNonFile(nullptr));
}

}  // namespace
