// libveltestmod.so: a library for the module tests. It reports attach and
// detach through the debug output and keeps a counter, so a test can tell
// whether two loads share one copy.
#include "platform/debug_output.h"
#include "platform/module.h"

#include <cstdlib>

namespace {
int g_bumps = 0;
}

VEL_EXPORT BOOL VelDllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (std::getenv("VELTESTMOD_REFUSE") != nullptr) {
      OutputDebugStringA("veltestmod refuses");
      return FALSE;
    }
    OutputDebugStringA("veltestmod attach");
  } else if (reason == DLL_PROCESS_DETACH) {
    OutputDebugStringA("veltestmod detach");
  }
  return TRUE;
}

VEL_EXPORT int VelTestModBump() { return ++g_bumps; }

VEL_EXPORT int VelTestModAdd(int a, int b) { return a + b; }

VEL_EXPORT HMODULE VelTestModSelf() { return vel::platform::moduleForAddress(reinterpret_cast<void*>(&VelTestModBump)); }
