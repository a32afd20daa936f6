// Product folders, temporary files, the registry folder, environment,
// folder creation and file attributes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os_api.h"
#include "platform.h"
#include "test_hooks.h"
#include "test_support.h"

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is missing; the
// planted-link and dangling-link checks rely on this.
bool Exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Uses stat, which follows links: a link to a folder counts as a folder, and a dangling link
// counts as nothing.
bool IsDir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Number of entries in a folder ("." and ".." not counted).
int CountEntries(const std::string &dir) {
  // `ls -A` lists hidden entries but not "." or "..", and `wc -l` counts one line per entry. n
  // stays -1 when the pipe cannot be opened or no number is read, so an expectation of 0 or 8
  // fails instead of passing silently.
  std::string cmd = "ls -A '" + dir + "' | wc -l";
  FILE *f = popen(cmd.c_str(), "r");
  int n = -1;
  if (f) {
    if (fscanf(f, "%d", &n) != 1) n = -1;
    pclose(f);
  }
  return n;
}

// Sets (or with nullopt unsets) one variable and restores it afterwards.
class ScopedEnv {
 public:
  // Keeps the previous value before changing it, so the destructor can restore it. old_ stays
  // empty when the variable was unset, and then the destructor unsets it again.
  ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Each object restores only its own variable. Several declared in one statement are undone in
  // reverse order when the scope ends, which puts every variable back as it was.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// True when `path` is folder + "/" + 8 lowercase hex digits + "." + ext.
bool IsTempName(const std::string &path, const std::string &folder, const std::string &ext) {
  // Example: folder "/d" and ext "kts" give head "/d/" (3 chars), so the path must be 3 + 8 + 1 +
  // 3 = 15 chars, as in "/d/0a1b2c3d.kts". The 9 stands for the eight digits plus the dot.
  const std::string head = folder + "/";
  if (path.size() != head.size() + 9 + ext.size()) return false;
  if (path.compare(0, head.size(), head) != 0) return false;
  // Only 0-9 and lowercase a-f pass, so a name with uppercase hex digits is rejected.
  for (size_t i = head.size(); i < head.size() + 8; ++i) {
    if (!isdigit(static_cast<unsigned char>(path[i])) && (path[i] < 'a' || path[i] > 'f'))
      return false;
  }
  // The length check alone is not enough: this confirms the dot and the exact extension follow the
  // digits.
  return path.compare(head.size() + 8, std::string::npos, "." + ext) == 0;
}

// umask returns the mask it replaces; the constructor keeps that value so the destructor can put
// it back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(umask(m)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// Installs a replacement operating-system table for one scope. Installing nullptr in the
// destructor returns to the default table, so calls made after the scope use the real system
// again.
class ScopedOsApi {
 public:
  explicit ScopedOsApi(const KstOsApi *api) { KstOsApiInstall(api); }
  ~ScopedOsApi() { KstOsApiInstall(nullptr); }
};

// A private registry and root, and no temporary-folder variables unless a
// test sets them.
class PathsTest : public ::testing::Test {
 protected:
  // Every test starts with a fresh environment that has a recorded root.
  void SetUp() override { UseEnv(true); }
  // Clears the platform's remembered root so that a root read during this test cannot answer for
  // the next one.
  void TearDown() override { KstTestResetRootCache(); }

  // Resetting env_ first tears down the old environment before the new one is built. The root
  // cache is cleared afterwards because the platform reads the root only once per process (see
  // RootIsReadOncePerProcess).
  void UseEnv(bool with_root) {
    env_.reset();
    env_ = std::make_unique<krptest::TestEnv>(with_root);
    KstTestResetRootCache();
  }
  const std::string &root() const { return env_->root(); }
  // The buffer is zeroed first, so a failed call returns an empty string rather than stack
  // garbage; the result code goes back through rc.
  std::string Query(uint32_t kind, uint32_t *rc) {
    char buf[KST_MAX_PATH];
    memset(buf, 0, sizeof buf);
    *rc = KstQueryKestarPath(kind, buf, sizeof buf);
    return buf;
  }

  std::unique_ptr<krptest::TestEnv> env_;
  // These members are built before SetUp and destroyed after TearDown. TEMP, TMP and TMPDIR are
  // therefore unset for the whole test unless a test sets them itself.
  ScopedEnv temp_{"TEMP", std::nullopt};
  ScopedEnv tmp_{"TMP", std::nullopt};
  ScopedEnv tmpdir_{"TMPDIR", std::nullopt};
};

// ---- KstQueryKestarPath -----------------------------------------------------

TEST_F(PathsTest, EveryFolderKindEndsInSlashAndExists) {
  struct Case {
    uint32_t kind;
    const char *sub;
  };
  // With no temporary variables set, KPATH_BIN and KPATH_BIN2 share "bin/", and KPATH_ROOT_TEMP
  // and KPATH_TEMP share "temp/".
  const Case cases[] = {
      {KPATH_ROOT, ""},           {KPATH_DOWNLOAD, "download/"},
      {KPATH_DISTRIB, "distrib/"}, {KPATH_MSG, "msg/"},
      {KPATH_DOM, "dom/"},         {KPATH_LOGS, "logs/"},
      {KPATH_BIN, "bin/"},         {KPATH_CONFIG, "config/"},
      {KPATH_BIN2, "bin/"},        {KPATH_INFO, "info/"},
      {KPATH_RESOURCES, "resources/"}, {KPATH_DISTRIB_DOWNLOAD, "distrib/download/"},
      {KPATH_LOGLIB, "lib/"},      {KPATH_TASKS, "tasks/"},
      {KPATH_ROOT_TEMP, "temp/"},  {KPATH_QUARANTINE, "quarantine/"},
      {KPATH_BACKUPS, "backups/"}, {KPATH_TEMP, "temp/"},
  };
  // Each query must both answer and create its folder, which IsDir confirms.
  for (const Case &c : cases) {
    uint32_t rc;
    std::string got = Query(c.kind, &rc);
    EXPECT_EQ(rc, KRP_OK) << c.kind;
    EXPECT_EQ(got, root() + "/" + c.sub) << c.kind;
    EXPECT_TRUE(IsDir(got)) << c.kind;
  }
}

TEST_F(PathsTest, MissingParentsOfTheRootAreCreated) {
  // Three levels under the test folder that do not exist yet: the query has to create the root's
  // parents as well as the nested kind.
  std::string deep = env_->dir() + "/not/yet/there";
  env_->SetRegistryValue("Kestarcorp", "RootPath", deep);
  KstTestResetRootCache();
  uint32_t rc;
  EXPECT_EQ(Query(KPATH_DISTRIB_DOWNLOAD, &rc), deep + "/distrib/download/");
  EXPECT_EQ(rc, KRP_OK);
  EXPECT_TRUE(IsDir(deep + "/distrib/download"));
}

TEST_F(PathsTest, BadArgumentsAndUnknownKindsGive87) {
  char buf[KST_MAX_PATH];
  EXPECT_EQ(KstQueryKestarPath(KPATH_ROOT, nullptr, sizeof buf), KRP_ERR_INVALID_PARAMETER);
  EXPECT_EQ(KstQueryKestarPath(KPATH_ROOT, buf, 0), KRP_ERR_INVALID_PARAMETER);
  // Unknown kinds are rejected before anything is made, so the root must still be empty
  // afterwards.
  for (uint32_t kind : {1u, 3u, 7u, 19u, 50u, 53u, 106u, 200u, 999u, 0xFFFFFFFFu}) {
    EXPECT_EQ(KstQueryKestarPath(kind, buf, sizeof buf), KRP_ERR_INVALID_PARAMETER) << kind;
  }
  EXPECT_EQ(CountEntries(root()), 0);
}

TEST_F(PathsTest, WithoutRootOnlyTheTemporaryFolderAndNamesAnswer) {
  // Without a root, only the kinds listed below fail with FILE_NOT_FOUND. The temporary folder
  // falls back to "/tmp/" when no variable is set, and a TEMP folder that does not exist yet is
  // created.
  UseEnv(false);
  uint32_t rc;
  for (uint32_t kind : {KPATH_ROOT, KPATH_LOGS, KPATH_LOGLIB, KPATH_ROOT_TEMP}) {
    Query(kind, &rc);
    EXPECT_EQ(rc, KRP_ERR_FILE_NOT_FOUND) << kind;
  }
  EXPECT_EQ(Query(KPATH_TEMP, &rc), "/tmp/");
  EXPECT_EQ(rc, KRP_OK);
  {
    ScopedEnv t("TEMP", env_->dir() + "/t");
    EXPECT_EQ(Query(KPATH_TEMP, &rc), env_->dir() + "/t/");
    EXPECT_EQ(rc, KRP_OK);
    EXPECT_TRUE(IsDir(env_->dir() + "/t"));
  }
  EXPECT_FALSE(Query(KPATH_USERNAME, &rc).empty());
  EXPECT_EQ(rc, KRP_OK);

  // A failed read is not remembered: once the root is recorded it is found.
  env_->SetRegistryValue("Kestarcorp", "RootPath", root());
  // No cache reset comes before this query. Finding the root here shows that the earlier failed
  // read was not remembered.
  EXPECT_EQ(Query(KPATH_ROOT, &rc), root() + "/");
  EXPECT_EQ(rc, KRP_OK);
}

TEST_F(PathsTest, TemporaryFolderTakesTheFirstVariableSet) {
  const std::string d = env_->dir();
  struct Case {
    std::optional<std::string> temp, tmp, tmpdir;
    std::string want;
  };
  // The expected order is TEMP, then TMP, then TMPDIR. Empty values are skipped, and with none set
  // the root's temp folder is used. Backslashes become slashes, and a trailing slash is not
  // doubled.
  const Case cases[] = {
      {d + "/a", d + "/b", d + "/c", d + "/a/"},
      {std::nullopt, d + "/b", d + "/c", d + "/b/"},
      {std::nullopt, std::nullopt, d + "/c", d + "/c/"},
      // An empty variable is not a folder (it would make "/").
      {"", "", d + "/c", d + "/c/"},
      {std::nullopt, std::nullopt, std::nullopt, root() + "/temp/"},
      {d + "\\w\\x", std::nullopt, std::nullopt, d + "/w/x/"},
      {d + "/slash/", std::nullopt, std::nullopt, d + "/slash/"},
  };
  for (const Case &c : cases) {
    // All three variables are set or unset anew for each case and restored at the end of the
    // iteration, so no case sees another case's values.
    ScopedEnv e1("TEMP", c.temp), e2("TMP", c.tmp), e3("TMPDIR", c.tmpdir);
    uint32_t rc;
    EXPECT_EQ(Query(KPATH_TEMP, &rc), c.want);
    EXPECT_EQ(rc, KRP_OK) << c.want;
    EXPECT_TRUE(IsDir(c.want)) << c.want;
    // The root's own temp folder never looks at the environment.
    EXPECT_EQ(Query(KPATH_ROOT_TEMP, &rc), root() + "/temp/");
  }
}

TEST_F(PathsTest, BufferMustHoldTheSlashAndTheTerminator) {
  for (uint32_t kind : {KPATH_ROOT, KPATH_LOGS}) {
    // Example: with root "/r" the logs path is "/r/logs/" (8 chars), so exact is 9. Sizes 7 and 8
    // must both fail, which shows the buffer needs room for the trailing slash and the terminator.
    const std::string want = root() + "/" + (kind == KPATH_LOGS ? "logs/" : "");
    const uint32_t exact = static_cast<uint32_t>(want.size() + 1);
    // Eight spare 'x' bytes past exact, so any missing terminator would show up in the string
    // comparison.
    std::vector<char> buf(exact + 8, 'x');
    for (uint32_t size : {exact - 2, exact - 1}) {
      EXPECT_EQ(KstQueryKestarPath(kind, buf.data(), size), KRP_ERR_BUFFER_TOO_SMALL)
          << kind << " " << size;
    }
    if (kind == KPATH_LOGS) {
      // A query that failed for lack of buffer space must not have created the logs folder.
      EXPECT_FALSE(Exists(root() + "/logs"));
    }
    ASSERT_EQ(KstQueryKestarPath(kind, buf.data(), exact), KRP_OK) << kind;
    EXPECT_EQ(std::string(buf.data()), want);
  }

  // However large the caller's buffer, a folder path is limited to
  // KST_MAX_PATH bytes with its terminator.
  std::string long_root = env_->dir() + "/" + std::string(KST_MAX_PATH, 'r');
  // The root is cut to KST_MAX_PATH - 8 chars. The root with its slash and terminator still fits,
  // but adding "distrib/download/" does not. The 4096-byte buffer shows the limit is KST_MAX_PATH
  // and not the caller's size.
  long_root.resize(KST_MAX_PATH - 8);
  env_->SetRegistryValue("Kestarcorp", "RootPath", long_root);
  KstTestResetRootCache();
  std::vector<char> big(4096);
  EXPECT_EQ(KstQueryKestarPath(KPATH_ROOT, big.data(), 4096), KRP_OK);
  EXPECT_EQ(KstQueryKestarPath(KPATH_DISTRIB_DOWNLOAD, big.data(), 4096),
            KRP_ERR_FILENAME_TOO_LONG);
  // The over-long query must create nothing under the root.
  EXPECT_FALSE(Exists(long_root + "/distrib"));
}

TEST_F(PathsTest, NamesHaveNoSlashAndCreateNothing) {
  // Working from an empty scratch folder means a file created by a relative path would show up in
  // CountEntries(scratch).
  std::string scratch = env_->dir() + "/cwd";
  ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(scratch.c_str()), 0);

  char user[80] = {}, host[80] = {};
  ASSERT_EQ(KstQueryUserHost(user, sizeof user, host, sizeof host), KRP_OK);
  struct Case {
    uint32_t kind;
    std::string name;
  };
  const Case cases[] = {{KPATH_USERNAME, user}, {KPATH_HOSTNAME, host}};
  for (const Case &c : cases) {
    ASSERT_FALSE(c.name.empty()) << c.kind;
    uint32_t rc;
    EXPECT_EQ(Query(c.kind, &rc), c.name);
    EXPECT_EQ(rc, KRP_OK);
    // A short buffer cuts the name and still terminates it.
    char small[3] = {'x', 'x', 'x'};
    // Unlike folder kinds, a name query with a 3-byte buffer succeeds: it keeps the first two
    // characters and the terminator.
    EXPECT_EQ(KstQueryKestarPath(c.kind, small, sizeof small), KRP_OK);
    EXPECT_EQ(std::string(small), c.name.substr(0, 2));
  }
  EXPECT_EQ(CountEntries(root()), 0);
  EXPECT_EQ(CountEntries(scratch), 0);
  ASSERT_EQ(chdir(old_cwd), 0);
}

// ---- KstCreateTmpFile -------------------------------------------------------

TEST_F(PathsTest, TemporaryNamesAreEightHexDigitsAndTheExtension) {
  const std::string folder = env_->dir() + "/tf";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string folder;
    const char *ext;
    const char *suffix;
  };
  // Each case should land in the same folder. A null or empty ext falls back to "tmp", a trailing
  // slash is not doubled, and a backslash counts as a separator.
  const Case cases[] = {
      {folder, "kts", "kts"},
      {folder + "/", nullptr, "tmp"},
      {folder, "", "tmp"},
      {env_->dir() + "\\tf", "kts", "kts"},
  };
  for (const Case &c : cases) {
    for (bool with_handle : {false, true}) {
      char path[KST_MAX_PATH];
      // h starts at 12345. Without a handle pointer it must stay at that value. With a handle
      // pointer it must come back above 2, so it is never standard input, output or error.
      KST_HFILE h = 12345;
      ASSERT_EQ(KstCreateTmpFile(c.folder.c_str(), c.ext, path, with_handle ? &h : nullptr),
                KRP_OK);
      EXPECT_TRUE(IsTempName(path, folder, c.suffix)) << path;
      struct stat st;
      ASSERT_EQ(lstat(path, &st), 0) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 0);
      if (with_handle) {
        EXPECT_GT(h, 2);
        EXPECT_EQ(close(h), 0);
      } else {
        EXPECT_EQ(h, 12345);
      }
    }
  }
  // 4 cases × 2 calls make 8 files. Eight entries means no name repeated and no file was left
  // unmade.
  EXPECT_EQ(CountEntries(folder), 8);
}

TEST_F(PathsTest, TemporaryFileDefaultsToTheTemporaryFolder) {
  ScopedEnv t("TEMP", env_->dir() + "/tt");
  char path[KST_MAX_PATH];
  ASSERT_EQ(KstCreateTmpFile(nullptr, "kts", path, nullptr), KRP_OK);
  EXPECT_TRUE(IsTempName(path, env_->dir() + "/tt", "kts")) << path;
}

TEST_F(PathsTest, TemporaryFileModeIs0600WhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077, 0277, 0777}) {
    ScopedUmask u(mask);
    for (bool with_handle : {false, true}) {
      char path[KST_MAX_PATH];
      KST_HFILE h = KST_INVALID_HFILE;
      ASSERT_EQ(KstCreateTmpFile(root().c_str(), "kts", path, with_handle ? &h : nullptr),
                KRP_OK);
      struct stat st;
      ASSERT_EQ(stat(path, &st), 0);
      // Even a 0777 umask, under which open alone would leave no permission bits, must end with
      // exactly 0600.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
      if (with_handle) close(h);
    }
  }
}

TEST_F(PathsTest, TemporaryHandleHoldsTheFileExclusively) {
  char path[KST_MAX_PATH];
  KST_HFILE h = KST_INVALID_HFILE;
  ASSERT_EQ(KstCreateTmpFile(root().c_str(), nullptr, path, &h), KRP_OK);
  // A second descriptor on the same file cannot take even a non-blocking shared flock while the
  // handle is open; once the handle is closed, an exclusive lock succeeds.
  int other = open(path, O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(write(h, "abc", 3), 3);
  close(h);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);

  // A process started with standard input closed must not get descriptor 0
  // for a file that may become a store.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With descriptor 0 closed, the lowest free number is 0. The child exits 1 when the call
    // fails, 2 when the handle is 0-2, and 0 otherwise.
    close(0);
    KST_HFILE fd = KST_INVALID_HFILE;
    uint32_t rc = KstCreateTmpFile(root().c_str(), "kts", path, &fd);
    _exit(rc != KRP_OK ? 1 : fd <= 2 ? 2 : 0);
  }
  EXPECT_EQ(krptest::WaitChild(pid), 0);
}

// A symbolic link planted at exactly the name about to be created (the race
// a guessable name invites). The create must treat it as a clash and move
// on: the link's target is neither created nor written.
std::string g_plant_target;
// The first path the platform opens; empty means nothing has been planted yet.
std::string g_planted;
// Only on the first open, plants a symlink at exactly that path and then runs the default open,
// which meets the link. Later opens pass straight through, so the create can retry under a new
// name. If symlink fails, -1 is returned with symlink's errno.
int PlantingOpen(const char *path, int flags, mode_t mode) {
  if (g_planted.empty()) {
    g_planted = path;
    if (symlink(g_plant_target.c_str(), path) != 0) return -1;
  }
  return KstOsApiDefault()->open(path, flags, mode);
}

TEST_F(PathsTest, TemporaryFileNeverFollowsAPlantedLink) {
  struct Case {
    const char *what;
    bool target_exists;
  };
  const Case cases[] = {{"dangling link", false}, {"link to a file", true}};
  for (const Case &c : cases) {
    for (bool with_handle : {false, true}) {
      // The victim and g_planted are reset each iteration, so every run plants a fresh link on its
      // first open.
      g_plant_target = env_->dir() + "/victim";
      unlink(g_plant_target.c_str());
      if (c.target_exists) krptest::WriteFile(g_plant_target, "keep");
      g_planted.clear();
      KstOsApi api = *KstOsApiDefault();
      api.open = PlantingOpen;
      char path[KST_MAX_PATH];
      KST_HFILE h = KST_INVALID_HFILE;
      {
        ScopedOsApi swap(&api);
        ASSERT_EQ(KstCreateTmpFile(root().c_str(), "kts", path, with_handle ? &h : nullptr),
                  KRP_OK)
            << c.what;
      }
      if (with_handle) close(h);
      // The result must be a different, regular file. The planted path must still be a link, and
      // its target must be untouched or still absent.
      EXPECT_NE(g_planted, path) << c.what;
      struct stat st;
      ASSERT_EQ(lstat(g_planted.c_str(), &st), 0) << c.what;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.what;
      ASSERT_EQ(lstat(path, &st), 0) << c.what;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
      if (c.target_exists) {
        EXPECT_EQ(krptest::ReadFile(g_plant_target), "keep") << c.what;
      } else {
        EXPECT_FALSE(Exists(g_plant_target)) << c.what;
      }
      // Removes the link so later iterations and the empty-root checks do not see it.
      unlink(g_planted.c_str());
    }
  }
}

// Every open reports EEXIST, so every candidate name clashes.
int AlwaysExists(const char *, int, mode_t) {
  errno = EEXIST;
  return -1;
}
// The file can be created, but setting its mode fails.
int FailFchmod(int, mode_t) {
  errno = EIO;
  return -1;
}

TEST_F(PathsTest, TemporaryFileFailuresLeaveNothingBehind) {
  KstOsApi clash = *KstOsApiDefault();
  clash.open = AlwaysExists;
  KstOsApi nochmod = *KstOsApiDefault();
  nochmod.fchmod = FailFchmod;
  struct Case {
    const char *what;
    const KstOsApi *api;
    uint32_t want;
  };
  // A folder where every name clashes gives up instead of spinning forever.
  const Case cases[] = {{"every name clashes", &clash, KRP_ERR_FILE_EXISTS},
                        {"mode cannot be set", &nochmod, KRP_ERR_GENERAL}};
  for (const Case &c : cases) {
    char path[KST_MAX_PATH];
    // h starts at 7 so the test can see that each failure sets it to KST_INVALID_HFILE. The empty
    // root then shows that a file made before the failed fchmod was removed.
    KST_HFILE h = 7;
    {
      ScopedOsApi swap(c.api);
      EXPECT_EQ(KstCreateTmpFile(root().c_str(), "kts", path, &h), c.want) << c.what;
    }
    EXPECT_EQ(h, KST_INVALID_HFILE) << c.what;
    EXPECT_EQ(CountEntries(root()), 0) << c.what;
  }
}

TEST_F(PathsTest, TemporaryFileBadArguments) {
  char path[KST_MAX_PATH];
  // The folder itself fits; the folder with a name in it does not.
  const std::string long_folder = root() + "/" + std::string(KST_MAX_PATH - 6 - root().size(), 'd');
  struct Case {
    const char *folder;
    const char *ext;
    char *out;
    uint32_t want;
  };
  const std::string missing = env_->dir() + "/missing";
  // long_folder is KST_MAX_PATH - 5 chars long, so it fits with its terminator, but a slash, eight
  // digits and ".kts" after it do not. An extension holding "/" or "\\" is an invalid name.
  const Case cases[] = {
      {root().c_str(), "kts", nullptr, KRP_ERR_INVALID_PARAMETER},
      {"", "kts", path, KRP_ERR_INVALID_PARAMETER},
      {root().c_str(), "a/b", path, KRP_ERR_INVALID_NAME},
      {root().c_str(), "..\\x", path, KRP_ERR_INVALID_NAME},
      {missing.c_str(), "kts", path, KRP_ERR_FILE_NOT_FOUND},
      {long_folder.c_str(), "kts", path, KRP_ERR_FILENAME_TOO_LONG},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KstCreateTmpFile(c.folder, c.ext, c.out, nullptr), c.want) << c.folder;
  }
  EXPECT_EQ(CountEntries(root()), 0);
}

// ---- registry ---------------------------------------------------------------

TEST_F(PathsTest, RegistryValueIsTheFileBytes) {
  // The value contains a NUL byte. The read must return the raw bytes and zero the rest of the
  // 8-byte buffer. A backslash in the subkey reads the same key as a slash.
  env_->SetRegistryValue("Kestarcorp/Sub", "Name", std::string("v\0al", 4));
  char buf[8];
  memset(buf, 'x', sizeof buf);
  ASSERT_EQ(KstQueryRegistryValue("Kestarcorp\\Sub", "Name", buf, sizeof buf), KRP_OK);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("v\0al\0\0\0\0", 8));
  // Exactly the value's size fits; one byte less does not.
  EXPECT_EQ(KstQueryRegistryValue("Kestarcorp/Sub", "Name", buf, 4), KRP_OK);
  EXPECT_EQ(KstQueryRegistryValue("Kestarcorp/Sub", "Name", buf, 3), KRP_ERR_BUFFER_TOO_SMALL);
}

TEST_F(PathsTest, RegistryMissesGive2) {
  env_->SetRegistryValue("Kestarcorp/Sub", "Name", "v");
  struct Case {
    const char *subkey, *value;
    uint32_t want;
  };
  // Misses include asking for a key as if it were a value and going through a value as if it were
  // a key; null names give INVALID_PARAMETER instead.
  const Case cases[] = {
      {"Kestarcorp", "Missing", KRP_ERR_FILE_NOT_FOUND},
      {"Nobody", "RootPath", KRP_ERR_FILE_NOT_FOUND},
      {"Kestarcorp", "Sub", KRP_ERR_FILE_NOT_FOUND},            // a key, not a value
      {"Kestarcorp/Sub/Name", "x", KRP_ERR_FILE_NOT_FOUND},     // through a value
      {"Kestarcorp", "Fifo", KRP_ERR_FILE_NOT_FOUND},
      {nullptr, "x", KRP_ERR_INVALID_PARAMETER},
      {"Kestarcorp", nullptr, KRP_ERR_INVALID_PARAMETER},
  };
  // A FIFO planted as a value is not a value (and must not hang the read).
  ASSERT_EQ(mkfifo((env_->registry() + "/SOFTWARE/Kestarcorp/Fifo").c_str(), 0600), 0);
  for (const Case &c : cases) {
    char buf[16];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(KstQueryRegistryValue(c.subkey, c.value, buf, sizeof buf), c.want)
        << (c.subkey ? c.subkey : "null") << "/" << (c.value ? c.value : "null");
    // Only the not-found cases are checked for a zeroed buffer; the invalid-parameter cases may
    // leave it as it was.
    if (c.want == KRP_ERR_FILE_NOT_FOUND) {
      EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
    }
  }
  // Pointing KST_REGISTRY at a hive folder that does not exist makes even RootPath not found.
  ScopedEnv hive("KST_REGISTRY", env_->dir() + "/no-such-hive");
  char buf[16];
  EXPECT_EQ(KstQueryRegistryValue("Kestarcorp", "RootPath", buf, sizeof buf),
            KRP_ERR_FILE_NOT_FOUND);
}

TEST_F(PathsTest, RootPathValueAsPeopleWriteIt) {
  const std::string r = root();
  struct Case {
    std::string value;
    uint32_t want_rc;
    std::string want;
  };
  std::string backslashed = r;
  for (char &ch : backslashed) {
    if (ch == '/') ch = '\\';
  }
  // A trailing newline, CRLF or NUL is trimmed. A trailing slash is kept in both outputs,
  // backslashes are converted, and an empty or newline-only value counts as missing. The logs
  // query expects r + "/logs/" in every OK case, so a trailing slash in the value is not doubled.
  const Case cases[] = {
      {r, KRP_OK, r},
      {r + "\n", KRP_OK, r},
      {r + "\r\n", KRP_OK, r},
      {r + std::string(1, '\0'), KRP_OK, r},
      {r + "/", KRP_OK, r + "/"},
      {backslashed, KRP_OK, r},
      {"", KRP_ERR_FILE_NOT_FOUND, ""},
      {"\n", KRP_ERR_FILE_NOT_FOUND, ""},
      {"/" + std::string(KST_MAX_PATH, 'r'), KRP_ERR_FILENAME_TOO_LONG, ""},
  };
  for (const Case &c : cases) {
    env_->SetRegistryValue("Kestarcorp", "RootPath", c.value);
    // Cleared per case because the root is otherwise read once per process.
    KstTestResetRootCache();
    char a[KST_MAX_PATH] = {}, b[KST_MAX_PATH] = {};
    EXPECT_EQ(KstQueryRootPath(a, b), c.want_rc) << c.value;
    if (c.want_rc == KRP_OK) {
      EXPECT_EQ(std::string(a), c.want);
      EXPECT_EQ(std::string(b), c.want);
      uint32_t rc;
      EXPECT_EQ(Query(KPATH_LOGS, &rc), r + "/logs/");
      EXPECT_EQ(rc, KRP_OK);
    }
  }
}

TEST_F(PathsTest, RootIsReadOncePerProcess) {
  char a[KST_MAX_PATH];
  // Both outputs may be null, and the call still reads and remembers the root.
  ASSERT_EQ(KstQueryRootPath(nullptr, nullptr), KRP_OK);
  env_->SetRegistryValue("Kestarcorp", "RootPath", env_->dir() + "/elsewhere");
  // The registry changed, but the remembered root still answers until the cache is reset.
  ASSERT_EQ(KstQueryRootPath(a, nullptr), KRP_OK);
  EXPECT_EQ(std::string(a), root());
  KstTestResetRootCache();
  ASSERT_EQ(KstQueryRootPath(a, nullptr), KRP_OK);
  EXPECT_EQ(std::string(a), env_->dir() + "/elsewhere");
}

TEST_F(PathsTest, ThreadsFillingTheRootCacheAgree) {
  // Every thread races to fill the empty cache and to create the same
  // folders; each must get the whole answer.
  std::vector<std::string> got(8);
  // rcs starts at 99, a value no expectation accepts, so a thread that never stored its result is
  // caught.
  std::vector<uint32_t> rcs(8, 99);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value and each thread writes only its own slot, so the threads share no
    // written state.
    threads.emplace_back([&, i] {
      char buf[KST_MAX_PATH];
      rcs[i] = KstQueryKestarPath(KPATH_DISTRIB_DOWNLOAD, buf, sizeof buf);
      got[i] = buf;
    });
  }
  for (std::thread &t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(rcs[i], KRP_OK);
    EXPECT_EQ(got[i], root() + "/distrib/download/");
  }
}

// ---- environment, user and host ---------------------------------------------

TEST(Env, GetEnvCodes) {
  ScopedEnv set("KRP_PATHS_TEST_VAR", std::string("abc"));
  ScopedEnv empty("KRP_PATHS_TEST_EMPTY", std::string(""));
  ScopedEnv unset("KRP_PATHS_TEST_UNSET", std::nullopt);
  struct Case {
    const char *name;
    uint32_t size;
    uint32_t want;
    const char *value;
  };
  // The size counts the terminator: "abc" needs 4. A too-small or unset case must leave the buffer
  // untouched. An empty variable with size 1 is OK and yields "".
  const Case cases[] = {
      {"KRP_PATHS_TEST_VAR", 4, KRP_OK, "abc"},
      {"KRP_PATHS_TEST_VAR", 3, KRP_ERR_BUFFER_TOO_SMALL, "zzzzzzz"},
      {"KRP_PATHS_TEST_VAR", 0, KRP_ERR_BUFFER_TOO_SMALL, "zzzzzzz"},
      {"KRP_PATHS_TEST_EMPTY", 1, KRP_OK, ""},
      {"KRP_PATHS_TEST_UNSET", 8, KRP_ERR_ENVVAR_NOT_FOUND, "zzzzzzz"},
  };
  for (const Case &c : cases) {
    // Seven 'z' and a terminator, so STREQ can tell whether the call wrote anything.
    char buf[8] = {'z', 'z', 'z', 'z', 'z', 'z', 'z', '\0'};
    EXPECT_EQ(KstGetEnv(c.name, buf, c.size), c.want) << c.name << " " << c.size;
    EXPECT_STREQ(buf, c.value) << c.name << " " << c.size;
  }
  char buf[8];
  EXPECT_EQ(KstGetEnv(nullptr, buf, sizeof buf), KRP_ERR_INVALID_PARAMETER);
  EXPECT_EQ(KstGetEnv("KRP_PATHS_TEST_VAR", nullptr, 8), KRP_ERR_INVALID_PARAMETER);
}

TEST(Env, UserAndHostComeFromTheSystem) {
  char user[80], host[80];
  ASSERT_EQ(KstQueryUserHost(user, sizeof user, host, sizeof host), KRP_OK);
  char want_host[256] = {};
  // gethostname writes into a zeroed buffer one byte larger than it is told, so the result stays
  // terminated even if cut short.
  ASSERT_EQ(gethostname(want_host, sizeof want_host - 1), 0);
  EXPECT_STREQ(host, want_host);
  // The user name is compared only when the effective uid has a password entry.
  if (struct passwd *pw = getpwuid(geteuid())) {
    EXPECT_STREQ(user, pw->pw_name);
  }
  // Either buffer may be left out; a buffer too small for the name says so.
  EXPECT_EQ(KstQueryUserHost(nullptr, 0, nullptr, 0), KRP_OK);
  // A 1-byte buffer holds only the terminator, so any non-empty name is too small for it.
  EXPECT_EQ(KstQueryUserHost(user, 1, nullptr, 0), KRP_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(KstQueryUserHost(nullptr, 0, host, 1), KRP_ERR_BUFFER_TOO_SMALL);
}

TEST(Env, UserNameFallsBackToTheVariables) {
  // Switching to a uid without a password entry needs root, so the test skips otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
  // A uid that has no password entry (a container's bare uid).
  uid_t bare = 54321;
  while (getpwuid(bare)) ++bare;
  struct Case {
    std::optional<std::string> user, username;
    std::string want;
  };
  // USER is tried before USERNAME, and an empty USER is skipped. With neither set, the name is
  // empty and the call still succeeds.
  const Case cases[] = {
      {"from-user", "from-username", "from-user"},
      {std::nullopt, "from-username", "from-username"},
      {"", "from-username", "from-username"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case &c : cases) {
    ScopedEnv e1("USER", c.user), e2("USERNAME", c.username);
    // setuid runs in a child so the test process keeps its uid. The child exits 99 when setuid
    // fails, 98 when the call fails and 1 on a wrong name.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setuid(bare) != 0) _exit(99);
      char user[32] = "junk";
      if (KstQueryUserHost(user, sizeof user, nullptr, 0) != KRP_OK) _exit(98);
      _exit(c.want == user ? 0 : 1);
    }
    EXPECT_EQ(krptest::WaitChild(pid), 0) << c.want;
  }
}

TEST(Env, ThreadIdIsTheKernelsId) {
  uint32_t id = 0;
  ASSERT_EQ(KstQueryThreadId(&id), KRP_OK);
  // Compared with the kernel's own gettid; KstIsWow64 is expected to answer false.
  EXPECT_EQ(id, static_cast<uint32_t>(syscall(SYS_gettid)));
  EXPECT_EQ(KstQueryThreadId(nullptr), KRP_ERR_INVALID_PARAMETER);
  EXPECT_FALSE(KstIsWow64());
}

// ---- folders and attributes -------------------------------------------------

TEST_F(PathsTest, CreateDirTreeMakesEveryMissingLevel) {
  const std::string d = env_->dir();
  struct Case {
    std::string arg;
    std::string made;
  };
  // Doubled and trailing slashes are tolerated, backslashes act as separators, and an existing
  // tree is still OK.
  const Case cases[] = {
      {d + "/t1/a/b/c/d", d + "/t1/a/b/c/d"},
      {d + "/t2/a/b/", d + "/t2/a/b"},
      {d + "/t3//a///b//", d + "/t3/a/b"},
      {d + "\\t4\\a\\b", d + "/t4/a/b"},
      {d + "/t1/a/b/c/d", d + "/t1/a/b/c/d"},  // already there
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KstCreateDirTree(c.arg.c_str()), KRP_OK) << c.arg;
    EXPECT_TRUE(IsDir(c.made)) << c.arg;
  }
}

TEST_F(PathsTest, CreateDirFailures) {
  const std::string d = env_->dir();
  krptest::WriteFile(d + "/file", "x");
  ASSERT_EQ(symlink((d + "/nowhere").c_str(), (d + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink(root().c_str(), (d + "/rootlink").c_str()), 0);
  struct Case {
    std::string arg;
    uint32_t dir_rc, tree_rc;
  };
  // KstCreateDir makes one level only, so missing parents give FILE_NOT_FOUND where the tree call
  // succeeds. A file or a dangling link in the way gives PATH_NOT_FOUND from both. A link to a
  // folder counts as an existing folder.
  const Case cases[] = {
      {d + "/new", KRP_OK, KRP_OK},
      {d + "/new", KRP_OK, KRP_OK},                                  // exists
      {d + "/rootlink", KRP_OK, KRP_OK},                             // link to a folder
      {d + "/x/y/z", KRP_ERR_FILE_NOT_FOUND, KRP_OK},                // missing parents
      {d + "/file", KRP_ERR_PATH_NOT_FOUND, KRP_ERR_PATH_NOT_FOUND},  // a file in the way
      {d + "/file/sub/deeper", KRP_ERR_PATH_NOT_FOUND, KRP_ERR_PATH_NOT_FOUND},
      {d + "/dangling", KRP_ERR_PATH_NOT_FOUND, KRP_ERR_PATH_NOT_FOUND},
      {"", KRP_ERR_INVALID_PARAMETER, KRP_ERR_INVALID_PARAMETER},
      {d + "/" + std::string(KST_MAX_PATH, 'n'), KRP_ERR_FILENAME_TOO_LONG,
       KRP_ERR_FILENAME_TOO_LONG},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KstCreateDir(c.arg.c_str()), c.dir_rc) << c.arg;
    EXPECT_EQ(KstCreateDirTree(c.arg.c_str()), c.tree_rc) << c.arg;
  }
  // The dangling link's target must not have been created through the link.
  EXPECT_FALSE(Exists(d + "/nowhere"));
  EXPECT_EQ(KstCreateDir(nullptr), KRP_ERR_INVALID_PARAMETER);
  EXPECT_EQ(KstCreateDirTree(nullptr), KRP_ERR_INVALID_PARAMETER);
}

TEST_F(PathsTest, CreateDirTreeReportsTheParentsRefusal) {
  // A folder the caller may enter but not write: the first attempt misses
  // its parent (2), the parent's own refusal (5) is what the caller hears.
  const std::string locked = env_->dir() + "/locked";
  // Makes the test folder reachable for the unprivileged uid used below.
  ASSERT_EQ(chmod(env_->dir().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  const std::string target = locked + "/a/b";
  if (geteuid() != 0) {
    // Removes the write bit, then restores 0755 after the call.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    EXPECT_EQ(KstCreateDirTree(target.c_str()), KRP_ERR_ACCESS_DENIED);
    chmod(locked.c_str(), 0755);
    return;
  }
  // As root every folder is writable: ask as an unprivileged user instead.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // setgid comes first because once the uid is dropped the process can no longer change its gid.
    // The child's exit status carries the result code itself.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    _exit(static_cast<int>(KstCreateDirTree(target.c_str())));
  }
  EXPECT_EQ(krptest::WaitChild(pid), static_cast<int>(KRP_ERR_ACCESS_DENIED));
  // The refused call must have left nothing under the locked folder.
  EXPECT_FALSE(Exists(locked + "/a"));
}

TEST_F(PathsTest, FileAttributes) {
  const std::string d = env_->dir();
  krptest::WriteFile(d + "/plain", "x");
  krptest::WriteFile(d + "/readonly", "x");
  chmod((d + "/readonly").c_str(), 0444);
  krptest::WriteFile(d + "/.hidden", "x");
  mkdir((d + "/.hdir").c_str(), 0700);
  mkdir((d + "/rodir").c_str(), 0500);
  symlink((d + "/plain").c_str(), (d + "/link").c_str());
  struct Case {
    std::string path;
    uint32_t rc, attrs;
  };
  // Expected values: 32 for a file and 16 for a folder, plus 1 when there is no write bit and plus
  // 2 for a name starting with a dot. A link gives 0x1000 alone, and "/." gives plain 16.
  const Case cases[] = {
      {d + "/plain", KRP_OK, 32},
      {d + "/readonly", KRP_OK, 32 | 1},
      {d + "/.hidden", KRP_OK, 32 | 2},
      {d + "/.hdir/", KRP_OK, 16 | 2},
      {d + "\\.hdir", KRP_OK, 16 | 2},
      {d + "/rodir", KRP_OK, 16 | 1},
      {d + "/.", KRP_OK, 16},
      {d + "/link", KRP_OK, 0x1000},
      {d + "/missing", KRP_ERR_FILE_NOT_FOUND, 0},
  };
  for (const Case &c : cases) {
    // A sentinel value; attrs is compared only when the call succeeds.
    uint32_t attrs = 0xdeadbeef;
    EXPECT_EQ(KstQueryFileAttr(c.path.c_str(), &attrs), c.rc) << c.path;
    if (c.rc == KRP_OK) {
      EXPECT_EQ(attrs, c.attrs) << c.path;
    }
  }
  uint32_t attrs;
  EXPECT_EQ(KstQueryFileAttr(nullptr, &attrs), KRP_ERR_INVALID_PARAMETER);
  EXPECT_EQ(KstQueryFileAttr(d.c_str(), nullptr), KRP_ERR_INVALID_PARAMETER);
  // Gives the owner write permission back on rodir, which was made 0500.
  chmod((d + "/rodir").c_str(), 0700);
}

TEST(EnsureBackslash, AppendsOneSlashOnlyWhenMissing) {
  struct Case {
    const char *in, *out;
  };
  // A forward slash is appended, and an existing trailing backslash already counts as a separator.
  const Case cases[] = {{"a", "a/"}, {"a/", "a/"}, {"a\\", "a\\"}, {"/x/y", "/x/y/"}};
  for (const Case &c : cases) {
    char buf[16];
    // 16 bytes leave room for the appended slash and the terminator.
    strcpy(buf, c.in);
    EXPECT_EQ(KstEnsureBackslash(buf), KRP_OK);
    EXPECT_STREQ(buf, c.out);
  }
  EXPECT_EQ(KstEnsureBackslash(nullptr), KRP_ERR_INVALID_PARAMETER);
}

}  // namespace
