/*
 * Reports the platform code; this build always answers Linux.
 */
#include "platform/runtime/system.h"

namespace platform {

int GetCurrentPlatform() { return kPlatformLinux; }

}  // namespace platform
