// Named kernel objects of the stand-in: mutexes, events and page-file backed
// file mappings that several processes of the user's session share by name,
// the waits on them, VirtualAlloc/VirtualFree (also on mapped views) and the
// security and privilege calls that go with creating them.
//
// Names are case-sensitive, may hold any characters (a trailing line feed
// included) and are scoped to the user's session: each named object is a
// small file, mode 0600, in the runtime folder. An object lives while any
// process holds a handle (or a view) of it, also when processes die holding
// one; a later create then starts a new object (zero-filled for mappings)
// and does not report ERROR_ALREADY_EXISTS. Mutexes, events and mappings
// share one name space.
//
// Mutexes are recursive per thread, across every handle of the object; a
// release by a thread that does not own it fails with ERROR_NOT_OWNER; a
// 0 ms wait is a try-lock; when the owning thread or its process dies, the
// next waiter gets WAIT_ABANDONED and the ownership.
//
// Waits measure their time-outs on the process's clock (platform/clock.h):
// with a virtual clock installed, a time-out ends once that clock has been
// advanced past it, whatever real time it takes. All functions are
// thread-safe and set the last error on failure.
#pragma once

#include "platform/handle_table.h"
#include "platform/win_types.h"

// Access rights. They are accepted and, except for the mapping view access,
// not checked: every object of the session belongs to the same user.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define MUTANT_QUERY_STATE 0x0001u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u

#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define SEC_RESERVE 0x04000000u
#define SEC_COMMIT 0x08000000u

#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u

#define MAXIMUM_WAIT_OBJECTS 64u

#ifndef ERROR_FILENAME_EXCED_RANGE
#define ERROR_FILENAME_EXCED_RANGE 206L
#endif
#ifndef ERROR_NO_SUCH_PRIVILEGE
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#endif

namespace vel::platform {

// Size of the allocation unit of views and of VirtualAlloc reservations.
constexpr DWORD kAllocationGranularity = 65536;

} // namespace vel::platform

// Mutexes. CreateMutex opens the object when it exists (ERROR_ALREADY_EXISTS,
// the initial ownership then ignored); a NULL name makes an unnamed mutex.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
// NULL with ERROR_FILE_NOT_FOUND when no such object exists, ERROR_INVALID_HANDLE
// when the name belongs to an object of another kind.
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// Events, manual or automatic reset. An automatic-reset event releases one
// waiter per SetEvent and resets itself.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits for one (waitAll FALSE) or all of 1 to MAXIMUM_WAIT_OBJECTS handles.
// Returns WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or WAIT_FAILED.
// With waitAll, automatic-reset events and mutexes are taken together or not
// at all.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);

// File mappings backed by the page file only (file must be INVALID_HANDLE_VALUE).
// The size is fixed by the creator; a second create of the name gets the
// existing mapping with ERROR_ALREADY_EXISTS. With SEC_RESERVE the pages are
// committed by VirtualAlloc(MEM_COMMIT) on a view and given back by
// VirtualFree(MEM_DECOMMIT); committed pages are shared by every view.
// Without it the whole mapping is committed. Fresh pages read as zero.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
// The offset must be a multiple of kAllocationGranularity; 0 bytes maps to
// the end. The view keeps the mapping alive after its handle is closed.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID baseAddress);
BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytes);

// Virtual memory. Inside a mapped view only MEM_COMMIT (VirtualAlloc) and
// MEM_DECOMMIT (VirtualFree) apply. Elsewhere: address space reserved and
// committed in the process, released with MEM_RELEASE and size 0.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);
// What holds an address: a mapped view (Type MEM_MAPPED) or a region of
// VirtualAlloc (MEM_PRIVATE); RegionSize counts from the address's page to
// the end of that view or region. 0 when the address is in neither.
#define MEM_PRIVATE 0x00020000u
#define MEM_MAPPED 0x00040000u
struct MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info, SIZE_T length);

// Security descriptors and privileges. Every object of the session belongs
// to one user and its file is mode 0600 whatever descriptor is given, so
// these only check their arguments and remember what they are told.
#define SECURITY_DESCRIPTOR_REVISION 1u
#define ACL_REVISION 2u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_QUERY 0x0008u
#define TOKEN_ALL_ACCESS 0x000F01FFu
#define SE_DEBUG_NAME "SeDebugPrivilege"

struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PVOID Owner;
  PVOID Group;
  PVOID Sacl;
  PVOID Dacl;
};
using PSECURITY_DESCRIPTOR = void*;
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID*;
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PVOID dacl,
                               BOOL daclDefaulted);
// A token handle of the current process (closed with CloseHandle).
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid);
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
// Succeeds and changes nothing; the previous state reports the privileges
// asked for as they were given (nothing here is ever restricted).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           PDWORD returnLength);
