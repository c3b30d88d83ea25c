// Modules: LoadLibrary, GetProcAddress, FreeLibrary, GetModuleFileName and
// GetModuleHandle on dlopen.
//
// Names: "velcore.DLL" (any case, with or without ".dll", with or without a
// folder in front) is lib<name>.so, lower-cased, in the package library
// folder, and only there: never a search path, LD_LIBRARY_PATH or the
// working directory. A name with characters other than letters, digits,
// '_', '-' and '.' is refused (ERROR_MOD_NOT_FOUND).
//
// One copy per file in a process: loading a file twice gives the same handle
// and counts a reference; FreeLibrary drops one and unloads at zero.
// Module handles are small ids that fit in 32 bits (the system stores them
// in 32-bit fields); NULL is no module.
//
// Attach and detach: a library may export, with C linkage,
//   BOOL VelDllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
// It is called with DLL_PROCESS_ATTACH when the file is first loaded (FALSE
// refuses the load: ERROR_DLL_INIT_FAILED) and with DLL_PROCESS_DETACH before
// it is unloaded. Libraries linked into a program are not attached.
//
// GetProcAddress also resolves a decorated name "_Name@N" to "Name".
#pragma once

#include "platform/win_types.h"

#include <filesystem>
#include <optional>
#include <string_view>

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114L
#endif

// A function found by name; cast it to its real type before the call (a
// "void (*)()" converts to any function type without a warning).
using FARPROC = void (*)();
using VelDllMainFunction = BOOL (*)(HINSTANCE module, DWORD reason, LPVOID reserved);
#define VEL_DLL_MAIN_NAME "VelDllMain"

namespace vel::platform {

// The host file a module name maps to, or nothing for a refused name.
std::optional<std::filesystem::path> libraryPathFor(std::string_view moduleName);

// The module a code or data address belongs to (a library of the package, a
// library linked in, or the program), registered without a reference if it
// was not loaded through LoadLibrary. NULL for an address in no file. A
// library finds its own HINSTANCE with moduleForAddress(&someFunction).
HMODULE moduleForAddress(const void* address);

// The dlopen handle behind a module (for areas that read a module's own
// data, such as resources); null for an unknown module.
void* nativeModuleHandle(HMODULE module);

// The handle of the program itself (GetModuleHandle(NULL)).
HMODULE programModule();

} // namespace vel::platform

HMODULE LoadLibraryW(LPCWSTR name);
HMODULE LoadLibraryA(LPCSTR name);
// TRUE, or FALSE with ERROR_INVALID_HANDLE for an unknown module.
BOOL FreeLibrary(HMODULE module);
// NULL with ERROR_PROC_NOT_FOUND; ordinals (a "name" below 0x10000) are not
// supported.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// The full host path; NULL module is the program. Cut to fit and terminated,
// returning size with ERROR_INSUFFICIENT_BUFFER when too small.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// A module already loaded (by LoadLibrary or linked in), without a new
// reference; NULL name is the program. NULL with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR name);
HMODULE GetModuleHandleA(LPCSTR name);
