// velraster's module entry and the module-wide values it records.
#pragma once

#include "platform/win_types.h"

// Platform versions (major << 8 | minor) below this are the old platform,
// whose polygon-set counts are 16-bit.
inline constexpr WORD kRBOldPlatformBelow = 0x0332;

VEL_EXPORT BOOL VelDllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
HINSTANCE RBModuleHandle();
// 1 on the old platform, else 0; set at process attach.
DWORD RBOldPlatform();
