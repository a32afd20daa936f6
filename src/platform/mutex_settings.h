// A process-wide setting of the mutexes, for benchmarks that weigh the
// turns (mutex.cc, "Fair hand-off" and "Turns") against the plain robust
// mutex in the same run. Set it before the process's first request and
// leave it: lockers of one mutex in different processes may differ (each
// plain locker sleeps in the pthread mutex, whose release wakes it), but a
// thread that changes it in the middle of a run leaves that run's state
// behind.
#ifndef KRP_PLATFORM_MUTEX_SETTINGS_H
#define KRP_PLATFORM_MUTEX_SETTINGS_H

// True (the default): named mutexes hand on in turns and a release to
// sleepers lets the woken one in. False: every request is a plain lock of
// the robust mutex.
void KstMutexSetTurns(bool on);

#endif  // KRP_PLATFORM_MUTEX_SETTINGS_H
