// The file copy that the copy of a store, the pack's backup, its rollback
// and the recovery at open share: one buffer moved through the processor's
// cache, the write-back started behind the writer, and syncs behind it on a
// thread of their own (see the design note in store_maint.h).
#include <atomic>
#include <cstring>

#include "store_pack_internal.h"

namespace ts_pack {

namespace {

// Long writers (the copy, the pack's rewrite) start the write-back of every
// this many bytes behind them, so that the device writes while they go on
// and their final sync has little left to wait for.
constexpr uint32_t kWriteBackStep = 0x800000;

}  // namespace

void WriteBehind(KST_HFILE h, uint32_t *from, uint32_t upto) {
  if (upto <= *from || upto - *from < kWriteBackStep) return;
  KstStartWriteBack(h, *from, upto - *from);
  *from = upto;
}

void Join(KST_HTHREAD *t) {
  if (!*t) return;
  KstWaitForThread(*t, 0, KST_INFINITE);
  KstCloseThread(*t);
  *t = nullptr;
}

namespace {

void SyncBehindMain(void *arg) {
  auto *sb = static_cast<SyncBehind *>(arg);
  uint32_t synced = 0;
  while (!sb->stop.load(std::memory_order_acquire)) {
    const uint32_t written = sb->written.load(std::memory_order_acquire);
    if (written - synced < sb->step) {
      KstSleep(1);
      continue;
    }
    if (uint32_t rc = KstFlushFile(sb->file)) {
      sb->failed.store(rc, std::memory_order_release);
      return;
    }
    synced = written;
  }
}

}  // namespace

void StartSyncBehind(SyncBehind *sb, KST_HFILE f, uint64_t total, uint32_t step) {
  if (total < 2 * uint64_t(step)) return;
  sb->file = f;
  sb->step = step;
  if (KstCreateThread(SyncBehindMain, sb, 0, 0, 0, &sb->thread)) sb->thread = nullptr;
}

uint32_t EndSyncBehind(SyncBehind *sb) {
  if (!sb->thread) return KRP_OK;
  sb->stop.store(true, std::memory_order_release);
  Join(&sb->thread);
  return sb->failed.load(std::memory_order_acquire);
}

uint32_t CopyOver(KST_HFILE src, uint32_t version, KST_HFILE dst, uint32_t *size,
                  uint32_t sync_step) {
  TsStore tmp{};
  tmp.file = src;
  tmp.read_only = 1;
  tmp.version = version;
  return TsFileCopy(&tmp, nullptr, dst, size, 0, nullptr, nullptr, sync_step);
}

}  // namespace ts_pack

using namespace ts_pack;

uint32_t TsFileCopy(TsStore *s, const char *target_path, KST_HFILE target_file,
                    uint32_t *out_size, uint32_t stamp, uint64_t *hash,
                    std::atomic<uint32_t> *copied, uint32_t sync_step) {
  if (!s) return KRP_ERR_INVALID_HANDLE;
  uint32_t size = 0;
  uint32_t rc = KstQueryFileSize(s->file, &size, nullptr);
  if (rc) return rc;
  if (out_size) *out_size = size;
  void *mem = nullptr;
  if (KstAllocMem(kCopyChunk, 0, &mem, nullptr)) return KRP_ERR_HEAP_FULL;
  auto *buf = static_cast<uint8_t *>(mem);
  KST_HFILE t = target_file;
  const bool own = t == KST_INVALID_HFILE;
  if (own) {
    if (!target_path) {
      rc = KRP_ERR_INVALID_PARAMETER;
    } else {
      rc = KstCreateRWFileNoLink(target_path, &t);
    }
    if (rc) {
      KstFreeMem(mem, 0);
      return rc;
    }
  }
  KstFlushFile(s->file);  // what the copy reads is what the disk holds
  TsPackHashCtx hc;
  TsPackHashInit(&hc);
  uint32_t written_back = 0;
  SyncBehind behind;
  StartSyncBehind(&behind, t, size, sync_step);
  for (uint32_t pos = 0; !rc && pos < size;) {
    uint32_t n = size - pos < kCopyChunk ? size - pos : kCopyChunk;
    uint32_t at = pos, got = 0;
    // A source that ends early is a short copy (38), never a success.
    rc = KstReadFileAt(s->file, &at, buf, n, &got);
    if (!rc) {
      at = pos;
      rc = KstWriteFileAt(t, &at, buf, n, nullptr);
    }
    if (!rc && hash) TsPackHashUpdate(&hc, buf, n);
    pos += n;
    if (!rc && copied) copied->store(pos, std::memory_order_release);
    if (!rc) WriteBehind(t, &written_back, pos);
    behind.written.store(pos, std::memory_order_release);
  }
  if (uint32_t failed = EndSyncBehind(&behind); !rc) rc = failed;
  if (!rc && !own) rc = KstSetFileSize(t, size);
  if (!rc && stamp == 1 && s->version == 4 && !s->read_only && size >= kTsFileHeaderLenV4) {
    // The statistics and the close tag go into the copy: the running store
    // stays marked open, so a later crash of it is still recognised.
    uint32_t pos = 0;
    rc = KstReadFileAt(s->file, &pos, buf, kTsFileHeaderLenV4, nullptr);
    if (!rc) {
      TsStampCloseHeader(buf, s);
      pos = 0;
      rc = KstWriteFileAt(t, &pos, buf, kTsFileHeaderLenV4, nullptr);
    }
  }
  if (!rc) rc = KstFlushFile(t);
  if (own) {
    KstCloseFile(t);
    if (!rc) rc = KstSyncParentDir(target_path);
    if (rc) KstDeleteFile(target_path);  // no partial copy is left behind
  }
  KstFreeMem(mem, 0);
  if (!rc && hash) *hash = TsPackHashFinal(&hc);
  return rc;
}
