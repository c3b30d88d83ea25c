// The host's services to velraster: memory, the page spool file, yield and
// compaction. The spooler side fills an RBPACallbackTable once per job and
// hands it to RBOpenPage and RLOpenPage, which copy the eight entries; the
// order of the entries is an interface between the two libraries.
#pragma once

#include "platform/win_types.h"

// A host memory handle: opaque to velraster, pointer-sized (the host hands out
// the address of its block object). 0 is no block.
using RBPAHandle = ULONG_PTR;

// Every renderer allocation uses these flags (movable, zero-filled); the
// recorder's use 0x62. The host zero-fills every block whatever the flags say.
inline constexpr WORD kRBPAAllocFlags = 0x42;

// Spool selectors: the black list and the colour list of a page.
inline constexpr ULONG_PTR kRBPASelectorBlack = 1;
inline constexpr ULONG_PTR kRBPASelectorColour = 2;

// host is always the job's device context; owner is the playback page for
// the renderer's allocations and null for the recorder's.
using RBPAGlobalAllocProc = RBPAHandle (*)(void* host, void* owner, WORD flags, DWORD bytes);
using RBPAGlobalLockProc = void* (*)(void* host, RBPAHandle handle);
using RBPAGlobalFreeProc = DWORD (*)(void* host, RBPAHandle handle, void* owner);
using RBPAGlobalReAllocProc = RBPAHandle (*)(void* host, void* owner, RBPAHandle handle,
                                             DWORD bytes, WORD flags);
using RBPAGlobalUnLockProc = BOOL (*)(void* host, RBPAHandle handle);
// Appends count bytes to the page spool file; *offsetOut gets the file offset
// of the first byte. Returns 1 written (or nothing to write), 0 failed.
using RBPAWriteSpoolProc = WORD (*)(ULONG_PTR selector, void* host, const BYTE* bytes, WORD count,
                                    DWORD* offsetOut);
using RBPAYieldCallbackProc = void (*)(void* host);
// Asks the job's open playback pages to release cached objects; returns the
// bytes freed.
using RBPARLCompactAllProc = DWORD (*)(void* host, void* owner, DWORD bytes);

struct RBPACallbackTable {
  RBPAGlobalAllocProc RBPAGlobalAlloc;
  RBPAGlobalLockProc RBPAGlobalLock;
  RBPAGlobalFreeProc RBPAGlobalFree;
  RBPAGlobalReAllocProc RBPAGlobalReAlloc;
  RBPAGlobalUnLockProc RBPAGlobalUnLock;
  RBPAWriteSpoolProc RBPAWriteSpool;
  RBPAYieldCallbackProc RBPAYieldCallback;
  RBPARLCompactAllProc RBPARLCompactAll;
};

// Reading the page spool file on the playback side. The host passes its file
// handle to RLOpenPage; velraster reads it with _llseek and _lread, or through
// a reader installed here (tests use an in-memory file). seek returns the new
// offset (or -1); read returns the bytes read (or 0xFFFFFFFF).
struct RLSpoolFileReader {
  LONG (*seek)(HFILE file, LONG offset, INT origin);
  UINT (*read)(HFILE file, void* buffer, UINT count);
};

// Installs the spool file reader of this process; null restores _llseek and
// _lread.
VEL_EXPORT void RLSetSpoolFileReader(const RLSpoolFileReader* reader);
