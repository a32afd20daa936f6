// Step 3 of a pack: the records rewritten in list order, in the version-4
// layout with fresh growth room, batch by batch over the store file from
// the backup's data, then the checks' verdict taken, and the file synced,
// cut and synced (see the design note in store_maint.h).
#include <cstring>

#include "store_pack_internal.h"
#include "ts_digest.h"

namespace ts_pack {

namespace {

constexpr uint32_t kPackBatch = 0x40000;  // records are written in batches of this size
// A record buffer that must grow for one large record grows to its length
// plus this much, so that the records after it usually fit as well.
constexpr uint32_t kPackGrowSlack = 0x4FFFF;

// Writes the records gathered in the batch at their place.
uint32_t FlushBatch(PackRun *run) {
  if (!run->fill) return KRP_OK;
  uint32_t pos = run->batch_at;
  if (KstWriteFileAt(run->s->file, &pos, run->batch, run->fill, nullptr)) return KRP_ERR_PIECE_TO_SERVER;
  run->batch_at += run->fill;
  run->fill = 0;
  WriteBehind(run->s->file, &run->written_back, run->batch_at);
  run->behind.written.store(run->batch_at, std::memory_order_release);
  return KRP_OK;
}

// Room for a record of `rec_len` bytes in the batch.
uint32_t MakeRoom(PackRun *run, uint64_t rec_len) {
  if (uint64_t(run->batch_at) + run->fill + rec_len > UINT32_MAX) return KRP_ERR_PIECE_TO_SERVER;
  if (uint64_t(run->fill) + rec_len <= run->batch_cap) return KRP_OK;
  uint32_t rc = FlushBatch(run);
  if (!rc && rec_len > run->batch_cap) rc = Grow(&run->batch, &run->batch_cap, rec_len + kPackGrowSlack);
  return rc;
}

uint32_t PackData(PackRun *run, const TsIndexRecord *r, const uint8_t **src) {
  const TsStore *s = run->s;
  bool checked = false;
  if (r->data_size <= s->inline_limit) {
    *src = r->data;
    checked = r->verified;
  } else if (run->bmap) {
    const uint32_t off = DataOffset(s, r);
    if (uint64_t(off) + r->data_size > MapEnd(run)) return KRP_ERR_PIECE_TO_CLIENT;
    *src = run->bmap + off;
    checked = run->deferred;
    ++run->src_taken;
  } else {
    uint32_t rc = run->gather ? BackupBytes(run, r->data_size, src)
                              : WindowBytes(run, DataOffset(s, r), r->data_size, src);
    if (rc) return rc;
    if (run->gather) {
      const int verdict = TakeVerdict(run, r);
      checked = verdict == 1;
      if (verdict == 0) return DigestMismatch(r, r->offset);
    }
  }
  if (checked) return KRP_OK;
  uint8_t d[16];
  TsMd5(r->data_size ? *src : nullptr, r->data_size, d);
  if (std::memcmp(d, r->digest, 16) == 0) return KRP_OK;
  if (uint32_t earlier = EarlierMismatch(run)) return earlier;
  return DigestMismatch(r, r->offset);
}

// Adds one file-kept object to the batch in the version-4 layout with fresh
// growth room of "p"/"P", and gives its index record the new place.
uint32_t PackRecord(PackRun *run, TsIndexRecord *r) {
  const uint64_t hl = uint64_t(kTsRecFixedV4) + r->name_len + 1;
  const bool super = r->attr & kTsAttrSupersized;
  const uint64_t area = uint64_t(r->data_size) + (super ? kTsRoomSupersized : kTsRoomNormal);
  const uint64_t rec_len = hl + area;
  uint32_t rc = MakeRoom(run, rec_len);
  const uint8_t *src = nullptr;
  if (!rc) rc = PackData(run, r, &src);
  if (rc) return rc;
  static const uint8_t kNone = 0;
  TsEncodeRecord(4, run->batch + run->fill, r->name, r->name_len, r->data_size ? src : &kNone,
                 r->data_size, uint32_t(area), r->attr, r->last_wr, r->consumer, r->digest,
                 super ? 'P' : 'p');
  // The record's new place takes effect now (one walk over the list, whose
  // records lie scattered in memory, instead of two); the old one is kept
  // for the rollback. Nothing reads an offset until the pack has ended.
  r->pending_offset = r->offset;
  r->pending_area = r->area_size;
  r->offset = run->batch_at + run->fill;
  r->area_size = uint32_t(area);
  run->last_moved = r;
  run->fill += uint32_t(rec_len);
  return KRP_OK;
}

}  // namespace

// Replaces *p by a block of `want` bytes when it is smaller (the old
// contents are not kept).
uint32_t Grow(uint8_t **p, uint32_t *cap, uint64_t want, uint32_t flags) {
  if (want <= *cap) return KRP_OK;
  if (want > UINT32_MAX) return KRP_ERR_HEAP_FULL;
  void *mem = nullptr;
  if (KstAllocMem(uint32_t(want), flags, &mem, nullptr)) return KRP_ERR_HEAP_FULL;
  KstFreeMem(*p, 0);
  *p = static_cast<uint8_t *>(mem);
  *cap = uint32_t(want);
  return KRP_OK;
}

// Step 3: the records in list order, written in batches, then synced, cut,
// synced.
uint32_t RewriteRecords(PackRun *run, bool walked) {
  TsStore *s = run->s;
  uint32_t rc = Grow(&run->batch, &run->batch_cap, kPackBatch);
  if (!rc) rc = ListSources(run, walked);
  if (!rc) StartSyncBehind(&run->behind, s->file, run->size, run->set.sync_step);
  for (uint32_t i = 0; !rc && i < run->order_count; ++i) {
    if (i + kPackFetchAhead < run->order_count) {
      const TsIndexRecord *ahead = run->order[i + kPackFetchAhead];
      __builtin_prefetch(ahead);
      __builtin_prefetch(reinterpret_cast<const uint8_t *>(ahead) + kPackFetchLine);
    }
    if (i + kPackFetchAhead / 2 < run->order_count) {
      const TsIndexRecord *near = run->order[i + kPackFetchAhead / 2];
      __builtin_prefetch(near->name);
      if (near->data) __builtin_prefetch(near->data);
      if (run->bmap && FromBackup(s, near))
        __builtin_prefetch(run->bmap + DataOffset(s, near));
    }
    rc = PackRecord(run, run->order[i]);
  }
  EndCheck(run);
  if (!rc) rc = FlushBatch(run);
  if (EndSyncBehind(&run->behind) && !rc) rc = KRP_ERR_PIECE_TO_SERVER;
  if (!rc) {
    rc = TakeChecks(run);
  } else if (rc != KRP_ERR_DIGEST) {
    if (uint32_t earlier = EarlierMismatch(run)) rc = earlier;
  }
  if (rc) return rc;
  if (KstFlushFile(s->file) || KstSetFileSize(s->file, run->batch_at) || KstFlushFile(s->file))
    return KRP_ERR_PIECE_TO_SERVER;
  return KRP_OK;
}

}  // namespace ts_pack
