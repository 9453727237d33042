#include <windows.h>

#include <bit>
#include <thread>

#include "platform/cores.h"

namespace platform {

unsigned UsableCores() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace platform
