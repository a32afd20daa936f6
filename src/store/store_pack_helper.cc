// The pack's helper thread (PackHelper in store_pack_internal.h): the walk
// while the backup is copied, the pages of the backup's new part made ahead
// of the copy, then the checks of the mapped backup's records behind it.

#include <algorithm>

#include "store_pack_internal.h"

namespace ts_pack {

namespace {

// Short waits for the other thread before it sleeps instead.
constexpr int kWaitSpins = 32;

// Pages new to the page cache cost far more to fill than recycled ones on
// machines whose memory is handed back to their host, and the copy of a
// first backup fills about as many as the store has. While the copy fills
// them from the front, the helper has them made from the backup's end
// backward, a step at a time, by reading through the map (the new part
// reads as zeros; the copy's writes then land in pages already there), until
// it meets the copy: the filling is split between two processors. A page
// read before the copy wrote it and one read after are both right: the map
// shows the page cache's bytes, and nothing is taken from this reading.
constexpr uint32_t kPrepareStep = 0x200000;

void PreparePages(PackRun *run) {
  PackHelper &h = run->helper;
  if (run->fresh_from >= run->map_len) return;
  uint32_t end = run->map_len;
  while (end > run->fresh_from) {
    const uint32_t start = std::max(end - std::min(end, kPrepareStep), run->fresh_from);
    if (h.copied.load(std::memory_order_acquire) >= start ||
        h.copy_over.load(std::memory_order_acquire) || h.stop.load(std::memory_order_relaxed))
      break;
    for (uint32_t at = start; at < end; at += kPackPage)
      (void)*static_cast<const volatile uint8_t *>(run->bmap + at);  // one read per page
    end = start;
  }
}

void HelperMain(void *arg) {
  auto *run = static_cast<PackRun *>(arg);
  const bool fits = CollectSources(run);
  if (fits && run->bmap) OrderChecks(run);
  run->helper.walk.store(fits ? PackHelper::kListed : PackHelper::kTooSmall,
                         std::memory_order_release);
  if (run->bmap) PreparePages(run);
  if (fits && run->bmap) CheckChunks(run);
}

}  // namespace

// Waits a little for the other thread: the first `kWaitSpins` rounds of a
// wait spin, later ones sleep, leaving the processor to the other thread and
// to the device's write-back.
void Pause(int round) {
  if (round >= kWaitSpins) {
    KstSleep(1);
    return;
  }
  for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
  KstYield();
}

// Waits until the backup's bytes below `end` are written; false when they
// never will be (the copy ended short of them) or the pack is ending. The
// copy advances a chunk at a time: a few short waits cover a chunk.
bool AwaitCopied(PackHelper &h, uint64_t end) {
  for (int round = 0; h.copied.load(std::memory_order_acquire) < end; ++round) {
    if (h.stop.load(std::memory_order_relaxed)) return false;
    if (h.copy_over.load(std::memory_order_acquire))
      return h.copied.load(std::memory_order_acquire) >= end;
    Pause(round);
  }
  return !h.stop.load(std::memory_order_relaxed);
}

// Starts the helper, with arrays for the active count; without them or a
// thread, ListSources walks later and the rewrite checks every record.
void StartHelper(PackRun *run) {
  if (SourceRoom(run, run->s->active)) return;
  void *order = nullptr;
  if (run->bmap && uint64_t(run->order_cap) * 8 <= UINT32_MAX &&
      !KstAllocMem(run->order_cap * 8, KST_MEM_LARGE, &order, nullptr))
    run->check_mem = static_cast<uint64_t *>(order);
  if (KstCreateThread(HelperMain, run, 0, 0, 0, &run->helper.thread)) run->helper.thread = nullptr;
}

// Waits for the walk; true when it listed the whole list. The helper goes
// on only to check the mapped backup's records; else it is joined here.
bool AwaitWalk(PackRun *run) {
  PackHelper &h = run->helper;
  if (!h.thread) return false;
  int walk = PackHelper::kWalking;
  for (int round = 0; (walk = h.walk.load(std::memory_order_acquire)) == PackHelper::kWalking;
       ++round)
    Pause(round);
  run->deferred = walk == PackHelper::kListed && run->bmap;
  if (!run->deferred) Join(&h.thread);
  return walk == PackHelper::kListed;
}

// Stops the helper, wherever it is, and waits for it.
void EndHelper(PackRun *run) {
  run->helper.stop.store(true, std::memory_order_relaxed);
  Join(&run->helper.thread);
}

}  // namespace ts_pack
