// The pack's marker, which lets the next open undo a pack cut short by a
// crash; the recovery at open and for a reader; the rollback of a failed
// pack, and the refusal of writes after a failed one (see the design note
// in store_maint.h).
//
// Marker file layout (little-endian words):
//   0  8  "KTSPACK1"
//   8  4  marker length (36 + n)
//  12  4  backup size
//  16  8  TsPackHash of the backup's bytes
//  24  4  store size before the pack
//  28  4  n = length of the backup's path (no terminator)
//  32  n  backup path
//  32+n 4 CRC-32 of bytes [0, 32 + n)
#include <cstring>

#include "store_pack_internal.h"
#include "ts_digest.h"
#include "ts_scan.h"

namespace ts_pack {

namespace {

constexpr char kMarkerMagic[9] = "KTSPACK1";
constexpr uint32_t kMarkerFixed = 32;

inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full;

inline uint64_t Load64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Removes the marker and syncs its folder. *gone tells whether the name is
// gone (the folder sync may still have failed).
uint32_t RemoveMarker(const char *mpath, bool *gone) {
  uint32_t rc = KstDeleteFile(mpath);
  if (rc == KRP_ERR_FILE_NOT_FOUND) rc = KRP_OK;
  *gone = rc == KRP_OK;
  if (!rc) rc = KstSyncParentDir(mpath);
  return rc;
}

struct MarkerInfo {
  uint32_t backup_size;
  uint64_t backup_hash;
  char backup_path[KST_MAX_PATH];
};

// 0 whole marker; 2 none; 0x37F0FF cut short or damaged; else a read error.
uint32_t ReadMarker(const char *mpath, MarkerInfo *mi) {
  KST_HFILE h = KST_INVALID_HFILE;
  uint32_t rc = KstOpenRFile(mpath, &h);
  if (rc) return rc;
  uint8_t buf[kMarkerFixed + KST_MAX_PATH + 4];
  uint32_t got = 0, pos = 0;
  rc = KstReadFileAt(h, &pos, buf, sizeof buf, &got);
  KstCloseFile(h);
  if (rc && rc != KRP_ERR_END_OF_FILE) return rc;
  if (got < kMarkerFixed + 4 || std::memcmp(buf, kMarkerMagic, 8) != 0) return KRP_ERR_CORRUPT;
  uint32_t n = TsGetU32(buf + 28);
  if (n >= KST_MAX_PATH || TsGetU32(buf + 8) != kMarkerFixed + n + 4 ||
      got != kMarkerFixed + n + 4 ||
      TsGetU32(buf + kMarkerFixed + n) != TsCrc32(buf, kMarkerFixed + n))
    return KRP_ERR_CORRUPT;
  mi->backup_size = TsGetU32(buf + 12);
  mi->backup_hash = TsGetU32(buf + 16) | uint64_t(TsGetU32(buf + 20)) << 32;
  std::memcpy(mi->backup_path, buf + kMarkerFixed, n);
  mi->backup_path[n] = 0;
  return KRP_OK;
}

// TsPackHash of a whole open file; *size gets its size.
uint32_t HashFile(KST_HFILE h, uint32_t *size, uint64_t *hash) {
  uint32_t rc = KstQueryFileSize(h, size, nullptr);
  if (rc) return rc;
  void *mem = nullptr;
  if (KstAllocMem(kCopyChunk, 0, &mem, nullptr)) return KRP_ERR_HEAP_FULL;
  TsPackHashCtx c;
  TsPackHashInit(&c);
  for (uint32_t pos = 0; !rc && pos < *size;) {
    uint32_t n = *size - pos < kCopyChunk ? *size - pos : kCopyChunk;
    uint32_t at = pos;
    rc = KstReadFileAt(h, &at, mem, n, nullptr);
    if (!rc) TsPackHashUpdate(&c, static_cast<uint8_t *>(mem), n);
    pos += n;
  }
  KstFreeMem(mem, 0);
  *hash = TsPackHashFinal(&c);
  return rc;
}

// Gives the records up to `last` (in list order) their places before the
// pack back; they were moved to their new places as they were written.
void RestoreOffsets(TsStore *s, const TsIndexRecord *last) {
  if (!last) return;
  for (TsIndexRecord *r = s->index.head->next; r; r = r->next) {
    if (r->offset) {
      r->offset = r->pending_offset;
      r->area_size = r->pending_area;
    }
    if (r == last) break;
  }
}

// Opens the backup that a whole marker names and checks it against the
// marker. 0x37F0FF (logged) when it is missing or does not match.
uint32_t OpenMatchingBackup(const MarkerInfo &mi, const char *store_path, const char *mpath,
                            const char *who, KST_HFILE *out) {
  KST_HFILE b = KST_INVALID_HFILE;
  uint32_t rc = KstOpenRFile(mi.backup_path, &b);
  uint32_t bsize = 0;
  uint64_t bhash = 0;
  if (!rc) rc = HashFile(b, &bsize, &bhash);
  if (rc == KRP_ERR_FILE_NOT_FOUND || (!rc && (bsize != mi.backup_size || bhash != mi.backup_hash))) {
    KstLogPrintf("%s: a pack of %s was interrupted and its backup %s does not match the "
                 "marker %s; both are left as they are",
                 who, store_path, mi.backup_path, mpath);
    rc = KRP_ERR_CORRUPT;
  }
  if (rc) {
    if (b != KST_INVALID_HFILE) KstCloseFile(b);
    return rc;
  }
  *out = b;
  return KRP_OK;
}

// Copies the checked backup over the store.
uint32_t RestoreBackup(KST_HFILE backup, KST_HFILE store) {
  uint8_t ver[kTsFileHeaderLenV3];
  uint32_t pos = 0;
  uint32_t rc = KstReadFileAt(backup, &pos, ver, sizeof ver, nullptr);
  if (rc == KRP_ERR_END_OF_FILE) rc = KRP_ERR_CORRUPT;
  uint32_t restored = 0;
  if (!rc)
    rc = CopyOver(backup, TsGetU32(ver + kTsHdrOffVersion), store, &restored, kTsSyncBehindStep);
  return rc;
}

}  // namespace

// Writes the marker and makes it and its folder entry durable.
uint32_t WriteMarker(const char *mpath, const char *bpath, uint32_t bsize, uint64_t bhash,
                     uint32_t store_size) {
  uint32_t n = uint32_t(std::strlen(bpath));
  uint32_t total = kMarkerFixed + n + 4;
  uint8_t buf[kMarkerFixed + KST_MAX_PATH + 4];
  std::memcpy(buf, kMarkerMagic, 8);
  TsPutU32(buf + 8, total);
  TsPutU32(buf + 12, bsize);
  TsPutU32(buf + 16, uint32_t(bhash));
  TsPutU32(buf + 20, uint32_t(bhash >> 32));
  TsPutU32(buf + 24, store_size);
  TsPutU32(buf + 28, n);
  std::memcpy(buf + kMarkerFixed, bpath, n);
  TsPutU32(buf + kMarkerFixed + n, TsCrc32(buf, kMarkerFixed + n));
  return TsWriteDurableFile(mpath, buf, total);
}

// Step 4: the pack is complete once the marker is gone. A folder sync that
// fails here fails the pack too: the rollback then makes the store match the
// backup, should the marker come back.
uint32_t DropMarker(PackRun *run) {
  bool gone = false;
  uint32_t rc = RemoveMarker(run->mpath, &gone);
  if (gone) run->marker = false;
  return rc ? KRP_ERR_PIECE_TO_SERVER : KRP_OK;
}

// Roll back: the backup's bytes over the store, cut to its length, synced;
// then the marker goes. Should any of it fail, the marker stays so that the
// next open restores the backup, and until then nothing may be written that
// the restore would lose.
uint32_t RollBack(PackRun *run) {
  TsStore *s = run->s;
  uint32_t rollback_rc = KRP_OK;
  if (run->touched) {
    uint32_t restored = 0;
    rollback_rc = CopyOver(run->backup, s->version, s->file, &restored, run->set.sync_step);
  }
  if (!rollback_rc && run->marker) {
    bool gone = false;
    uint32_t r = RemoveMarker(run->mpath, &gone);
    if (!gone) {
      rollback_rc = r;
    } else if (r) {
      KstLogPrintf("StorePackStoreFile: folder sync after removing %s failed (%xh)", run->mpath,
                   r);
    }
  }
  if (rollback_rc) {
    s->read_only = 1;  // TsMaintWriteRefusal: writes and deletes refused
    KstLogPrintf("StorePackStoreFile: rollback failed (%xh); the store refuses writes until it "
                 "is reopened, which restores %s",
                 rollback_rc, run->bpath);
  }
  RestoreOffsets(s, run->last_moved);
  return rollback_rc;
}

}  // namespace ts_pack

using namespace ts_pack;

void TsPackHashInit(TsPackHashCtx *c) {
  c->lane[0] = kP1 + kP2;
  c->lane[1] = kP2;
  c->lane[2] = 0;
  c->lane[3] = 0 - kP1;
  c->total = 0;
}

void TsPackHashUpdate(TsPackHashCtx *c, const uint8_t *p, uint32_t len) {
  uint64_t a = c->lane[0], b = c->lane[1], d = c->lane[2], e = c->lane[3];
  uint32_t i = 0;
  for (; i + 32 <= len; i += 32) {
    a = Rotl(a + Load64(p + i) * kP2, 31) * kP1;
    b = Rotl(b + Load64(p + i + 8) * kP2, 31) * kP1;
    d = Rotl(d + Load64(p + i + 16) * kP2, 31) * kP1;
    e = Rotl(e + Load64(p + i + 24) * kP2, 31) * kP1;
  }
  for (; i < len; ++i) a = Rotl(a ^ (p[i] * kP1), 11) * kP2;  // the tail, last call only
  c->lane[0] = a;
  c->lane[1] = b;
  c->lane[2] = d;
  c->lane[3] = e;
  c->total += len;
}

uint64_t TsPackHashFinal(const TsPackHashCtx *c) {
  uint64_t h = Rotl(c->lane[0], 1) + Rotl(c->lane[1], 7) + Rotl(c->lane[2], 12) +
               Rotl(c->lane[3], 18) + c->total;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  return h;
}

void TsPackMarkerPath(const char *store_path, char *out, uint32_t size) {
  TsSiblingPath(store_path, ".packing", out, size);
}

uint32_t TsMaintWriteRefusal(const TsStore *s) {
  // A store is read-only without a secondary-mode flag only after a failed
  // rollback (StorePackStoreFile below).
  return s && s->read_only && !(s->open_flags & kTsOpenSecondary) ? KRP_ERR_PIECE_TO_SERVER : KRP_OK;
}

uint32_t TsPackRecover(KST_HFILE file, const char *store_path, uint32_t open_flags,
                       bool read_only, const char *who) {
  char mpath[KST_MAX_PATH + 16];
  TsPackMarkerPath(store_path, mpath, sizeof mpath);
  uint32_t attrs = 0;
  uint32_t rc = KstQueryFileAttr(mpath, &attrs);
  // A store path so long that its marker's name is over the limit can have
  // no marker: a pack of it fails before it touches the store.
  if (rc == KRP_ERR_FILE_NOT_FOUND || rc == KRP_ERR_FILENAME_TOO_LONG) return KRP_OK;
  bool gone = false;
  if (open_flags & kTsOpenCreate) {
    // The store was just replaced by an empty one: the marker is stale.
    rc = RemoveMarker(mpath, &gone);
    if (rc) KstLogPrintf("%s: stale pack marker %s not removed (%xh)", who, mpath, rc);
    return rc;
  }
  if (read_only) {
    KstLogPrintf("%s: a pack of %s was interrupted; the store must be opened for "
                 "writing once to restore it",
                 who, store_path);
    return KRP_ERR_SHARING_VIOLATION;
  }
  MarkerInfo mi;
  rc = ReadMarker(mpath, &mi);
  if (rc == KRP_ERR_CORRUPT) {
    // Cut short while it was being written: the store was not touched yet.
    KstLogPrintf("%s: Warning: incomplete pack marker %s removed", who, mpath);
    return RemoveMarker(mpath, &gone);
  }
  if (rc) return rc;
  KST_HFILE b = KST_INVALID_HFILE;
  rc = OpenMatchingBackup(mi, store_path, mpath, who, &b);
  if (!rc) {
    rc = RestoreBackup(b, file);
    KstCloseFile(b);
  }
  if (!rc) rc = RemoveMarker(mpath, &gone);
  if (rc) {
    KstLogPrintf("%s: restoring %s from %s after an interrupted pack failed (%xh)", who,
                 store_path, mi.backup_path, rc);
    return rc;
  }
  KstLogPrintf("%s: Warning: a pack was interrupted; the store was restored from %s", who,
               mi.backup_path);
  return KRP_OK;
}

uint32_t TsPackRecoverAtOpen(TsStore *s) {
  return TsPackRecover(s->file, s->path, s->open_flags, s->read_only, "StoreInit");
}

uint32_t TsPackReadSource(KST_HFILE file, const char *store_path, KST_HFILE *source,
                          const char *who) {
  *source = file;
  char mpath[KST_MAX_PATH + 16];
  TsPackMarkerPath(store_path, mpath, sizeof mpath);
  uint32_t attrs = 0;
  uint32_t rc = KstQueryFileAttr(mpath, &attrs);
  if (rc == KRP_ERR_FILE_NOT_FOUND || rc == KRP_ERR_FILENAME_TOO_LONG) return KRP_OK;
  MarkerInfo mi;
  rc = ReadMarker(mpath, &mi);
  if (rc == KRP_ERR_CORRUPT || rc == KRP_ERR_FILE_NOT_FOUND)
    return KRP_OK;  // cut short (the store was not touched yet) or gone meanwhile
  if (rc) return rc;
  KST_HFILE b = KST_INVALID_HFILE;
  rc = OpenMatchingBackup(mi, store_path, mpath, who, &b);
  if (rc) return rc;
  KstLogPrintf("%s: a pack of %s was interrupted; reading its backup %s", who, store_path,
               mi.backup_path);
  *source = b;
  return KRP_OK;
}
