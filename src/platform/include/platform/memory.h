// Global and local memory blocks: GlobalAlloc and its lock, unlock, resize
// and free functions, and the Local* forms (the same blocks on Win32).
//
// A fixed block's handle is its address. A moveable block (GMEM_MOVEABLE)
// has a handle apart from its address; GlobalLock hands out the address and
// counts locks, GlobalUnlock counts down. Every handle is checked against
// the live blocks, so a stale or foreign handle fails with
// ERROR_INVALID_HANDLE instead of corrupting memory. Thread-safe.
//
// Tests make allocations fail with setAllocationFailureHook().
#pragma once

#include "platform/win_types.h"

#include <functional>

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_NOCOMPACT 0x0010u
#define GMEM_NODISCARD 0x0020u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_MODIFY 0x0080u
#define GMEM_DISCARDABLE 0x0100u
#define GMEM_SHARE 0x2000u
#define GMEM_DDESHARE 0x2000u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GMEM_LOCKCOUNT 0x00ffu
#define GMEM_INVALID_HANDLE 0x8000u

#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LMEM_MODIFY 0x0080u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)

#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L
#endif

namespace vel::platform {

// Called before every allocation (GlobalAlloc, GlobalReAlloc, LocalAlloc,
// LocalReAlloc) with the size asked for; answering true makes it fail with
// ERROR_NOT_ENOUGH_MEMORY. An empty hook removes it. Returns the previous.
using AllocationFailureHook = std::function<bool(SIZE_T bytes)>;
AllocationFailureHook setAllocationFailureHook(AllocationFailureHook hook);

// Fails the allocation number `failAt` (1 = the next) and every later one
// when `failAfter` is set, for the life of the object.
class ScopedAllocationFailure {
public:
  enum class Then { Succeed, KeepFailing };
  explicit ScopedAllocationFailure(int failAt, Then then = Then::Succeed);
  ~ScopedAllocationFailure();
  ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
  ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;

private:
  AllocationFailureHook m_previous;
};

// Live blocks of this process (tests look for leaks with it).
size_t liveGlobalBlocks();

// The largest block the stand-in hands out.
constexpr SIZE_T kMaxGlobalBlock = SIZE_T{1} << 40;

} // namespace vel::platform

// NULL with ERROR_NOT_ENOUGH_MEMORY or ERROR_INVALID_PARAMETER on failure.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// The block's address; a moveable block's lock count goes up by one.
LPVOID GlobalLock(HGLOBAL mem);
// TRUE while a moveable block is still locked; FALSE with NO_ERROR when the
// count reached zero, FALSE with ERROR_NOT_LOCKED when it was not locked.
BOOL GlobalUnlock(HGLOBAL mem);
// NULL on success, the handle on failure.
HGLOBAL GlobalFree(HGLOBAL mem);
// A locked moveable block or a fixed block moves only with GMEM_MOVEABLE in
// flags; otherwise it can only shrink or stay. GMEM_ZEROINIT zeroes new bytes.
// GMEM_MODIFY changes no size and answers the handle. NULL on failure (the
// old block is untouched).
HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags);
// Bytes asked for; 0 with ERROR_INVALID_HANDLE for a bad handle.
SIZE_T GlobalSize(HGLOBAL mem);
// The lock count in the low byte; GMEM_INVALID_HANDLE for a bad handle.
UINT GlobalFlags(HGLOBAL mem);
// The handle of the block whose address is given (NULL if none).
HGLOBAL GlobalHandle(LPCVOID address);

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL mem);
LPVOID LocalLock(HLOCAL mem);
BOOL LocalUnlock(HLOCAL mem);
HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags);
SIZE_T LocalSize(HLOCAL mem);
