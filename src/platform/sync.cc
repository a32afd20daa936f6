// Critical sections (re-entrant, process-local).
#include <mutex>
#include <new>

#include "handle_registry.h"
#include "kst_alloc.h"
#include "platform.h"

// Record behind a critical-section handle; the recursive mutex lets the thread that holds it enter
// again, and each enter then needs its own leave.
struct KstCritSec {
  std::recursive_mutex mu;
};

uint32_t KstCreateCritSec(KST_HCRITSEC *out) {
  if (!out) return KRP_ERR_INVALID_PARAMETER;
  *out = nullptr;
  auto *cs = KstNew<KstCritSec>();
  if (!cs) return KRP_ERR_GENERAL;
  // On a failed registration the record is freed before returning, so the caller gets no handle
  // and nothing stays allocated.
  if (KstHandleRegister(cs, KstHandleKind::CritSec) != KRP_OK) {
    KstDelete(cs);
    return KRP_ERR_GENERAL;
  }
  *out = cs;
  return KRP_OK;
}

uint32_t KstDeleteCritSec(KST_HCRITSEC cs) {
  // Unregistering first means a second delete of the same handle fails with an invalid-handle
  // result instead of reaching the record again.
  if (!KstHandleUnregister(cs, KstHandleKind::CritSec)) return KRP_ERR_INVALID_HANDLE;
  KstDelete(cs);
  return KRP_OK;
}

uint32_t KstEnterCritSec(KST_HCRITSEC cs) {
  if (!KstHandleIsLive(cs, KstHandleKind::CritSec)) return KRP_ERR_INVALID_HANDLE;
  cs->mu.lock();
  return KRP_OK;
}

uint32_t KstLeaveCritSec(KST_HCRITSEC cs) {
  if (!KstHandleIsLive(cs, KstHandleKind::CritSec)) return KRP_ERR_INVALID_HANDLE;
  cs->mu.unlock();
  return KRP_OK;
}
