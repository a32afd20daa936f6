// Reading resources: the internal read of one request over the call's
// store seam (seam.h). The lookup set of the name is asked of the seam,
// first by the request itself (an answer the read cache keeps), then by its
// lookup names; a container read with 9 or 10 and the root go on to the
// listing. The exported reads are getters.cc; the hand-out of what was found
// is deliver.cc.
#include <cstring>

#include "read_cache.h"
#include "resource.h"

KrpNameList KrpNonEmptySlots(const KrpLookupNames &set) {
  KrpNameList l{};
  for (uint32_t s = 0; s < KRP_SLOT_COUNT; ++s) {
    if (!set.slots[s][0]) continue;
    l.names[l.count] = set.slots[s];
    l.slot_of[l.count++] = s;
  }
  return l;
}

namespace {

// A read is first looked up by its request, which needs
// no lookup names. A container's answer and the root's absence go on to the
// listing, which does need them: those take the full path (and hit there).
bool AnsweredByRequest(KrpStoreSeam *seam, const char *name, const char *locale,
                       KrpReadOut *out, char *key, uint32_t *rc) {
  const size_t len = KrpCacheRequestKey(name, out->type, locale, key);
  if (len == 0) return false;
  out->request_key = key;
  out->request_key_len = static_cast<uint32_t>(len);
  *rc = seam->ops->read_by_request(seam, out);
  if (*rc == kKrpSeamNoAnswer || *rc == KRP_ERR_IS_CONTAINER) return false;
  return *rc != KRP_ERR_NOT_FOUND || (name[0] && strcmp(name, "kts:") != 0);
}

uint32_t ReadByNames(KrpStoreSeam *seam, const char *name, const char *locale,
                     KrpReadOut *out) {
  KrpLookupNames names;
  uint32_t rc = KrpBuildLookupSet(name, out->type, locale, locale, &names);
  if (rc != 0) return rc;
  if (out->alloc) *out->alloc = nullptr;
  const char *plain = names.slots[KRP_SLOT_PLAIN];
  const KrpNameList list = KrpNonEmptySlots(names);
  rc = seam->ops->read_first(seam, list.names, list.slot_of, list.count, out);
  const bool container = rc == KRP_ERR_IS_CONTAINER;
  // A container read with 9 or 10, and the empty name (the root), are
  // answered with the store's listing.
  if (!container && !(rc == KRP_ERR_NOT_FOUND && !plain[0])) return rc;
  if (!names.pattern[0]) return rc;
  rc = seam->ops->read_listing(seam, names.pattern, out);
  if (rc == KRP_ERR_NOT_FOUND) {
    *out->size = 0;
    if (container && out->attrs) out->attrs->attributes |= KRP_ATTR_FROM_DEFAULT;
  }
  return rc;
}

}  // namespace

uint32_t KrpReadInternal(KrpStoreSeam *seam, const char *name, const char *locale,
                         KrpReadOut *out) {
  char key[kKrpRequestKeyBuf];
  uint32_t rc = 0;
  if (!AnsweredByRequest(seam, name, locale, out, key, &rc))
    rc = ReadByNames(seam, name, locale, out);
  out->request_key = nullptr;  // it points into this frame
  out->request_key_len = 0;
  return rc;
}
