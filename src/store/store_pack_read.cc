// The reads of the backup when it is not mapped (a test's settings force
// the window, or the map was refused): in list order through a window that
// advances with the records, or, when the list jumps about the file,
// gathered a slice of the list at a time in file order.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "store_pack_internal.h"

namespace ts_pack {

namespace {

// The most memory the data gathered from the backup may take at once (one
// record longer than this is gathered alone, in a block of its own size).
// KRP_PACK_BYTES (decimal bytes) overrides it for one pack, the settings'
// gather bound for one pack of a test.
constexpr uint32_t kPackGatherDefault = 0x10000000;
// A miss on the window reads a new window when the record's data begin at
// most this far behind the end of the data read last: the filler of the
// record before, the next header, a few deleted records between.
constexpr uint32_t kPackRunGap = 0x10000;

// Makes the backup's bytes [off, off + len) (len at most a window) lie in
// the window, reading a window from `off` on when they do not.
uint32_t WindowHolds(PackRun *run, uint32_t off, uint32_t len, uint32_t *win_at,
                     uint32_t *win_len) {
  if (off >= *win_at && uint64_t(off) + len <= uint64_t(*win_at) + *win_len) return KRP_OK;
  uint32_t want = len;
  if (off < run->bsize) want = run->bsize - off < run->win_cap ? run->bsize - off : run->win_cap;
  if (want < len) want = len;  // the read below then reports the short backup
  *win_len = 0;
  uint32_t pos = off, got = 0;
  if (KstReadFileAt(run->backup, &pos, run->win, want, &got) || got < len) return KRP_ERR_PIECE_TO_CLIENT;
  *win_at = off;
  *win_len = got;
  return KRP_OK;
}

// Gathers the data of the next records in list order, as many as fit into
// the bound, into the arena in list order.
//
// The list of a store written at random into many containers jumps about
// the file; reading its records in list order would read one record at
// each jump. A slice's records are instead read in file order, through a
// window that advances over the backup in large sequential reads (skipping
// stretches that hold nothing wanted); data longer than a window are read
// alone, straight into their place. A store up to the bound (its data, not
// its file) is so read in one pass; a larger one in one pass per slice.
uint32_t GatherSlice(PackRun *run) {
  const uint32_t first = run->src_next;
  if (first >= run->src_count) return KRP_ERR_PIECE_TO_CLIENT;  // more asked than listed
  uint32_t end = first, total = 0;
  for (; end < run->src_count; ++end) {
    PackSource &e = run->src[end];
    if (end > first && uint64_t(total) + e.len > run->gather_cap) break;
    e.at = total;
    total += e.len;  // no overflow: the cap and every length fit in 32 bits
    if (total > run->gather_cap) {
      ++end;
      break;
    }
  }
  uint32_t rc = Grow(&run->arena, &run->arena_cap, total, KST_MEM_LARGE);
  if (!rc) rc = Grow(&run->win, &run->win_cap, run->set.window);
  if (rc) return rc;
  std::sort(run->src + first, run->src + end,
            [](const PackSource &a, const PackSource &b) { return a.off < b.off; });
  uint32_t win_at = 0, win_len = 0;
  for (uint32_t i = first; !rc && i < end; ++i) {
    const PackSource &e = run->src[i];
    if (e.len > run->win_cap) {
      uint32_t pos = e.off, got = 0;
      if (KstReadFileAt(run->backup, &pos, run->arena + e.at, e.len, &got) || got < e.len)
        rc = KRP_ERR_PIECE_TO_CLIENT;
      continue;
    }
    rc = WindowHolds(run, e.off, e.len, &win_at, &win_len);
    if (!rc) std::memcpy(run->arena + e.at, run->win + (e.off - win_at), e.len);
  }
  if (rc) return rc;
  run->src_next = end;
  run->arena_used = 0;
  run->arena_len = total;
  return KRP_OK;
}

}  // namespace

uint32_t GatherBound(const TsPackSettings &set) {
  if (set.gather_bound) return set.gather_bound;
  char buf[32] = {0};
  if (KstGetEnv("KRP_PACK_BYTES", buf, sizeof buf) != 0 || !buf[0]) return kPackGatherDefault;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(buf, &end, 10);
  if (end == buf || *end || v == 0 || v > UINT32_MAX) return kPackGatherDefault;
  return uint32_t(v);
}

// Points *src at the next record's data from the backup (list order),
// gathering the next slice when this one is used up.
uint32_t BackupBytes(PackRun *run, uint32_t len, const uint8_t **src) {
  if (run->arena_used == run->arena_len) {
    EndCheck(run);
    const uint32_t first = run->src_next;
    uint32_t rc = GatherSlice(run);
    if (rc) return rc;
    StartCheck(run, first, run->src_next);
  }
  if (len > run->arena_len - run->arena_used) return KRP_ERR_PIECE_TO_CLIENT;  // lists disagree
  *src = run->arena + run->arena_used;
  run->arena_used += len;
  return KRP_OK;
}

// Reads the backup's bytes [off, off + len) in list order and points *src
// at them: the path for a list that follows the file (a store packed
// before, whose later writes went to few containers), whose records take
// their data from the window one after the other. A miss reads a window
// when the record begins shortly after the data read last (a run in file
// order has begun), or when the whole backup fits into one window; else, as
// at the list's few jumps, the record's data are read alone, as are data
// longer than a window, into a buffer of their own size.
uint32_t WindowBytes(PackRun *run, uint32_t off, uint32_t len, const uint8_t **src) {
  const uint64_t end = uint64_t(off) + len;
  const bool near = off >= run->expect && off - run->expect <= kPackRunGap;
  run->expect = uint32_t(end);
  if (off >= run->win_at && end <= uint64_t(run->win_at) + run->win_len) {
    *src = run->win + (off - run->win_at);
    return KRP_OK;
  }
  const uint32_t window = run->set.window;
  uint8_t *dst = nullptr;
  uint32_t want = len;
  uint32_t rc = KRP_OK;
  if (len <= window && (near || run->bsize <= window)) {
    rc = Grow(&run->win, &run->win_cap, window);
    run->win_len = 0;  // the window's old bytes are gone from here on
    if (off < run->bsize) want = run->bsize - off < window ? run->bsize - off : window;
    if (want < len) want = len;  // the read below then reports the short backup
    dst = run->win;
  } else {
    rc = Grow(&run->data, &run->data_cap, len);
    dst = run->data;
  }
  if (rc) return rc;
  uint32_t pos = off, got = 0;
  if (KstReadFileAt(run->backup, &pos, dst, want, &got) || got < len) return KRP_ERR_PIECE_TO_CLIENT;
  if (dst == run->win) {
    run->win_at = off;
    run->win_len = got;
  }
  *src = dst;
  return KRP_OK;
}

}  // namespace ts_pack
