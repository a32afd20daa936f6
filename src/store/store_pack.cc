// The pack's and the copy's entries: a pack's steps 1 and 2 (the backup and
// the marker naming it), its packed header, and the log lines of a finished
// or failed pack or copy. The other steps are in the files listed in
// store_pack_internal.h; the design note is in store_maint.h.
#include <cstdio>
#include <cstring>

#include "store_pack_internal.h"

namespace ts_pack {

namespace {

// Free space a pack needs: this many times the file (backup, rewrite,
// slack) plus the fresh growth room of every object.
constexpr uint64_t kPackSpaceFactor = 3;

// Milliseconds on the monotonic clock since `t0_ns` (KstMonotonicNs).
uint32_t ElapsedMs(uint64_t t0_ns) {
  return static_cast<uint32_t>((KstMonotonicNs() - t0_ns) / 1000000u);
}

void Banner70(char *out) {
  std::memset(out, '>', 70);
  out[70] = 0;
}

void SeriousBanner(const char *what, uint32_t rc, bool rollback, uint32_t rollback_rc) {
  char gt[71];
  Banner70(gt);
  KstLogPrintf("%s", gt);
  KstLogPrintf("<<<<");
  KstLogPrintf(">>>>         A  S E R I O U S  E R R O R  H A S  O C C U R R E D: ");
  KstLogPrintf(">>>>         ---------------------------------------------------- ");
  KstLogPrintf("<<<<         %s", what);
  switch (rc) {
    case KRP_ERR_PIECE_TO_SERVER:
      KstLogPrintf("<<<<         Writes failed, check available disk space.");
      break;
    case KRP_ERR_HEAP_FULL:
      KstLogPrintf("<<<<         System out of available memory, you are in trouble!.");
      break;
    case KRP_ERR_PIECE_TO_CLIENT:
      KstLogPrintf("<<<<         Error reading current database.");
      break;
    default:
      if (rollback && rc == KRP_ERR_DIGEST)
        KstLogPrintf("<<<<         Integrety check failed on exixting database.");
      else if (!rollback)
        KstLogPrintf("<<<<         Error code: %08xh", rc);
      break;
  }
  if (rollback) {
    KstLogPrintf("<<<<         Attempting to continue operation with unpacked database.");
    KstLogPrintf(">>>>");
    if (rollback_rc == KRP_OK)
      KstLogPrintf("<<<<        Rollback to backup file OK");
    else
      KstLogPrintf("<<<<        Rollback to backup file failed, RC: %xh", rollback_rc);
  }
  KstLogPrintf("<<<<");
  KstLogPrintf("%s", gt);
}

uint32_t CheckSpace(const PackRun &run) {
  const TsStore *s = run.s;
  uint64_t avail = 0;
  uint64_t need = kPackSpaceFactor * run.size + uint64_t(kTsRoomSupersized) * s->supersized +
                  uint64_t(kTsRoomNormal) * s->active;
  if (KstQueryFreeSpace(s->folder, &avail)) return KRP_ERR_PIECE_TO_SERVER;
  if (avail <= need) {
    KstLogPrintf("StorePackStoreFile: Not enough space left for packing");
    return KRP_ERR_PIECE_TO_SERVER;
  }
  return KRP_OK;
}

// A backup shorter than the store (none before: empty) is extended to the
// store's size at once, so that the helper may prepare the pages of its new
// part before the copy reaches them. Its new bytes read as zeros until the
// copy writes them; nothing reads them before the marker names the backup,
// which is written only after the whole copy. A refusal leaves the copy to
// extend the file itself.
void ExtendForPreparing(PackRun *run) {
  uint32_t old = 0;
  if (run->size < run->set.prepare_bound || KstQueryFileSize(run->backup, &old, nullptr) ||
      old >= run->size || KstSetFileSize(run->backup, run->size))
    return;
  run->fresh_from = old & ~(kPackPage - 1);
}

// Step 1's file, mapped for reading as it is to be filled unless a test's
// settings force the reads through a window (or the map is refused: the
// window then serves). The previous pack's backup is overwritten in place and cut
// to the copied length (TsFileCopy): until the marker names it, no one
// reads it.
uint32_t CreateBackup(PackRun *run) {
  if (KstOpenRWFileNoLink(run->bpath, &run->backup)) return KRP_ERR_PIECE_TO_SERVER;
  const void *map = nullptr;
  if (run->set.order == TsPackOrder::kAuto && !KstMapFileRead(run->backup, run->size, &map)) {
    run->bmap = static_cast<const uint8_t *>(map);
    run->map_len = run->size;
    ExtendForPreparing(run);
  }
  return KRP_OK;
}

// Steps 1 and 2 of the design note: the backup, durable with its folder
// entry, then the marker naming it.
uint32_t BackUp(PackRun *run) {
  const uint32_t rc = TsFileCopy(run->s, nullptr, run->backup, &run->bsize, 0, &run->bhash,
                                 &run->helper.copied, run->set.sync_step);
  run->helper.copy_over.store(true, std::memory_order_release);
  if (rc) return KRP_ERR_PIECE_TO_SERVER;
  if (KstSyncParentDir(run->bpath)) return KRP_ERR_PIECE_TO_SERVER;
  run->marker = true;  // a partial marker is removed again by the rollback
  if (WriteMarker(run->mpath, run->bpath, run->bsize, run->bhash, run->size))
    return KRP_ERR_PIECE_TO_SERVER;
  return KRP_OK;
}

// The pack time, later than the previous pack's even within one second: a
// reader that keeps the header's bytes takes an unchanged header for an
// unchanged layout, and two packs within one second can otherwise leave the
// same counts and times behind.
uint32_t PackTime(const TsStore *s) {
  const uint32_t now = KstWallSeconds();
  return now > s->last_pack_time ? now : s->last_pack_time + 1;
}

// The packed file's header: version 4, the pack time, nothing else.
uint32_t WritePackHeader(PackRun *run) {
  uint8_t hdr[kTsFileHeaderLenV4];
  TsHeaderFields f{};
  run->pack_time = PackTime(run->s);
  f.pack_time = run->pack_time;
  TsEncodeFileHeaderV4(hdr, f);
  uint32_t pos = 0;
  run->touched = true;
  if (KstWriteFileAt(run->s->file, &pos, hdr, kTsFileHeaderLenV4, nullptr))
    return KRP_ERR_PIECE_TO_SERVER;
  return KRP_OK;
}

void PackCompleted(PackRun *run, uint32_t removed, uint64_t t0) {
  TsStore *s = run->s;
  s->deleted = 0;
  s->wasted = 0;
  s->last_pack_time = run->pack_time;
  s->db_size = run->batch_at;
  s->file_end = run->batch_at;
  s->version = 4;
  KstLogPrintf(" ");
  KstLogPrintf("Resource database packing completed");
  KstLogPrintf("-----------------------------------");
  KstLogPrintf("TS DB version...........: %d", int(s->version));
  KstLogPrintf("Deleted objects removed.: %d", int(removed));
  KstLogPrintf("Time spent..............: %d ms", int(ElapsedMs(t0)));
}

// The caller's settings with every 0 replaced by its default (a gather
// bound of 0 stays: it takes the environment's, GatherBound).
TsPackSettings Resolved(const TsPackSettings &in) {
  TsPackSettings set = in;
  if (!set.window) set.window = kTsPackWindowDefault;
  if (!set.prepare_bound) set.prepare_bound = kTsPackPrepareDefault;
  if (!set.sync_step) set.sync_step = kTsSyncBehindStep;
  return set;
}

}  // namespace

}  // namespace ts_pack

using namespace ts_pack;

uint32_t StorePackStoreFile(TsStore *s, const TsPackSettings &settings) {
  if (!s) return KRP_ERR_INVALID_HANDLE;
  if (uint32_t refused = TsMaintWriteRefusal(s)) return refused;
  if (s->read_only) {
    KstLogPrintf("Resource database packing failed.  Can not pack a store opened in 'read only' "
                 "mode.");
    return KRP_ERR_ACCESS_DENIED;
  }
  if (!s->index.head) return KRP_ERR_GENERAL;
  const uint64_t t0 = KstMonotonicNs();
  const uint32_t removed = s->deleted;
  PackRun run{};
  run.s = s;
  run.set = Resolved(settings);
  if (KstQueryFileSize(s->file, &run.size, nullptr)) return KRP_ERR_GENERAL;
  std::snprintf(run.bpath, sizeof run.bpath, "%s%s%s", s->folder, kTsDefaultStoreName, ".old");
  TsPackMarkerPath(s->path, run.mpath, sizeof run.mpath);

  uint32_t rc = CheckSpace(run);
  if (!rc) rc = CreateBackup(&run);
  if (!rc) StartHelper(&run);
  if (!rc) rc = BackUp(&run);
  const bool walked = !rc && AwaitWalk(&run);
  if (!rc) rc = WritePackHeader(&run);
  if (!rc) rc = RewriteRecords(&run, walked);
  if (!rc) rc = DropMarker(&run);
  EndHelper(&run);
  if (run.bmap) KstUnmapFile(run.bmap, run.map_len);
  KstFreeMem(run.batch, 0);
  KstFreeMem(run.win, 0);
  KstFreeMem(run.data, 0);
  KstFreeMem(run.arena, 0);
  KstFreeMem(run.src, 0);
  KstFreeMem(run.src_recs, 0);
  KstFreeMem(run.order, 0);
  KstFreeMem(run.check_mem, 0);
  uint32_t rollback_rc = KRP_OK;
  if (rc) rollback_rc = RollBack(&run);
  if (run.backup != KST_INVALID_HFILE) KstCloseFile(run.backup);
  if (rc) {
    SeriousBanner("Resource database packing failed.  ", rc, true, rollback_rc);
  } else {
    PackCompleted(&run, removed, t0);
  }
  return rc;
}

uint32_t StoreCopyStoreFile(TsStore *s, const char *target) {
  return StoreCopyStoreFile(s, target, TsPackSettings());
}

uint32_t StoreCopyStoreFile(TsStore *s, const char *target, const TsPackSettings &settings) {
  if (!s) {
    SeriousBanner("Copying the resource database failed.  ", KRP_ERR_INVALID_HANDLE, false, 0);
    return KRP_ERR_INVALID_HANDLE;
  }
  if (!target || !*target) {
    SeriousBanner("Copying the resource database failed.  ", KRP_ERR_INVALID_PARAMETER, false, 0);
    return KRP_ERR_INVALID_PARAMETER;
  }
  const uint64_t t0 = KstMonotonicNs();
  uint32_t size = 0;
  uint32_t rc = TsFileCopy(s, target, KST_INVALID_HFILE, &size, 1, nullptr, nullptr,
                           Resolved(settings).sync_step);
  uint32_t ms = ElapsedMs(t0);
  if (rc) {
    SeriousBanner("Copying the resource database failed.  ", rc, false, 0);
    return rc;
  }
  KstLogPrintf(" ");
  KstLogPrintf("Resource database copied");
  KstLogPrintf("------------------------");
  KstLogPrintf("Source path......: %s%s", s->folder, s->file_name);
  KstLogPrintf("Target path......: %s", target);
  KstLogPrintf("Store size.......: %d bytes", int(size));
  KstLogPrintf("Time spent.......: %d ms", int(ms));
  return KRP_OK;
}
