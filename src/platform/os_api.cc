/*
 * Supplies the real system calls behind the operating-system seam and the atomic pointer to the
 * table in force. Thin wrappers adapt calls that do not match a table entry directly, such as
 * variadic open and openat, and futex and gettid, which are reached only through syscall. kDefault
 * gathers them, and KstOsApiInstall swaps g_current.
 */
#include "os_api.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

// open is variadic, so a fixed three-argument wrapper gives the table a plain pointer. The mode is
// always passed, and the kernel ignores it unless the flags create a file.
int RealOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealOpenat(int dirfd, const char *path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
int RealStatvfs(const char *path, struct statvfs *st) { return ::statvfs(path, st); }
int RealMkdir(const char *path, mode_t mode) { return ::mkdir(path, mode); }
int RealStat(const char *path, struct stat *st) { return ::stat(path, st); }
int RealLstat(const char *path, struct stat *st) { return ::lstat(path, st); }
int RealFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int RealSyncFileRange(int fd, off_t off, off_t count, unsigned int flags) {
  return ::sync_file_range(fd, off, count, flags);
}
void *RealMmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  return ::mmap(addr, len, prot, flags, fd, off);
}
int RealMunmap(void *addr, size_t len) { return ::munmap(addr, len); }
// The raw system call is made through syscall, so failure comes back as -1 with errno set (EAGAIN,
// EINTR, ETIMEDOUT), as the table's futex entry promises callers.
long RealFutex(uint32_t *uaddr, int op, uint32_t val, const struct timespec *timeout,
               uint32_t *uaddr2, uint32_t val3) {
  return ::syscall(SYS_futex, uaddr, op, val, timeout, uaddr2, val3);
}
int RealClockGettime(clockid_t clock, struct timespec *ts) { return ::clock_gettime(clock, ts); }
// The kernel thread id is taken from the raw gettid system call and narrowed to pid_t.
pid_t RealGettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
pid_t RealGetpid() { return ::getpid(); }
int RealNanosleep(const struct timespec *req, struct timespec *rem) {
  return ::nanosleep(req, rem);
}
int RealSchedYield() { return ::sched_yield(); }
int RealKill(pid_t pid, int sig) { return ::kill(pid, sig); }
long RealFutexWaitv(void *waiters, unsigned int count, unsigned int flags,
                    const struct timespec *timeout, clockid_t clock) {
#ifdef SYS_futex_waitv
  // The five arguments go straight to the kernel: the waiter array, its count, flags, the timeout
  // and the clock that timeout is measured on.
  return ::syscall(SYS_futex_waitv, waiters, count, flags, timeout, clock);
#else
  (void)waiters, (void)count, (void)flags, (void)timeout, (void)clock;
  // Built without SYS_futex_waitv, the entry fails exactly as a kernel lacking the call would. A
  // caller therefore takes one fallback path for both cases.
  errno = ENOSYS;
  return -1;
#endif
}
char *RealRealpath(const char *path, char *resolved) { return ::realpath(path, resolved); }
int RealUnlinkat(int dirfd, const char *path, int flags) { return ::unlinkat(dirfd, path, flags); }

// Every entry is filled, so a test that copies this table and changes some entries still has real
// calls for the rest.
const KstOsApi kDefault = {
    .open = RealOpen,
    .openat = RealOpenat,
    .close = ::close,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .write = ::write,
    .lseek = ::lseek,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
    .fstat = ::fstat,
    .flock = ::flock,
    .unlink = ::unlink,
    .rename = ::rename,
    .statvfs = RealStatvfs,
    .dlopen = ::dlopen,
    .mkdir = RealMkdir,
    .stat = RealStat,
    .lstat = RealLstat,
    .fstatat = ::fstatat,
    .fchmod = RealFchmod,
    .sync_file_range = RealSyncFileRange,
    .mmap = RealMmap,
    .munmap = RealMunmap,
    .futex = RealFutex,
    .clock_gettime = RealClockGettime,
    .gettid = RealGettid,
    .getpid = RealGetpid,
    .nanosleep = RealNanosleep,
    .sched_yield = RealSchedYield,
    .kill = RealKill,
    .futex_waitv = RealFutexWaitv,
    .realpath = RealRealpath,
    .unlinkat = RealUnlinkat,
};

// Relaxed is enough: tests install a table before starting the operations
// that should see it and restore it after they finished (invariant 2).
std::atomic<const KstOsApi *> g_current{&kDefault};

}  // namespace

// Acquire pairs with the release in KstOsApiInstall: a thread that reads a
// table installed by another (a test's table, swapped in while the store's
// flush thread runs) sees the entries written before it was installed.
const KstOsApi *KstOsApiCurrent() { return g_current.load(std::memory_order_acquire); }
const KstOsApi *KstOsApiDefault() { return &kDefault; }
void KstOsApiInstall(const KstOsApi *api) {
  // A null argument installs kDefault again, so KstOsApiCurrent can never hand out a null table.
  g_current.store(api ? api : &kDefault, std::memory_order_release);
}
