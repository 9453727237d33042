#include "platform/give_back_memory.h"

namespace platform {

void GiveBackMemory() {}

}  // namespace platform
