#pragma once
// The process's heap as the service tunes it: glibc keeps freed memory in
// each thread's arena unless asked to hand it back.

namespace brevant::heap {

// Hands the free memory of every arena back to the system: after a burst of
// work that freed far more than it keeps (index builds, a sync), so the idle
// process holds about what it uses. Does nothing where the allocator has no
// such call.
void release_free();

}  // namespace brevant::heap
