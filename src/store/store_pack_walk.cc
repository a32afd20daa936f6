// The walk over the index's list into the arrays the rewrite goes through:
// the file-kept records in list order, and those whose data come from the
// backup with their digests. It runs on the helper thread during the
// backup's copy (invariant 2 in store_pack_internal.h), or on the pack's
// own thread when the helper could not.
#include <cstring>

#include "store_pack_internal.h"
#include "ts_index.h"

namespace ts_pack {

namespace {

// The data are gathered in file order when more than one in this many
// records from the backup lies before the one listed ahead of it; below
// that, reading them in list order costs a few single reads at the jumps,
// less than the gathering's sort and copy.
constexpr uint32_t kPackJumpShare = 16;

// The walk follows up to this many parts of the list side by side: each
// step is a load of a record that lies scattered in memory and misses the
// caches, and the steps of different parts overlap. The parts begin at
// groups (TsGroupStarts), found by counting through the groups, which a
// store of more than kWalkPartGroups of them is spared: it is walked whole.
constexpr uint32_t kWalkParts = 8;
constexpr uint32_t kWalkPartGroups = 0x10000;

// One walk over the whole list into `order`; false when it is too small.
bool ListWhole(PackRun *run, uint32_t *n) {
  uint32_t count = 0;
  for (TsIndexRecord *r = run->s->index.head->next; r; r = r->next) {
    if (count == run->order_cap) return false;
    run->order[count++] = r;
  }
  *n = count;
  return true;
}

// Every record of the list into `order`, in list order; *n gets the count.
// False when the array is too small. The parts' steps interleave in
// src_recs, each with its part noted in a byte beside it, and are then
// moved into place part by part. Without a second part or the marks, the
// list is walked whole.
bool ListRecords(PackRun *run, uint32_t *n) {
  const TsIndex &ix = run->s->index;
  TsIndexRecord *at[kWalkParts], *end[kWalkParts];
  uint32_t parts = TsGroupStarts(&ix, at, kWalkParts, kWalkPartGroups);
  void *mem = nullptr;
  if (parts < 2 || KstAllocMem(run->order_cap, 0, &mem, nullptr)) return ListWhole(run, n);
  auto *part = static_cast<uint8_t *>(mem);
  TsIndexRecord **steps = run->src_recs;
  uint32_t live = 0, count = 0, per[kWalkParts] = {};
  for (uint32_t p = 0; p < parts; ++p) {
    end[p] = p + 1 < parts ? at[p + 1] : nullptr;
    live += at[p] != end[p];
  }
  bool fits = true;
  while (live && fits) {
    for (uint32_t p = 0; p < parts; ++p) {
      TsIndexRecord *r = at[p];
      if (r == end[p]) continue;
      if (!r) {  // the list ended inside a part: the groups do not match it
        KstFreeMem(mem, 0);
        return ListWhole(run, n);
      }
      if (count == run->order_cap) {
        fits = false;
        break;
      }
      steps[count] = r;
      part[count] = uint8_t(p);
      ++count;
      ++per[p];
      at[p] = r->next;
      live -= at[p] == end[p];
    }
  }
  if (fits) {
    uint32_t first[kWalkParts];
    for (uint32_t p = 0, sum = 0; p < parts; sum += per[p++]) first[p] = sum;
    for (uint32_t i = 0; i < count; ++i) run->order[first[part[i]]++] = steps[i];
  }
  KstFreeMem(mem, 0);
  *n = count;
  return fits;
}

// Reads the data in file order (GatherSlice) when the list jumps about the
// file.
uint32_t ChooseGather(PackRun *run) {
  if (run->bmap) return KRP_OK;  // the map serves either order
  run->gather = run->set.order == TsPackOrder::kFile ||
                (run->set.order == TsPackOrder::kAuto && ListJumps(run));
  return KRP_OK;
}

}  // namespace

// Room for `n` records in the arrays ListSources fills.
uint32_t SourceRoom(PackRun *run, uint32_t n) {
  KstFreeMem(run->order, 0);
  KstFreeMem(run->src, 0);
  KstFreeMem(run->src_recs, 0);
  run->order = nullptr;
  run->src = nullptr;
  run->src_recs = nullptr;
  void *order = nullptr, *src = nullptr, *recs = nullptr;
  const uint64_t order_bytes = uint64_t(n) * sizeof(TsIndexRecord *);
  const uint64_t src_bytes = uint64_t(n) * sizeof(PackSource);
  if (src_bytes > UINT32_MAX ||
      KstAllocMem(uint32_t(order_bytes), KST_MEM_LARGE, &order, nullptr))
    return KRP_ERR_HEAP_FULL;
  run->order = static_cast<TsIndexRecord **>(order);
  if (KstAllocMem(uint32_t(src_bytes), KST_MEM_LARGE, &src, nullptr)) return KRP_ERR_HEAP_FULL;
  run->src = static_cast<PackSource *>(src);
  if (KstAllocMem(uint32_t(order_bytes), KST_MEM_LARGE, &recs, nullptr)) return KRP_ERR_HEAP_FULL;
  run->src_recs = static_cast<TsIndexRecord **>(recs);
  run->order_cap = n;
  return KRP_OK;
}

// The walk over the list into the arrays; false when they are too small.
// The file-kept records stay in `order` (memory-only objects are never in
// the file); those read from the backup go into the sources with their
// digests.
bool CollectSources(PackRun *run) {
  const TsStore *s = run->s;
  uint32_t n = 0;
  run->order_count = 0;
  run->src_count = 0;
  if (!ListRecords(run, &n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (i + kPackFetchAhead < n) {
      const auto *ahead = reinterpret_cast<const uint8_t *>(run->order[i + kPackFetchAhead]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + kPackFetchLine);
    }
    TsIndexRecord *r = run->order[i];
    if (r->offset == 0) continue;
    if (FromBackup(s, r)) {
      run->src_recs[run->src_count] = r;
      PackSource &e = run->src[run->src_count++];
      e.off = DataOffset(s, r);
      e.len = r->data_size;
      e.at = 0;
      std::memcpy(e.digest, r->digest, 16);
    }
    run->order[run->order_count++] = r;
  }
  return true;
}

// True when the list jumps about the file: more than one in
// kPackJumpShare of the sources lies before the one listed ahead of it.
bool ListJumps(const PackRun *run) {
  uint32_t jumps = 0;
  for (uint32_t i = 1; i < run->src_count; ++i) jumps += run->src[i].off < run->src[i - 1].off;
  return jumps > run->src_count / kPackJumpShare;
}

// Lists the file-kept records in list order (the rewrite goes through this
// array rather than the list: the list's records lie scattered in memory,
// and the array lets it fetch them ahead), and those of them whose data come
// from the backup, in the same order. The active count bounds them; should
// it not, a second walk counts them. `walked`: the walk during the backup
// listed them already.
uint32_t ListSources(PackRun *run, bool walked) {
  run->gather_cap = GatherBound(run->set);
  if (walked) return ChooseGather(run);
  uint32_t rc = SourceRoom(run, run->s->active);
  if (!rc && !CollectSources(run)) {
    // The active count fell short of the list (never expected): room for
    // every record the list holds, memory-only ones included.
    uint32_t n = 0;
    for (const TsIndexRecord *r = run->s->index.head->next; r; r = r->next) ++n;
    rc = SourceRoom(run, n);
    if (!rc && !CollectSources(run)) rc = KRP_ERR_GENERAL;
  }
  return rc ? rc : ChooseGather(run);
}

}  // namespace ts_pack
