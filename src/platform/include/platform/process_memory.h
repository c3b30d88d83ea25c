// Memory questions of the stand-in: the pointer probes IsBadReadPtr,
// IsBadWritePtr and the string forms, and GlobalMemoryStatus.
//
// The probes They answer whether the bytes can be touched without a fault,
// without touching them through the caller's pointer: the probe moves one
// byte of every page through a private pipe of the calling thread, and the
// kernel reports EFAULT instead of raising a signal. A write probe puts back
// the byte it read (like the Windows probe, it races with a thread that writes
// the same byte at the same moment).
#pragma once

#include "platform/win_types.h"

// TRUE when the pointer is NULL (and size > 0) or a byte of [p, p + size) is
// not readable (writable). A size of 0 is never bad.
BOOL IsBadReadPtr(const void* p, UINT_PTR size);
BOOL IsBadWritePtr(void* p, UINT_PTR size);
// TRUE when the string is NULL or unreadable before its terminator or before
// `max` characters, whichever comes first.
BOOL IsBadStringPtrA(LPCSTR s, UINT_PTR max);
BOOL IsBadStringPtrW(LPCWSTR s, UINT_PTR max);

// The process's memory as the system asks for it. Byte counts saturate at
// 32 bits (the original's address space). dwAvailVirtual: address space the
// process may still take (its RLIMIT_AS, or the 32-bit space, less what it
// uses), never more than the physical memory free.
struct MEMORYSTATUS {
  DWORD dwLength;
  DWORD dwMemoryLoad; // percent of physical memory in use
  DWORD dwTotalPhys;
  DWORD dwAvailPhys;
  DWORD dwTotalPageFile;
  DWORD dwAvailPageFile;
  DWORD dwTotalVirtual;
  DWORD dwAvailVirtual;
};
using LPMEMORYSTATUS = MEMORYSTATUS*;
static_assert(sizeof(MEMORYSTATUS) == 32);

void GlobalMemoryStatus(LPMEMORYSTATUS status);
