// Operating-system services of velbase: libraries and resources, starting
// the package's programs, and the operating-system and processor queries.
// Results: 0 or a code of the block -2800 to -2803. All have C linkage.
//
// Module handles are 32-bit values (the system keeps them in 32-bit fields).
#pragma once

#include "platform/win_types.h"

enum : int32_t {
  CSOSErrLoadLibrary = -2800,
  CSOSErrFreeLibrary = -2801,
  CSOSErrProcAddress = -2802,
  CSOSErrCreateProcess = -2803,
};

// The operating-system family.
enum CSOSVersion : int32_t {
  CSOSNone = 0, // none of these, or the query failed
  CSOSWin32s = 1,
  CSOSWin95 = 2,
  CSOSWinNT = 3,
};

// The processor class (shared with the halftoning engine's platform layer).
enum TQMSysArch : int32_t {
  TQMSysArchI386 = 2,
  TQMSysArchI486 = 3,
  TQMSysArchPentium = 4,
  TQMSysArchPentiumMMX = 5,
  TQMSysArchNotX86 = 6,
};

// 0 and *module; -2800 when the library cannot be loaded (*module untouched).
VEL_EXPORT int32_t CSLoadLibrary(const WCHAR* fileName, DWORD* module);
// 0; -2801.
VEL_EXPORT int32_t CSFreeLibrary(DWORD module);
// 0 and *function; -2802 with *function = NULL.
VEL_EXPORT int32_t CSGetProcAddress(DWORD module, const char* entryName, void** function);
// Starts a program of the package from a command line: the first word names
// the program (looked up in the package program folder only), the rest is
// split into its argv by the Windows rules; no shell. Does not wait.
// 0; -2803 when the command line is NULL or the program cannot be started.
VEL_EXPORT int32_t CSCreateProcess(WCHAR* commandLine, int16_t show);
// The same from an argv (argv[0] the program, NULL-terminated): each argument
// reaches the program exactly as given, so a name with blanks or quotes (a
// port or printer name) can never add arguments.
VEL_EXPORT int32_t CSCreateProcessArgv(const WCHAR* const* argv, int16_t show);
// Characters loaded; 0 when the string is missing.
VEL_EXPORT WORD CSLoadString(DWORD module, UINT id, WCHAR* buffer, int32_t size);
// The language-neutral resource, or 0.
VEL_EXPORT HRSRC CSFindResource(DWORD module, const WCHAR* name, const WCHAR* type);
VEL_EXPORT DWORD CSSizeofResource(DWORD module, HRSRC resource);
VEL_EXPORT HGLOBAL CSLoadResource(DWORD module, HRSRC resource);
VEL_EXPORT void* CSLockResource(HGLOBAL data);
VEL_EXPORT int32_t CSUnlockResource(HGLOBAL data);
VEL_EXPORT BOOL CSFreeResource(HGLOBAL data);
VEL_EXPORT CSOSVersion CSGetOSVersion();
VEL_EXPORT TQMSysArch CSSystemArchitecture();
// TRUE when an x87 floating-point unit answers (never on a non-x86 processor).
VEL_EXPORT BOOL CSHaveFloatingPoint();
