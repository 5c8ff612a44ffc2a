#include "utils/heap.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brevant::heap {

void release_free() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace brevant::heap
