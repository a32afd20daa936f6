// The exported list helper functions (design note in listhelp.h).
#include "listhelp.h"

#include <cstring>

#include "handle_registry.h"
#include "list_format.h"
#include "platform.h"

namespace {

// The registry is asked first, so a stale or foreign pointer is never read;
// the check word catches a live record that was overwritten.
KrpListhelpList *LiveList(KRP_HLIST h) {
  // Null and the all-ones pointer are turned away before the registry is consulted.
  if (h == nullptr || reinterpret_cast<uintptr_t>(h) == UINTPTR_MAX) return nullptr;
  if (!KstHandleIsLive(h, KstHandleKind::List)) return nullptr;
  // Checked only after the registry has confirmed a live list record, so the check word is read
  // only from memory known to belong to a list.
  if (h->check != KRP_LIST_CHECK) return nullptr;
  return h;
}

// The node must already be unlinked from its list, because its neighbours still point at it; every
// caller either unlinks it first or is dropping the whole chain.
void FreeNode(KrpListNode *n) {
  KstFreeMem(n->data, 0);
  KstFreeMem(n, 0);
}

// A new unlinked node holding a copy of data[len] (len >= 1).
uint32_t NewNode(const void *data, uint32_t len, KrpListNode **out) {
  // Two allocations, one for the node and one for its bytes; if the second fails the first is
  // freed, so a failure leaves nothing behind and `*out` untouched.
  void *mem = nullptr;
  if (KstAllocMem(sizeof(KrpListNode), 0, &mem, nullptr) != KRP_OK) return KRP_ERR_HEAP_FULL;
  KrpListNode *n = static_cast<KrpListNode *>(mem);
  void *bytes = nullptr;
  if (KstAllocMem(len, 0, &bytes, nullptr) != KRP_OK) {
    KstFreeMem(n, 0);
    return KRP_ERR_HEAP_FULL;
  }
  std::memcpy(bytes, data, len);
  n->prev = n->next = nullptr;
  n->data = static_cast<uint8_t *>(bytes);
  n->len = len;
  *out = n;
  return KRP_OK;
}

// Called after every change to the chain so that the cursor never points at a freed or moved node;
// an empty list gets position 0, any other list position 1.
void ResetCursor(KrpListhelpList *l) {
  l->cursor = l->first;
  l->cursor_pos = l->first ? 1 : 0;
}

void FreeItems(KrpListhelpList *l) {
  KrpListNode *n = l->first;
  while (n) {
    // The successor is saved before the node is freed, since the freed node must not be read.
    KrpListNode *next = n->next;
    FreeNode(n);
    n = next;
  }
  l->first = l->last = nullptr;
  l->count = 0;
  ResetCursor(l);
}

// Each link helper bumps `count` itself, so callers must not count the node again.
void LinkAtEnd(KrpListhelpList *l, KrpListNode *n) {
  n->prev = l->last;
  n->next = nullptr;
  if (l->last) {
    l->last->next = n;
  } else {
    l->first = n;
  }
  l->last = n;
  ++l->count;
}

// `at` must be linked in `l`; `last` needs no update because the new node always lands before an
// existing one.
void LinkBefore(KrpListhelpList *l, KrpListNode *at, KrpListNode *n) {
  n->next = at;
  n->prev = at->prev;
  if (at->prev) {
    at->prev->next = n;
  } else {
    l->first = n;
  }
  at->prev = n;
  ++l->count;
}

// Delegating this way lets LinkAtEnd alone move `last` when `at` is the tail.
void LinkAfter(KrpListhelpList *l, KrpListNode *at, KrpListNode *n) {
  if (at->next) {
    LinkBefore(l, at->next, n);
  } else {
    LinkAtEnd(l, n);
  }
}

// The node at a 1-based position within 1..count; 0x370005 when the chain
// ends first.
uint32_t NodeAt(const KrpListhelpList *l, uint32_t position, KrpListNode **out) {
  // Position 0 skips the loop and yields the first node, so callers reject 0 themselves; the error
  // appears only when the chain is shorter than `count` claims.
  KrpListNode *n = l->first;
  for (uint32_t i = 1; n && i < position; ++i) n = n->next;
  if (!n) return KRP_ERR_MALFORMED_VALUE;
  *out = n;
  return KRP_OK;
}

// The read protocol shared by the three item readers.
uint32_t CopyItemOut(const KrpListNode *n, void *buf, uint32_t *size) {
  // A null buf is a size query: `*size` gets the item length and the result is OK. With a short
  // buffer, say an item of 12 bytes and `*size` 8, `*size` becomes 12, nothing is copied and the
  // caller leaves its cursor where it was.
  if (buf && *size < n->len) {
    *size = n->len;
    return KRP_ERR_BUFFER_TOO_SMALL;
  }
  *size = n->len;
  if (buf) std::memcpy(buf, n->data, n->len);
  return KRP_OK;
}

// Replaces the list by the non-empty items first.. of buf (at most maximum).
// Items read before a fault stay; the cursor ends on the first item.
uint32_t Fill(KrpListhelpList *l, const void *buf, uint32_t size, uint32_t first,
              uint32_t maximum) {
  // The old items are dropped before the input is read, so even a malformed buffer empties the
  // list. Example: five non-empty items, first 3, maximum 2: items 1 and 2 are skipped, 3 and 4
  // are kept, 5 is skipped because the count has reached 2.
  FreeItems(l);
  KrpListReader r;
  KrpListReaderInit(&r, buf, size);
  KrpListItemRef item;
  uint32_t number = 0;  // of the non-empty items seen
  uint32_t rc;
  while ((rc = KrpListReaderNext(&r, &item)) == KRP_OK) {
    // Empty items are neither stored nor counted, so `first` refers to non-empty items only.
    if (item.len == 0) continue;
    ++number;
    // Reading goes on past `maximum`, so a reader fault later in the buffer is still reported.
    if (number < first || l->count >= maximum) continue;
    KrpListNode *n = nullptr;
    rc = NewNode(item.data, item.len, &n);
    if (rc != KRP_OK) break;
    LinkAtEnd(l, n);
  }
  ResetCursor(l);
  // Running off the end of the buffer is the normal finish; a heap failure or any other reader
  // code is passed on with the items stored so far kept.
  return rc == KRP_ERR_END_OF_FILE ? KRP_OK : rc;
}

}  // namespace

extern "C" KRP_API uint32_t dll_KrpListhelpInit(KRP_HLIST *out, void * /*reserved*/) {
  // `*out` is cleared first so that every failure below leaves the caller with a null handle.
  if (!out) return KRP_ERR_INVALID_PARAMETER;
  *out = nullptr;
  void *mem = nullptr;
  if (KstAllocMem(sizeof(KrpListhelpList), 0, &mem, nullptr) != KRP_OK) return KRP_ERR_HEAP_FULL;
  KrpListhelpList *l = static_cast<KrpListhelpList *>(mem);
  *l = KrpListhelpList{KRP_LIST_CHECK, nullptr, 0, nullptr, 0, 0, nullptr};
  // If registration fails the record is freed here, so the handle never escapes unregistered.
  const uint32_t rc = KstHandleRegister(l, KstHandleKind::List);
  if (rc != KRP_OK) {
    KstFreeMem(l, 0);
    return rc;
  }
  *out = l;
  return KRP_OK;
}

extern "C" KRP_API uint32_t dll_KrpListhelpExit(KRP_HLIST *handle) {
  if (!handle) return KRP_ERR_INVALID_PARAMETER;
  KrpListhelpList *l = LiveList(*handle);
  // Once a list is unregistered, a second Exit on the same pointer fails in LiveList and gets the
  // invalid-handle result.
  if (!l || !KstHandleUnregister(l, KstHandleKind::List)) return KRP_ERR_INVALID_HANDLE;
  FreeItems(l);
  // The check word is cleared before the memory goes back to the heap.
  l->check = 0;
  KstFreeMem(l, 0);
  *handle = nullptr;
  return KRP_OK;
}

extern "C" KRP_API uint32_t dll_KrpListhelpAddList(KRP_HLIST h, const void *buf, uint32_t size) {
  KrpListhelpList *l = LiveList(h);
  if (!l) return KRP_ERR_INVALID_HANDLE;
  if (!buf) return KRP_ERR_INVALID_PARAMETER;
  // The list again holds a whole list, so the changing calls and GetList are allowed again.
  l->read_only = 0;
  return Fill(l, buf, size, 1, UINT32_MAX);
}

extern "C" KRP_API uint32_t dll_KrpListhelpAddListRange(KRP_HLIST h, const void *buf,
                                                        uint32_t size, uint32_t first,
                                                        uint32_t maximum) {
  KrpListhelpList *l = LiveList(h);
  if (!l) return KRP_ERR_INVALID_HANDLE;
  // Zero for `first` or `maximum` could select nothing useful and is rejected before the list is
  // touched.
  if (!buf || first == 0 || maximum == 0) return KRP_ERR_INVALID_PARAMETER;
  // Read-only whatever the outcome: the content is no longer the whole list.
  l->read_only = 1;
  return Fill(l, buf, size, first, maximum);
}

extern "C" KRP_API uint32_t dll_KrpListhelpGetCount(KRP_HLIST h, uint32_t *count) {
  KrpListhelpList *l = LiveList(h);
  if (!l) return KRP_ERR_INVALID_HANDLE;
  if (!count) return KRP_ERR_INVALID_PARAMETER;
  *count = l->count;
  return KRP_OK;
}

extern "C" KRP_API uint32_t dll_KrpListhelpGetFirstItem(KRP_HLIST h, void *buf,
                                                        uint32_t *size) {
  KrpListhelpList *l = LiveList(h);
  if (!l) return KRP_ERR_INVALID_HANDLE;
  if (!size) return KRP_ERR_INVALID_PARAMETER;
  if (!l->first) {
    l->cursor = nullptr;
    l->cursor_pos = 0;
    *size = 0;
    return KRP_ERR_END_OF_FILE;
  }
  l->cursor = l->first;
  l->cursor_pos = 1;
  // On a short buffer the cursor stays on the first item at position 1, so a following GetNextItem
  // returns that same item.
  const uint32_t rc = CopyItemOut(l->cursor, buf, size);
  if (rc != KRP_OK) return rc;
  l->cursor = l->cursor->next;
  ++l->cursor_pos;
  return KRP_OK;
}

extern "C" KRP_API uint32_t dll_KrpListhelpGetNextItem(KRP_HLIST h, void *buf, uint32_t *size) {
  KrpListhelpList *l = LiveList(h);
  if (!l) return KRP_ERR_INVALID_HANDLE;
  if (!size) return KRP_ERR_INVALID_PARAMETER;
  // The cursor turns null after the last item, and it is already null on an empty list.
  if (!l->cursor) return KRP_ERR_END_OF_FILE;
  const uint32_t rc = CopyItemOut(l->cursor, buf, size);
  if (rc != KRP_OK) return rc;
  l->cursor = l->cursor->next;
  ++l->cursor_pos;
  return KRP_OK;
}

extern "C" KRP_API uint32_t dll_KrpListhelpGetItem(KRP_HLIST h, uint32_t position, void *buf,
                                                   uint32_t *size) {
  KrpListhelpList *l = LiveList(h);
  if (!l) return KRP_ERR_INVALID_HANDLE;
  if (!size || position == 0) return KRP_ERR_INVALID_PARAMETER;
  // Out of range here is end of list, unlike DeleteItem and ChangeItem, which report a bad
  // parameter; the cursor is not moved.
  if (position > l->count) return KRP_ERR_END_OF_FILE;
  KrpListNode *n = nullptr;
  const uint32_t rc = NodeAt(l, position, &n);
  if (rc != KRP_OK) return rc;
  return CopyItemOut(n, buf, size);
}

extern "C" KRP_API uint32_t dll_KrpListhelpInsertItem(KRP_HLIST h, uint32_t position,
                                                      const void *data, uint32_t size) {
  KrpListhelpList *l = LiveList(h);
  if (!l || l->read_only) return KRP_ERR_INVALID_HANDLE;
  if (!data || size == 0) return KRP_ERR_INVALID_PARAMETER;
  // Checked before allocating, so a full count costs no allocation.
  if (l->count == UINT32_MAX) return KRP_ERR_HEAP_FULL;  // the count cannot grow
  KrpListNode *n = nullptr;
  uint32_t rc = NewNode(data, size, &n);
  if (rc != KRP_OK) return rc;
  // The new item goes after item `position`: with three items, 0 makes it first, 1 makes it
  // second, and 3 or more appends it as fourth.
  if (!l->first || position >= l->count) {
    LinkAtEnd(l, n);
  } else if (position == 0) {
    LinkBefore(l, l->first, n);
  } else {
    KrpListNode *at = nullptr;
    // Here 1 <= position < count, so only a chain shorter than `count` can fail, and the unlinked
    // node is freed then.
    rc = NodeAt(l, position, &at);
    if (rc != KRP_OK) {
      FreeNode(n);
      return rc;
    }
    LinkAfter(l, at, n);
  }
  ResetCursor(l);
  return KRP_OK;
}

extern "C" KRP_API uint32_t dll_KrpListhelpDeleteItem(KRP_HLIST h, uint32_t position) {
  KrpListhelpList *l = LiveList(h);
  if (!l || l->read_only) return KRP_ERR_INVALID_HANDLE;
  // Range is checked against `count` first; NodeAt then walks at most `position` nodes.
  if (position == 0 || position > l->count) return KRP_ERR_INVALID_PARAMETER;
  KrpListNode *n = nullptr;
  const uint32_t rc = NodeAt(l, position, &n);
  if (rc != KRP_OK) return rc;
  if (n->prev) {
    n->prev->next = n->next;
  } else {
    l->first = n->next;
  }
  if (n->next) {
    n->next->prev = n->prev;
  } else {
    l->last = n->prev;
  }
  --l->count;
  FreeNode(n);
  ResetCursor(l);
  return KRP_OK;
}

extern "C" KRP_API uint32_t dll_KrpListhelpChangeItem(KRP_HLIST h, uint32_t position,
                                                      const void *data, uint32_t size) {
  KrpListhelpList *l = LiveList(h);
  if (!l || l->read_only) return KRP_ERR_INVALID_HANDLE;
  if (position == 0 || position > l->count || !data || size == 0) {
    return KRP_ERR_INVALID_PARAMETER;
  }
  KrpListNode *n = nullptr;
  uint32_t rc = NodeAt(l, position, &n);
  if (rc != KRP_OK) return rc;
  void *bytes = nullptr;
  // The new bytes are copied before the old ones are freed, so a failed allocation leaves the item
  // as it was; the cursor is not reset because the chain is unchanged.
  if (KstAllocMem(size, 0, &bytes, nullptr) != KRP_OK) return KRP_ERR_HEAP_FULL;
  std::memcpy(bytes, data, size);
  KstFreeMem(n->data, 0);
  n->data = static_cast<uint8_t *>(bytes);
  n->len = size;
  return KRP_OK;
}

extern "C" KRP_API uint32_t dll_KrpListhelpGetList(KRP_HLIST h, void *buf, uint32_t *size) {
  KrpListhelpList *l = LiveList(h);
  if (!l) return KRP_ERR_INVALID_HANDLE;
  if (!size) return KRP_ERR_INVALID_PARAMETER;
  if (l->read_only) return KRP_ERR_INVALID_HANDLE;
  // Summed in 64 bits so that many large items cannot wrap; an empty list needs only the
  // terminator.
  uint64_t need = KRP_LIST_TERMINATOR_SIZE;
  for (const KrpListNode *n = l->first; n; n = n->next) need += KrpListItemSize(n->len);
  if (need > UINT32_MAX) return KRP_ERR_INVALID_PARAMETER;
  // A null buf is a size query and always gets the needed size with OK.
  if (buf && *size < need) {
    *size = static_cast<uint32_t>(need);
    return KRP_ERR_BUFFER_TOO_SMALL;
  }
  *size = static_cast<uint32_t>(need);
  if (buf) {
    uint8_t *out = static_cast<uint8_t *>(buf);
    for (const KrpListNode *n = l->first; n; n = n->next) out = KrpListWriteItem(out, n->data, n->len);
    KrpListWriteTerminator(out);
  }
  return KRP_OK;
}

extern "C" KRP_API uint32_t dll_KrpListhelpSort(KRP_HLIST h, uint32_t mode) {
  KrpListhelpList *l = LiveList(h);
  if (!l || l->read_only) return KRP_ERR_INVALID_HANDLE;
  // Mode 0 is refused here; any other mode is judged by KrpListSortChain, and the cursor is
  // rewound only when sorting succeeded.
  if (mode == 0) return KRP_ERR_INVALID_SORT_MODE;
  const uint32_t rc = KrpListSortChain(l, mode);
  if (rc != KRP_OK) return rc;
  ResetCursor(l);
  return KRP_OK;
}

extern "C" KRP_API uint32_t dll_KrpListhelpAddListElementToResource(
    const void *list, uint32_t list_size, const void *element, uint32_t element_size,
    void **out, uint32_t *out_size) {
  if (!list || !element || element_size == 0 || !out || !out_size) {
    return KRP_ERR_INVALID_PARAMETER;
  }
  // Everything up to the end of the last item is kept as it is; only the
  // separators and the terminator after it are rewritten.
  uint32_t content = 0;
  // Works on a raw list buffer with no handle; KrpListContentEnd finds where the last item ends.
  uint32_t rc = KrpListContentEnd(list, list_size, &content);
  if (rc != KRP_OK) return rc;
  // Two bytes for the CR LF pair written after existing content. Example: content 20 gives 22 plus
  // the new item's size plus the terminator; empty content gives just the item and the terminator.
  const uint64_t need = (content ? uint64_t{content} + 2 : 0) + KrpListItemSize(element_size) +
                        KRP_LIST_TERMINATOR_SIZE;
  if (need > UINT32_MAX) return KRP_ERR_INVALID_PARAMETER;
  void *mem = nullptr;
  if (KstAllocMem(static_cast<uint32_t>(need), 0, &mem, nullptr) != KRP_OK) return KRP_ERR_HEAP_FULL;
  uint8_t *p = static_cast<uint8_t *>(mem);
  // The result is allocated with KstAllocMem and is not freed here; it is handed to the caller
  // through `out`.
  if (content) {
    std::memcpy(p, list, content);
    p += content;
    *p++ = '\r';
    *p++ = '\n';
  }
  p = KrpListWriteItem(p, element, element_size);
  KrpListWriteTerminator(p);
  *out = mem;
  *out_size = static_cast<uint32_t>(need);
  return KRP_OK;
}

extern "C" KRP_API uint32_t dll_KrpListhelpGetCountFromResource(const void *buf, uint32_t size,
                                                               uint32_t *count) {
  // A zero size is rejected before any item is counted.
  if (!buf || size == 0 || !count) return KRP_ERR_INVALID_PARAMETER;
  return KrpListCountItems(buf, size, count);
}
