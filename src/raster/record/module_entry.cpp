// velraster's module entry: the module handle and the old-platform flag.
#include "record/module_entry.h"

#include "platform/module.h"
#include "platform/system_info.h"

namespace {
HINSTANCE g_module = nullptr;
DWORD g_oldPlatform = 0;
}  // namespace

HINSTANCE RBModuleHandle() { return g_module; }
DWORD RBOldPlatform() { return g_oldPlatform; }

BOOL VelDllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = module;
    // GetVersion: major in the low byte, minor in the next.
    const DWORD version = GetVersion();
    const WORD number = static_cast<WORD>(((version & 0xFF) << 8) | ((version >> 8) & 0xFF));
    g_oldPlatform = number < kRBOldPlatformBelow ? 1 : 0;
  }
  return 1;
}
