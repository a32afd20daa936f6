// The pack's parts, shared by its files (internal to the store engine; the
// entries and the design note are in store_maint.h):
//
//   store_pack.cc          the entries (pack, copy), steps 1 and 2, the
//                          packed header, the log of a finished pack
//   store_pack_copy.cc     the file copy, its write-back and syncs behind it
//   store_pack_marker.cc   the marker, its hash, the recovery at open, the
//                          rollback and the refusal after a failed one
//   store_pack_walk.cc     the walk over the index's list into the arrays
//   store_pack_helper.cc   the helper thread: the walk, the backup's new
//                          pages, the mapped backup's checks
//   store_pack_check.cc    the digest checks (MD5 of the records' data)
//   store_pack_read.cc     the reads of the backup without a map (window,
//                          gathered slices)
//   store_pack_rewrite.cc  step 3: the records rewritten in list order
//
// Invariants of a pack (one PackRun, on the engine's thread):
//   1. Nothing else runs in the store while a pack runs: the pack holds the
//      engine's thread. The index's records are changed by the rewrite only
//      (their new places, PackRecord), and given back their old ones by the
//      rollback (RestoreOffsets) up to `last_moved`.
//   2. The helper reads the index only during the walk: once `helper.walk`
//      left kWalking (release; AwaitWalk acquires) it reads only the arrays
//      (`src`, with digests copied from the index) and the map. The rewrite
//      does not touch `order`, `src` or `src_recs` before then, and only
//      reads them while the helper checks the map (`deferred`); the
//      gathering, which sorts `src`, runs only without a map, when the
//      helper was joined after its walk.
//   3. The helper reads the backup's map only below `helper.copied`, which
//      only grows (release by the copy, acquire by the reader); after
//      `copy_over` it is final.
//   4. The slice checker reads the arena only between StartCheck and
//      EndCheck; the arena is refilled (GatherSlice) or freed only after
//      EndCheck has joined it.
//   5. `touched` implies `marker`: the store file differs from the backup
//      only while a marker that names the whole, synced backup may exist.
//   6. `set` is copied from the caller's settings before any thread starts
//      and is never changed during the pack: the helper threads read it
//      without a lock.
//   7. Every helper thread (the helper, the slice checker, the syncs
//      behind) is joined before the pack frees what it reads.
#ifndef KRP_STORE_STORE_PACK_INTERNAL_H
#define KRP_STORE_STORE_PACK_INTERNAL_H

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "store_maint.h"
#include "ts_format.h"

namespace ts_pack {

// Copies and the pack's rewrite move the file through one buffer of this
// size. Small enough to stay in the processor's cache between the read and
// the write (a buffer of megabytes makes every write into the page cache copy
// from main memory, several times slower), large enough that system calls
// do not count.
constexpr uint32_t kCopyChunk = 0x40000;
// The rewrite fetches the records this far ahead of the one it packs (and
// their names and kept data half as far), so that the memory latency of
// records scattered in memory overlaps; two lines cover a record's fields.
// The walk fetches the records it sorts out as far ahead.
constexpr uint32_t kPackFetchAhead = 64;
constexpr uint32_t kPackFetchLine = 64;

// A thread that syncs a long writer's file every `step` bytes written,
// while the writer goes on. Started write-back alone does not suffice: the
// device holds what it was given in a cache of its own until a sync flushes
// it, so the writer's final sync would wait for the whole file to go
// through; synced behind, it waits for the last step only. A failure is
// kept for the writer to report: the failed sync may have cleared the
// file's error state, and the final sync alone might then succeed.
struct SyncBehind {
  KST_HTHREAD thread = nullptr;
  KST_HFILE file = KST_INVALID_HFILE;
  uint32_t step = kTsSyncBehindStep;  // set before the thread starts, never after
  std::atomic<uint32_t> written{0};  // the writer's bytes so far
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> failed{KRP_OK};  // the first failed sync's code
};

// A record whose data come from the backup: where they lie there, where
// they go in the gathered slice, and their digest (the helper checks the
// mapped backup against this copy rather than reach into the index records,
// which lie scattered in memory).
struct PackSource {
  uint32_t off;
  uint32_t len;
  uint32_t at;
  uint8_t digest[16];
};

// The digest checks of a gathered slice, made on a thread of their own
// while the rewrite builds and writes the records (CheckSlice): records
// [first, done) of the slice's list-order sources matched; `bad` is the
// first that did not (kNoneBad while none). Without the thread (none could
// be started), the rewrite checks every record itself.
struct SliceCheck {
  static constexpr uint32_t kNoneBad = UINT32_MAX;
  KST_HTHREAD thread = nullptr;
  uint32_t first = 0, end = 0;
  std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> bad{kNoneBad};
  uint32_t next = 0;  // the next source the rewrite takes from the slice
};

// The pack's helper thread. It walks the list into the arrays while the
// backup is copied (nothing else runs in the store meanwhile: the pack holds
// the engine's thread). When the backup is mapped, it then checks the data
// of every record read from the backup against their digest, a chunk at a
// time, in list order or, when the list jumps about the file, in file order,
// behind the copy and on while the rewrite writes. Once the rewrite has
// written its last record it takes the chunks left itself, then the verdict
// (TakeChecks): the first record in list order that does not match fails
// the pack before the store is synced, with the result and log line of a
// pack that checked record by record, and the rollback restores the backup;
// a failure the rewrite meets first gives way to a mismatch of a record
// packed before it (EarlierMismatch). After the walk the thread reads only
// the arrays (digests copied from the index records) and the map; its only
// system calls are its waits for the copy.
struct PackHelper {
  static constexpr int kWalking = 0, kListed = 1, kTooSmall = 2;
  static constexpr uint32_t kNoneBad = UINT32_MAX;
  KST_HTHREAD thread = nullptr;
  std::atomic<int> walk{kWalking};      // the walk's outcome
  std::atomic<uint32_t> copied{0};      // the backup's bytes [0, copied) are written
  std::atomic<bool> copy_over{false};   // `copied` is final
  std::atomic<bool> stop{false};        // the pack ends: stop at once
  std::atomic<uint32_t> next{0};        // the first source of the chunks not taken yet
  std::atomic<uint32_t> bad{kNoneBad};  // the first source found not to match
  std::atomic<bool> gave_up{false};     // a chunk was left unfinished
};

// The page size the pack prepares pages by (a smaller real page only
// leaves some to the copy).
constexpr uint32_t kPackPage = 0x1000;

// Everything one pack works with, from its start to its end.
struct PackRun {
  TsStore *s;
  uint32_t size;  // the store file's size before the pack
  char bpath[KST_MAX_PATH + 16];
  char mpath[KST_MAX_PATH + 16];
  KST_HFILE backup = KST_INVALID_HFILE;
  const uint8_t *bmap = nullptr;  // the backup mapped for reading (map_len bytes), or null
  uint32_t map_len = 0;
  bool deferred = false;  // the helper checks the records read from the map
  // The backup's bytes from here to the map's end were in no page of the
  // page cache when the pack began (a backup new or shorter than the store);
  // the helper prepares their pages ahead of the copy (PreparePages).
  // UINT32_MAX: none to prepare.
  uint32_t fresh_from = UINT32_MAX;
  uint32_t src_taken = 0;  // sources the rewrite has taken from the map (and moved)
  uint32_t bsize = 0;
  uint64_t bhash = 0;
  bool marker = false;   // the marker may exist
  bool touched = false;  // the store file may differ from the backup
  uint8_t *batch = nullptr;
  uint32_t batch_cap = 0;
  uint32_t batch_at = kTsFileHeaderLenV4;  // where the batch goes in the file
  uint32_t fill = 0;                       // bytes in the batch
  uint8_t *win = nullptr;  // one window of the backup's bytes
  uint32_t win_cap = 0;
  bool gather = false;     // the data are gathered in file order (GatherSlice)
  uint32_t win_at = 0;     // in list order: the window holds [win_at, win_at + win_len)
  uint32_t win_len = 0;
  uint32_t expect = 0;     // in list order: where the data read last end
  uint8_t *data = nullptr;  // in list order: data read alone
  uint32_t data_cap = 0;
  TsIndexRecord **order = nullptr;  // the file-kept records in list order
  uint32_t order_count = 0;
  uint32_t order_cap = 0;  // room in `order` and `src`
  PackSource *src = nullptr;  // the records read from the backup (GatherSlice)
  TsIndexRecord **src_recs = nullptr;  // their index records, in list order
  uint32_t src_count = 0;
  uint32_t src_next = 0;    // the first of them not gathered yet
  uint32_t gather_cap = 0;  // bound on a slice (the largest record may exceed it)
  uint8_t *arena = nullptr;  // the slice's data, in list order
  uint32_t arena_cap = 0;
  uint32_t arena_used = 0;  // bytes of the slice handed out
  uint32_t arena_len = 0;   // bytes of the slice
  uint32_t written_back = 0;  // the rewrite's write-back was started below this
  SyncBehind behind;          // the rewrite's syncs behind it
  TsIndexRecord *last_moved = nullptr;  // the last record given its new place
  uint32_t pack_time = 0;                // the time the packed header carries
  SliceCheck check;                      // the digest checks of the gathered slice
  PackHelper helper;
  // The order in which the helper checks the sources when the list jumps
  // about the file: each entry the source's offset in the backup above its
  // index, sorted, so that the checks follow the copy (null: list order).
  uint64_t *check_order = nullptr;
  uint64_t *check_mem = nullptr;  // room for it (the active count's worth)
  TsPackSettings set;  // the caller's, every 0 replaced by its default
};

// True when the record's data are read from the backup: a file-kept object
// whose data the index does not hold.
inline bool FromBackup(const TsStore *s, const TsIndexRecord *r) {
  return r->offset != 0 && r->data_size > s->inline_limit;
}

// Where the record's data begin in the file (and in the backup) before the
// pack moves it.
inline uint32_t DataOffset(const TsStore *s, const TsIndexRecord *r) {
  return r->offset + uint32_t(TsRecordHeaderLen(s->version, r->name_len));
}

// Where the backup's bytes that can be read through the map end.
inline uint32_t MapEnd(const PackRun *run) { return std::min(run->bsize, run->map_len); }

// ---- the file copy (store_pack_copy.cc) --------------------------------------

// Starts the write-back of [*from, upto) once it has grown to a step; a
// refusal is ignored, the final sync decides.
void WriteBehind(KST_HFILE h, uint32_t *from, uint32_t upto);
// Waits for a thread of the copy or the pack to end (none: nothing to do).
void Join(KST_HTHREAD *t);
// Starts the thread for a writer of about `total` bytes into `f`, syncing
// every `step` bytes; for a shorter writer, or without a thread, the
// writer's final sync does it all.
void StartSyncBehind(SyncBehind *sb, KST_HFILE f, uint64_t total, uint32_t step);
// Stops and joins the thread; the code of a sync of it that failed, else 0.
uint32_t EndSyncBehind(SyncBehind *sb);
// Copies the open file `src` over `dst` (cut to the source's length,
// synced, synced behind every `sync_step` bytes).
uint32_t CopyOver(KST_HFILE src, uint32_t version, KST_HFILE dst, uint32_t *size,
                  uint32_t sync_step);

// ---- the marker and the rollback (store_pack_marker.cc) ---------------------

// Writes the marker and makes it and its folder entry durable.
uint32_t WriteMarker(const char *mpath, const char *bpath, uint32_t bsize, uint64_t bhash,
                     uint32_t store_size);
// Step 4: removes the marker; the pack is complete once it is gone.
uint32_t DropMarker(PackRun *run);
// The backup's bytes over the store, then the marker removed; the code of
// a failed rollback (the store then refuses writes), else 0.
uint32_t RollBack(PackRun *run);

// ---- the walk (store_pack_walk.cc) -------------------------------------------

// Room for `n` records in the arrays the walk fills.
uint32_t SourceRoom(PackRun *run, uint32_t n);
// The walk over the list into the arrays; false when they are too small.
bool CollectSources(PackRun *run);
// True when the list jumps about the file.
bool ListJumps(const PackRun *run);
// The arrays the rewrite goes through, and the way it reads the backup.
uint32_t ListSources(PackRun *run, bool walked);

// ---- the helper thread (store_pack_helper.cc) --------------------------------

// Waits a little for the other thread (spins first, then sleeps).
void Pause(int round);
// Waits until the backup's bytes below `end` are written; false when they
// never will be or the pack is ending.
bool AwaitCopied(PackHelper &h, uint64_t end);
// Starts the helper (the walk during the backup's copy).
void StartHelper(PackRun *run);
// Waits for the walk; true when it listed the whole list.
bool AwaitWalk(PackRun *run);
// Stops the helper, wherever it is, and waits for it.
void EndHelper(PackRun *run);

// ---- the checks (store_pack_check.cc) ----------------------------------------

// Takes chunks of the mapped records and checks them against their digests.
void CheckChunks(PackRun *run);
// Orders the mapped records' checks by their place in the backup when the
// list jumps about the file.
void OrderChecks(PackRun *run);
// Starts and ends the checks of a gathered slice of sources [first, end).
void StartCheck(PackRun *run, uint32_t first, uint32_t end);
void EndCheck(PackRun *run);
// The slice checker's verdict on the next source: 1 matched, 0 did not, -1
// the caller checks.
int TakeVerdict(PackRun *run, const TsIndexRecord *r);
// Logs a record whose data do not match their digest; KRP_ERR_DIGEST.
uint32_t DigestMismatch(const TsIndexRecord *r, uint32_t offset);
// A mismatch of a record packed before a failure the rewrite met, or 0.
uint32_t EarlierMismatch(PackRun *run);
// The helper's verdict once the rewrite has written every record.
uint32_t TakeChecks(PackRun *run);

// ---- the reads of the backup without a map (store_pack_read.cc) -------------

// The bound on a gathered slice: the settings', else KRP_PACK_BYTES, else
// 256 MiB.
uint32_t GatherBound(const TsPackSettings &set);
// The next record's data in list order from the gathered slices.
uint32_t BackupBytes(PackRun *run, uint32_t len, const uint8_t **src);
// The backup's bytes [off, off + len) read through the window in list order.
uint32_t WindowBytes(PackRun *run, uint32_t off, uint32_t len, const uint8_t **src);

// ---- the rewrite (store_pack_rewrite.cc) -------------------------------------

// Replaces *p by a block of `want` bytes when it is smaller (the old
// contents are not kept).
uint32_t Grow(uint8_t **p, uint32_t *cap, uint64_t want, uint32_t flags = 0);
// Step 3: the records in list order, written in batches, then synced, cut,
// synced.
uint32_t RewriteRecords(PackRun *run, bool walked);

}  // namespace ts_pack

#endif  // KRP_STORE_STORE_PACK_INTERNAL_H
