// The one place where krpctl calls the library's merge.
//
// A fragment made from a text dump is a store file like any other fragment:
// each record becomes one object under its full name, its data the stored
// form of the value (the 16-byte type-name field, then the value's bytes
// exactly as the dump holds them) scrambled as the store keeps it, with the
// record's time stamp as LastWr, its attributes as Attr and its type code
// as Consumer. The type-name field holds the name krplib.h gives the type
// code ("KRT_TEXT" for KRT_TEXT), zero-padded. The file is made by
// KstCreateTmpFile in the temporary folder (O_EXCL, 0600 in a private or
// sticky folder) and removed after the merge, whatever its outcome.
#include "merge_fragment.h"

#include <unistd.h>

#include <cstring>

#include "krplib.h"
#include "platform.h"
#include "store.h"

namespace krpctl {

namespace {

// The field in front of every stored value, and the types a value may have
// with their names (9 and 10 are no stored types).
constexpr size_t kTypeFieldSize = 16;
struct StoredType {
  uint32_t code;
  const char *name;
};
#define KRPCTL_STORED_TYPE(code) {code, #code}
constexpr StoredType kStoredTypes[] = {
    KRPCTL_STORED_TYPE(KRT_TEXT),    KRPCTL_STORED_TYPE(KRT_IMAGE),
    KRPCTL_STORED_TYPE(KRT_INTEGER), KRPCTL_STORED_TYPE(KRT_BOOLEAN),
    KRPCTL_STORED_TYPE(KRT_LIST),    KRPCTL_STORED_TYPE(KRT_BYTEARRAY),
    KRPCTL_STORED_TYPE(KRT_TRIGGER), KRPCTL_STORED_TYPE(KRT_UTC)};
#undef KRPCTL_STORED_TYPE

// The stored form of one record's value: type-name field + bytes. False
// for a type code that names no stored type.
bool StoredForm(const DumpRecord &r, std::string *out) {
  for (const StoredType &t : kStoredTypes) {
    if (t.code != r.type) continue;
    out->assign(kTypeFieldSize, '\0');
    out->replace(0, std::strlen(t.name), t.name);
    *out += r.value;
    return true;
  }
  return false;
}

// Names the merge passes over: the fragment's own ("__system...") and
// "use_defaults" markers with everything below them (the walk does not go
// into a container of that name).
bool MergePassesOver(const std::string &name) {
  static constexpr char kSystem[] = "__system";
  static const std::string kUseDefaults = "use_defaults";
  if (name.compare(0, sizeof kSystem - 1, kSystem) == 0) return true;
  for (size_t begin = 0;;) {
    size_t dot = name.find('.', begin);
    if (name.compare(begin, dot == std::string::npos ? std::string::npos : dot - begin,
                     kUseDefaults) == 0)
      return true;
    if (dot == std::string::npos) return false;
    begin = dot + 1;
  }
}

uint32_t WriteRecords(TsStore *s, const std::vector<DumpRecord> &records,
                      std::vector<std::string> *passed_over) {
  for (const DumpRecord &r : records) {
    if (MergePassesOver(r.name)) {
      passed_over->push_back(r.name);
      continue;
    }
    std::string stored;
    if (!StoredForm(r, &stored)) return KRP_ERR_INVALID_PARAMETER;
    KstScrambleData(KST_SCRAMBLE_KEY, stored.data(), static_cast<uint32_t>(stored.size()));
    uint32_t rc = StoreWrite(s, r.name.c_str(), stored.data(),
                             static_cast<uint32_t>(stored.size()), r.timestamp, r.attributes,
                             r.type);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

bool PolicyOf(const std::string &word, MergePolicy *policy) {
  if (word == "defaults") *policy = MergePolicy::kDefaults;
  else if (word == "overwrite") *policy = MergePolicy::kOverwrite;
  else if (word == "newer") *policy = MergePolicy::kNewer;
  else return false;
  return true;
}

uint32_t MergeFragmentFile(const std::string &path, const MergeOptions &o) {
  std::string full = path;
  if (!path.empty() && path[0] != '/') {
    char cwd[KST_MAX_PATH];
    if (!getcwd(cwd, sizeof cwd)) return KRP_ERR_FILENAME_TOO_LONG;
    full = std::string(cwd) + "/" + path;
  }
  uint32_t flags = static_cast<uint32_t>(o.policy);
  if (o.delete_list) flags |= KRP_MERGE_DELETE_LIST;
  if (o.full_names) flags |= KRP_MERGE_FULL_NAMES;
  return dll_KrpMergeIntoStore(nullptr, full.c_str(), 0, o.strip.empty() ? nullptr : o.strip.c_str(),
                               o.prefix.empty() ? nullptr : o.prefix.c_str(), flags);
}

uint32_t MergeRecords(const std::vector<DumpRecord> &records, MergePolicy policy,
                      std::vector<std::string> *passed_over) {
  passed_over->clear();
  char path[KST_MAX_PATH];
  uint32_t rc = KstCreateTmpFile(nullptr, "kts", path, nullptr);
  if (rc != 0) return rc;
  TsStore *s = nullptr;
  rc = StoreInit(&s, path, nullptr, nullptr, kTsOpenCreate);
  if (rc == 0) {
    rc = WriteRecords(s, records, passed_over);
    uint32_t exit_rc = StoreExit(s);
    if (rc == 0) rc = exit_rc;
  }
  if (rc == 0) {
    MergeOptions o;
    o.policy = policy;
    rc = MergeFragmentFile(path, o);
  }
  KstDeleteFile(path);
  return rc;
}

}  // namespace krpctl
