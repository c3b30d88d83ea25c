// Memory questions of the stand-in: the pointer probes IsBadReadPtr,
// IsBadWritePtr and the string forms, and GlobalMemoryStatus.
//
// The probes answer whether the bytes can be touched without a fault, without
// touching them: the kernel is asked, in one call for the whole range, whether
// its mappings allow the read (write) there (where it cannot say, the
// process's mapping list is read). Nothing is written, so a probe never
// undoes a write another thread or process makes meanwhile; the answer holds
// for the moment of the call.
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

namespace vel::platform {
// The probes' answer from the process's mapping list alone, which they use
// where the kernel cannot answer itself: TRUE when every page of
// [p, p + size) is mapped readable (and writable with `write`).
BOOL MappingsAllow(const void* p, UINT_PTR size, BOOL write);
} // namespace vel::platform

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
