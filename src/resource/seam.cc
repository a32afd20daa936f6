// Obtaining the store seam (one status check) and the hand-over from the
// direct side to a server that came up (seam.h).
#include "seam.h"

#include "platform.h"
#include "resource.h"

void KrpSeamUseServer(KrpStoreSeam *s) { s->ops = &kKrpCachedSeamOps; }

uint32_t KrpSeamObtainForRead(KrpStoreSeam *s) {
  if (!MtClientRecentlyAdmitted()) return KrpSeamObtain(s);
  s->ops = &kKrpOnWordSeamOps;
  return 0;
}

uint32_t KrpSeamObtain(KrpStoreSeam *s) {
  uint32_t st = MtClientCheckMtStatusAndWaitForServer(0);
  if (st == 0) {
    KrpSeamUseServer(s);
  } else if (st == KRP_ERR_NO_SERVER) {
    s->ops = &kKrpDirectSeamOps;
    st = 0;
  }
  return st;
}

uint32_t KrpSeamHandOver(KrpStoreSeam *s, const char *what) {
  uint32_t st = MtClientCheckMtStatusAndWaitForServer(0);
  if (st == 0) {
    KrpSeamUseServer(s);
    return 0;
  }
  if (st != KRP_ERR_NO_SERVER && st != KRP_ERR_STARTING)
    KstLogPrintf("krp_kts>forceread (%d) MtClientCheckMtStatusAndWaitForServer (%s) 0x%08x",
                 __LINE__, what, st);
  return st;
}
