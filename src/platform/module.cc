// Dynamically loaded modules.
#include <dlfcn.h>

#include "os_api.h"
#include "platform.h"

uint32_t KstLoadModule(KST_HMODULE *out, const char *name) {
  if (!out) return KRP_ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!name) return KRP_ERR_MOD_NOT_FOUND;
  // RTLD_NOW resolves every symbol at load, so an unresolvable module fails here. RTLD_LOCAL keeps
  // its symbols out of lookups made for later loads.
  void *m = KstOsApiCurrent()->dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!m) return KRP_ERR_MOD_NOT_FOUND;
  *out = m;
  return KRP_OK;
}

uint32_t KstQueryProcAddr(KST_HMODULE mod, uint32_t ordinal, const char *name, void **out) {
  if (!out) return KRP_ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!mod) return KRP_ERR_INVALID_HANDLE;
  // Shared objects have no ordinals.
  if (ordinal != 0 || !name) return KRP_ERR_NOT_SUPPORTED;
  void *p = dlsym(mod, name);
  // A missing symbol gives the same KRP_ERR_NOT_SUPPORTED as an ordinal request.
  if (!p) return KRP_ERR_NOT_SUPPORTED;
  *out = p;
  return KRP_OK;
}
