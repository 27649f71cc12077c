// Identification of the platform the process runs on.
#pragma once

namespace platform {

// Code that GetCurrentPlatform() reports on Linux. The Windows platforms had
// small codes of their own (code 3 selects a shorter wait on the card's serial
// buses); Linux reports 10, which no Windows code uses, so every such test
// takes the branch for "any other platform".
inline constexpr int kPlatformLinux = 10;

// The code of the running platform: always kPlatformLinux here.
int GetCurrentPlatform();

}  // namespace platform
