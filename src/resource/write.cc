// Writing and deleting resources: the general write and its typed forms,
// attributes, access rights and the delete, over the call's store seam.
//
// A write, in steps (each failure ends the call and nothing is written):
//   1. arguments (type, name, attribute word below 2^24, data for a size,
//      an access text of at most two characters)
//   2. the name trimmed of surrounding white space and checked: a dot, not
//      at either end, at most 259 characters, at most 79 after the last dot
//   3. the process initialised; the seam obtained (one status check)
//   4. the object name: the name parsed as every reader parses it
//   5. the value encoded and written with the current time (or the
//      caller's time stamp) and the attributes without bit 0x100, so that
//      no name becomes both a value and a container (the seam's guarded
//      write: the server refuses such a write itself; without a server the
//      check and the write are one exclusive scan of the store file)
//   6. the container's access text, when one is given, written the same way
// A write without a server that finds the store file held hands over to a
// server that came up meanwhile (seam.h).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform.h"
#include "resource.h"
#include "seam.h"
#include "store.h"

namespace {

constexpr uint32_t kAttrMax = 0xFFFFFF;
constexpr uint32_t kAttrNotStored = 0x100;
constexpr uint32_t kLastPartMax = 79;
constexpr char kAccessSuffix[] = ".access";
constexpr uint32_t kAccessSuffixLen = sizeof kAccessSuffix - 1;
// An access text is one or two characters (3 bytes with its terminator);
// every write that takes one refuses a longer text before it writes
// anything, so no text is ever stored cut short.
constexpr size_t kAccessMax = 2;

bool AccessTooLong(const char *access) { return strnlen(access, kAccessMax + 1) > kAccessMax; }


// Step 2: `name` without surrounding white space into out[KRP_NAME_BUF].
uint32_t TrimName(const char *name, char *out) {
  const size_t full = strlen(name);
  size_t b = 0, e = full;
  while (b < e && isspace(static_cast<unsigned char>(name[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(name[e - 1]))) --e;
  const size_t len = e - b;
  if (len > KRP_NAME_MAX) return KRP_ERR_NAME_TOO_LONG;
  memcpy(out, name + b, len);
  out[len] = 0;
  const char *last = strrchr(out, '.');
  if (!last || out[0] == '.' || out[len - 1] == '.') return KRP_ERR_INVALID_PARAMETER;
  if (strlen(last + 1) > kLastPartMax) return KRP_ERR_NAME_TOO_LONG;
  return 0;
}

// Step 6: the access text of the object's container.
uint32_t WriteAccess(KrpStoreSeam *seam, const char *object, const char *access, uint32_t attr,
                     uint32_t stamp) {
  const char *dot = strrchr(object, '.');
  if (!dot) {
    KstLogPrintf("krp_set (%d) WARNING, ERROR! You are attempting to set access rights that "
                 "will affect the entire store (setting access for '%s')",
                 __LINE__, object);
    return 1;
  }
  const size_t clen = static_cast<size_t>(dot - object);
  if (clen + kAccessSuffixLen >= KRP_NAME_BUF) return KRP_ERR_NAME_TOO_LONG;
  char aname[KRP_NAME_BUF];
  memcpy(aname, object, clen);
  memcpy(aname + clen, kAccessSuffix, kAccessSuffixLen + 1);
  // The caller's text (checked to be at most kAccessMax characters) with its
  // terminator.
  const KrpWriteValue v{KRT_TEXT, access, static_cast<uint32_t>(strlen(access)) + 1, attr, stamp};
  return KrpWriteEncoded(seam, aname, v);
}

enum class Stamp { kNow, kFromRecord };

// The general write (see the steps at the top), over `given` when the
// caller already holds the call's seam, else over a seam of its own.
uint32_t SetResource(uint32_t type, const char *name, uint32_t size, const void *data,
                     const KrpAttributes *attrs, const char *access, Stamp stamp,
                     KrpStoreSeam *given = nullptr) {
  if (type == 0 || !name) return KRP_ERR_INVALID_PARAMETER;
  if (!name[0]) return KRP_ERR_NOT_FOUND;
  if (type == KRP_TYPE_ANY) return KRP_ERR_WRONG_TYPE;
  if (type == KRP_TYPE_CONTAINER) return KRP_ERR_INVALID_PARAMETER;
  if (attrs && attrs->attributes > kAttrMax) return KRP_ERR_INVALID_PARAMETER;
  if (size != 0 && !data) return KRP_ERR_INVALID_PARAMETER;
  if (access && AccessTooLong(access)) return KRP_ERR_INVALID_PARAMETER;
  char trimmed[KRP_NAME_BUF];
  uint32_t rc = TrimName(name, trimmed);
  if (rc != 0) return rc;
  KrpStoreSeam own;
  KrpStoreSeam &seam = given ? *given : own;
  // The object's name is the plain name: no locale enters it.
  if (!given) rc = KrpBeginCall(&seam, "zz", false);
  if (rc != 0) return rc;
  // The timestamped write needs a server whatever the name: that answer
  // comes before the refusal of an "http://" name.
  if (stamp == Stamp::kFromRecord) rc = seam.ops->admit(&seam, KrpSeamNeed::kCallerStamp, trimmed);
  if (rc != 0) return rc;
  if (KrpIsHttpName(trimmed)) return 1;
  char cur[KRP_LOCALE_BUF], object[KRP_NAME_BUF];
  KrpCurrentLocale(cur);
  if (KrpBuildLookupNames(trimmed, type, "zz", cur, nullptr, object, nullptr) != 0 || !object[0])
    return 1;
  const uint32_t attr = attrs ? attrs->attributes & ~kAttrNotStored : 0;
  const uint32_t ts =
      (stamp == Stamp::kFromRecord && attrs) ? attrs->timestamp : KstWallSeconds();
  const KrpWriteValue value{type, data, size, attr, ts};
  rc = seam.ops->write_guarded(&seam, object, value);
  if (rc == 0 && access && access[0]) rc = WriteAccess(&seam, object, access, attr, ts);
  return rc;
}

}  // namespace

extern "C" KRP_API uint32_t dll_KrpSetResource(uint32_t type, const char *name, uint32_t size,
                                               const void *data, const KrpAttributes *attrs,
                                               const char *access) {
  return SetResource(type, name, size, data, attrs, access, Stamp::kNow);
}

extern "C" KRP_API uint32_t dll_KrpSetResourceWithTimestamp(uint32_t type, const char *name,
                                                            uint32_t size, const void *data,
                                                            const KrpAttributes *attrs,
                                                            const char *access) {
  return SetResource(type, name, size, data, attrs, access, Stamp::kFromRecord);
}

extern "C" KRP_API uint32_t dll_KrpSetString(const char *name, uint32_t size, const char *data,
                                             const KrpAttributes *attrs, const char *access) {
  return dll_KrpSetResource(KRT_TEXT, name, size, data, attrs, access);
}

extern "C" KRP_API uint32_t dll_KrpSetImage(const char *name, uint32_t size, const void *data,
                                            const KrpAttributes *attrs, const char *access) {
  return dll_KrpSetResource(KRT_IMAGE, name, size, data, attrs, access);
}

extern "C" KRP_API uint32_t dll_KrpSetList(const char *name, uint32_t size, const void *data,
                                           const KrpAttributes *attrs, const char *access) {
  return dll_KrpSetResource(KRT_LIST, name, size, data, attrs, access);
}

extern "C" KRP_API uint32_t dll_KrpSetInteger(const char *name, int32_t value,
                                              const KrpAttributes *attrs, const char *access) {
  char text[68];
  const int n = snprintf(text, sizeof text, "%d", value);
  return dll_KrpSetResource(KRT_INTEGER, name, static_cast<uint32_t>(n), text, attrs, access);
}

extern "C" KRP_API uint32_t dll_KrpSetUTC(const char *name, uint32_t value,
                                          const KrpAttributes *attrs, const char *access) {
  char text[68];
  const int n = snprintf(text, sizeof text, "%u", value);
  return dll_KrpSetResource(KRT_UTC, name, static_cast<uint32_t>(n), text, attrs, access);
}

extern "C" KRP_API uint32_t dll_KrpSetBoolean(const char *name, uint32_t value,
                                              const KrpAttributes *attrs, const char *access) {
  return value ? dll_KrpSetResource(KRT_BOOLEAN, name, 4, "true", attrs, access)
               : dll_KrpSetResource(KRT_BOOLEAN, name, 5, "false", attrs, access);
}

// Rewrites the value that the name itself holds, or for a "vendor." name
// its default counterpart's (the rewrite then creates the vendor's own
// copy); never a localized variant, which is a different resource.
extern "C" KRP_API uint32_t dll_KrpSetResourceAttributes(const char *name,
                                                         const KrpAttributes *attrs) {
  if (!attrs || !name) return KRP_ERR_INVALID_PARAMETER;
  KrpStoreSeam seam;
  uint32_t rc = KrpBeginCall(&seam);
  if (rc != 0) return rc;
  KrpLookupNames set;
  rc = KrpBuildLookupSet(name, KRP_TYPE_ANY, "00", "00", &set);
  if (rc != 0) return rc;
  set.slots[KRP_SLOT_LOCALIZED][0] = set.slots[KRP_SLOT_DEFAULT_LOCALIZED][0] = 0;
  const KrpNameList list = KrpNonEmptySlots(set);
  uint32_t size = 0, type = 0;
  void *value = nullptr;
  KrpReadOut out;
  out.type = KRP_TYPE_ANY;
  out.size = &size;
  out.alloc = &value;
  out.type_out = &type;
  rc = seam.ops->read_first(&seam, list.names, list.slot_of, list.count, &out);
  if (rc == KRP_ERR_IS_CONTAINER || type == KRP_TYPE_CONTAINER) rc = KRP_ERR_WRONG_TYPE;
  if (rc == 0) rc = SetResource(type, name, size, value, attrs, nullptr, Stamp::kNow, &seam);
  KstFreeMem(value, 0);
  return rc;
}

extern "C" KRP_API uint32_t dll_KrpSetAccess(const char *name, const char *access,
                                             const KrpAttributes *attrs) {
  if (!access || !access[0] || AccessTooLong(access) || !name) return KRP_ERR_INVALID_PARAMETER;
  KrpStoreSeam seam;
  uint32_t rc = KrpBeginCall(&seam);
  if (rc != 0) return rc;
  KrpObjectInfo info;
  rc = KrpQueryObjectInfo(&seam, name, &info);
  if (rc != 0 && rc != KRP_ERR_IS_CONTAINER) return rc;
  if (info.type != KRP_TYPE_CONTAINER) {
    KstLogPrintf("krp_set (%d) SetAccess must be applied at container level (%s)", __LINE__, name);
    return KRP_ERR_WRONG_TYPE;
  }
  char aname[KRP_NAME_BUF + kAccessSuffixLen + 1];
  const size_t len = strnlen(name, KRP_NAME_BUF);
  if (len + kAccessSuffixLen > KRP_NAME_MAX) return KRP_ERR_NAME_TOO_LONG;
  memcpy(aname, name, len);
  memcpy(aname + len, kAccessSuffix, kAccessSuffixLen + 1);
  return SetResource(KRT_TEXT, aname, static_cast<uint32_t>(strlen(access)) + 1, access, attrs,
                     nullptr, Stamp::kNow, &seam);
}

extern "C" KRP_API uint32_t dll_KrpDeleteResource(uint32_t type, const char *name) {
  if (type == 0 || type == KRP_TYPE_ANY || !name) return KRP_ERR_INVALID_PARAMETER;
  if (KrpIsHttpName(name)) return KRP_ERR_NOT_SUPPORTED;
  KrpStoreSeam seam;
  uint32_t rc = KrpBeginCall(&seam);
  if (rc == 0) rc = seam.ops->admit(&seam, KrpSeamNeed::kDelete, name);
  if (rc != 0) return rc;
  char cur[KRP_LOCALE_BUF], object[KRP_NAME_BUF], pattern[KRP_NAME_BUF];
  KrpCurrentLocale(cur);
  rc = KrpBuildLookupNames(name, KRP_TYPE_ANY, "zz", cur, nullptr, object, pattern);
  if (rc != 0) return rc;
  // The empty name (or "kts:" alone) would name every object of the store
  // (its container pattern is "*"): refused, so that no delete empties the
  // whole store.
  if (!object[0]) return KRP_ERR_INVALID_PARAMETER;
  TsObjectInfo info{};
  rc = seam.ops->object_info(&seam, object, &info);
  if (rc == 0) return info.consumer == type ? seam.ops->remove(&seam, object) : KRP_ERR_WRONG_TYPE;
  if (rc == KRP_ERR_IS_CONTAINER)
    return type == KRP_TYPE_CONTAINER ? seam.ops->remove(&seam, pattern) : KRP_ERR_WRONG_TYPE;
  return rc;
}
