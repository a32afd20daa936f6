// Merging fragments into the store through a host in the test process.
// Fragments are made with the store engine (fragment_fixture.h) in the
// test's private folder; the store is read back with the service's own read
// so that the object words (LastWr, Attr) can be checked.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fragment_fixture.h"
#include "krplib.h"
#include "mtclient.h"
#include "test_hooks.h"
#include "test_support.h"

namespace {

using mergetest::FragmentFile;
using mergetest::ListOf;
using mergetest::Stored;

// The attribute bit that a merge adds to each value it writes. A fragment value with attr 0x20 is
// read back from the store as 0x120, so tests compare against `attr | kMerged` or test this bit
// alone.
constexpr uint32_t kMerged = 0x100;

// What `Get` reports for one store name. `found` is set only when the service returned data at
// least as long as the type field, so a missing name and a value too short to hold a type both
// read as absent.
struct Value {
  bool found = false;
  std::string text;  // after the type field, one terminating zero removed
  uint32_t last_wr = 0;
  uint32_t attr = 0;
};

// A store value through the service.
Value Get(const std::string &name) {
  // Reads through the service rather than the engine, so the value arrives unscrambled and the
  // LastWr and Attr words are written straight into `v`. The consumer word is read but not kept.
  Value v;
  void *data = nullptr;
  uint32_t size = 0, consumer = 0;
  EXPECT_EQ(0u, KrpStoreKtsReadMt(0, name.c_str(), &data, &size, &v.last_wr, &v.attr, &consumer));
  // Strips the type field. A TEXT value "xy" is stored as the type field plus three bytes ("xy"
  // and its zero), so `text` becomes "xy" once the zero is popped below.
  if (data && size >= KRP_TYPE_FIELD_SIZE) {
    v.found = true;
    v.text.assign(static_cast<char *>(data) + KRP_TYPE_FIELD_SIZE, size - KRP_TYPE_FIELD_SIZE);
    // Only one zero byte is dropped, and only when it is the last byte. A list from `ListOf` ends
    // in the character '0', not a zero byte, so it comes back unchanged and can be compared with
    // `ListOf(...)` directly.
    if (!v.text.empty() && v.text.back() == 0) v.text.pop_back();
  }
  KstFreeMem(data, 0);
  return v;
}

// Writes a value into the store directly through the service, outside any merge. The type is also
// passed as the consumer word. The data is the unscrambled stored form, unlike
// `FragmentFile::PutStored`, which scrambles it.
void Put(const std::string &name, uint32_t type, const std::string &value,
         uint32_t last_wr = 1000, uint32_t attr = 0) {
  std::string stored = Stored(type, value);
  ASSERT_EQ(0u, KrpStoreKtsWriteMt(0, name.c_str(), stored.data(), uint32_t(stored.size()),
                                   last_wr, attr, type))
      << name;
}

void PutText(const std::string &name, const std::string &value, uint32_t last_wr = 1000,
             uint32_t attr = 0) {
  Put(name, KRT_TEXT, value, last_wr, attr);
}

// Merges from a file: no buffer and size 0, so only the path names the fragment. `strip` and
// `new_prefix` may be null.
uint32_t MergePath(const std::string &path, const char *strip, const char *new_prefix,
                   uint32_t flags) {
  return dll_KrpMergeIntoStore(nullptr, path.c_str(), 0, strip, new_prefix, flags);
}

class MergeTest : public testing::Test {
 protected:
  // Each test gets its own TEMP folder, so `TempFiles` can show leftovers, and its own trace file,
  // so `Log` can search for refusal lines. Both are set before the library is initialised and the
  // in-process host is made available.
  void SetUp() override {
    temp_ = env_.dir() + "/temp";
    ASSERT_EQ(0, mkdir(temp_.c_str(), 0700));
    setenv("TEMP", temp_.c_str(), 1);
    log_ = env_.dir() + "/log.txt";
    setenv("TRACELIB_FILE", log_.c_str(), 1);
    ASSERT_EQ(0u, dll_KrpInitializeKrpLib(&ctx_));
    ASSERT_EQ(0u, dll_KrpFlagMtClientAsAvailable());
  }
  // `ctx_` stays null when `SetUp` failed before initialisation; the environment variables are
  // cleared either way.
  void TearDown() override {
    if (ctx_) dll_KrpUninitializeKrpLib(&ctx_);
    unsetenv("TEMP");
    unsetenv("TRACELIB_FILE");
  }
  // The fragment is closed first, so the engine has finished writing it before the merge opens it.
  // `Close` returns the path that is then merged.
  uint32_t Merge(FragmentFile &f, const char *strip, const char *new_prefix, uint32_t flags) {
    return MergePath(f.Close(), strip, new_prefix, flags);
  }
  // Names starting with '.' are skipped, which drops "." and ".." along with any hidden file.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    if (DIR *d = opendir(temp_.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  std::string Log() const { return krptest::ReadFile(log_); }

  krptest::TestEnv env_;
  std::string temp_, log_;
  KRP_HLIBCTX ctx_ = nullptr;
};

// ---- arguments ---------------------------------------------------------------

TEST_F(MergeTest, ArgumentsAreCheckedBeforeTheFragmentIsOpened) {
  // One valid fragment holding "a.x". Every case below must be refused, so "a.x" must never reach
  // the store.
  FragmentFile f(env_.dir(), "args.kts");
  f.Text("a.x", "1");
  const std::string path = f.Close();
  const std::string long_prefix(300, 'p');
  // A path to a file that does not exist, and a path that names only a folder.
  const std::string missing = env_.dir() + "/none.kts", folder_only = env_.dir() + "/";
  const std::string long_path = env_.dir() + "/" + std::string(300, 'f') + ".kts";
  struct Case {
    const char *what;
    const char *path;
    const char *strip;
    const char *new_prefix;
    uint32_t flags;
    uint32_t rc;
  } cases[] = {
      {"no buffer, no path", nullptr, nullptr, nullptr, 2, 87},
      {"empty path", "", nullptr, nullptr, 2, 87},
      {"flags 0", path.c_str(), nullptr, nullptr, 0, 87},
      {"no policy bit", path.c_str(), nullptr, nullptr, 0x8 | 0x1000, 87},
      {"strip with full names", path.c_str(), "a", nullptr, 0x1000 | 0x2, 87},
      {"new prefix with full names", path.c_str(), nullptr, "b", 0x1000 | 0x2, 87},
      {"strip too long", path.c_str(), long_prefix.c_str(), nullptr, 2, 0x37000F},
      {"new prefix too long", path.c_str(), nullptr, long_prefix.c_str(), 2, 0x37000F},
      {"bare file name, not there", "none.kts", nullptr, nullptr, 2, 87},
      {"missing file", missing.c_str(), nullptr, nullptr, 2, 87},
      {"folder only", folder_only.c_str(), nullptr, nullptr, 2, 87},
      {"path too long", long_path.c_str(), nullptr, nullptr, 2, 0x37000F},
  };
  // A null path becomes "" for `MergePath`. For that case the call is repeated with a real null,
  // so an empty path and a null path both give 87.
  for (const Case &c : cases) {
    const std::string p = c.path ? c.path : "";
    EXPECT_EQ(c.rc, MergePath(p, c.strip, c.new_prefix, c.flags)) << c.what;
    if (!c.path) {
      EXPECT_EQ(c.rc, dll_KrpMergeIntoStore(nullptr, nullptr, 0, c.strip, c.new_prefix, c.flags));
    }
  }
  // A buffer given with size 0 is refused like a missing fragment.
  EXPECT_EQ(87u, dll_KrpMergeIntoStore("x", nullptr, 0, nullptr, nullptr, 2)) << "buffer size 0";
  // A path is looked for first, a bare file name refused only once it
  // exists (here in the working folder).
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(env_.dir().c_str()));
  // Once "args.kts" exists in the working folder, the bare name is refused with 2 and the log line
  // below. When it does not exist, the same name gave 87 above.
  EXPECT_EQ(2u, MergePath("args.kts", nullptr, nullptr, 2)) << "bare file name";
  ASSERT_EQ(0, chdir(cwd));
  // Neither the refused cases nor the bare name wrote anything.
  EXPECT_FALSE(Get("a.x").found);
  EXPECT_NE(std::string::npos, Log().find("You must provide full path to the store fragment "
                                          "'args.kts' to merge (not only file name)."));
}

// The library is never initialised here, so there is no host and the merge gives the same
// no-server code as the fragment tests.
TEST(MergeNoHost, WithoutAServerTheMergeIsRefused) {
  krptest::TestEnv env;
  FragmentFile f(env.dir(), "f.kts");
  f.Text("a.x", "1");
  EXPECT_EQ(0x141001u, MergePath(f.Close(), nullptr, nullptr, 2));
}

// ---- renaming ----------------------------------------------------------------

TEST_F(MergeTest, StripAndNewPrefixRenameEveryName) {
  // With strip "a" and new prefix "b", the dot after the stripped part is kept: "a.x.y" becomes
  // "b.x.y" and "a.z" becomes "b.z".
  FragmentFile f(env_.dir(), "f.kts");
  f.Text("a.x.y", "xy", 1234, 0x20);
  f.Text("a.z", "z");
  ASSERT_EQ(0u, Merge(f, "a", "b", 2));
  Value v = Get("b.x.y");
  EXPECT_TRUE(v.found);
  EXPECT_EQ("xy", v.text);
  // The fragment's LastWr is kept as it was, not restamped.
  EXPECT_EQ(1234u, v.last_wr);
  EXPECT_EQ(0x20u | kMerged, v.attr);
  EXPECT_EQ("z", Get("b.z").text);
  EXPECT_FALSE(Get("a.x.y").found);
}

// Each outside name fails the whole merge with 87, so neither "b.x" nor "b" may appear.
TEST_F(MergeTest, NamesOutsideTheStripPrefixAreRefused) {
  // "ab.x" begins with "a" but not with "a.": never turned into ".x".
  for (const char *outside : {"c.q", "ab.x"}) {
    SCOPED_TRACE(outside);
    FragmentFile f(env_.dir(), std::string("o") + outside + ".kts");
    f.Text(outside, "1");
    EXPECT_EQ(87u, Merge(f, "a", "b", 2));
  }
  FragmentFile bare(env_.dir(), "bare.kts");
  bare.Text("a", "1");  // the prefix alone: nothing is left of the name
  EXPECT_EQ(87u, Merge(bare, "a", "b", 2));
  EXPECT_FALSE(Get("b.x").found);
  EXPECT_FALSE(Get("b").found);
}

// With the full-names bit, the recorded prefix "vendor.app." is put in front of each short name,
// so "title" becomes "vendor.app.title". The system object itself is stored under neither its
// short nor its full name.
TEST_F(MergeTest, RecordedPrefixRestoresFullNames) {
  FragmentFile f(env_.dir(), "blob.kts");
  f.FullPath("vendor.app.");
  f.Text("title", "T", 500);
  f.Text("sub.x", "X");
  ASSERT_EQ(0u, Merge(f, nullptr, nullptr, 0x1000 | 0x2));
  Value t = Get("vendor.app.title");
  EXPECT_EQ("T", t.text);
  EXPECT_EQ(500u, t.last_wr);
  EXPECT_EQ(kMerged, t.attr & kMerged);
  EXPECT_EQ("X", Get("vendor.app.sub.x").text);
  EXPECT_FALSE(Get("vendor.app.__system.blob_fullpath").found);
  EXPECT_FALSE(Get("__system.blob_fullpath").found);
}

TEST_F(MergeTest, RecordedPrefixIsReadOnlyWithinItsValue) {
  // A prefix without a terminating zero ends with its value.
  FragmentFile f(env_.dir(), "noterm.kts");
  // The prefix "v." is stored with no terminating zero, so the merge must stop at the value's end.
  // "k" then becomes "v.k".
  f.PutStored("__system.blob_fullpath", Stored(KRT_BYTEARRAY, "v."));
  f.Text("k", "1");
  ASSERT_EQ(0u, Merge(f, nullptr, nullptr, 0x1000 | 0x2));
  EXPECT_EQ("1", Get("v.k").text);
  // 260 bytes or more is refused.
  FragmentFile big(env_.dir(), "big.kts");
  big.Text("__system.blob_fullpath", std::string(250, 'p'));
  big.Text("k", "1");
  EXPECT_EQ(0x37000Fu, Merge(big, nullptr, nullptr, 0x1000 | 0x2));
  // A recorded prefix that makes a name too long.
  FragmentFile lng(env_.dir(), "long.kts");
  // A 201-character prefix plus the 72-character name gives 273 characters, which is refused with
  // the too-long code.
  lng.Text("__system.blob_fullpath", std::string(200, 'p') + ".");
  lng.Text(std::string(70, 'k') + ".x", "1");
  EXPECT_EQ(0x37000Fu, Merge(lng, nullptr, nullptr, 0x1000 | 0x2));
}

// A name may end in "." (an empty last component): the listing of its
// container holds an empty item for it, which names "<container>." below the
// top. Such a value is merged like any other.
TEST_F(MergeTest, NamesEndingInADotAreMerged) {
  // A new prefix without a strip prepends "zd.": "a." becomes "zd.a." and "d..e" becomes
  // "zd.d..e", with empty components kept.
  FragmentFile f(env_.dir(), "dot.kts");
  f.Text("a.", "one");
  f.Text("b.c.", "two");
  f.Text("d..e", "three");
  f.Text("g", "four");
  ASSERT_EQ(0u, Merge(f, nullptr, "zd", 2));
  EXPECT_EQ("one", Get("zd.a.").text);
  EXPECT_EQ("two", Get("zd.b.c.").text);
  EXPECT_EQ("three", Get("zd.d..e").text);
  EXPECT_EQ("four", Get("zd.g").text);
}

// ---- policies ----------------------------------------------------------------

TEST_F(MergeTest, NewerWinsKeepsNewerTargetsAndReplacesOlderOnes) {
  // Policy 4 compares LastWr. The store's 2000 beats the fragment's 1500 and is kept; the store's
  // 1000 loses and is replaced. A name missing from the store is always written.
  PutText("n.newer", "store", 2000);
  PutText("n.older", "store", 1000);
  FragmentFile f(env_.dir(), "f.kts");
  f.Text("newer", "frag", 1500);
  f.Text("older", "frag", 1500);
  f.Text("missing", "frag", 1500);
  ASSERT_EQ(0u, Merge(f, nullptr, "n", 4));
  EXPECT_EQ("store", Get("n.newer").text);
  EXPECT_EQ(2000u, Get("n.newer").last_wr);
  EXPECT_EQ("frag", Get("n.older").text);
  EXPECT_EQ(1500u, Get("n.older").last_wr);
  EXPECT_EQ("frag", Get("n.missing").text);
}

TEST_F(MergeTest, OverwriteWritesEveryValueWithEitherBit) {
  // Both bits overwrite even though the store's stamp, 3000, is newer than the fragment's 1000.
  // The store value is reset and a separate fragment file is used on each round.
  for (uint32_t flags : {0x2u, 0x80u}) {
    SCOPED_TRACE(flags);
    PutText("o.k", "store", 3000);
    FragmentFile f(env_.dir(), "f" + std::to_string(flags) + ".kts");
    f.Text("k", "frag", 1000);
    ASSERT_EQ(0u, Merge(f, nullptr, "o", flags));
    EXPECT_EQ("frag", Get("o.k").text);
  }
}

TEST_F(MergeTest, DefaultsPolicyFollowsTheTargetsAccessText) {
  // Second character "w": the value goes in only when it carries bit 0x100.
  struct Case {
    const char *container;
    const char *access;  // nullptr: no access value ("wr" assumed)
    uint32_t frag_attr;
    bool written;
  } cases[] = {
      {"ww0", "ww", 0, false},   {"ww1", "ww", kMerged, true}, {"rw0", "rw", 0, false},
      {"wr0", "wr", 0, true},    {"rr0", "rr", 0, true},       {"none", nullptr, 0, true},
  };
  FragmentFile f(env_.dir(), "f.kts");
  for (const Case &c : cases) {
    const std::string container = std::string("d.") + c.container;
    // The "none" case writes no access value at all.
    if (c.access) PutText(container + ".access", c.access);
    PutText(container + ".k", "store");
    // Fragment names are short; the merge's new prefix "d" puts them under "d.<container>".
    f.Text(std::string(c.container) + ".k", "frag", 1000, c.frag_attr);
  }
  // An access value of the fragment is written (pass 0), and applies to
  // its container's values in the same merge.
  PutText("d.acc.k", "store");
  // The store says "ww", which would keep "d.acc.k", but the fragment's "wr" is written first and
  // decides instead. So "acc.k" gets in without the merge bit.
  PutText("d.acc.access", "ww");
  f.Text("acc.access", "wr");
  f.Text("acc.k", "frag");
  // Policy 1 is the defaults policy, judged per container by its access value.
  ASSERT_EQ(0u, Merge(f, nullptr, "d", 1));
  for (const Case &c : cases)
    EXPECT_EQ(c.written ? "frag" : "store", Get(std::string("d.") + c.container + ".k").text)
        << c.container;
  EXPECT_EQ("wr", Get("d.acc.access").text);
  EXPECT_EQ("frag", Get("d.acc.k").text);
}

// ---- iso_names -----------------------------------------------------------------

TEST_F(MergeTest, IsoNamesListsAreUnitedNotOverwritten) {
  struct Case {
    const char *container;
    std::vector<std::string> store;  // empty: no list in the store
    std::vector<std::string> frag;
    std::vector<std::string> result;
    bool written;
  } cases[] = {
      {"ac_bc", {"b", "c"}, {"a", "c"}, {"a", "b", "c"}, true},
      {"a_ab", {"a", "b"}, {"a"}, {"a", "b"}, false},
      {"new", {}, {"x", "y"}, {"x", "y"}, true},
      {"tail", {"a"}, {"b", "c"}, {"a", "b", "c"}, true},
      {"bytes", {"a\xff"}, {"a", "a\x01"}, {"a", "a\x01", "a\xff"}, true},
  };
  FragmentFile f(env_.dir(), "f.kts");
  for (const Case &c : cases) {
    const std::string name = std::string("i.") + c.container + ".iso_names";
    // Store lists carry stamp 777 and attr 0x4; fragment lists carry stamp 5000. A written result
    // must show neither stamp.
    if (!c.store.empty()) Put(name, KRT_LIST, ListOf(c.store), 777, 0x4);
    f.Put(std::string(c.container) + ".iso_names", KRT_LIST, ListOf(c.frag), 5000);
  }
  // Even under the overwrite policy, lists are united rather than replaced.
  ASSERT_EQ(0u, Merge(f, nullptr, "i", 2));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.container);
    Value v = Get(std::string("i.") + c.container + ".iso_names");
    // In "a_ab" the fragment adds nothing new, so the store list stays untouched with stamp 777.
    // In "bytes", "\x01" sorts before "\xff", so the names are ordered by unsigned byte value.
    EXPECT_EQ(ListOf(c.result), v.text);
    if (c.written) {
      EXPECT_NE(777u, v.last_wr);
      EXPECT_NE(5000u, v.last_wr);  // the time of the union
      EXPECT_EQ(kMerged, v.attr & kMerged);
    } else {
      EXPECT_EQ(777u, v.last_wr);
    }
  }
}

// A fragment is untrusted: its list may repeat a name or be out of order.
// The store's list must still come out ascending with each name once.
TEST_F(MergeTest, IsoNamesFromAnUnsortedOrRepeatingFragmentListStaySortedAndUnique) {
  struct Case {
    const char *container;
    std::vector<std::string> store;  // empty: no list in the store
    std::vector<std::string> frag;
    std::vector<std::string> result;
  } cases[] = {
      {"repeat", {"b"}, {"a", "a"}, {"a", "b"}},
      {"repeat_known", {"a", "c"}, {"b", "b", "c", "c"}, {"a", "b", "c"}},
      {"unsorted", {"b", "d"}, {"e", "c", "a"}, {"a", "b", "c", "d", "e"}},
      {"unsorted_new", {}, {"y", "x", "y"}, {"x", "y"}},
  };
  FragmentFile f(env_.dir(), "f.kts");
  for (const Case &c : cases) {
    const std::string name = std::string("u.") + c.container + ".iso_names";
    // Where the store has a list, it is already sorted; only the fragment side repeats or is out
    // of order.
    if (!c.store.empty()) Put(name, KRT_LIST, ListOf(c.store), 777);
    f.Put(std::string(c.container) + ".iso_names", KRT_LIST, ListOf(c.frag), 5000);
  }
  ASSERT_EQ(0u, Merge(f, nullptr, "u", 2));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.container);
    EXPECT_EQ(ListOf(c.result), Get(std::string("u.") + c.container + ".iso_names").text);
  }
}

// ---- buffers -------------------------------------------------------------------

TEST_F(MergeTest, ABufferMergeLeavesNoTemporaryFile) {
  FragmentFile f(env_.dir(), "buf.kts");
  f.Text("k", "from buffer");
  // The raw bytes of a finished fragment file are merged as a buffer, which goes through a
  // temporary file in TEMP.
  const std::string bytes = krptest::ReadFile(f.Close());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(0u, dll_KrpMergeIntoStore(bytes.data(), nullptr, uint32_t(bytes.size()), nullptr,
                                      "buf", 2));
  EXPECT_EQ("from buffer", Get("buf.k").text);
  EXPECT_TRUE(TempFiles().empty());
  // A failing merge removes it as well.
  EXPECT_EQ(87u, dll_KrpMergeIntoStore(bytes.data(), nullptr, uint32_t(bytes.size()), "zz",
                                       "buf", 2));
  EXPECT_TRUE(TempFiles().empty());
  const std::string junk(100, 'j');
  EXPECT_NE(0u, dll_KrpMergeIntoStore(junk.data(), nullptr, uint32_t(junk.size()), nullptr,
                                      "buf", 2));
  EXPECT_TRUE(TempFiles().empty());
}

// ---- delete list ----------------------------------------------------------------

TEST_F(MergeTest, DeleteListRemovesNamesAndWholeContainersOnly) {
  // "keepx" and "keep.x" check that refused patterns do not act as prefixes. "keep.c.*" names
  // check that "keep.c*" is not read as a container delete.
  for (const char *n : {"del.one", "del.two", "keep.c.a", "keep.c.b", "gone.c.a", "gone.c.b",
                        "keepx", "keep.x"})
    PutText(n, "v");
  FragmentFile f(env_.dir(), "f.kts");
  // The listed names are full store names: the new prefix "m" does not apply to them. "del.absent"
  // is skipped, "gone.c.*" removes that container, and the four other patterns are refused and
  // logged.
  f.DeleteList({"del.one", "del.two", "del.absent", "gone.c.*", "*", ".*", "keep*", "keep.c*"});
  f.Text("k", "1");
  // Bit 8 makes the merge act on the delete list; bit 2 is the overwrite policy for the rest.
  ASSERT_EQ(0u, Merge(f, nullptr, "m", 2 | 8));
  EXPECT_FALSE(Get("del.one").found);
  EXPECT_FALSE(Get("del.two").found);
  EXPECT_FALSE(Get("gone.c.a").found);
  EXPECT_FALSE(Get("gone.c.b").found);
  for (const char *n : {"keep.c.a", "keep.c.b", "keepx", "keep.x"}) EXPECT_TRUE(Get(n).found) << n;
  EXPECT_EQ("1", Get("m.k").text);
  const std::string log = Log();
  for (const char *refused : {"'*'", "'.*'", "'keep*'", "'keep.c*'"})
    EXPECT_NE(std::string::npos, log.find(std::string("delete item ") + refused)) << refused;
}

TEST_F(MergeTest, ADeleteListWithoutAnyListIsNothingToDo) {
  PutText("dl.a", "v");
  // 12 bytes: shorter than the type field; and exactly the type field.
  for (const std::string &stored : {std::string("KRT_LIST\0\0\0\0", 12), Stored(KRT_LIST, "")}) {
    FragmentFile f(env_.dir(), "f" + std::to_string(stored.size()) + ".kts");
    f.PutStored("__system.delete_list", stored);
    f.Text("k", "1");
    EXPECT_EQ(0u, Merge(f, nullptr, "dl", 2 | 8)) << stored.size();
    EXPECT_TRUE(Get("dl.a").found);
    EXPECT_EQ("1", Get("dl.k").text);
  }
}

// ---- use_defaults -----------------------------------------------------------------

TEST_F(MergeTest, UseDefaultsClearingDecidesPerVendor) {
  // "aa" qualifies ("r" second in its store access); "bb" does not ("ww"
  // in the store and in the fragment) and keeps its names although "aa"
  // came first.
  struct Vendor {
    const char *v;
    const char *store_access;
    const char *frag_access;
    bool cleared;
  } vendors[] = {{"aa", "wr", "ww", true}, {"bb", "ww", "ww", false}, {"cc", "ww", "rr", true}};
  FragmentFile f(env_.dir(), "f.kts");
  for (const Vendor &v : vendors) {
    const std::string base = std::string("vendor.") + v.v;
    PutText(base + ".x", "old");
    PutText(base + ".sub.access", "rr");
    PutText(base + ".access", v.store_access);
    // The name list holds full names. Clearing deletes "x", while the listed access value
    // survives.
    Put(base + ".iso_names", KRT_LIST, ListOf({base + ".sub.access", base + ".x"}));
    // The use_defaults marker triggers the clearing but is never written to the store.
    f.Text(base + ".use_defaults", "1");
    f.Text(base + ".access", v.frag_access);
  }
  ASSERT_EQ(0u, Merge(f, nullptr, nullptr, 1));
  for (const Vendor &v : vendors) {
    const std::string base = std::string("vendor.") + v.v;
    EXPECT_EQ(!v.cleared, Get(base + ".x").found) << v.v;
    EXPECT_TRUE(Get(base + ".sub.access").found) << v.v;  // access values stay
    EXPECT_FALSE(Get(base + ".use_defaults").found) << v.v;
  }
}

TEST_F(MergeTest, UseDefaultsNeverDeletesAPatternFromTheNameList) {
  PutText("vendor.p.x", "old");
  PutText("other.y", "keep");
  PutText("vendor.p.access", "wr");
  // The "*" entry is handled as a literal name, not a pattern, so "other.y" survives while the
  // listed "vendor.p.x" is removed.
  Put("vendor.p.iso_names", KRT_LIST, ListOf({"*", "vendor.p.x"}));
  FragmentFile f(env_.dir(), "f.kts");
  f.Text("vendor.p.use_defaults", "1");
  f.Text("vendor.p.access", "wr");
  ASSERT_EQ(0u, Merge(f, nullptr, nullptr, 1));
  EXPECT_FALSE(Get("vendor.p.x").found);
  EXPECT_TRUE(Get("other.y").found);
}

// ---- untrusted fragments -------------------------------------------------------------

TEST_F(MergeTest, ShortOrOddSystemValuesAreAbsentNotRead) {
  FragmentFile f(env_.dir(), "f.kts");
  // A recorded prefix of three bytes is treated as absent, so "kk" is merged under its short name.
  f.PutStored("__system.blob_fullpath", "abc");  // shorter than the type field
  f.Text("kk", "1");
  // A LIST-typed "iso_names" value too short for its type field is not written.
  f.PutStored("iso_names", "xyz", 1000, 0, KRT_LIST);
  ASSERT_EQ(0u, Merge(f, nullptr, nullptr, 0x1000 | 0x2));
  EXPECT_EQ("1", Get("kk").text);
  EXPECT_FALSE(Get("iso_names").found);
}

// ---- allocation failures ----------------------------------------------------------

// Each allocation of a merge (the host's in this process included) made to
// fail in turn: a merge that reports success has written every value.
TEST_F(MergeTest, AnAllocationFailureIsNeverReportedAsSuccess) {
  FragmentFile f(env_.dir(), "alloc.kts");
  f.Text("k", "v", 1500);
  f.Text("d.e", std::string(600, 'w'), 1500);  // above the first read's size
  // A list entry forces a union, so the union's own allocations are among those made to fail too.
  f.Put("c.iso_names", KRT_LIST, ListOf({"a", "c"}), 1500);
  const std::string path = f.Close();
  constexpr uint32_t kMaxAllocations = 2000;
  uint32_t n = 1;
  for (; n <= kMaxAllocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    const std::string p = "al" + std::to_string(n);
    // Each round merges under a fresh prefix "al<n>" with store list {b, c}. A successful merge
    // must therefore give exactly {a, b, c}.
    Put(p + ".c.iso_names", KRT_LIST, ListOf({"b", "c"}));
    KstTestAllocFailAt(n);
    const uint32_t rc = MergePath(path, nullptr, p.c_str(), 2);
    // `KstTestAllocArmed` is read before disarming. If it is still armed, allocation n was never
    // reached and the merge ran through with no failure.
    const bool reached = !KstTestAllocArmed();
    KstTestAllocFailAt(0);
    if (rc == 0) {
      EXPECT_EQ("v", Get(p + ".k").text);
      EXPECT_EQ(std::string(600, 'w'), Get(p + ".d.e").text);
      EXPECT_EQ(ListOf({"a", "b", "c"}), Get(p + ".c.iso_names").text);
    }
    // The loop stops once an n beyond the merge's last allocation is reached, so every earlier
    // allocation has failed once; it also stops at the first failed check.
    if (!reached || HasFailure()) break;
  }
  // Fails if the merge needed more than 2000 allocations, since the loop then ended without having
  // tried every one.
  EXPECT_LE(n, kMaxAllocations);
}

TEST_F(MergeTest, AnAllocationFailureInTheUseDefaultsClearingIsNeverReportedAsSuccess) {
  FragmentFile f(env_.dir(), "alloc_ud.kts");
  f.Text("vendor.ud.use_defaults", "1");
  f.Text("vendor.ud.access", "wr");
  f.Text("vendor.ud.k", "new");
  const std::string path = f.Close();
  constexpr uint32_t kMaxAllocations = 2000;
  uint32_t n = 1;
  for (; n <= kMaxAllocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    // No prefix is used here, so the store state is rebuilt before each round. A failed merge may
    // have removed "x" or replaced "k".
    PutText("vendor.ud.x", "old");
    PutText("vendor.ud.k", "old");
    PutText("vendor.ud.access", "wr");
    Put("vendor.ud.iso_names", KRT_LIST, ListOf({"vendor.ud.k", "vendor.ud.x"}));
    KstTestAllocFailAt(n);
    const uint32_t rc = MergePath(path, nullptr, nullptr, 1);
    const bool reached = !KstTestAllocArmed();
    KstTestAllocFailAt(0);
    if (rc == 0) {
      EXPECT_FALSE(Get("vendor.ud.x").found);
      EXPECT_EQ("new", Get("vendor.ud.k").text);
    }
    if (!reached || HasFailure()) break;
  }
  EXPECT_LE(n, kMaxAllocations);
}

// ---- a host killed half-way ---------------------------------------------------------

constexpr int kKillValues = 10000;

// Lengths vary with i, up to about 306 bytes, which stays under the 1024-byte read buffer used
// after the kill. The "old"/"new" start tells the two values apart.
std::string OldValue(int i) { return "old " + std::to_string(i) + std::string(i % 300, 'o'); }
std::string NewValue(int i) { return "new " + std::to_string(i) + std::string(i % 250, 'n'); }

// A child process that hosts the service. It writes "ready" to the file named by its first
// argument once the host is up, then waits until killed. Exit code 3 means initialisation failed.
KRP_CHILD_ROLE_FN(merge_host) {
  KRP_HLIBCTX ctx = nullptr;
  if (dll_KrpInitializeKrpLib(&ctx) != 0 || dll_KrpFlagMtClientAsAvailable() != 0) return 3;
  krptest::WriteFile(args.at(0), "ready");
  for (;;) pause();
}

// A child that runs the merge of the fragment at its first argument under prefix "kill". It exits
// 1 if the merge fails and 0 if it succeeds.
KRP_CHILD_ROLE_FN(merge_client) {
  return static_cast<int>(MergePath(args.at(0), nullptr, "kill", 2) != 0);
}

TEST(MergeKill, AHostKilledHalfWayLeavesEveryValueOldOrNewAndTheStoreClean) {
  krptest::TestEnv env;
  MtSetTimeouts(3000, 3000, 300);
  const std::string ready = env.dir() + "/ready";
  pid_t host = krptest::SpawnRole("merge_host", {ready});
  // Waits for the host's ready file, failing if the host process ends first.
  while (krptest::ReadFile(ready).empty()) {
    ASSERT_EQ(0, waitpid(host, nullptr, WNOHANG)) << "the host ended early";
    usleep(1000);
  }
  // The old values go into the spawned host's store through this process's client connection.
  for (int i = 0; i < kKillValues; ++i) PutText("kill.v" + std::to_string(i), OldValue(i));
  FragmentFile f(env.dir(), "big.kts");
  for (int i = 0; i < kKillValues; ++i) f.Text("v" + std::to_string(i), NewValue(i));
  pid_t client = krptest::SpawnRole("merge_client", {f.Close()});
  // Kill the host a few milliseconds after the merge's first write shows;
  // the merge of all values takes far longer than that.
  // The walk's order is the fragment's listing order: look at a few
  // values spread over the names in turn.
  constexpr int kProbes = 16;
  // Cycles over 16 names spaced 625 apart, and stops as soon as one reads "new" or the client has
  // ended.
  for (int p = 0; waitpid(client, nullptr, WNOHANG) == 0; p = (p + 1) % kProbes) {
    const std::string probe = "kill.v" + std::to_string(p * (kKillValues / kProbes));
    if (Get(probe).text.rfind("new", 0) == 0) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The host is killed with SIGKILL, so it gets no chance to finish or close the store.
  kill(host, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, krptest::WaitChild(host));
  // The client may still be waiting on the dead host, so it is killed as well.
  kill(client, SIGKILL);
  krptest::WaitChild(client);
  // The connection to the killed host is dropped before the store file is opened directly with the
  // engine.
  MtClientDisconnect();

  TsStore *s = nullptr;
  const std::string folder = env.root() + "/resources/";
  ASSERT_EQ(0u, StoreInit(&s, (folder + "store.kts").c_str(), nullptr, nullptr, 0));
  int fresh = 0;
  for (int i = 0; i < kKillValues; ++i) {
    const std::string name = "kill.v" + std::to_string(i);
    char buf[1024];
    uint32_t size = sizeof buf, lw, at, co;
    ASSERT_EQ(0u, StoreRead(s, name.c_str(), buf, &size, &lw, &at, &co)) << name;
    ASSERT_GE(size, KRP_TYPE_FIELD_SIZE) << name;
    KstUnscrambleData(KST_SCRAMBLE_KEY, buf, size);
    // The length excludes the type field and the TEXT terminating zero.
    std::string text(buf + KRP_TYPE_FIELD_SIZE, size - KRP_TYPE_FIELD_SIZE - 1);
    bool is_new = text == NewValue(i);
    // Every value must be wholly old or wholly new; no value may be torn or lost.
    EXPECT_TRUE(is_new || text == OldValue(i)) << name;
    fresh += is_new;
  }
  EXPECT_GT(fresh, 0);
  // Whether the kill came before the last write depends on the scheduler:
  // recorded, not asserted.
  RecordProperty("values_new_after_kill", fresh);
  // The engine recorded no failed read while all 10000 values were read back.
  EXPECT_EQ(0u, s->failed_reads);
  EXPECT_EQ(0u, StoreExit(s));
}

}  // namespace
