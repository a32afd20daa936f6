// The store service across processes: a host process, client processes and
// every figure as a ratio against a baseline measured in the same run.
//
//   1. small read (100-byte value) from another process, median round trip,
//      against a bare cross-process ping-pong over the same named events;
//   2. small reads and small writes per second with 1, 2 and 8 client
//      processes, against the ping-pong rate;
//   3. a 16 MB value written and read in pieces, against two memcpy of it;
//   4. the resource layer: dll_KrpGetString of a vendor name whose value
//      lies under its default counterpart (four lookup names, one
//      read-multiple request), against the single small read of 1;
//   5. peers on the same work: 100,000 small values written by one process
//      and read by key from a second one, through the host, with SQLite
//      (WAL, synchronous=NORMAL, one transaction per write) and with LMDB
//      (one transaction per write, no sync at commit: the same durability
//      window as the host's flush period); each peer's time as a ratio to
//      ours. Peers are compiled in when their development files are there;
//   6. direct mode (no host): a string read from a store of 10,000
//      resources, against reading the store file once;
//   7. a store grown after the host started: N small objects written
//      through the host (99.9th percentile of one write), then random
//      small reads, against the same reads after a restart of the host
//      (target: at most 1.2 times; write percentile at most 1 ms);
//   8. (only with --only clients) many clients against one: aggregate small
//      reads and writes per second with 2 and 8 client processes against
//      one client's, and the 99th percentile of one request under 8
//      clients against the single client's median; each round also with
//      clients whose request mutex skips the turns (the plain robust
//      mutex), and the turns' gain over it figure by figure.
//
// Usage: bench_service [--quick] [--grow-objects N]
//                      [--only roundtrip|load|large|resource|peers|direct|grow|clients]
// Every process of the run is this program: the helpers are started again
// with "--role NAME ARGS..." and share one private folder through the
// platform's environment variables.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef KRP_BENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef KRP_BENCH_HAVE_LMDB
#include <lmdb.h>
#endif

#include "krplib.h"
#include "mtclient.h"
#include "mutex_settings.h"
#include "names.h"
#include "platform.h"
#include "resource.h"

extern char **environ;

namespace {

bool g_quick = false;
const char *g_only = nullptr;  // run one part only (profiling)

bool Want(const char *part) { return !g_only || std::strcmp(g_only, part) == 0; }

double NowUs() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Die(const char *what, uint32_t rc = 0) {
  std::fprintf(stderr, "bench_service: %s (rc 0x%x)\n", what, rc);
  std::exit(1);
}

void Check(uint32_t rc, const char *what) {
  if (rc != 0) Die(what, rc);
}

bool Exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

void Touch(const std::string &p) {
  int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd >= 0) close(fd);
}

void WaitFor(const std::string &p) {
  for (int i = 0; i < 30000 && !Exists(p); ++i) usleep(1000);
  if (!Exists(p)) Die(("timed out waiting for " + p).c_str());
}

std::string g_dir;  // the run's private folder
std::string g_self;

// ---- helper processes -----------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int to_child = -1;   // its stdin (closing it tells a host to stop)
  int from_child = -1; // its stdout
};

Child Spawn(const std::vector<std::string> &args) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<std::string> all{g_self, "--role"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, g_self.c_str(), &fa, nullptr, argv.data(), environ) != 0)
    Die("posix_spawn");
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  c.to_child = in[1];
  c.from_child = out[0];
  return c;
}

// Reads the child's whole output and waits for it.
std::string Finish(Child &c) {
  if (c.to_child >= 0) close(c.to_child);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(c.from_child, buf, sizeof buf)) > 0) out.append(buf, n);
  close(c.from_child);
  int st = 0;
  waitpid(c.pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Die(("helper failed: " + out).c_str());
  return out;
}

std::vector<uint8_t> Value(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

uint32_t Put(const char *name, const std::vector<uint8_t> &v, uint32_t consumer = 0) {
  std::vector<uint8_t> copy = v;  // the write scrambles its buffer
  return KrpStoreKtsWriteMt(0, name, copy.data(), static_cast<uint32_t>(copy.size()), 1000, 0,
                            consumer);
}

uint32_t Get(const char *name, bool keep_data = true) {
  void *data = nullptr;
  uint32_t size = 0, last_wr = 0, attr = 0;
  uint32_t rc = KrpStoreKtsReadMt(0, name, keep_data ? &data : nullptr, &size, &last_wr, &attr,
                                  nullptr);
  KstFreeMem(data, 0);
  return rc;
}

// ---- roles --------------------------------------------------------------------------

// Hosts the store until its stdin closes.
int RoleHost() {
  KRP_HLIBCTX ctx = nullptr;
  Check(dll_KrpInitializeKrpLib(&ctx), "host start");
  Check(dll_KrpFlagMtClientAsAvailable(), "host flag");
  Touch(g_dir + "/host.ready");
  char c;
  while (read(0, &c, 1) > 0) {
  }
  Check(dll_KrpUninitializeKrpLib(&ctx), "host stop");
  return 0;
}

// Answers `n` pings with pongs.
int RolePong(int n) {
  KST_HSEM ping = nullptr, pong = nullptr;
  Check(KstOpenEventSem("bench_ping", &ping), "open ping");
  Check(KstOpenEventSem("bench_pong", &pong), "open pong");
  for (int i = 0; i < n; ++i) {
    if (KstWaitForEventSem(ping, 10000) != 0) return 2;
    KstSignalEventSem(pong);
  }
  return 0;
}

// Small reads or writes for `ms` milliseconds once "go" exists; prints the
// count, and the median and 99th percentile of one request in
// microseconds. Each client has its own 64 names so writers do not only
// contend.
int RoleLoad(bool write, int ms) {
  const std::vector<uint8_t> v = Value(100, getpid());
  char names[64][48];
  for (int i = 0; i < 64; ++i) {
    std::snprintf(names[i], sizeof names[i], "bench.load.%d.%02d", static_cast<int>(getpid()), i);
    Check(Put(names[i], v), "load prepare");
  }
  std::vector<double> t;
  t.reserve(1 << 20);
  Touch(g_dir + "/ready." + std::to_string(getpid()));
  WaitFor(g_dir + "/go");
  const double end = NowUs() + ms * 1000.0;
  long ops = 0;
  for (double now = NowUs(); now < end; ++ops) {
    const char *name = names[ops & 63];
    Check(write ? Put(name, v) : Get(name), "load op");
    const double after = NowUs();
    t.push_back(after - now);
    now = after;
  }
  std::sort(t.begin(), t.end());
  auto at = [&](size_t per_mille) { return t.empty() ? 0 : t[t.size() * per_mille / 1000]; };
  std::printf("%ld %.2f %.2f %.2f %.2f\n", ops, at(500), at(990), at(999),
              t.empty() ? 0 : t.back());
  return 0;
}

#ifdef KRP_BENCH_HAVE_SQLITE
int RoleSqliteRead(int n) {
  sqlite3 *db = nullptr;
  if (sqlite3_open((g_dir + "/peer.sqlite").c_str(), &db) != SQLITE_OK) return 2;
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &st, nullptr);
  char key[32];
  const double t0 = NowUs();
  for (int i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "bench.peer.k%06d", i);
    sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_bytes(st, 0) != 100) return 3;
    sqlite3_reset(st);
  }
  std::printf("%f\n", NowUs() - t0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}
#endif

#ifdef KRP_BENCH_HAVE_LMDB
int RoleLmdbRead(int n) {
  MDB_env *env = nullptr;
  MDB_txn *txn = nullptr;
  MDB_dbi dbi;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, size_t{1} << 30);
  if (mdb_env_open(env, (g_dir + "/peer.lmdb").c_str(), MDB_RDONLY, 0600) != 0) return 2;
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  mdb_txn_reset(txn);
  char key[32];
  const double t0 = NowUs();
  for (int i = 0; i < n; ++i) {
    // One read transaction per key, as a reader that asks now and then.
    mdb_txn_renew(txn);
    MDB_val k{static_cast<size_t>(std::snprintf(key, sizeof key, "bench.peer.k%06d", i)), key}, v;
    if (mdb_get(txn, dbi, &k, &v) != 0 || v.mv_size != 100) return 3;
    mdb_txn_reset(txn);
  }
  std::printf("%f\n", NowUs() - t0);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return 0;
}
#endif

int RoleKrpRead(int n) {
  char key[32];
  std::vector<double> t(n);
  const double t0 = NowUs();
  for (int i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "bench.peer.k%06d", i);
    const double s = NowUs();
    Check(Get(key), "peer read");
    t[i] = NowUs() - s;
  }
  const double total = NowUs() - t0;
  std::sort(t.begin(), t.end());
  std::printf("%f\n", total);
  if (getenv("KRP_BENCH_VERBOSE"))
    std::fprintf(stderr, "read percentiles: 50%% %.1f us, 90%% %.1f, 99%% %.1f, max %.0f\n",
                 t[n / 2], t[n * 9 / 10], t[n * 99 / 100], t[n - 1]);
  return 0;
}

int RoleDirect(int n);

int RunRole(int argc, char **argv) {
  const std::string role = argv[2];
  const int arg = argc > 3 ? std::atoi(argv[3]) : 0;
  if (role == "host") return RoleHost();
  if (role == "pong") return RolePong(arg);
  // A load client's second argument "plain": its requests take the plain
  // robust mutex, without turns.
  if (role == "read" || role == "write") {
    if (argc > 4 && std::strcmp(argv[4], "plain") == 0) KstMutexSetTurns(false);
    return RoleLoad(role == "write", arg);
  }
  if (role == "krp-read") return RoleKrpRead(arg);
  if (role == "direct") return RoleDirect(arg);
#ifdef KRP_BENCH_HAVE_SQLITE
  if (role == "sqlite-read") return RoleSqliteRead(arg);
#endif
#ifdef KRP_BENCH_HAVE_LMDB
  if (role == "lmdb-read") return RoleLmdbRead(arg);
#endif
  return 2;
}

// ---- measurements -----------------------------------------------------------------

Child StartHost() {
  unlink((g_dir + "/host.ready").c_str());
  Child h = Spawn({"host"});
  WaitFor(g_dir + "/host.ready");
  return h;
}

// Median of per-call times of `fn` over n calls, after n/10 warm-up calls.
// `shared_cpu` (optional) tells whether the calls ran with the peer on this
// process's processor: then every call shows up as an involuntary context
// switch (the waiting side yields to its peer instead of spinning while the
// peer runs elsewhere). The scheduler picks either placement and keeps it
// for a while, and a round trip costs about four times as much on one
// processor as across two, so figures are only compared within a placement.
template <class Fn>
double MedianUs(int n, Fn fn, bool *shared_cpu = nullptr) {
  std::vector<double> t;
  t.reserve(n);
  for (int i = 0; i < n / 10; ++i) fn();
  struct rusage ru0, ru1;
  getrusage(RUSAGE_SELF, &ru0);
  for (int i = 0; i < n; ++i) {
    const double t0 = NowUs();
    fn();
    t.push_back(NowUs() - t0);
  }
  getrusage(RUSAGE_SELF, &ru1);
  if (shared_cpu) *shared_cpu = ru1.ru_nivcsw - ru0.ru_nivcsw > n / 2;
  return Median(t);
}

double PingPongMedianUs(int n, bool *shared_cpu) {
  KST_HSEM ping = nullptr, pong = nullptr;
  Check(KstCreateEventSem("bench_ping", 0, 0, &ping), "create ping");
  Check(KstCreateEventSem("bench_pong", 0, 0, &pong), "create pong");
  const int warm = n / 10;
  Child c = Spawn({"pong", std::to_string(n + warm)});
  const double us = MedianUs(
      n,
      [&] {
        KstSignalEventSem(ping);
        if (KstWaitForEventSem(pong, 10000) != 0) Die("pong");
      },
      shared_cpu);
  Finish(c);
  KstCloseEventSem(ping);
  KstCloseEventSem(pong);
  return us;
}

struct Load {
  double rate = 0;    // requests per second, all clients together
  double median = 0;  // of one request, the median of the clients' medians
  double p99 = 0;     // of one request, the worst client's 99th percentile
  double p999 = 0;    // ... its 99.9th percentile
  double max = 0;     // ... the longest request of any client
};

// k client processes of small reads or writes for `ms` milliseconds;
// `plain`: their request mutex without turns.
Load RunLoad(bool write, int k, int ms, bool plain = false) {
  unlink((g_dir + "/go").c_str());
  std::vector<Child> cs;
  for (int i = 0; i < k; ++i)
    cs.push_back(Spawn({write ? "write" : "read", std::to_string(ms), plain ? "plain" : "turns"}));
  for (auto &c : cs) WaitFor(g_dir + "/ready." + std::to_string(c.pid));
  Touch(g_dir + "/go");
  Load l;
  long total = 0;
  std::vector<double> medians;
  for (auto &c : cs) {
    long ops = 0;
    double med = 0, p99 = 0, p999 = 0, max = 0;
    if (std::sscanf(Finish(c).c_str(), "%ld %lf %lf %lf %lf", &ops, &med, &p99, &p999, &max) != 5)
      Die("load output");
    total += ops;
    medians.push_back(med);
    l.p99 = std::max(l.p99, p99);
    l.p999 = std::max(l.p999, p999);
    l.max = std::max(l.max, max);
  }
  l.rate = total * 1000.0 / ms;
  l.median = Median(medians);
  return l;
}

double LoadRate(bool write, int k, int ms) { return RunLoad(write, k, ms).rate; }

// The many-clients figures of one kind of request mutex, one entry per
// round.
struct ClientRounds {
  std::vector<double> r2, r8, tail, one_med, rate2, rate8, p99, p999, longest;
  void Add(const Load &one, const Load &two, const Load &eight) {
    r2.push_back(two.rate / one.rate);
    r8.push_back(eight.rate / one.rate);
    tail.push_back(eight.p99 / one.median);
    one_med.push_back(one.median);
    rate2.push_back(two.rate);
    rate8.push_back(eight.rate);
    p99.push_back(eight.p99);
    p999.push_back(eight.p999);
    longest.push_back(eight.max);
  }
};

void PrintClients(bool write, const char *kind, const ClientRounds &c) {
  std::printf("many clients, small %s%s: one client median %.2f us; aggregate with 2 clients"
              " %.2f x one client's, with 8 clients %.2f x (target >= 0.5); 99th percentile"
              " under 8 clients %.1f x the one-client median (target <= 20)\n",
              write ? "writes" : "reads", kind, Median(c.one_med), Median(c.r2), Median(c.r8),
              Median(c.tail));
  std::printf("  under 8 clients: %.0f requests per second, 99th percentile %.0f us, 99.9th"
              " percentile %.0f us, longest request %.0f us\n",
              Median(c.rate8), Median(c.p99), Median(c.p999), Median(c.longest));
}

// Round by round, how many times better the turns did than the plain
// mutex (rates: turns / plain; times: plain / turns); the median of each.
void PrintTurnsGain(const ClientRounds &t, const ClientRounds &p) {
  auto gain = [](const std::vector<double> &num, const std::vector<double> &den) {
    std::vector<double> r;
    for (size_t i = 0; i < num.size(); ++i) r.push_back(den[i] > 0 ? num[i] / den[i] : 0);
    return Median(r);
  };
  std::printf("  turns against the plain robust mutex (above 1: the turns better): rate with 2"
              " clients %.2f, with 8 clients %.2f; under 8 clients 99th percentile %.2f, 99.9th"
              " %.2f, longest %.2f\n",
              gain(t.rate2, p.rate2), gain(t.rate8, p.rate8), gain(p.p99, t.p99),
              gain(p.p999, t.p999), gain(p.longest, t.longest));
}

// Many clients against one in the same run, in alternating rounds so that
// drift hits every count alike: aggregate requests per second with 2 and 8
// client processes as a ratio to one client's (target >= 0.5), and the 99th
// percentile of one request under 8 clients as a ratio to the single
// client's median (target <= 20). Each round measures the request mutex
// with turns and without (the plain robust mutex), which first in turn.
// Medians over the rounds.
void ManyClients(int ms) {
  const int rounds = g_quick ? 3 : 7;
  for (bool write : {false, true}) {
    ClientRounds kinds[2];  // with turns, plain
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < 2; ++i) {
        const bool plain = (round + i) % 2 == 1;
        const Load one = RunLoad(write, 1, ms, plain), two = RunLoad(write, 2, ms, plain),
                   eight = RunLoad(write, 8, ms, plain);
        if (getenv("KRP_BENCH_VERBOSE"))
          std::fprintf(stderr, "%s %s round %d: req/s 1: %.0f, 2: %.0f, 8: %.0f; median 1:"
                       " %.2f us; p99 8: %.1f us\n", write ? "writes" : "reads",
                       plain ? "plain" : "turns", round, one.rate, two.rate, eight.rate,
                       one.median, eight.p99);
        kinds[plain].Add(one, two, eight);
      }
    }
    PrintClients(write, "", kinds[0]);
    PrintClients(write, " (plain robust mutex, no turns)", kinds[1]);
    PrintTurnsGain(kinds[0], kinds[1]);
  }
}

void LargeTransfer() {
  const size_t n = size_t{16} << 20;
  const std::vector<uint8_t> v = Value(n, 7);
  std::vector<uint8_t> a(n), b(n);
  std::vector<double> base, ours;
  for (int round = 0; round < (g_quick ? 2 : 5); ++round) {
    double t0 = NowUs();
    std::memcpy(a.data(), v.data(), n);
    std::memcpy(b.data(), a.data(), n);
    base.push_back(NowUs() - t0);
    if (a[n / 2] != b[n / 2]) Die("memcpy");
    std::vector<uint8_t> copy = v;
    t0 = NowUs();
    Check(KrpStoreKtsWriteMt(0, "bench.large", copy.data(), static_cast<uint32_t>(n), 1000, 0, 0),
          "large write");
    void *data = nullptr;
    uint32_t size = 0, lw = 0, attr = 0;
    Check(KrpStoreKtsReadMt(0, "bench.large", &data, &size, &lw, &attr, nullptr), "large read");
    ours.push_back(NowUs() - t0);
    if (size != n || std::memcmp(data, v.data(), n) != 0) Die("large value differs");
    KstFreeMem(data, 0);
  }
  const double bm = Median(base), om = Median(ours);
  std::printf("16 MB write + read in pieces: %.1f ms; two memcpy (baseline): %.2f ms; ratio %.2f"
              " (target <= 3)\n",
              om / 1000, bm / 1000, om / bm);
}

// A string value as the resource layer stores it: the 16-byte type-name
// field, then the text with its terminator.
std::vector<uint8_t> TextValue(const std::string &s) {
  std::vector<uint8_t> v(16, 0);
  Check(KrpTypeName(KRT_TEXT, reinterpret_cast<char *>(v.data()), 16), "type name");
  v.insert(v.end(), s.begin(), s.end());
  v.push_back(0);
  return v;
}

void VendorString(double small_read_us, int n) {
  const char *name = "vendor.app.strings.title";
  KrpLookupNames set;
  Check(KrpBuildLookupSet(name, KRT_TEXT, "de", "de", &set), "lookup set");
  int used = 0;
  for (auto &s : set.slots) used += s[0] != 0;
  Check(Put(set.slots[KRP_SLOT_DEFAULT], TextValue("Default title"), KRT_TEXT), "default write");
  Check(dll_KrpSetLocale("de"), "set locale");
  char buf[64];
  uint32_t size = sizeof buf;
  Check(dll_KrpGetString(name, &size, buf), "get string");
  if (std::strcmp(buf, "Default title") != 0) Die("get string value");
  const double us = MedianUs(n, [&] {
    uint32_t sz = sizeof buf;
    if (dll_KrpGetString(name, &sz, buf) != 0) Die("get string");
  });
  std::printf("dll_KrpGetString, value under the default name (%d lookup names): %.2f us;"
              " ratio to the small read %.2f (target <= 1.5)\n",
              used, us, us / small_read_us);
}

void Peers(int n) {
  const std::vector<uint8_t> v = Value(100, 3);
  char key[32];
  double t0 = NowUs();
  for (int i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "bench.peer.k%06d", i);
    Check(Put(key, v), "peer write");
  }
  const double krp_w = NowUs() - t0;
  Child r = Spawn({"krp-read", std::to_string(n)});
  const double krp_r = std::atof(Finish(r).c_str());
  std::printf("peers, %d values of 100 bytes, written by one process, read by key by another:\n",
              n);
  std::printf("  krplib through its host: write %.2f s (%.1f us each), read %.2f s (%.1f us each)\n",
              krp_w / 1e6, krp_w / n, krp_r / 1e6, krp_r / n);
#ifdef KRP_BENCH_HAVE_SQLITE
  {
    sqlite3 *db = nullptr;
    if (sqlite3_open((g_dir + "/peer.sqlite").c_str(), &db) != SQLITE_OK) Die("sqlite open");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES(?, ?)", -1, &st, nullptr);
    t0 = NowUs();
    for (int i = 0; i < n; ++i) {  // autocommit: one transaction per write
      std::snprintf(key, sizeof key, "bench.peer.k%06d", i);
      sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, v.data(), 100, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) Die("sqlite write");
      sqlite3_reset(st);
    }
    const double w = NowUs() - t0;
    sqlite3_finalize(st);
    Child c = Spawn({"sqlite-read", std::to_string(n)});
    const double rd = std::atof(Finish(c).c_str());
    sqlite3_close(db);
    std::printf("  SQLite (WAL, synchronous=NORMAL): write %.2f s, read %.2f s;"
                " ratios to krplib: write %.2f, read %.2f (targets: > 1 and >= 2)\n",
                w / 1e6, rd / 1e6, w / krp_w, rd / krp_r);
  }
#else
  std::printf("  SQLite: not compiled in (no sqlite3 development files)\n");
#endif
#ifdef KRP_BENCH_HAVE_LMDB
  {
    const std::string p = g_dir + "/peer.lmdb";
    mkdir(p.c_str(), 0700);
    MDB_env *env = nullptr;
    MDB_dbi dbi;
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t{1} << 30);
    if (mdb_env_open(env, p.c_str(), MDB_NOSYNC, 0600) != 0) Die("lmdb open");
    t0 = NowUs();
    for (int i = 0; i < n; ++i) {
      MDB_txn *txn = nullptr;
      mdb_txn_begin(env, nullptr, 0, &txn);
      if (i == 0) mdb_dbi_open(txn, nullptr, 0, &dbi);
      MDB_val k{static_cast<size_t>(std::snprintf(key, sizeof key, "bench.peer.k%06d", i)), key};
      MDB_val d{100, const_cast<uint8_t *>(v.data())};
      if (mdb_put(txn, dbi, &k, &d, 0) != 0 || mdb_txn_commit(txn) != 0) Die("lmdb write");
    }
    const double w = NowUs() - t0;
    Child c = Spawn({"lmdb-read", std::to_string(n)});
    const double rd = std::atof(Finish(c).c_str());
    mdb_env_close(env);
    std::printf("  LMDB (no sync at commit): write %.2f s, read %.2f s;"
                " ratios to krplib: write %.2f, read %.2f\n",
                w / 1e6, rd / 1e6, w / krp_w, rd / krp_r);
  }
#else
  std::printf("  LMDB: not compiled in (no lmdb development files)\n");
#endif
}

// The store file the host used (the only file in root/resources).
std::string StoreFile() {
  const std::string res = g_dir + "/root/resources";
  std::string cmd = "ls " + res;
  FILE *p = popen(cmd.c_str(), "r");
  char line[512] = {0};
  std::string found;
  while (p && std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    if (s.find('.') != std::string::npos && s.find(".torn") == std::string::npos &&
        s.find(".bak") == std::string::npos)
      found = res + "/" + s;
  }
  if (p) pclose(p);
  return found;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

std::string GrowName(uint32_t i) {
  char key[48];
  std::snprintf(key, sizeof key, "bench.grow.c%03u.o%07u", i % 1000, i);
  return key;
}

// Per-read times of random small reads of the grown objects: one pass to
// warm up (a value's first read after an open checks its digest), then the
// measured pass over the same names.
std::vector<double> GrowReads(uint32_t n, uint32_t reads) {
  std::vector<std::string> names(reads);
  uint32_t x = 12345;
  for (auto &nm : names) {
    x = x * 1103515245u + 12345u;
    nm = GrowName(x % n);
  }
  for (const auto &nm : names) Check(Get(nm.c_str()), "grow warm read");
  std::vector<double> t(reads);
  for (uint32_t i = 0; i < reads; ++i) {
    const double s = NowUs();
    Check(Get(names[i].c_str()), "grow read");
    t[i] = NowUs() - s;
  }
  return t;
}

// 7. Writes `n` objects through a running host, then reads, restarts the
// host and reads again.
void Grow(uint32_t n) {
  Child host = StartHost();
  const std::vector<uint8_t> v = Value(60, 7);
  std::vector<double> wt(n);
  std::vector<uint8_t> copy;
  const double t0 = NowUs();
  for (uint32_t i = 0; i < n; ++i) {
    const std::string nm = GrowName(i);
    copy = v;
    const double s = NowUs();
    Check(KrpStoreKtsWriteMt(0, nm.c_str(), copy.data(), 60, 1000, 0, 0), "grow write");
    wt[i] = NowUs() - s;
  }
  const double write_s = (NowUs() - t0) / 1e6;
  const uint32_t reads = std::min<uint32_t>(n, 200000);
  const std::vector<double> grown = GrowReads(n, reads);
  Finish(host);
  host = StartHost();
  const std::vector<double> fresh = GrowReads(n, reads);
  Finish(host);
  double sum_g = 0, sum_f = 0;
  for (double d : grown) sum_g += d;
  for (double d : fresh) sum_f += d;
  std::printf("grown store, %u objects of 60 bytes written through the host in %.1f s:\n", n,
              write_s);
  std::printf("  write: median %.2f us, 99%% %.1f us, 99.9%% %.1f us, max %.0f us"
              " (target: 99.9%% <= 1000 us)\n",
              Median(wt), Percentile(wt, 0.99), Percentile(wt, 0.999), Percentile(wt, 1));
  std::printf("  random small reads (%u): grown mean %.2f us (median %.2f, 99%% %.1f),"
              " after a restart mean %.2f us (median %.2f, 99%% %.1f); ratio %.2f"
              " (target <= 1.2)\n",
              reads, sum_g / reads, Median(grown), Percentile(grown, 0.99), sum_f / reads,
              Median(fresh), Percentile(fresh, 0.99), sum_g / sum_f);
}

void MakeEnv();

// Runs in its own process with its own folders, so that the store holds
// exactly the 10,000 resources: written through a host, then the host
// stopped and one of them read directly from the file.
int RoleDirect(int n) {
  MakeEnv();
  {
    Child host = StartHost();
    std::vector<uint8_t> v = TextValue("a direct string value of moderate length");
    char key[48];
    for (int i = 0; i < 10000; ++i) {
      std::snprintf(key, sizeof key, "vendor.direct.r%05d", i);
      Check(Put(key, v, KRT_TEXT), "direct prepare");
    }
    Finish(host);
  }
  if (dll_KrpIsMtAvailable() != 0x141001u) Die("host still available");
  const std::string file = StoreFile();
  if (file.empty()) Die("no store file");
  std::vector<uint8_t> buf(1 << 20);
  const double base = MedianUs(n, [&] {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("open store file");
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  });
  struct stat st;
  stat(file.c_str(), &st);
  char out[64];
  uint32_t size = sizeof out;
  Check(dll_KrpGetString("vendor.direct.r05000", &size, out), "direct read");
  const double us = MedianUs(n, [&] {
    uint32_t sz = sizeof out;
    if (dll_KrpGetString("vendor.direct.r05000", &sz, out) != 0) Die("direct read");
  });
  std::printf("direct mode, string from a store of 10,000 resources (file %.2f MB): %.0f us;"
              " reading the file once (baseline): %.0f us; ratio %.2f\n",
              st.st_size / 1048576.0, us, base, us / base);
  std::string rm = "rm -rf " + g_dir;
  if (std::system(rm.c_str()) != 0) return 1;
  return 0;
}

void MakeEnv() {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/krpbench-XXXXXX";
  if (!mkdtemp(templ.data())) Die("mkdtemp");
  g_dir = templ;
  for (const char *sub : {"/objects", "/registry", "/registry/SOFTWARE",
                          "/registry/SOFTWARE/Kestarcorp", "/root"})
    mkdir((g_dir + sub).c_str(), 0700);
  setenv("KST_OBJECT_DIR", (g_dir + "/objects").c_str(), 1);
  setenv("KST_REGISTRY", (g_dir + "/registry").c_str(), 1);
  setenv("KRP_BENCH_DIR", g_dir.c_str(), 1);
  FILE *f = std::fopen((g_dir + "/registry/SOFTWARE/Kestarcorp/RootPath").c_str(), "w");
  if (!f) Die("registry");
  std::fputs((g_dir + "/root").c_str(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
  g_self = "/proc/self/exe";
  char path[4096];
  ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
  if (len > 0) g_self.assign(path, len);
  if (argc > 2 && std::strcmp(argv[1], "--role") == 0) {
    const char *d = getenv("KRP_BENCH_DIR");
    g_dir = d ? d : "";
    return RunRole(argc, argv);
  }
  uint32_t grow_objects = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) g_quick = true;
    else if (std::strcmp(argv[i], "--grow-objects") == 0 && i + 1 < argc)
      grow_objects = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) g_only = argv[++i];
    else Die("usage: bench_service [--quick] [--grow-objects N] [--only PART]");
  }
  MakeEnv();
  const int n = g_quick ? 2000 : 20000;
  const int ms = g_quick ? 300 : 1000;

  Child host = StartHost();
  const std::vector<uint8_t> small = Value(100, 1);
  Check(Put("bench.small", small), "small write");

  // 1. Median round trips, alternating the two so that drift hits both,
  // kept apart by placement (MedianUs).
  double pp_us = 0, read_us = 0;
  if (Want("roundtrip") || Want("load") || Want("resource")) {
    std::vector<double> pp[2], rd[2], all_pp, all_rd;
    for (int round = 0; round < 10; ++round) {
      bool shared = false;
      const double p = PingPongMedianUs(n / 10, &shared);
      pp[shared].push_back(p);
      all_pp.push_back(p);
      const double r = MedianUs(n / 10, [] { Check(Get("bench.small"), "small read"); }, &shared);
      rd[shared].push_back(r);
      all_rd.push_back(r);
    }
    pp_us = Median(all_pp);
    read_us = Median(all_rd);
    const char *where[2] = {"on two processors", "on one processor"};
    for (int k = 0; k < 2; ++k) {
      if (pp[k].empty() || rd[k].empty()) {
        std::printf("round trips %s: too few rounds of both kinds (ping-pong %zu, read %zu)\n",
                    where[k], pp[k].size(), rd[k].size());
        continue;
      }
      const double b = Median(pp[k]), r = Median(rd[k]);
      std::printf("round trips %s: event ping-pong (baseline) median %.2f us, small read (100"
                  " bytes) median %.2f us; ratio %.2f (target <= 2)\n",
                  where[k], b, r, r / b);
    }
    std::printf("all rounds: ping-pong median %.2f us, small read median %.2f us; ratio %.2f\n",
                pp_us, read_us, read_us / pp_us);
  }
  if (Want("roundtrip")) {
    std::vector<uint8_t> w = small;
    const double write_us = MedianUs(n / 5, [&] {
      w = small;
      Check(KrpStoreKtsWriteMt(0, "bench.small", w.data(), 100, 1000, 0, 0), "small write");
    });
    std::printf("small write (100 bytes): median %.2f us; ratio %.2f\n", write_us,
                write_us / pp_us);
  }

  // 2. Throughput.
  if (Want("load")) {
    for (bool write : {false, true}) {
      for (int k : {1, 2, 8}) {
        const double rate = LoadRate(write, k, ms);
        std::printf("small %s, %d client process%s: %.0f per second; ratio to the ping-pong"
                    " rate %.2f\n",
                    write ? "writes" : "reads", k, k == 1 ? "" : "es", rate, rate * pp_us / 1e6);
      }
    }
  }

  if (g_only && std::strcmp(g_only, "clients") == 0) ManyClients(ms);  // 8.
  if (Want("large")) LargeTransfer();                   // 3.
  if (Want("resource")) VendorString(read_us, n / 4);  // 4.
  if (Want("peers")) Peers(g_quick ? 10000 : 100000);  // 5.
  Finish(host);

  // 7. A store grown after the host started (the folder's store already
  // holds the objects above, a few thousand at most).
  if (Want("grow")) Grow(grow_objects ? grow_objects : g_quick ? 200000 : 1000000);

  // 6. Direct mode, in a process and folder of its own.
  if (Want("direct")) {
    Child direct = Spawn({"direct", std::to_string(g_quick ? 50 : 200)});
    std::fputs(Finish(direct).c_str(), stdout);
  }

  std::string rm = "rm -rf " + g_dir;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", g_dir.c_str());
  return 0;
}
