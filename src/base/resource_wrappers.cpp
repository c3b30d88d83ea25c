// The resource wrappers over the stand-in's resource modules.
#include "base/os_services.h"

#include "platform/resources.h"

namespace {

// Callers hold module handles as 32-bit numbers. Widening to uintptr_t first gives the pointer
// cast an integer of pointer size.
HMODULE ModuleFromId(DWORD module) {
  return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(module));
}

constexpr WORD kLanguageNeutral = 0; // LANG_NEUTRAL, SUBLANG_NEUTRAL

} // namespace

WORD CSLoadString(DWORD module, UINT id, WCHAR* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  int n = LoadStringW(ModuleFromId(module), id, buffer, size);
  // Failure and an empty string both return 0, and a negative result never reaches the WORD.
  return n > 0 ? static_cast<WORD>(n) : 0;
}

HRSRC CSFindResource(DWORD module, const WCHAR* name, const WCHAR* type) {
  // FindResourceExW takes the type before the name, the reverse of this wrapper's order.
  return FindResourceExW(ModuleFromId(module), type, name, kLanguageNeutral);
}

DWORD CSSizeofResource(DWORD module, HRSRC resource) {
  return SizeofResource(ModuleFromId(module), resource);
}

HGLOBAL CSLoadResource(DWORD module, HRSRC resource) {
  return LoadResource(ModuleFromId(module), resource);
}

void* CSLockResource(HGLOBAL data) {
  return LockResource(data);
}

int32_t CSUnlockResource(HGLOBAL /*data*/) {
  // The handle is ignored; there is no lock count to lower.
  return 0;
}

BOOL CSFreeResource(HGLOBAL data) {
  return FreeResource(data);
}
