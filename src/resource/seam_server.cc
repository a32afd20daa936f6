// The server side of the store seam: every operation a request through the
// store service (mtclient.h). The cached seams (seam_cached.cc) forward to
// these; the server's first-of-names read records what its walk saw, so
// that the cache can keep it.
#include <cstring>

#include "platform.h"
#include "protocol.h"
#include "read_cache.h"
#include "resource.h"
#include "seam.h"
#include "store.h"
#include "ts_multi.h"

namespace {

// Keeps the found value's words and stored bytes for the cache.
void RecordValue(KrpRawAnswers *rec, const uint8_t *stored, uint32_t size, uint32_t lw,
                 uint32_t attr, uint32_t cons) {
  if (!rec) return;
  rec->Add(KrpRawAnswers::kValue);
  rec->size = size;
  rec->last_wr = lw;
  rec->attr = attr;
  rec->consumer = cons;
  rec->has_data = stored != nullptr;
  if (!stored) return;
  try {
    rec->data.assign(reinterpret_cast<const char *>(stored), size);
  } catch (...) {
    rec->cacheable = false;
  }
}
void RecordKind(KrpRawAnswers *rec, KrpRawAnswers::Kind k) {
  if (rec) rec->Add(k);
}
void RecordUncacheable(KrpRawAnswers *rec) {
  if (rec) rec->cacheable = false;
}

// One name through the server's plain read.
uint32_t ReadOne(const char *name, uint32_t slot, KrpReadOut *out, KrpRawAnswers *rec) {
  void *data = nullptr;
  uint32_t size = 0, lw = 0, attr = 0, cons = 0;
  bool want = out->want_value && (out->buffer || out->alloc);
  uint32_t rc = KrpStoreKtsReadMt(0, name, want ? &data : nullptr, &size, &lw, &attr, &cons);
  if (rc == KRP_ERR_IS_CONTAINER) {
    RecordKind(rec, KrpRawAnswers::kContainer);
    KstFreeMem(data, 0);
    if (out->type_out) *out->type_out = KRP_TYPE_CONTAINER;
    return (out->type == KRP_TYPE_ANY || out->type == KRP_TYPE_CONTAINER) ? rc
                                                                           : KRP_ERR_WRONG_TYPE;
  }
  if (rc != 0 || size == 0) {
    if (rc == 0 || rc == KRP_ERR_NOT_FOUND) RecordKind(rec, KrpRawAnswers::kAbsent);
    else RecordUncacheable(rec);
    KstFreeMem(data, 0);
    return rc != 0 ? rc : KRP_ERR_NOT_FOUND;
  }
  RecordValue(rec, static_cast<uint8_t *>(data), size, lw, attr, cons);
  rc = KrpDeliverValue(out, static_cast<uint8_t *>(data), size, cons, lw, attr, slot, name);
  KstFreeMem(data, 0);
  return rc;
}

// Sends names[first..] (as many as fit one block) and walks the reply.
// *next receives the index of the first name not sent.
uint32_t ReadBlock(const char *const *names, const uint32_t *slot_of, uint32_t count,
                   uint32_t first, uint32_t *next, KrpReadOut *out, KrpRawAnswers *rec) {
  bool want = out->want_value && (out->buffer || out->alloc);
  uint64_t need = kTsMultiHeaderSize;
  uint32_t last = first;
  for (; last < count; ++last) {
    // Lookup names hold at most KRP_NAME_MAX characters; a block never
    // exceeds the request block.
    uint64_t item = TsMultiItemLength(static_cast<uint32_t>(strlen(names[last])));
    if (need + item > krp::proto::kRequestBlockSize && last > first) break;
    need += item;
  }
  *next = last;
  void *mem = nullptr;
  uint32_t rc = KrpReadAlloc(static_cast<uint32_t>(need), &mem, __LINE__);
  if (rc != 0) {
    RecordUncacheable(rec);
    return rc;
  }
  uint8_t *block = static_cast<uint8_t *>(mem);
  TsMultiBegin(block, last - first, static_cast<uint32_t>(need));
  uint8_t *item = block + kTsMultiHeaderSize;
  for (uint32_t i = first; i < last; ++i)
    item += TsMultiPutItem(item, names[i], static_cast<uint32_t>(strlen(names[i])), !want);
  void *data = nullptr;
  uint32_t data_size = 0;
  rc = KrpStoreKtsReadMultipleMt(0, block, &data, &data_size);
  if (rc != 0) {
    RecordUncacheable(rec);
    KstFreeMem(data, 0);
    KstFreeMem(block, 0);
    return rc;
  }
  const uint8_t *d = static_cast<uint8_t *>(data);
  uint32_t result = KRP_ERR_NOT_FOUND;
  item = block + kTsMultiHeaderSize;
  for (uint32_t i = first; i < last; ++i) {
    const TsMultiReply reply = TsMultiGetReply(item);
    uint32_t ires = reply.result, isize = reply.size;
    uint32_t lw = reply.last_wr, attr = reply.attr, cons = reply.consumer;
    uint32_t off = reply.data_offset;
    item += TsMultiItemLength(static_cast<uint32_t>(strlen(names[i])));
    if (ires == KRP_ERR_IS_CONTAINER) {
      RecordKind(rec, KrpRawAnswers::kContainer);
      if (out->type_out) *out->type_out = KRP_TYPE_CONTAINER;
      if (out->type == KRP_TYPE_ANY || out->type == KRP_TYPE_CONTAINER) {
        result = KRP_ERR_IS_CONTAINER;
        break;
      }
      result = KRP_ERR_WRONG_TYPE;
      continue;
    }
    if (ires == KRP_ERR_NOT_FOUND || (ires == 0 && isize == 0)) {
      RecordKind(rec, KrpRawAnswers::kAbsent);
      continue;
    }
    if (ires != 0) {
      RecordUncacheable(rec);
      // The object exists but could not be read (digest, read failure):
      // the walk ends here rather than falling back to a default.
      result = ires;
      break;
    }
    if (isize == kTsItemInfoOnly) {
      RecordUncacheable(rec);
      continue;
    }
    const uint8_t *stored = nullptr;
    if (want && d) {
      if (static_cast<uint64_t>(off) + isize > data_size) {
        KstLogPrintf("krp_kts (%d) reply for '%s' lies outside the data (offset %u size %u of "
                     "%u) 0x%08x",
                     __LINE__, names[i], off, isize, data_size, 1u);
        RecordUncacheable(rec);
        result = 1;
        break;
      }
      stored = d + off;
    }
    RecordValue(rec, stored, isize, lw, attr, cons);
    result = KrpDeliverValue(out, stored, isize, cons, lw, attr, slot_of[i], names[i]);
    break;
  }
  KstFreeMem(data, 0);
  KstFreeMem(block, 0);
  return result;
}

}  // namespace

uint32_t KrpServerReadFirstRecorded(const char *const *names, const uint32_t *slot_of,
                                    uint32_t count, KrpReadOut *out, KrpRawAnswers *rec) {
  if (!names || !slot_of || !out || !out->size) return KRP_ERR_INVALID_PARAMETER;
  for (uint32_t i = 0; i < count; ++i)
    if (!names[i]) return KRP_ERR_INVALID_PARAMETER;
  if (out->alloc) *out->alloc = nullptr;
  if (count == 0) return KRP_ERR_NOT_FOUND;
  if (count == 1) return ReadOne(names[0], slot_of[0], out, rec);
  uint32_t first = 0, rc = KRP_ERR_NOT_FOUND;
  while (first < count) {
    uint32_t next = count;
    uint32_t r = ReadBlock(names, slot_of, count, first, &next, out, rec);
    // The cache keeps only lookups answered by one block.
    if (next < count) RecordUncacheable(rec);
    if (r == KRP_ERR_WRONG_TYPE) rc = r;
    else if (r != KRP_ERR_NOT_FOUND) return r;
    first = next;
  }
  return rc;
}

namespace {

uint32_t ReadFirst(KrpStoreSeam *, const char *const *names, const uint32_t *slot_of,
                   uint32_t count, KrpReadOut *out) {
  return KrpServerReadFirstRecorded(names, slot_of, count, out, nullptr);
}

uint32_t NoKeptAnswer(KrpStoreSeam *, KrpReadOut *) { return kKrpSeamNoAnswer; }

// The store's listing below a pattern through the server's plain read.
uint32_t Listing(KrpStoreSeam *, const char *pattern, KrpReadOut *out) {
  void *data = nullptr;
  uint32_t size = 0, lw = 0, attr = 0, cons = 0;
  uint32_t rc = KrpStoreKtsReadMt(0, pattern, &data, &size, &lw, &attr, &cons);
  if (rc == 0 && size != 0 && !data) rc = 1;
  if (rc == 0 && size == 0) rc = KRP_ERR_NOT_FOUND;
  if (rc == 0) rc = KrpDeliverListing(out, static_cast<uint8_t *>(data), size);
  KstFreeMem(data, 0);
  return rc;
}

uint32_t ReadObject(KrpStoreSeam *, const char *name, void **data, uint32_t *size,
                    uint32_t *last_wr, uint32_t *attr, uint32_t *consumer) {
  return KrpStoreKtsReadMt(0, name, data, size, last_wr, attr, consumer);
}

uint32_t ObjectInfo(KrpStoreSeam *, const char *name, TsObjectInfo *info) {
  return KrpStoreKtsGetObjectInfoMt(0, name, info);
}

uint32_t ListObjects(KrpStoreSeam *, const char *prefix, void **list, uint32_t *size) {
  return KrpStoreKtsListObjectsMt(0, prefix, list, size, 0);
}

uint32_t ReadMany(KrpStoreSeam *, uint8_t *block, void **data, uint32_t *data_size) {
  return KrpStoreKtsReadMultipleMt(0, block, data, data_size);
}

// The longest block the client sends.
constexpr uint32_t kBlockLimit = krp::proto::layout_multi::kPiece;

// What one information-only reply item tells.
KrpProbe Judged(const TsMultiReply &r) {
  if (r.result == KRP_ERR_IS_CONTAINER) return KrpProbe{KrpProbe::kContainer, 0, 0};
  if (r.result == 0 && r.size != 0 && r.size != kTsItemInfoOnly)
    return KrpProbe{KrpProbe::kValue, r.size, r.consumer};
  if (r.result == KRP_ERR_NOT_FOUND || (r.result == 0 && r.size == 0))
    return KrpProbe{KrpProbe::kAbsent, 0, 0};
  return KrpProbe{KrpProbe::kFailed, 0, 0};
}

// names[first..*next) in one information-only block, sent and judged.
uint32_t ProbeBlock(uint8_t *block, const char *const *names, uint32_t count, uint32_t first,
                    uint32_t *next, KrpProbe *out) {
  uint32_t used = kTsMultiHeaderSize, last = first;
  uint8_t *item = block + kTsMultiHeaderSize;
  for (; last < count; ++last) {
    const uint32_t len = static_cast<uint32_t>(strlen(names[last]));
    if (used + TsMultiItemLength(len) > kBlockLimit) break;
    item += TsMultiPutItem(item, names[last], len, true);
    used += TsMultiItemLength(len);
  }
  *next = last;
  if (last == first) return KRP_ERR_NAME_TOO_LONG;  // never with lookup names
  TsMultiBegin(block, last - first, used);
  void *data = nullptr;
  uint32_t data_size = 0;
  uint32_t rc = KrpStoreKtsReadMultipleMt(0, block, &data, &data_size);
  KstFreeMem(data, 0);
  if (rc != 0) return rc;
  TsMultiWalk walk(block, TsMultiDataOffset(block));
  for (uint32_t i = first; i < last; ++i) {
    TsMultiItem it;
    // A reply that ends early leaves the rest failed: the caller asks again.
    out[i] = walk.Next(&it) == TsMultiStep::kItem ? Judged(TsMultiGetReply(block + it.offset))
                                                   : KrpProbe{KrpProbe::kFailed, 0, 0};
  }
  return 0;
}

uint32_t Probe(KrpStoreSeam *, const char *const *names, uint32_t count, KrpProbe *out) {
  if (count == 0) return 0;
  void *mem = nullptr;
  uint32_t rc = KrpReadAlloc(kBlockLimit, &mem, __LINE__);
  if (rc != 0) return rc;
  for (uint32_t first = 0; rc == 0 && first < count;) {
    uint32_t next = first;
    rc = ProbeBlock(static_cast<uint8_t *>(mem), names, count, first, &next, out);
    first = next;
  }
  KstFreeMem(mem, 0);
  return rc;
}

uint32_t Write(KrpStoreSeam *, const char *name, void *stored, uint32_t size, uint32_t last_wr,
               uint32_t attr, uint32_t type) {
  return KrpStoreKtsWriteMt(0, name, stored, size, last_wr, attr, type);
}

// The server refuses a write that would make a name both a value and a
// container, so its guarded write is the plain one.
uint32_t WriteGuarded(KrpStoreSeam *s, const char *object, const KrpWriteValue &v) {
  return KrpWriteEncoded(s, object, v);
}

uint32_t Remove(KrpStoreSeam *, const char *name) { return KrpStoreKtsDeleteMt(0, name); }

uint32_t Admit(KrpStoreSeam *, KrpSeamNeed, const char *) { return 0; }

}  // namespace

extern const KrpSeamOps kKrpServerSeamOps = {
    ReadFirst, NoKeptAnswer, Listing, ReadObject, ObjectInfo,   ListObjects, ReadMany,
    Probe,     Write,        WriteGuarded, Remove, Admit,        true};
