// The cached seams: the server with the process's read cache in front of
// its first-of-names reads (read_cache.h), and the same seam taken on the
// recent status check's word alone.
//
//   cached    read_first: a valid entry answers; a miss reads through the
//             server and keeps the answer. read_by_request: a valid entry
//             kept under the request. Everything else is the server's.
//   on-word   read_first and read_by_request answer from a valid entry
//             without any system call. Anything else (a miss included)
//             first runs the full status check: the seam becomes cached or
//             direct (KrpSeamObtain), and the operation goes on through
//             whichever it became. So the "not yet confirmed" state is the
//             table itself, never a flag beside it.
#include "read_cache.h"
#include "resource.h"
#include "seam.h"

namespace {

uint32_t CachedReadFirst(KrpStoreSeam *, const char *const *names, const uint32_t *slot_of,
                         uint32_t count, KrpReadOut *out) {
  const uint32_t rc = KrpCacheLookup(names, slot_of, count, out);
  if (rc != kKrpCacheMiss) return rc;
  return KrpCacheReadAndKeep(names, slot_of, count, out, KrpServerReadFirstRecorded);
}

uint32_t CachedByRequest(KrpStoreSeam *, KrpReadOut *out) {
  const uint32_t rc = KrpCacheLookupRequest(out);
  return rc == kKrpCacheMiss ? kKrpSeamNoAnswer : rc;
}

const KrpSeamOps &S = kKrpServerSeamOps;

}  // namespace

extern const KrpSeamOps kKrpCachedSeamOps = {
    CachedReadFirst, CachedByRequest, S.read_listing, S.read_object, S.object_info,
    S.list_objects,  S.read_many,     S.probe,        S.write,       S.write_guarded,
    S.remove,        S.admit,         true};

namespace {

// The full check before the seam's first request; afterwards the seam is
// cached or direct.
uint32_t Confirm(KrpStoreSeam *s) { return KrpSeamObtain(s); }

uint32_t WordReadFirst(KrpStoreSeam *s, const char *const *names, const uint32_t *slot_of,
                       uint32_t count, KrpReadOut *out) {
  const uint32_t hit = KrpCacheLookup(names, slot_of, count, out);
  if (hit != kKrpCacheMiss) return hit;
  const uint32_t rc = Confirm(s);
  return rc != 0 ? rc : s->ops->read_first(s, names, slot_of, count, out);
}

uint32_t WordListing(KrpStoreSeam *s, const char *pattern, KrpReadOut *out) {
  const uint32_t rc = Confirm(s);
  return rc != 0 ? rc : s->ops->read_listing(s, pattern, out);
}

uint32_t WordReadObject(KrpStoreSeam *s, const char *name, void **data, uint32_t *size,
                        uint32_t *last_wr, uint32_t *attr, uint32_t *consumer) {
  const uint32_t rc = Confirm(s);
  return rc != 0 ? rc : s->ops->read_object(s, name, data, size, last_wr, attr, consumer);
}

uint32_t WordObjectInfo(KrpStoreSeam *s, const char *name, TsObjectInfo *info) {
  const uint32_t rc = Confirm(s);
  return rc != 0 ? rc : s->ops->object_info(s, name, info);
}

uint32_t WordListObjects(KrpStoreSeam *s, const char *prefix, void **list, uint32_t *size) {
  const uint32_t rc = Confirm(s);
  return rc != 0 ? rc : s->ops->list_objects(s, prefix, list, size);
}

uint32_t WordReadMany(KrpStoreSeam *s, uint8_t *block, void **data, uint32_t *data_size) {
  const uint32_t rc = Confirm(s);
  return rc != 0 ? rc : s->ops->read_many(s, block, data, data_size);
}

uint32_t WordProbe(KrpStoreSeam *s, const char *const *names, uint32_t count, KrpProbe *out) {
  const uint32_t rc = Confirm(s);
  return rc != 0 ? rc : s->ops->probe(s, names, count, out);
}

uint32_t WordWrite(KrpStoreSeam *s, const char *name, void *stored, uint32_t size,
                   uint32_t last_wr, uint32_t attr, uint32_t type) {
  const uint32_t rc = Confirm(s);
  return rc != 0 ? rc : s->ops->write(s, name, stored, size, last_wr, attr, type);
}

uint32_t WordWriteGuarded(KrpStoreSeam *s, const char *object, const KrpWriteValue &v) {
  const uint32_t rc = Confirm(s);
  return rc != 0 ? rc : s->ops->write_guarded(s, object, v);
}

uint32_t WordRemove(KrpStoreSeam *s, const char *name) {
  const uint32_t rc = Confirm(s);
  return rc != 0 ? rc : s->ops->remove(s, name);
}

uint32_t WordAdmit(KrpStoreSeam *s, KrpSeamNeed need, const char *name) {
  const uint32_t rc = Confirm(s);
  return rc != 0 ? rc : s->ops->admit(s, need, name);
}

}  // namespace

extern const KrpSeamOps kKrpOnWordSeamOps = {
    WordReadFirst,   CachedByRequest, WordListing, WordReadObject,   WordObjectInfo,
    WordListObjects, WordReadMany,    WordProbe,   WordWrite,        WordWriteGuarded,
    WordRemove,      WordAdmit,       true};
