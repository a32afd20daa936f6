// The index a process keeps for direct reads of several names: every answer
// equals the scan's, whatever another process did to the file between two
// reads of this one.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "store_direct_index.h"
#include "store_fixture.h"
#include "store_maint.h"

namespace {

// What one read of several names gave.
struct Answer {
  uint32_t rc = 0;
  std::vector<TsForceName> names;
  std::string data;
  bool has_data = false;

  bool operator==(const Answer &o) const {
    if (rc != o.rc || data != o.data || has_data != o.has_data) return false;
    for (size_t i = 0; i < names.size(); ++i) {
      const TsForceName &a = names[i], &b = o.names[i];
      if (a.found != b.found || a.has_children != b.has_children || a.size != b.size ||
          a.last_wr != b.last_wr || a.attr != b.attr || a.consumer != b.consumer)
        return false;
    }
    return true;
  }
};

std::ostream &operator<<(std::ostream &os, const Answer &a) {
  os << "rc " << a.rc << " data '" << a.data << "'";
  for (auto &n : a.names)
    os << " [" << n.name << (n.found ? " found" : "") << (n.has_children ? " children" : "")
       << " size " << n.size << "]";
  return os;
}

class DirectIndex : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    TsDirectIndexForget();
  }
  void TearDown() override {
    TsDirectIndexForget();
    StoreFixture::TearDown();
  }
  Answer ReadNames(const std::vector<std::string> &names) {
    Answer a;
    for (auto &n : names) a.names.push_back(TsForceName{n.c_str(), false, false, 0, 0, 0, 0});
    void *data = nullptr;
    a.rc = StoreForceReadNames(path_.c_str(), a.names.data(), uint32_t(a.names.size()), &data);
    if (data) {
      a.has_data = true;
      for (auto &n : a.names)
        if (n.found) {
          a.data.assign(static_cast<char *>(data), n.size);
          break;
        }
      KstFreeMem(data, 0);
    }
    return a;
  }
  // The same read by the scan alone.
  Answer Scanned(const std::vector<std::string> &names) {
    TsDirectIndexSetEnabled(false);
    Answer a = ReadNames(names);
    TsDirectIndexSetEnabled(true);
    return a;
  }
  static TsDirectIndexStats Stats() {
    TsDirectIndexStats s;
    TsDirectIndexGetStats(&s);
    return s;
  }
  uint32_t FWrite(const std::string &name, const std::string &data) {
    uint32_t size = uint32_t(data.size()), lw = 0x55, attr = 0, co = 1;
    return StoreForceWrite(path_.c_str(), name.c_str(), data.data(), &size, &lw, &attr, &co);
  }
  // Runs `change` in a child process and waits for it; the child's failures
  // show in its exit code.
  void InChild(const std::function<bool()> &change) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(change() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's change failed";
  }
  // The engine, in a child: open, act, close.
  bool WithEngine(const std::function<bool(TsStore *)> &act) {
    TsStore *s = nullptr;
    if (StoreInit(&s, (folder_ + "t.kts").c_str(), nullptr, nullptr, 0) != 0) return false;
    bool ok = act(s);
    return StoreExit(s) == 0 && ok;
  }
  static bool EngineWrite(TsStore *s, const std::string &name, const std::string &data) {
    return StoreWrite(s, name.c_str(), data.data(), uint32_t(data.size()), 0x99, 0, 1) == 0;
  }
};

const std::vector<std::string> kQueries = {"v.a", "v.b",   "v.new", "c.x", "c",
                                           "solo", "v.big", "v",     "c.x.y"};

void Seed(DirectIndex *t, TsStore **s, const std::string &folder) {
  ASSERT_EQ(StoreInit(s, (folder + "t.kts").c_str(), nullptr, nullptr, 0), 0u);
  for (auto &o : std::vector<std::pair<std::string, std::string>>{
           {"v.a", "alpha"},
           {"v.b", "bravo"},
           {"c.x.y", "deep"},
           {"solo", "one"},
           {"v.big", std::string(300, 'B')},
           {"v.gone", "was here"}}) {
    ASSERT_EQ(StoreWrite(*s, o.first.c_str(), o.second.data(), uint32_t(o.second.size()), 1, 0, 2),
              0u);
  }
  ASSERT_EQ(StoreDelete(*s, "v.gone"), 0u);
  ASSERT_EQ(StoreExit(*s), 0u);
  *s = nullptr;
  (void)t;
}

TEST_F(DirectIndex, EveryReadAfterAnotherProcessChangedTheFileIsTheScansAnswer) {
  struct Case {
    const char *what;
    std::function<bool()> change;
    std::function<void(const Answer &)> check;
  };
  const std::vector<Case> cases = {
      {"a record deleted",
       [this] {
         return WithEngine([](TsStore *s) { return StoreDelete(s, "v.a") == 0; });
       },
       [](const Answer &a) { EXPECT_FALSE(a.names[0].found); }},
      {"the only name below a container deleted",
       [this] {
         return WithEngine([](TsStore *s) { return StoreDelete(s, "c.x.y") == 0; });
       },
       [](const Answer &a) {
         EXPECT_FALSE(a.names[3].has_children);
         EXPECT_FALSE(a.names[4].has_children);
       }},
      {"rewritten in place by a direct writer",
       [this] { return FWrite("v.a", "ALPHA") == 0; },
       [](const Answer &a) { EXPECT_EQ(a.data, "ALPHA"); }},
      {"rewritten in place by the engine with a shorter value",
       [this] {
         return WithEngine([](TsStore *s) { return EngineWrite(s, "v.a", "al"); });
       },
       [](const Answer &a) { EXPECT_EQ(a.data, "al"); }},
      {"moved by a larger value",
       [this] { return FWrite("v.a", std::string(200, 'L')) == 0; },
       [](const Answer &a) { EXPECT_EQ(a.data, std::string(200, 'L')); }},
      {"a new name appended",
       [this] {
         return WithEngine([](TsStore *s) { return EngineWrite(s, "v.new", "fresh"); });
       },
       [](const Answer &a) { EXPECT_TRUE(a.names[2].found); }},
      {"a name appended below a plain object",
       [this] { return FWrite("solo.kid", "k") == 0; },
       [](const Answer &a) { EXPECT_TRUE(a.names[5].has_children); }},
      {"packed",
       [this] {
         return WithEngine([](TsStore *s) {
           return StoreDelete(s, "v.a") == 0 && StorePackStoreFile(s) == 0;
         });
       },
       [](const Answer &a) {
         EXPECT_FALSE(a.names[0].found);
         EXPECT_TRUE(a.names[1].found);
       }},
      {"packed, then grown past its old end",
       [this] {
         return WithEngine([](TsStore *s) {
           bool ok = StoreDelete(s, "v.a") == 0 && StorePackStoreFile(s) == 0;
           for (int i = 0; ok && i < 40; ++i)
             ok = EngineWrite(s, "w.n" + std::to_string(i), std::string(40, 'w'));
           return ok && EngineWrite(s, "v.new", "after the pack");
         });
       },
       [](const Answer &a) {
         EXPECT_FALSE(a.names[0].found);
         EXPECT_TRUE(a.names[2].found);
       }},
      {"replaced by another file",
       [this] {
         std::string other = folder_ + "other/";
         if (mkdir(other.c_str(), 0700) != 0) return false;
         TsStore *s = nullptr;
         if (StoreInit(&s, (other + "t.kts").c_str(), nullptr, nullptr, 0) != 0) return false;
         bool ok = EngineWrite(s, "v.new", "elsewhere") && EngineWrite(s, "v.b", "b2");
         if (StoreExit(s) != 0 || !ok) return false;
         return rename((other + "t.kts").c_str(), path_.c_str()) == 0;
       },
       [](const Answer &a) {
         EXPECT_FALSE(a.names[0].found);
         EXPECT_TRUE(a.names[2].found);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TsDirectIndexForget();
    std::remove(path_.c_str());
    TsStore *s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Seed(this, &s, folder_));
    const Answer before = ReadNames(kQueries);
    ASSERT_EQ(before, Scanned(kQueries));
    ASSERT_EQ(before.data, "alpha");
    ReadNames(kQueries);  // the index is built now
    const TsDirectIndexStats s0 = Stats();
    ASSERT_NO_FATAL_FAILURE(InChild(c.change));
    const Answer after = ReadNames(kQueries);
    const TsDirectIndexStats s1 = Stats();
    EXPECT_EQ(s1.served, s0.served + 1) << "the index answered";
    EXPECT_EQ(after, Scanned(kQueries));
    c.check(after);
    std::string other = folder_ + "other";
    rmdir(other.c_str());
  }
}

// The pack drops the deleted 'v.gone' (123 bytes) and the write puts a
// record of exactly that length back: the file ends where it ended, and only
// its header tells that it was rewritten.
TEST_F(DirectIndex, APackAndAWriteThatEndWhereTheFileEndedAreSeen) {
  TsStore *s = nullptr;
  ASSERT_NO_FATAL_FAILURE(Seed(this, &s, folder_));
  const size_t size = Bytes().size();
  ASSERT_FALSE(ReadNames({"v.new"}).names[0].found);
  ASSERT_NO_FATAL_FAILURE(InChild([this] {
    return WithEngine([](TsStore *s) {
      return StorePackStoreFile(s) == 0 && EngineWrite(s, "v.new", "fresh1234");
    });
  }));
  ASSERT_EQ(Bytes().size(), size);
  const Answer a = ReadNames({"v.new"});
  EXPECT_TRUE(a.names[0].found);
  EXPECT_EQ(a.data, "fresh1234");
}

// A pack killed after it rewrote the header and part of the records: the
// index never answers from the half-packed file, the backup is read.
TEST_F(DirectIndex, AnInterruptedPackIsReadFromItsBackup) {
  TsStore *s = nullptr;
  ASSERT_NO_FATAL_FAILURE(Seed(this, &s, folder_));
  const std::string orig = Bytes();
  ASSERT_EQ(ReadNames({"v.big"}).data, std::string(300, 'B'));
  const std::string backup = folder_ + "store.old", marker = folder_ + "t.packing";
  krptest::WriteFile(backup, orig);
  krptest::WriteFile(marker, PackMarker(backup, orig));
  std::string half = orig;
  TsHeaderFields f{};
  f.pack_time = 12345;
  TsEncodeFileHeaderV4(reinterpret_cast<uint8_t *>(&half[0]), f);
  half.replace(kTsFileHeaderLenV4 + 20, 40, std::string(40, 'p'));
  SetBytes(half);
  const uint64_t declined = Stats().declined;
  const Answer a = ReadNames({"v.big", "v.a"});
  EXPECT_EQ(a.rc, 0u);
  EXPECT_EQ(a.data, std::string(300, 'B'));
  EXPECT_TRUE(a.names[1].found);
  EXPECT_GT(Stats().declined, declined);
  EXPECT_TRUE(Bytes() == half) << "a reader changes nothing";
}

TEST_F(DirectIndex, AnswersEqualTheScansForNamesAndContainers) {
  ASSERT_EQ(Open(), 0u);
  for (const char *n : {"a", "a.b.c", "ab.c", "a.bc", "x..y", "x.", "dup", "k.l.m.n", "deep.z"})
    ASSERT_EQ(Write(n, std::string("v:") + n), 0u);
  ASSERT_EQ(Write("dup", std::string(100, 'd')), 0u);  // moved
  ASSERT_EQ(StoreDelete(s_, "deep.z"), 0u);
  Close();
  const std::vector<std::string> queries = {"a",   "a.b", "ab",  "a.bc",  "x",   "x.",    "x..y",
                                            "dup", "k",   "k.l", "k.l.m", "deep", "none", "a.b.c"};
  std::vector<Answer> indexed;
  for (const std::string &q : queries) indexed.push_back(ReadNames({q}));
  const Answer all = ReadNames(queries);
  EXPECT_EQ(Stats().served, queries.size() + 1);
  EXPECT_EQ(Stats().builds, 1u);
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    EXPECT_EQ(indexed[i], Scanned({queries[i]}));
  }
  EXPECT_EQ(all, Scanned(queries));
}

TEST_F(DirectIndex, TornTailIsTheEndAndIsSeenOnceWrittenOverWithARecordOfTheSameLength) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(Write("v.a", "alpha"), 0u);
  Close();
  // The write below appends one record of 76 + 4 + 5 + 32 bytes; the torn
  // tail is a record for another name that claims more and holds exactly as
  // many, so the file has the same size before and after that write.
  const std::string next = Record(4, "t.b", "12345");
  std::string torn = Record(4, "t.a", std::string(1000, 'T')).substr(0, next.size());
  SetBytes(Bytes() + torn);
  const size_t size = Bytes().size();
  Answer a = ReadNames({"t.a", "t.b", "v.a"});
  EXPECT_EQ(a, Scanned({"t.a", "t.b", "v.a"}));
  EXPECT_FALSE(a.names[0].found);
  EXPECT_EQ(a.data, "alpha");
  ReadNames({"v.a"});
  ASSERT_NO_FATAL_FAILURE(InChild([&] { return FWrite("t.b", "12345") == 0; }));
  ASSERT_EQ(Bytes().size(), size);
  a = ReadNames({"t.a", "t.b"});
  EXPECT_EQ(a, Scanned({"t.a", "t.b"}));
  EXPECT_EQ(a.data, "12345");
}

TEST_F(DirectIndex, ReadsDamagedOrUnusualFilesExactlyAsTheScanDoes) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(Write("v.a", "alpha"), 0u);
  Close();
  ReadNames({"v.a"});
  // Data that fail their digest, once the index has the record.
  std::string b = Bytes();
  b[kTsFileHeaderLenV4 + 76 + 4] ^= 1;
  SetBytes(b);
  Answer a = ReadNames({"v.a"});
  EXPECT_EQ(a.rc, KRP_ERR_DIGEST);
  EXPECT_EQ(a, Scanned({"v.a"}));
  // A missing file, a zero-byte file, a wrong magic.
  for (const std::string &bytes : {std::string(), std::string("not a store at all, no")}) {
    SetBytes(bytes);
    EXPECT_EQ(ReadNames({"v.a"}), Scanned({"v.a"}));
  }
  std::remove(path_.c_str());
  EXPECT_EQ(ReadNames({"v.a"}).rc, KRP_ERR_FILE_NOT_FOUND);
}

TEST_F(DirectIndex, AFileHeldByAWriterIsLeftToTheScan) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(Write("v.a", "alpha"), 0u);
  Close();
  ReadNames({"v.a"});
  KST_HFILE h = KST_INVALID_HFILE;
  ASSERT_EQ(KstOpenRWFile(path_.c_str(), &h), 0u);
  const uint64_t declined = Stats().declined;
  EXPECT_EQ(ReadNames({"v.a"}).rc, KRP_ERR_SHARING_VIOLATION);
  EXPECT_GT(Stats().declined, declined);
  KstCloseFile(h);
  EXPECT_EQ(ReadNames({"v.a"}).data, "alpha");
}

TEST_F(DirectIndex, AForkedChildForgetsTheIndexAndBuildsItsOwn) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(Write("v.a", "alpha"), 0u);
  Close();
  ASSERT_EQ(ReadNames({"v.a"}).data, "alpha");
  ASSERT_GT(Stats().names, 0u);
  InChild([&] {
    if (Stats().names != 0 || Stats().bytes != 0) return false;
    if (FWrite("v.a", "child") != 0) return false;
    Answer a = ReadNames({"v.a"});
    return a.data == "child" && Stats().builds == 1;
  });
  EXPECT_EQ(ReadNames({"v.a"}).data, "child");
}

// Several threads read while another writes increasing values; a reader
// never sees a value older than one whose write had returned before its read
// began, and never one that was not written.
TEST_F(DirectIndex, ThreadsReadingWhileAWriterWritesSeeEveryReturnedWrite) {
  const int kWrites = getenv("KRP_TEST_LONG") ? 200 : 12;
  const int kReaders = 4;
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(Write("n.k", "00000000"), 0u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Write("n.f" + std::to_string(i), "filler"), 0u);
  Close();
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, served{0};
  auto reader = [&] {
    while (!done.load()) {
      const int floor = published.load();
      Answer a = ReadNames({"n.k", "n"});
      if (a.rc == KRP_ERR_SHARING_VIOLATION) continue;  // the writer held the file
      const int got = a.rc == 0 && a.names[0].found ? std::atoi(a.data.c_str()) : -1;
      if (got < floor || got > kWrites || !a.names[1].has_children) ++bad;
      ++served;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) threads.emplace_back(reader);
  for (int i = 1; i <= kWrites; ++i) {
    char v[16];
    std::snprintf(v, sizeof v, "%08d", i);
    // A larger value every few writes moves the record.
    std::string value = i % 4 ? std::string(v) : std::string(v) + std::string(i, ' ');
    uint32_t rc;
    while ((rc = FWrite("n.k", value)) == KRP_ERR_SHARING_VIOLATION) {
    }
    ASSERT_EQ(rc, 0u);
    published.store(i);
    usleep(2000);
  }
  done.store(true);
  for (auto &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(served.load(), 0);
}

}  // namespace

// Two packs with a close after each, quick enough to fall into one second:
// between them one name goes and another of the same record length comes,
// so the packed file has the same length and the same counts as before.
// The header must still tell the second pack from the first, or the name
// written in between is missing from the index. Repeated, since the two
// packs straddle a second boundary now and then.
TEST_F(DirectIndex, ANameWrittenBetweenTwoPacksInOneSecondIsFound) {
  const auto pack_after = [this](const std::string &gone, const std::string &added) {
    return WithEngine([&](TsStore *s) {
      if (!gone.empty() && StoreDelete(s, gone.c_str()) != 0) return false;
      return EngineWrite(s, added, "same5") && StorePackStoreFile(s) == 0;
    });
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    TsDirectIndexForget();
    std::remove(path_.c_str());
    ASSERT_NO_FATAL_FAILURE(InChild([&] { return pack_after("", "v.b") && pack_after("", "v.a"); }));
    const std::string before = Bytes();
    ASSERT_FALSE(ReadNames({"v.c"}).names[0].found);
    ASSERT_NO_FATAL_FAILURE(InChild([&] { return pack_after("v.a", "v.c"); }));
    ASSERT_EQ(Bytes().size(), before.size());
    const Answer a = ReadNames({"v.c"});
    EXPECT_EQ(a, Scanned({"v.c"}));
    EXPECT_TRUE(a.names[0].found);
    EXPECT_EQ(a.data, "same5");
  }
}

// A store created afresh over the old file (same inode) twice within one
// second, each time with two objects of one record length: the new file has
// the old one's length and counts. Its header must still differ, or the
// index takes it for the old file and misses the name only the new one has.
// Repeated, since the two creations straddle a second boundary now and then.
TEST_F(DirectIndex, AStoreCreatedAgainOverTheFileWithinOneSecondIsIndexedAnew) {
  const auto create_with = [this](const std::string &a, const std::string &b) {
    TsStore *s = nullptr;
    if (StoreInit(&s, (folder_ + "t.kts").c_str(), nullptr, nullptr, kTsOpenCreate) != 0)
      return false;
    const bool ok = EngineWrite(s, a, "same5") && EngineWrite(s, b, "same5");
    return StoreExit(s) == 0 && ok;
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    TsDirectIndexForget();
    std::remove(path_.c_str());
    ASSERT_NO_FATAL_FAILURE(InChild([&] { return create_with("v.a", "v.b"); }));
    const size_t size = Bytes().size();
    ASSERT_FALSE(ReadNames({"v.c"}).names[0].found);
    ASSERT_NO_FATAL_FAILURE(InChild([&] { return create_with("v.b", "v.c"); }));
    ASSERT_EQ(Bytes().size(), size);
    const Answer a = ReadNames({"v.c"});
    EXPECT_EQ(a, Scanned({"v.c"}));
    EXPECT_EQ(a.data, "same5");
  }
}
