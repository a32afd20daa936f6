// Writes and deletes, each in server mode (a host in this process) and in
// direct mode (the host stopped, the store file written directly) where
// both exist. Fixtures are written through the host before the mode is set.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "krplib.h"
#include "resource.h"
#include "test_support.h"

namespace {

enum class Mode { kServer, kDirect };

// Supplies the suffix gtest appends to each generated test name, so every test appears once as
// .../Server and once as .../Direct.
std::string ModeName(const testing::TestParamInfo<Mode> &i) {
  return i.param == Mode::kServer ? "Server" : "Direct";
}

// The text is written with strlen as its length, so the stored value gets its terminator from the
// setter and not from this length.
struct Fixture {
  const char *name;
  const char *text;
};

class WriteTest : public testing::TestWithParam<Mode> {
 protected:
  // Uninitializes only while ctx_ is set; Setup clears ctx_ after stopping the host in direct
  // mode, so the host is never uninitialized twice.
  void TearDown() override {
    if (ctx_) dll_KrpUninitializeKrpLib(&ctx_);
  }
  // Must run first in every test: the library is initialized and flagged available, fixtures are
  // written through that host, and only then does direct mode stop it. Fixtures therefore exist in
  // both modes.
  void Setup(const std::vector<Fixture> &objs) {
    ASSERT_EQ(0u, dll_KrpInitializeKrpLib(&ctx_));
    ASSERT_EQ(0u, dll_KrpFlagMtClientAsAvailable());
    for (const auto &o : objs)
      ASSERT_EQ(0u, dll_KrpSetString(o.name, uint32_t(strlen(o.text)), o.text, nullptr, nullptr))
          << o.name;
    // From here on, direct-mode calls find no host; 0x141001 is also what the direct-mode delete
    // and timestamped-write checks below expect.
    if (GetParam() == Mode::kDirect) {
      ASSERT_EQ(0u, dll_KrpUninitializeKrpLib(&ctx_));
      ctx_ = nullptr;
      ASSERT_EQ(0x141001u, dll_KrpIsMtAvailable());
    }
    dll_KrpRelease();
  }
  // The size reported back includes the stored terminator, so a stored "abc" returns as "abc\0".
  // On failure the text is empty and the code goes to rc_out, which is how callers tell an absent
  // name from an empty value.
  static std::string Get(const char *name, uint32_t *rc_out = nullptr) {
    char buf[128] = {0};
    uint32_t size = sizeof buf;
    uint32_t rc = dll_KrpGetString(name, &size, buf);
    if (rc_out) *rc_out = rc;
    return rc == 0 ? std::string(buf, size) : std::string();
  }
  // Declared before ctx_, and TearDown runs before members are destroyed, so the library is
  // uninitialized while env_ still exists.
  krptest::TestEnv env_;
  KRP_HLIBCTX ctx_ = nullptr;
};

TEST_P(WriteTest, StringsAreStoredWithTheirTerminatorAndReadBack) {
  Setup({});
  // The name's surrounding space and tab are not part of the key: the value is read back as
  // "vendor.w.s".
  EXPECT_EQ(0u, dll_KrpSetString(" vendor.w.s\t", 3, "abc", nullptr, nullptr));
  EXPECT_EQ(std::string("abc\0", 4), Get("vendor.w.s"));  // 16 + 3 + terminator
  // A zero length with null data is accepted; reading it back gives size 0 and a zeroed first
  // byte.
  EXPECT_EQ(0u, dll_KrpSetString("vendor.w.empty", 0, nullptr, nullptr, nullptr));
  char buf[4] = {'x', 'x', 'x', 'x'};
  uint32_t size = sizeof buf;
  EXPECT_EQ(0u, dll_KrpGetString("vendor.w.empty", &size, buf));
  EXPECT_EQ(0u, size);  // the type field alone
  EXPECT_EQ(0, buf[0]);
  // Overwrite with a longer value (direct: the old record moves).
  std::string longer(300, 'z');
  EXPECT_EQ(0u, dll_KrpSetString("vendor.w.s", uint32_t(longer.size()), longer.c_str(), nullptr,
                                 nullptr));
  void *p = nullptr;
  uint32_t type = 0;
  // The allocated copy reports 300 characters plus the terminator, 301, and must be released with
  // dll_KrpFreeMem.
  EXPECT_EQ(0u, dll_KrpGetResourceAlloc("vendor.w.s", &size, &p, &type, nullptr, nullptr));
  EXPECT_EQ(301u, size);
  EXPECT_EQ(KRT_TEXT, type);
  dll_KrpFreeMem(p);
}

TEST_P(WriteTest, ArgumentsAndNamesAreCheckedBeforeAnythingIsWritten) {
  Setup({});
  // The attributes field 0x1000000 is refused with 87 in the table below.
  const KrpAttributes too_wide{0, 0x1000000};
  struct Case {
    uint32_t type;
    const char *name;
    const KrpAttributes *attrs;
    uint32_t expect;
  } cases[] = {
      {0, "vendor.a", nullptr, 87},       {KRT_TEXT, nullptr, nullptr, 87},
      {KRT_TEXT, "", nullptr, 0x370001},  {KRT_ANY, "vendor.a", nullptr, 0x370002},
      {KRT_CONTAINER, "vendor.a", nullptr, 87}, {KRT_TEXT, "vendor.a", &too_wide, 87},
      {KRT_TEXT, ".a", nullptr, 87},      {KRT_TEXT, "a.", nullptr, 87},
      {KRT_TEXT, "ab", nullptr, 87},      {KRT_TEXT, "http://x.y", nullptr, 1},
      {5, "vendor.a", nullptr, 1},
  };
  // Each case writes one byte "x"; the expected code shows which check stops it, and the final Get
  // shows none of them wrote "vendor.a".
  for (const auto &c : cases)
    EXPECT_EQ(c.expect, dll_KrpSetResource(c.type, c.name, 1, "x", c.attrs, nullptr))
        << (c.name ? c.name : "(null)") << " type " << c.type;
  // Data that is null while the length is 1 is refused.
  EXPECT_EQ(87u, dll_KrpSetResource(KRT_TEXT, "vendor.a", 1, nullptr, nullptr, nullptr));
  std::string last(80, 'l');
  // A last name part of 80 characters is refused with 0x37000F, as is the 260-character name
  // below.
  EXPECT_EQ(0x37000Fu, dll_KrpSetString(("vendor." + last).c_str(), 1, "x", nullptr, nullptr));
  std::string whole = "vendor." + std::string(253, 'n');  // 260 characters
  EXPECT_EQ(0x37000Fu, dll_KrpSetString(whole.c_str(), 1, "x", nullptr, nullptr));
  uint32_t rc = 0;
  Get("vendor.a", &rc);
  EXPECT_EQ(0x370001u, rc);
}

// 4000000000 lies above the int32 range, so the UTC round trip shows it is kept unsigned; the
// Boolean 2 reads back as 1 while 0 stays 0.
TEST_P(WriteTest, TypedSettersStoreCanonicalText) {
  Setup({});
  int32_t i = 0;
  uint32_t u = 0, b = 0;
  EXPECT_EQ(0u, dll_KrpSetInteger("vendor.t.i", -7, nullptr, nullptr));
  EXPECT_EQ(0u, dll_KrpGetInteger("vendor.t.i", &i));
  EXPECT_EQ(-7, i);
  EXPECT_EQ(0u, dll_KrpSetUTC("vendor.t.u", 4000000000u, nullptr, nullptr));
  EXPECT_EQ(0u, dll_KrpGetUTC("vendor.t.u", &u));
  EXPECT_EQ(4000000000u, u);
  EXPECT_EQ(0u, dll_KrpSetBoolean("vendor.t.b", 2, nullptr, nullptr));
  EXPECT_EQ(0u, dll_KrpGetBoolean("vendor.t.b", &b));
  EXPECT_EQ(1u, b);
  EXPECT_EQ(0u, dll_KrpSetBoolean("vendor.t.b", 0, nullptr, nullptr));
  EXPECT_EQ(0u, dll_KrpGetBoolean("vendor.t.b", &b));
  EXPECT_EQ(0u, b);
  const uint8_t img[2] = {1, 2};
  EXPECT_EQ(0u, dll_KrpSetImage("vendor.t.img", 2, img, nullptr, nullptr));
  uint8_t got[4];
  uint32_t size = sizeof got;
  EXPECT_EQ(0u, dll_KrpGetImage("vendor.t.img", &size, got));
  // The image reads back as exactly its 2 bytes, with no terminator added as strings get.
  EXPECT_EQ(2u, size);
}

TEST_P(WriteTest, AttributesAndAccessTextTravelWithTheValue) {
  Setup({});
  const KrpAttributes a{5, 0x1234};
  // The access text "rw" travels with the value and is stored under the sibling name ending in
  // ".access".
  EXPECT_EQ(0u, dll_KrpSetString("vendor.acc.x", 1, "v", &a, "rw"));
  KrpAttributes got{0, 0};
  char buf[8], acc[3];
  uint32_t size = sizeof buf;
  EXPECT_EQ(0u, dll_KrpGetResource(KRT_TEXT, "vendor.acc.x", &size, buf, &got, acc));
  // Bit 0x100 is dropped from the attributes: 0x1234 reads back as 0x1134.
  EXPECT_EQ(0x1234u & ~0x100u, got.attributes);
  EXPECT_NE(5u, got.timestamp);  // the current time, not the record's
  EXPECT_STREQ("rw", acc);        // written as 'vendor.acc.access'
  EXPECT_EQ("rw" + std::string(1, '\0'), Get("vendor.acc.access"));
}

// In server mode only "vendor.a" is written; the refusals are checked in direct mode alone.
TEST_P(WriteTest, ContainerCheckRefusesClashesWithoutAServer) {
  // The server's writes make no check: 'vendor.both' is a value and a
  // container at once.
  Setup({{"vendor.c.x", "1"}, {"vendor.ab.x", "2"}, {"vendor.v", "3"}, {"vendor.both", "b"},
         {"vendor.both.x", "bx"}});
  // 'vendor.a' is no container because 'vendor.ab.x' exists.
  EXPECT_EQ(0u, dll_KrpSetString("vendor.a", 1, "a", nullptr, nullptr));
  if (GetParam() == Mode::kDirect) {
    EXPECT_EQ(1u, dll_KrpSetString("vendor.c", 1, "c", nullptr, nullptr));    // has children
    EXPECT_EQ(1u, dll_KrpSetString("vendor.v.y", 1, "y", nullptr, nullptr));  // under a value
    uint32_t rc = 0;
    Get("vendor.v.y", &rc);
    EXPECT_EQ(0x370001u, rc);
    // Names below it make a name a container, whether it holds a value or not.
    EXPECT_EQ(1u, dll_KrpSetString("vendor.both", 1, "n", nullptr, nullptr));
    EXPECT_EQ("b" + std::string(1, '\0'), Get("vendor.both"));
  }
}

// The setters take an access text as dll_KrpSetAccess does: one or two
// characters are stored as given; a longer text is refused with 87 before
// anything (value or access text) is written.
TEST_P(WriteTest, EverySetterRefusesTheAccessTextsSetAccessRefuses) {
  // Each case uses its own container "vendor.acs.<what>", with the value at ".v" and the access
  // text at ".access", so the cases do not see each other's writes.
  Setup({{"vendor.acs.box.x", "1"}});
  using Setter = uint32_t (*)(const char *name, const char *access);
  struct Case {
    const char *what;
    // The capture-free lambdas below convert to this plain function pointer.
    Setter set;
    bool needs_server;
  } cases[] = {
      {"resource",
       [](const char *n, const char *a) {
         return dll_KrpSetResource(KRT_TEXT, n, 1, "x", nullptr, a);
       },
       false},
      {"stamped",
       [](const char *n, const char *a) {
         const KrpAttributes at{9, 0};
         return dll_KrpSetResourceWithTimestamp(KRT_TEXT, n, 1, "x", &at, a);
       },
       true},
      {"string", [](const char *n, const char *a) { return dll_KrpSetString(n, 1, "x", nullptr, a); },
       false},
      {"image", [](const char *n, const char *a) { return dll_KrpSetImage(n, 1, "x", nullptr, a); },
       false},
      {"list",
       [](const char *n, const char *a) { return dll_KrpSetList(n, 8, "00000000", nullptr, a); },
       false},
      {"integer", [](const char *n, const char *a) { return dll_KrpSetInteger(n, 5, nullptr, a); },
       false},
      {"utc", [](const char *n, const char *a) { return dll_KrpSetUTC(n, 5, nullptr, a); }, false},
      {"boolean", [](const char *n, const char *a) { return dll_KrpSetBoolean(n, 1, nullptr, a); },
       false},
  };
  for (const Case &c : cases) {
    const std::string box = std::string("vendor.acs.") + c.what, name = box + ".v";
    const std::string access = box + ".access";
    // A three-character text must fail before either the value or the access text exists, which
    // the next two reads confirm.
    EXPECT_EQ(87u, c.set(name.c_str(), "rwx")) << c.what;
    uint32_t size = 0, rc = 0;
    // The output pointers are null; only the return code is checked.
    EXPECT_EQ(0x370001u, dll_KrpGetResourceAlloc(name.c_str(), &size, nullptr, nullptr, nullptr,
                                                 nullptr))
        << c.what << ": nothing written";
    Get(access.c_str(), &rc);
    EXPECT_EQ(0x370001u, rc) << c.what;
    // The timestamped setter is checked only for the refusal in direct mode, where its successful
    // writes would fail.
    if (c.needs_server && GetParam() == Mode::kDirect) continue;
    EXPECT_EQ(0u, c.set(name.c_str(), "r")) << c.what;
    EXPECT_EQ("r" + std::string(1, '\0'), Get(access.c_str())) << c.what;
    EXPECT_EQ(0u, c.set(name.c_str(), "wr")) << c.what;
    EXPECT_EQ("wr" + std::string(1, '\0'), Get(access.c_str())) << c.what;
    // An empty access text is accepted, and the earlier "wr" stays.
    EXPECT_EQ(0u, c.set(name.c_str(), "")) << c.what << ": an empty text writes none";
    EXPECT_EQ("wr" + std::string(1, '\0'), Get(access.c_str())) << c.what;
  }
  EXPECT_EQ(87u, dll_KrpSetAccess("vendor.acs.box", "rwx", nullptr));
}

// An "http://" name is refused after the service status is known: the
// timestamped write, which needs a server, says so first.
TEST_P(WriteTest, HttpNamesAreRefusedAfterTheServerCheck) {
  Setup({});
  const KrpAttributes at{9, 0};
  const bool direct = GetParam() == Mode::kDirect;
  // The same name gives 1 in both modes; only the timestamped write reports 0x141001 first when no
  // host runs.
  EXPECT_EQ(1u, dll_KrpSetResource(KRT_TEXT, "http://x.y", 1, "x", &at, nullptr));
  EXPECT_EQ(direct ? 0x141001u : 1u,
            dll_KrpSetResourceWithTimestamp(KRT_TEXT, "http://x.y", 1, "x", &at, nullptr));
}

TEST_P(WriteTest, SetAccessNeedsAContainer) {
  Setup({{"vendor.box.x", "1"}});
  // A name that holds a value is refused with 0x370002; "vendor.box" is a container only because
  // "vendor.box.x" exists.
  EXPECT_EQ(0x370002u, dll_KrpSetAccess("vendor.box.x", "rr", nullptr));
  EXPECT_EQ(87u, dll_KrpSetAccess("vendor.box", "rrr", nullptr));
  // Unlike the setters, which accept an empty text and write none, dll_KrpSetAccess refuses it
  // with 87.
  EXPECT_EQ(87u, dll_KrpSetAccess("vendor.box", "", nullptr));
  EXPECT_EQ(0u, dll_KrpSetAccess("vendor.box", "rr", nullptr));
  char acc[3];
  // Read through the child name, the container's "rr" is returned.
  EXPECT_EQ(0u, dll_KrpGetAccess("vendor.box.x", acc));
  EXPECT_STREQ("rr", acc);
}

TEST_P(WriteTest, SetAttributesRewritesTheNameOrItsDefaultNeverALocalizedVariant) {
  Setup({{"default.d.v", "dv"}, {"default.d.strings.00.t", "loc"}, {"vendor.d.strings.t", "own"}});
  const KrpAttributes a{0, 0x40};
  // "vendor.d.v" exists only as "default.d.v"; afterwards the vendor's own record holds "dv" with
  // attributes exactly 0x40.
  EXPECT_EQ(0u, dll_KrpSetResourceAttributes("vendor.d.v", &a));
  KrpAttributes got{0, 0};
  char buf[8];
  uint32_t size = sizeof buf;
  // The vendor's own copy now exists (no from-default flag).
  EXPECT_EQ(0u, dll_KrpGetResource(KRT_TEXT, "vendor.d.v", &size, buf, &got, nullptr));
  EXPECT_EQ(0x40u, got.attributes);
  EXPECT_STREQ("dv", buf);
  // The localized variant is not what the name holds.
  EXPECT_EQ(0u, dll_KrpSetResourceAttributes("vendor.d.strings.t", &a));
  // With locale "00" the localized default record still has attributes 0, so the earlier call did
  // not touch it.
  EXPECT_EQ(0u, dll_KrpSetLocale("00"));
  void *p = nullptr;
  EXPECT_EQ(0u, dll_KrpGetResourceAlloc("default.d.strings.00.t", &size, &p, nullptr, &got,
                                        nullptr));
  EXPECT_EQ(0u, got.attributes);
  dll_KrpFreeMem(p);
  // A container is refused with 0x370002, and null attributes with 87.
  EXPECT_EQ(0x370002u, dll_KrpSetResourceAttributes("vendor.d", &a));
  EXPECT_EQ(87u, dll_KrpSetResourceAttributes("vendor.d.v", nullptr));
}

TEST_P(WriteTest, DeleteNeedsAServerAndTheRightType) {
  Setup({{"vendor.del.a", "1"}, {"vendor.del.sub.b", "2"}, {"vendor.keep", "3"}});
  // These two refusals come before the server check: they give the same codes in both modes.
  EXPECT_EQ(87u, dll_KrpDeleteResource(KRT_ANY, "vendor.del.a"));
  EXPECT_EQ(207u, dll_KrpDeleteResource(KRT_TEXT, "http://x"));
  // Without a host, deletes and timestamped writes give 0x141001 and the value stays; the rest of
  // the test needs a server.
  if (GetParam() == Mode::kDirect) {
    EXPECT_EQ(0x141001u, dll_KrpDeleteResource(KRT_CONTAINER, ""));
    EXPECT_EQ(0x141001u, dll_KrpDeleteResource(KRT_TEXT, "vendor.del.a"));
    EXPECT_EQ(0x141001u, dll_KrpSetResourceWithTimestamp(KRT_TEXT, "vendor.ts", 1, "x", nullptr,
                                                         nullptr));
    EXPECT_EQ("1" + std::string(1, '\0'), Get("vendor.del.a"));
    return;
  }
  // The empty name (and "kts:" alone) names the whole store: refused, so
  // that no delete empties it.
  for (const char *root : {"", "kts:"})
    for (uint32_t type : {uint32_t(KRT_CONTAINER), uint32_t(KRT_TEXT)})
      EXPECT_EQ(87u, dll_KrpDeleteResource(type, root)) << "'" << root << "' type " << type;
  EXPECT_EQ("3" + std::string(1, '\0'), Get("vendor.keep"));
  // A type that does not match the stored text is refused with 0x370002, and the value stays.
  EXPECT_EQ(0x370002u, dll_KrpDeleteResource(KRT_INTEGER, "vendor.del.a"));
  EXPECT_EQ("1" + std::string(1, '\0'), Get("vendor.del.a"));
  // The "kts:" prefix names the same record as the bare name.
  EXPECT_EQ(0u, dll_KrpDeleteResource(KRT_TEXT, "kts:vendor.del.a"));
  uint32_t rc = 0;
  Get("vendor.del.a", &rc);
  EXPECT_EQ(0x370001u, rc);
  // "vendor.del" now has only children, so a text delete is refused while a container delete
  // removes "vendor.del.sub.b" and leaves "vendor.keep".
  EXPECT_EQ(0x370002u, dll_KrpDeleteResource(KRT_TEXT, "vendor.del"));
  EXPECT_EQ(0u, dll_KrpDeleteResource(KRT_CONTAINER, "vendor.del"));
  Get("vendor.del.sub.b", &rc);
  EXPECT_EQ(0x370001u, rc);
  EXPECT_EQ("3" + std::string(1, '\0'), Get("vendor.keep"));
  // The record's time stamp, 0 included, is stored as given.
  const KrpAttributes zero{0, 0};
  EXPECT_EQ(0u, dll_KrpSetResourceWithTimestamp(KRT_TEXT, "vendor.ts", 1, "x", &zero, nullptr));
  // The sevens are overwritten only if the read fills got, so a 0 timestamp proves the stored
  // value was returned.
  KrpAttributes got{7, 7};
  char buf[4];
  uint32_t size = sizeof buf;
  EXPECT_EQ(0u, dll_KrpGetResource(KRT_TEXT, "vendor.ts", &size, buf, &got, nullptr));
  EXPECT_EQ(0u, got.timestamp);
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteTest, testing::Values(Mode::kServer, Mode::kDirect),
                         ModeName);

// A host that holds the store file but admits no other process for a
// while: a direct write started meanwhile finds the file held, and is made
// through the host once it admits everyone (never reported as written
// without being written).
KRP_CHILD_ROLE_FN(late_write_host) {
  // Exit codes 2, 3 and 4 mark which step failed; 0 means the host ran to the end.
  KRP_HLIBCTX ctx = nullptr;
  if (dll_KrpInitializeKrpLib(&ctx) != 0) return 2;
  // Creating args[0] tells the parent the host is up. The 1.5 s sleep keeps the host admitting
  // only itself while the parent's write starts.
  FILE *f = fopen(args.at(0).c_str(), "w");
  if (f) fclose(f);
  usleep(1500 * 1000);
  if (dll_KrpFlagMtClientAsAvailable() != 0) return 3;
  struct stat st;
  // Waits up to 3000 × 10 ms = 30 s for the parent's args[1] file before stopping, so the parent
  // can still read through the host.
  for (int i = 0; i < 3000 && stat(args.at(1).c_str(), &st) != 0; ++i) usleep(10 * 1000);
  return dll_KrpUninitializeKrpLib(&ctx) == 0 ? 0 : 4;
}

TEST(WriteSwitch, DirectWriteIsRepeatedThroughALateHost) {
  krptest::TestEnv env;
  {
    // A store is created and closed in this process before the child starts, so the child's host
    // opens an existing store.
    KRP_HLIBCTX ctx = nullptr;
    ASSERT_EQ(0u, dll_KrpInitializeKrpLib(&ctx));
    ASSERT_EQ(0u, dll_KrpUninitializeKrpLib(&ctx));
  }
  std::string up = env.dir() + "/host_up", done = env.dir() + "/done";
  pid_t pid = krptest::SpawnRole("late_write_host", {up, done});
  struct stat st;
  // Polls up to 1000 × 10 ms = 10 s for the child's "host_up" file.
  for (int i = 0; i < 1000 && stat(up.c_str(), &st) != 0; ++i) usleep(10 * 1000);
  ASSERT_EQ(0, stat(up.c_str(), &st));
  EXPECT_EQ(0x141001u, dll_KrpIsMtAvailable());  // the host admits only itself
  // The write returns 0 only once it has been made; afterwards dll_KrpIsMtAvailable gives 0, so
  // the host now admits others.
  EXPECT_EQ(0u, dll_KrpSetString("vendor.late", 4, "late", nullptr, nullptr));
  EXPECT_EQ(0u, dll_KrpIsMtAvailable());
  char buf[8] = {0};
  uint32_t size = sizeof buf;
  EXPECT_EQ(0u, dll_KrpGetString("vendor.late", &size, buf));  // through the host
  EXPECT_STREQ("late", buf);
  // Creating "done" lets the child stop waiting and uninitialize, and WaitChild expects exit code
  // 0.
  FILE *f = fopen(done.c_str(), "w");
  if (f) fclose(f);
  EXPECT_EQ(0, krptest::WaitChild(pid));
}

}  // namespace
