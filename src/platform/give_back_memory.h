// Memory the allocator keeps after a burst of large requests, returned to
// the system: a service that parsed a few large documents once should not
// hold their peak for the rest of its life. Any thread; may take a few
// milliseconds on a large heap, so callers run it off the network threads.
#pragma once

namespace platform {

// glibc: malloc_trim. Elsewhere nothing (Windows' heap gives back free
// segments on its own).
void GiveBackMemory();

}  // namespace platform
