// The allocation seam itself: the armed failure happens exactly once at the
// n-th allocation, objects and containers built on KstAllocMem take it, and
// over-aligned objects keep their alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "kst_alloc.h"
#include "platform.h"
#include "test_hooks.h"

namespace {

// alignas(64) makes sizeof(Wide) a multiple of 64: its 4 + 100 bytes round up to 128, so each
// KstNew<Wide> asks for an over-aligned block.
struct alignas(64) Wide {
  int a = 1;
  unsigned char pad[100] = {};
};

TEST(AllocSeam, TheArmedAllocationFailsOnceAndTheOthersSucceed) {
  const int64_t live = KstTestAllocLive();
  void *p[4] = {};
  // Arms one failure at the third allocation from here, so rc[2] must show it while calls one, two
  // and four succeed.
  KstTestAllocFailAt(3);
  uint32_t rc[4];
  for (int i = 0; i < 4; ++i) rc[i] = KstAllocMem(8, 0, &p[i], nullptr);
  EXPECT_FALSE(KstTestAllocArmed());
  // The count includes the failed call, so it counts attempts since arming: four, not three.
  EXPECT_EQ(4u, KstTestAllocCount());
  KstTestAllocFailAt(0);
  EXPECT_EQ(0u, rc[0]);
  EXPECT_EQ(0u, rc[1]);
  EXPECT_EQ(KRP_ERR_HEAP_FULL, rc[2]);
  EXPECT_EQ(nullptr, p[2]);
  EXPECT_EQ(0u, rc[3]);
  // Only the three successful blocks are live.
  EXPECT_EQ(live + 3, KstTestAllocLive());
  for (void *q : p) KstFreeMem(q, 0);
  EXPECT_EQ(live, KstTestAllocLive());
}

TEST(AllocSeam, OverAlignedObjectsKeepTheirAlignmentAndAreFreedWhole) {
  const int64_t live = KstTestAllocLive();
  std::vector<Wide *> v;
  for (int i = 0; i < 16; ++i) {
    Wide *w = KstNew<Wide>();
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(w) % 64);
    // a == 1 shows that the default member initializer ran, so KstNew constructed the object in
    // the block.
    EXPECT_EQ(1, w->a);
    v.push_back(w);
  }
  for (Wide *w : v) KstDelete(w);
  EXPECT_EQ(live, KstTestAllocLive());
  KstTestAllocFailAt(1);
  // When the allocation fails, KstNew yields nullptr rather than throwing.
  EXPECT_EQ(nullptr, KstNew<Wide>());
  KstTestAllocFailAt(0);
  EXPECT_EQ(live, KstTestAllocLive());
}

TEST(AllocSeam, AContainerOnTheSeamThrowsBadAllocAndStaysUsable) {
  const int64_t live = KstTestAllocLive();
  {
    KstString s("a string long enough to need a heap block of its own");
    const KstString before = s;
    KstTestAllocFailAt(1);
    EXPECT_THROW(s.append(200, 'x'), std::bad_alloc);
    KstTestAllocFailAt(0);
    // The failed append leaves s as it was, so the retry below starts from the same text.
    EXPECT_EQ(before, s);
    s.append(200, 'x');
    EXPECT_EQ(before.size() + 200, s.size());
  }
  EXPECT_EQ(live, KstTestAllocLive());
}

}  // namespace
