// The digest checks of the pack: each record's data read from the backup
// are checked against the MD5 digest its index record holds, before the
// store is synced, so that a damaged record fails the pack (and the
// rollback restores the backup) with the first mismatch in list order
// reported, as a pack that checks record by record would report it.
//
// Three ways, by the way the data are read: from the map, by the helper in
// chunks of many records at a time (TsMd5Many), behind the copy; from a
// gathered slice, by a thread of the slice's own while the rewrite writes;
// otherwise by the rewrite itself, record by record (PackData).
#include <algorithm>
#include <cstring>

#include "store_pack_internal.h"
#include "ts_digest.h"

namespace ts_pack {

namespace {

// Sources are checked in chunks of this many, each taken by one thread.
constexpr uint32_t kCheckChunk = 256;

// Lowers `bad` to k (the first mismatch in list order wins).
void NoteBad(PackHelper &h, uint32_t k) {
  uint32_t was = h.bad.load(std::memory_order_relaxed);
  while (k < was && !h.bad.compare_exchange_weak(was, k, std::memory_order_acq_rel)) {
  }
}

// The sources of a chunk are hashed this many at a time (TsMd5Many).
constexpr uint32_t kCheckBatch = 32;

// Sources [p, end) of the chunk, `order`-mapped, up to a batch: the map's
// bytes of each and the furthest byte they reach. Stops early before a
// source that lies past the map's end (*past set).
uint32_t BatchSources(const PackRun *run, const uint64_t *order, uint32_t p, uint32_t end,
                      uint32_t *idx, const uint8_t **data, uint32_t *len, uint64_t *reach,
                      bool *past) {
  uint32_t n = 0;
  *reach = 0;
  *past = false;
  for (; p < end && n < kCheckBatch; ++p, ++n) {
    const uint32_t k = order ? uint32_t(order[p]) : p;
    const PackSource &e = run->src[k];
    const uint64_t stop = uint64_t(e.off) + e.len;
    if (stop > run->map_len) {
      *past = true;
      break;
    }
    idx[n] = k;
    data[n] = run->bmap + e.off;
    len[n] = e.len;
    *reach = std::max(*reach, stop);
  }
  return n;
}

// The slice's data lie in the arena in list order, one record after the
// other: each is checked against its index record's digest.
void CheckSlice(void *arg) {
  auto *run = static_cast<PackRun *>(arg);
  SliceCheck &c = run->check;
  const uint8_t *at = run->arena;
  uint8_t d[16];
  for (uint32_t k = c.first; k < c.end; ++k) {
    const TsIndexRecord *r = run->src_recs[k];
    TsMd5(at, r->data_size, d);
    if (std::memcmp(d, r->digest, 16) != 0) {
      c.bad.store(k, std::memory_order_release);
      return;
    }
    at += r->data_size;
    c.done.store(k + 1, std::memory_order_release);
  }
}

// Takes the chunks of checks the helper has not reached, waits for it, and
// gives the first source in list order that did not match (kNoneBad: none).
// The rewrite checks nothing more itself afterwards: it is ending.
uint32_t FinishChecks(PackRun *run) {
  CheckChunks(run);
  Join(&run->helper.thread);
  run->deferred = false;
  return run->helper.bad.load(std::memory_order_acquire);
}

}  // namespace

// Takes chunks of the records read from the map and checks them, in list
// order or in the order of check_order, until none is left (in list order,
// or until none can hold a mismatch before the first one found). A chunk is
// left unfinished (gave_up) where the map or the copy ends before a
// record's data (the rewrite then reports the short backup itself) or the
// pack ends; the records before such a one are still checked, as one at a
// time would. Both the helper and, at the end, the rewrite run this.
void CheckChunks(PackRun *run) {
  PackHelper &h = run->helper;
  const uint64_t *order = run->check_order;
  uint32_t idx[kCheckBatch], len[kCheckBatch];
  const uint8_t *data[kCheckBatch];
  uint8_t d[16 * kCheckBatch];
  for (;;) {
    const uint32_t first = h.next.fetch_add(kCheckChunk, std::memory_order_relaxed);
    if (first >= run->src_count) return;
    if (!order && first > h.bad.load(std::memory_order_acquire)) return;
    const uint32_t end = std::min(run->src_count - first, kCheckChunk) + first;
    for (uint32_t p = first; p < end;) {
      uint64_t reach = 0;
      bool past = false;
      uint32_t n = BatchSources(run, order, p, end, idx, data, len, &reach, &past);
      p += n;
      if (!AwaitCopied(h, reach)) {
        // Only some of the batch will be there: as far as the copy went.
        uint32_t there = 0;
        while (there < n && AwaitCopied(h, uint64_t(data[there] - run->bmap) + len[there]))
          ++there;
        past = past || there < n;
        n = there;
      }
      TsMd5Many(data, len, n, d);
      bool mismatch = false;
      for (uint32_t i = 0; i < n && !mismatch; ++i) {
        if (std::memcmp(d + 16 * i, run->src[idx[i]].digest, 16) == 0) continue;
        NoteBad(h, idx[i]);
        mismatch = !order;  // in list order, the rest of the chunk holds no earlier one
      }
      if (mismatch) break;
      if (past) {
        h.gave_up.store(true, std::memory_order_release);
        return;
      }
    }
  }
}

// Orders the checks by the sources' place in the backup when the list
// jumps about the file (as the gathering decides): in list order the checks
// would wait for the copy to end; in file order they follow it. Else, or
// without the array, the checks go in list order.
void OrderChecks(PackRun *run) {
  uint64_t *order = run->check_mem;
  if (!order || !ListJumps(run)) return;
  for (uint32_t k = 0; k < run->src_count; ++k) order[k] = uint64_t(run->src[k].off) << 32 | k;
  std::sort(order, order + run->src_count);
  run->check_order = order;
}

// Waits for the checks of the slice (before its arena is refilled or freed).
void EndCheck(PackRun *run) { Join(&run->check.thread); }

// Starts the checks of the slice of sources [first, end) just gathered.
void StartCheck(PackRun *run, uint32_t first, uint32_t end) {
  SliceCheck &c = run->check;
  c.first = c.next = first;
  c.end = end;
  c.done.store(first, std::memory_order_relaxed);
  c.bad.store(SliceCheck::kNoneBad, std::memory_order_relaxed);
  if (KstCreateThread(CheckSlice, run, 0, 0, 0, &c.thread)) c.thread = nullptr;
}

// The verdict on `r`, the next source of the slice: 1 matched, 0 did not,
// -1 no check thread, or `r` is not the record the thread checks next (the
// lists disagree; never expected): the caller checks.
int TakeVerdict(PackRun *run, const TsIndexRecord *r) {
  SliceCheck &c = run->check;
  if (!c.thread || c.next >= c.end || run->src_recs[c.next] != r) return -1;
  const uint32_t k = c.next++;
  for (;;) {
    if (c.done.load(std::memory_order_acquire) > k) return 1;
    if (c.bad.load(std::memory_order_acquire) == k) return 0;
    Pause(0);  // short waits only: the checker is always at work
  }
}

// The record's data, checked against its digest. Small objects are kept in
// the index (their copy of the bytes is as good as the file's, and once
// checked against the digest it needs no second check); larger ones come
// from the backup and are checked here, just before they are copied, or by
// the helper when they are read through the map (TakeChecks).
// `offset`: the record's place before the pack.
uint32_t DigestMismatch(const TsIndexRecord *r, uint32_t offset) {
  KstLogPrintf("StorePackStoreFile: data of '%s' at %xh do not match their digest", r->name,
               offset);
  return KRP_ERR_DIGEST;
}

// A failure the rewrite met while the helper's verdict is still out: a
// mismatch of a record packed before it comes first, as in a pack that
// checks record by record. Takes the chunks left and the verdict; the
// mismatch's result (logged), or 0 when none lies before the failure.
uint32_t EarlierMismatch(PackRun *run) {
  if (!run->deferred) return KRP_OK;
  const uint32_t bad = FinishChecks(run);
  if (bad == PackHelper::kNoneBad || bad >= run->src_taken) return KRP_OK;
  return DigestMismatch(run->src_recs[bad], run->src_recs[bad]->pending_offset);
}

// Once the rewrite has written every record: checks the chunks the helper
// has not taken, and gives the verdict. A chunk left unfinished fails the
// pack as a short read (never expected: the rewrite took every record from
// below the map's and the copy's end).
uint32_t TakeChecks(PackRun *run) {
  if (!run->deferred) return KRP_OK;
  const uint32_t bad = FinishChecks(run);
  if (bad != PackHelper::kNoneBad)
    return DigestMismatch(run->src_recs[bad], run->src_recs[bad]->pending_offset);
  return run->helper.gave_up.load(std::memory_order_acquire) ? KRP_ERR_PIECE_TO_CLIENT : KRP_OK;
}

}  // namespace ts_pack
