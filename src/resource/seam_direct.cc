// The direct side of the store seam: the store file itself, without a
// server (store_maint.h). All names of one lookup are read in one scan; a
// write and its container check are one exclusive scan; what needs a
// server is refused with 0x141001.
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "resource.h"
#include "seam.h"
#include "store_maint.h"

namespace {

// Lookups never hold more names than an access walk (130) or a lookup set.
constexpr uint32_t kMaxNames = 132;

uint32_t DirectReadFirst(KrpStoreSeam *s, const char *const *names, const uint32_t *slot_of,
                         uint32_t count, KrpReadOut *out) {
  if (count == 0) return KRP_ERR_NOT_FOUND;
  if (count > kMaxNames) return KRP_ERR_INVALID_PARAMETER;
  TsForceName asked[kMaxNames];
  for (uint32_t i = 0; i < count; ++i) asked[i] = TsForceName{names[i], false, false, 0, 0, 0, 0};
  const bool want = out->want_value && (out->buffer || out->alloc);
  void *data = nullptr;
  uint32_t rc = StoreForceReadNames(nullptr, asked, count, &data);
  if (KrpSeamFileHeld(rc)) {
    KstFreeMem(data, 0);
    rc = KrpSeamHandOver(s, names[0]);
    return rc != 0 ? rc : s->ops->read_first(s, names, slot_of, count, out);
  }
  if (rc != 0) {
    KstFreeMem(data, 0);
    return rc;
  }
  // The same walk as a read-multiple reply: the first found name wins; a
  // name without a value but with names below it is a container.
  uint32_t result = KRP_ERR_NOT_FOUND;
  bool data_used = false;
  for (uint32_t i = 0; i < count; ++i) {
    const TsForceName &n = asked[i];
    if (n.found && n.size != 0) {
      // The data handed out belong to the first found name, which is this.
      uint8_t *bytes = data_used ? nullptr : static_cast<uint8_t *>(data);
      data_used = true;
      if (bytes) KstUnscrambleData(KST_SCRAMBLE_KEY, bytes, n.size);
      result = KrpDeliverValue(out, want ? bytes : nullptr, n.size, n.consumer, n.last_wr,
                               n.attr, slot_of[i], n.name);
      break;
    }
    if (n.found) data_used = true;
    if (!n.found && n.has_children) {
      if (out->type_out) *out->type_out = KRP_TYPE_CONTAINER;
      if (out->type == KRP_TYPE_ANY || out->type == KRP_TYPE_CONTAINER) {
        result = KRP_ERR_IS_CONTAINER;
        break;
      }
      result = KRP_ERR_WRONG_TYPE;
    }
  }
  KstFreeMem(data, 0);
  return result;
}

uint32_t DirectListing(KrpStoreSeam *s, const char *pattern, KrpReadOut *out) {
  void *data = nullptr;
  uint32_t size = 0, lw = 0, attr = 0, cons = 0;
  uint32_t rc = StoreForceRead(nullptr, pattern, &data, &size, &lw, &attr, &cons);
  if (KrpSeamFileHeld(rc)) {
    KstFreeMem(data, 0);
    rc = KrpSeamHandOver(s, pattern);
    return rc != 0 ? rc : s->ops->read_listing(s, pattern, out);
  }
  if (rc == 0 && size == 0) rc = KRP_ERR_NOT_FOUND;
  if (rc == 0 && !data) rc = 1;
  if (rc == 0) {
    KstUnscrambleData(KST_SCRAMBLE_KEY, data, size);
    rc = KrpDeliverListing(out, static_cast<uint8_t *>(data), size);
  }
  KstFreeMem(data, 0);
  return rc;
}

// The force write takes scrambled bytes. When the file is held and a server
// has come up, the write is repeated through the server with the stored
// form, and the server's answer is the result.
uint32_t DirectWrite(KrpStoreSeam *s, const char *name, void *stored, uint32_t size,
                     uint32_t last_wr, uint32_t attr, uint32_t type) {
  KstScrambleData(KST_SCRAMBLE_KEY, stored, size);
  uint32_t consumer = type;
  uint32_t rc = StoreForceWrite(nullptr, name, stored, &size, &last_wr, &attr, &consumer);
  // A write on the file itself tells the change feed, whatever its result
  // (a failed write may still have changed the file); a write handed over
  // below is published by the server.
  MtFeedPublishDirect(name);
  if (!KrpSeamFileHeld(rc)) return rc;
  KstUnscrambleData(KST_SCRAMBLE_KEY, stored, size);
  rc = KrpSeamHandOver(s, name);
  return rc != 0 ? rc : s->ops->write(s, name, stored, size, last_wr, attr, type);
}

uint32_t NoKeptAnswer(KrpStoreSeam *, KrpReadOut *) { return kKrpSeamNoAnswer; }

// Object information, a name list, a raw object and a read-multiple block
// are the server's: the callers that need them (the delete, the merge, the
// fragment, the multiple get) are refused without one.
uint32_t NoObject(KrpStoreSeam *, const char *, void **, uint32_t *, uint32_t *, uint32_t *,
                  uint32_t *) {
  return KRP_ERR_NO_SERVER;
}
uint32_t NoObjectInfo(KrpStoreSeam *, const char *, TsObjectInfo *) { return KRP_ERR_NO_SERVER; }
uint32_t NoObjectList(KrpStoreSeam *, const char *, void **, uint32_t *) {
  return KRP_ERR_NO_SERVER;
}
uint32_t NoReadMany(KrpStoreSeam *, uint8_t *, void **, uint32_t *) { return KRP_ERR_NO_SERVER; }

// One scan for every name. A held file or any failure is the result; the
// caller that probes (the enumeration) then asks name by name.
uint32_t DirectProbe(KrpStoreSeam *, const char *const *names, uint32_t count, KrpProbe *out) {
  if (count == 0) return 0;
  void *mem = nullptr;
  uint32_t rc = KstAllocMem(count * static_cast<uint32_t>(sizeof(TsForceName)), 0, &mem, nullptr);
  if (rc != 0) return rc;
  auto *asked = static_cast<TsForceName *>(mem);
  for (uint32_t i = 0; i < count; ++i) asked[i] = TsForceName{names[i], false, false, 0, 0, 0, 0};
  rc = StoreForceReadNames(nullptr, asked, count, nullptr);
  for (uint32_t i = 0; rc == 0 && i < count; ++i) {
    const TsForceName &f = asked[i];
    if (f.found && f.size != 0) out[i] = KrpProbe{KrpProbe::kValue, f.size, f.consumer};
    else if (!f.found && f.has_children) out[i] = KrpProbe{KrpProbe::kContainer, 0, 0};
    else out[i] = KrpProbe{KrpProbe::kAbsent, 0, 0};
  }
  KstFreeMem(mem, 0);
  return rc;
}

// A name and its ancestors: at most one per two characters.
constexpr uint32_t kMaxAncestors = KRP_NAME_BUF / 2 + 1;

// names[0] = name, then its ancestors, longest first. Returns the count.
uint32_t NameAndAncestors(const char *name, char (*names)[KRP_NAME_BUF]) {
  uint32_t n = 0;
  snprintf(names[n++], KRP_NAME_BUF, "%s", name);
  for (;;) {
    char *dot = strrchr(names[n - 1], '.');
    if (!dot || n == kMaxAncestors) break;
    memcpy(names[n], names[n - 1], static_cast<size_t>(dot - names[n - 1]));
    names[n][dot - names[n - 1]] = 0;
    ++n;
  }
  return n;
}

void LogUnknowable(uint32_t rc, const char *name) {
  KstLogPrintf("krp_set (%d) getobjinfo/forced 0x%08x -> '%s' may be a container name -> "
               "aborting (some error prevents me from knowing)",
               __LINE__, rc, name);
}

// The container check through a seam that became a server's: one probe of
// the name and its ancestors (they always fit one block). 0 when the write
// may go on, else 1 (the name itself is a container, an ancestor holds a
// value, or a failure prevents knowing, logged).
uint32_t CheckContainerOnServer(KrpStoreSeam *s, const char *name) {
  char names[kMaxAncestors][KRP_NAME_BUF];
  const char *list[kMaxAncestors];
  KrpProbe seen[kMaxAncestors];
  const uint32_t n = NameAndAncestors(name, names);
  for (uint32_t i = 0; i < n; ++i) list[i] = names[i];
  const uint32_t rc = s->ops->probe(s, list, n, seen);
  if (rc != 0) {
    LogUnknowable(rc, name);
    return 1;
  }
  if (seen[0].kind == KrpProbe::kContainer) return 1;
  for (uint32_t i = 1; i < n; ++i)
    if (seen[i].kind == KrpProbe::kValue) return 1;
  return 0;
}

// The container check's answer from one scan's entries (names[0] the
// object, then its ancestors): the object has names below it (with or
// without a value of its own: the server's writes can make a name both), or
// an ancestor holds a value.
bool Clashes(const TsForceName *asked, uint32_t n) {
  bool clash = asked[0].has_children;
  for (uint32_t i = 1; i < n && !clash; ++i) clash = asked[i].found && asked[i].size != 0;
  return clash;
}

struct GuardState {
  bool asked = false;
};

// Asked by the guarded force write after its scan, before it writes.
uint32_t ContainerGuard(const TsForceName *asked, uint32_t n, void *ctx) {
  static_cast<GuardState *>(ctx)->asked = true;
  return Clashes(asked, n) ? 1 : 0;
}

// The container check and the write in one exclusive scan of the store
// file, so the answer cannot go stale between them and the file is opened
// and scanned once, not twice. A file held by a server that came up hands
// both over to it.
uint32_t DirectWriteGuarded(KrpStoreSeam *s, const char *object, const KrpWriteValue &v) {
  char names[kMaxAncestors][KRP_NAME_BUF];
  const uint32_t n = NameAndAncestors(object, names);
  TsForceName asked[kMaxAncestors];
  for (uint32_t i = 0; i < n; ++i) asked[i] = TsForceName{names[i], false, false, 0, 0, 0, 0};
  void *stored = nullptr;
  uint32_t size = 0;
  uint32_t rc = KrpEncodeStoredValue(v.type, v.data, v.size, &stored, &size);
  if (rc != 0) return rc;
  KstScrambleData(KST_SCRAMBLE_KEY, stored, size);
  uint32_t last_wr = v.timestamp, attr = v.attr, consumer = v.type;
  GuardState guard;
  rc = StoreForceWriteGuarded(nullptr, object, stored, &size, &last_wr, &attr, &consumer, asked,
                              n, ContainerGuard, &guard);
  MtFeedPublishDirect(object);  // as every write on the file itself
  if (!guard.asked && KrpSeamFileHeld(rc)) {
    KstUnscrambleData(KST_SCRAMBLE_KEY, stored, size);
    rc = KrpSeamHandOver(s, object);
    if (rc != 0) LogUnknowable(rc, object);
    rc = rc != 0 ? 1 : CheckContainerOnServer(s, object);
    if (rc == 0) rc = s->ops->write(s, object, stored, size, v.timestamp, v.attr, v.type);
  } else if (!guard.asked && rc != 0 && rc != KRP_ERR_NAME_TOO_LONG) {
    // The check could not be answered. A name too long for the file's
    // version is the write's own refusal, reported as such.
    LogUnknowable(rc, object);
    rc = 1;
  }
  KstFreeMem(stored, 0);
  return rc;
}

// Deleting never touches the store file directly.
uint32_t DirectRemove(KrpStoreSeam *, const char *) { return KRP_ERR_NO_SERVER; }

uint32_t DirectAdmit(KrpStoreSeam *, KrpSeamNeed need, const char *name) {
  if (need == KrpSeamNeed::kDelete)
    KstLogPrintf("krp_kts(%d) you need a running service provider (haldo) to delete '%s' "
                 "(0x%08x)",
                 __LINE__, name, KRP_ERR_NO_SERVER);
  if (need == KrpSeamNeed::kFragment)
    KstLogPrintf("krp (%d) GetBlob requires running Haldo (bailing out) (getblob on %s)",
                 __LINE__, name);
  return KRP_ERR_NO_SERVER;
}

}  // namespace

extern const KrpSeamOps kKrpDirectSeamOps = {
    DirectReadFirst, NoKeptAnswer, DirectListing,      NoObject,     NoObjectInfo,
    NoObjectList,    NoReadMany,   DirectProbe,        DirectWrite,  DirectWriteGuarded,
    DirectRemove,    DirectAdmit,  false};
