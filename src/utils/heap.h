#pragma once
// The process's heap as the service tunes it: glibc keeps freed memory in
// each thread's arena unless asked to hand it back.

namespace brevant::heap {

// Fixes glibc's mmap and trim thresholds where a burst of large buffers (a
// sync's messages, parses and page caches) is served from the heap and
// reused, instead of each buffer getting a mapping of its own. Set once
// such work begins, not at a start: the trim threshold also keeps every
// thread arena's free top resident, and release_free cannot hand that back.
// Does nothing where the allocator has no such settings.
void keep_for_bursts();

// Hands the free memory of every arena back to the system: after a burst of
// work that freed far more than it keeps (index builds, a sync), so the idle
// process holds about what it uses. Does nothing where the allocator has no
// such call.
void release_free();

}  // namespace brevant::heap
