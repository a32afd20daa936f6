// The hand-out of what a read found: a value checked against the request
// (type, size protocol) and copied, or a store listing handed out unchanged.
// Every side of the seam and the read cache's replay end here.
#include <cstring>

#include "platform.h"
#include "resource.h"

// Allocates a read result with KstAllocMem; on failure it logs the caller's `line` (and the asked
// size when the heap is full) and nulls *out, so the caller never keeps an old pointer.
uint32_t KrpReadAlloc(uint32_t size, void **out, int line) {
  uint32_t rc = KstAllocMem(size, 0, out, nullptr);
  if (rc != 0) {
    if (rc == KRP_ERR_HEAP_FULL)
      KstLogPrintf("krp_kts(%d) no malloc 0x%08x (asked for %u)", line, rc, size);
    else
      KstLogPrintf("krp_kts(%d) no malloc 0x%08x", line, rc);
    *out = nullptr;
  }
  return rc;
}

uint32_t KrpDeliverValue(KrpReadOut *out, const uint8_t *stored, uint32_t stored_size,
                 uint32_t consumer, uint32_t last_wr, uint32_t attr, uint32_t slot,
                 const char *name) {
  // A stored object begins with a type field of KRP_TYPE_FIELD_SIZE bytes; anything shorter cannot
  // hold it and is reported as result 1.
  if (stored_size < KRP_TYPE_FIELD_SIZE) {
    KstLogPrintf("krp_kts (%d) something seriously wrong with sizeout from store for '%s' "
                 "(totbufsize %u) 0x%08x",
                 __LINE__, name, stored_size, 1u);
    return 1;
  }
  // With a 16-byte type field, a stored size of 20 leaves a 4-byte value.
  uint32_t vsize = stored_size - KRP_TYPE_FIELD_SIZE;
  // A requested type of 0 or KRP_TYPE_ANY accepts whatever the store holds.
  if (out->type != 0 && out->type != KRP_TYPE_ANY && out->type != consumer)
    return KRP_ERR_WRONG_TYPE;
  // Without a wanted value and a destination, only size, type, attributes and access are handed
  // out, as a size query needs.
  bool copy = out->want_value && (out->buffer || out->alloc);
  if (copy && !stored) {
    KstLogPrintf("krp_kts (%d) all says resource was found, but no buffer was returned from "
                 "store -> returning ERROR! for '%s' 0x%08x",
                 __LINE__, name, 1u);
    return 1;
  }
  const uint8_t *value = stored ? stored + KRP_TYPE_FIELD_SIZE : nullptr;
  if (copy && out->alloc) {
    void *p = nullptr;
    // At least one byte is allocated, so an empty value still comes back as a terminated,
    // caller-owned block.
    uint32_t rc = KrpReadAlloc(vsize ? vsize : 1, &p, __LINE__);
    if (rc != 0) return rc;
    if (vsize) memcpy(p, value, vsize);
    else static_cast<uint8_t *>(p)[0] = 0;
    *out->alloc = p;
  } else if (copy) {
    // A short buffer receives nothing; *size carries the length needed, so the caller can retry
    // with that much.
    if (vsize > *out->size) {
      *out->size = vsize;
      return KRP_ERR_BUFFER_TOO_SMALL;
    }
    if (vsize) memcpy(out->buffer, value, vsize);
    else if (consumer == KRT_TEXT && *out->size > 0) static_cast<uint8_t *>(out->buffer)[0] = 0;
  }
  *out->size = vsize;
  if (out->type_out) *out->type_out = consumer;
  if (out->attrs) {
    out->attrs->timestamp = last_wr;
    out->attrs->attributes = attr;
    // Default slots mark the result as coming from the default name, which access lookup treats as
    // not found.
    if (slot == KRP_SLOT_DEFAULT_LOCALIZED || slot == KRP_SLOT_DEFAULT)
      out->attrs->attributes |= KRP_ATTR_FROM_DEFAULT;
  }
  if (out->access && (slot == KRP_SLOT_LOCALIZED || slot == KRP_SLOT_DEFAULT_LOCALIZED)) {
    out->access[0] = 'w';
    out->access[1] = 'r';
    out->access[2] = 0;
  }
  return 0;
}

// A listing is copied unchanged under the same buffer or allocation protocol, reported as a
// container with zeroed attributes.
uint32_t KrpDeliverListing(KrpReadOut *out, const uint8_t *list, uint32_t len) {
  if (out->want_value && out->alloc) {
    void *p = nullptr;
    uint32_t rc = KrpReadAlloc(len ? len : 1, &p, __LINE__);
    if (rc != 0) return rc;
    if (len) memcpy(p, list, len);
    *out->alloc = p;
  } else if (out->want_value && out->buffer) {
    if (len > *out->size) {
      *out->size = len;
      return KRP_ERR_BUFFER_TOO_SMALL;
    }
    if (len) memcpy(out->buffer, list, len);
  }
  *out->size = len;
  if (out->type_out) *out->type_out = KRP_TYPE_CONTAINER;
  if (out->attrs) *out->attrs = KrpAttributes{0, 0};
  return 0;
}
