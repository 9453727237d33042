#include "platform/give_back_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void GiveBackMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace platform
