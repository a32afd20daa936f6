// The one door between the resource layer and the store. This file lists
// every way the resource layer touches the store: each operation below is
// one entry of the seam's table, and no other file of the layer calls the
// client (mtclient.h) or the store file (store_maint.h) itself.
//
// Design note
// -----------
// Every exported call obtains its seam once, at its top (one service status
// check, or none for a read the recent check vouches for), and hands it to
// everything it calls. A seam is a pointer to one of four tables; the
// pointer is the seam's whole state, and an operation may move it to
// another table (a confirmation, a hand-over):
//
//   server      requests through the store service (seam_server.cc): a
//               plain read for one name, read-multiple blocks for several,
//               the service's write, delete, listing and object information.
//               It is the target the cached seams forward to; no call is
//               given it alone.
//   cached      the server, with the process's read cache in front of its
//               first-of-names reads (seam_cached.cc): a hit answers from
//               the cache, a miss reads through the server and keeps the
//               answer. Every other operation is the server's.
//   on-word     the cached seam taken on the recent check's word alone
//               (MtClientRecentlyAdmitted): a cache hit still answers
//               without a system call; any other operation first runs the
//               full status check, becomes cached or direct, and goes on
//               through whichever it became.
//   direct      the store file itself, without a server (seam_direct.cc):
//               all names of one lookup in ONE scan of the file, which also
//               tells whether a name has names below it, so a container is
//               recognised exactly as the server recognises it; the guarded
//               force write. What needs a server (a delete, a merge, a
//               fragment, a read-multiple block, a write with the caller's
//               time stamp) is refused with 0x141001: the refusal is the
//               direct seam's own answer.
//
// Hand-over: a direct operation that finds the store file held (5 or 32)
// asks the service status again, waiting. When a server has come up
// meanwhile the seam becomes a cached seam and the same operation is
// repeated through it (a write included: its result is the server's, never
// 0 for a value that was not written); otherwise the status code is the
// result.
//
// Call order inside the resource layer: getters -> read.cc -> seam ->
// client -> server. The cached seam uses the cache's index (read_cache.h)
// and the server's recorded read; nothing below the seam calls back up.
//
// Invariants
// 1. A seam holds no lock and no resource; it may be copied and dropped.
// 2. Every side answers with the same codes for the same store content:
//    0x370001 none of the names exists; 0x370010 a name without a value has
//    names below it (types 9 and 10) and 0x370002 for a value type;
//    0x1005; 1 an inconsistent reply or stored object.
// 3. Values are handed to the seam in their stored form (type field +
//    value, not scrambled); each side scrambles as its path requires, and
//    hands back the stored form unscrambled.
#ifndef KRP_RESOURCE_SEAM_H
#define KRP_RESOURCE_SEAM_H

#include <cstdint>

struct KrpReadOut;
struct KrpStoreSeam;
struct KrpWriteValue;
struct TsObjectInfo;

// What one name of a probe turned out to be.
struct KrpProbe {
  enum Kind : uint8_t { kAbsent, kContainer, kValue, kFailed };
  Kind kind;
  uint32_t size;      // stored size of a value (type field included)
  uint32_t consumer;  // its type
};

// What a call needs that only a server gives; the direct seam refuses it.
enum class KrpSeamNeed {
  kDelete,       // a delete (logged: it names the resource)
  kCallerStamp,  // a write with the caller's time stamp
  kMerge,        // a merge into the store
  kFragment,     // a fragment or blob (logged: it names the resource)
};

struct KrpSeamOps {
  // ---- reads ----
  // The first existing name of names[0..count) in order; slot_of[i] is the
  // lookup slot of names[i] (from-default flag, "wr" access text).
  uint32_t (*read_first)(KrpStoreSeam *s, const char *const *names, const uint32_t *slot_of,
                         uint32_t count, KrpReadOut *out);
  // The answer the read cache keeps for out->request_key, without any
  // request; kKrpSeamNoAnswer when none is kept (or the seam has no cache).
  uint32_t (*read_by_request)(KrpStoreSeam *s, KrpReadOut *out);
  // The store's listing below a pattern ("name.*"), handed out unchanged.
  // 0x370001 when nothing lies below it.
  uint32_t (*read_listing)(KrpStoreSeam *s, const char *pattern, KrpReadOut *out);
  // One object's stored form (unscrambled, *data a KstAllocMem block or
  // null) and words, as the service's plain read gives them.
  uint32_t (*read_object)(KrpStoreSeam *s, const char *name, void **data, uint32_t *size,
                          uint32_t *last_wr, uint32_t *attr, uint32_t *consumer);
  // The 40-byte object information of one name.
  uint32_t (*object_info)(KrpStoreSeam *s, const char *name, TsObjectInfo *info);
  // The names of every object below a prefix, as list entries (ts_multi.h).
  uint32_t (*list_objects)(KrpStoreSeam *s, const char *prefix, void **list, uint32_t *size);
  // A read-multiple block (ts_multi.h) sent and filled in; *data receives
  // the items' data.
  uint32_t (*read_many)(KrpStoreSeam *s, uint8_t *block, void **data, uint32_t *data_size);
  // What each of names[0..count) is, words only: one scan, or as few
  // blocks as hold them. On a result other than 0 nothing in out is set.
  uint32_t (*probe)(KrpStoreSeam *s, const char *const *names, uint32_t count, KrpProbe *out);
  // ---- writes ----
  // Writes one object. `stored` is the stored form (not scrambled); the
  // seam may scramble it in place.
  uint32_t (*write)(KrpStoreSeam *s, const char *name, void *stored, uint32_t size,
                    uint32_t last_wr, uint32_t attr, uint32_t type);
  // Encodes and writes a resource's value so that no name becomes both a
  // value and a container (the server refuses such a write itself; the
  // direct seam checks under the write's own exclusive scan).
  uint32_t (*write_guarded)(KrpStoreSeam *s, const char *object, const KrpWriteValue &v);
  // Deletes one object, or every object below a pattern ending in "*".
  uint32_t (*remove)(KrpStoreSeam *s, const char *name);
  // ---- the call ----
  // 0 when the seam serves `need`, else the refusal (logged where the need
  // says so; `name` names the resource in the log line).
  uint32_t (*admit)(KrpStoreSeam *s, KrpSeamNeed need, const char *name);
  // True when a server owns the store: what is read stays true until the
  // change feed says otherwise, so the process may remember it (the stored
  // locale). False for the direct seam: every call reads afresh.
  bool served;
};

struct KrpStoreSeam {
  const KrpSeamOps *ops = nullptr;
};

// No kept answer (KrpSeamOps::read_by_request).
constexpr uint32_t kKrpSeamNoAnswer = 0xFFFFFFFFu;

// One status check (waiting): 0 with a cached or a direct seam; any status
// code other than 0 and 0x141001 is the result.
uint32_t KrpSeamObtain(KrpStoreSeam *s);
// For calls that only read through the seam: when a full check admitted
// this process moments ago, the on-word seam at no cost; else KrpSeamObtain.
uint32_t KrpSeamObtainForRead(KrpStoreSeam *s);
// The cached seam, for the server's side of a seam that learnt a server runs.
void KrpSeamUseServer(KrpStoreSeam *s);
// After a direct operation met the file held (5 or 32): 0 when the seam
// is now a cached seam (the caller repeats its operation), else the status
// code (logged when it is neither 0x141001 nor 0x370012; `what` names the
// operation in the log line).
uint32_t KrpSeamHandOver(KrpStoreSeam *s, const char *what);

// True for the results that mean the store file is held by someone else.
inline bool KrpSeamFileHeld(uint32_t rc) { return rc == 5 || rc == 32; }

// ---- the sides' tables and what they share (seam_*.cc) ------------------------
extern const KrpSeamOps kKrpServerSeamOps;
extern const KrpSeamOps kKrpCachedSeamOps;
extern const KrpSeamOps kKrpOnWordSeamOps;
extern const KrpSeamOps kKrpDirectSeamOps;

struct KrpRawAnswers;
// The server's first-of-names read, recording what its walk saw into *rec
// (may be null) for the cache.
uint32_t KrpServerReadFirstRecorded(const char *const *names, const uint32_t *slot_of,
                                    uint32_t count, KrpReadOut *out, KrpRawAnswers *rec);

#endif  // KRP_RESOURCE_SEAM_H
