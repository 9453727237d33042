// Windows reports service states through the service control manager only.
#include "platform/service_notify.h"

namespace platform {

void NotifyServiceManager(const std::string&) {}

}  // namespace platform
