#include "utils/heap.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brevant::heap {

// glibc moves its mmap threshold up to a freed mapped block's size (at most
// 32 MiB on 64-bit) and its trim threshold to twice that: fixed, they stay
// where a sync needs them from its first message on. Below the mmap
// threshold a block comes from the heap, which a sync reuses for message
// after message; lower (it was 256 KiB, with a trim threshold of 1 MiB),
// every message buffer, parse and page cache got a mapping of its own,
// faulted in page by page and unmapped again, and each arena's top was
// handed back and faulted in again between two messages: half again the
// CPU of the whole sync.
//
// malloc_trim hands back the free blocks of every arena but the free top of
// the main arena only; a thread arena's top goes back only when a free leaves
// it above the trim threshold. Fixed at a start, the threshold kept what the
// start-up's threads (the warm-up, the walk over the blob files, the first
// requests, each in an arena of its own) had freed at their arenas' tops for
// the service's whole idle life: about a quarter of its anonymous memory at
// 5,000 messages. Until a sync, glibc's own moving thresholds hand it back.
void keep_for_bursts() {
#ifdef __GLIBC__
  (void)::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

void release_free() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace brevant::heap
