// velmapped: named shared-memory areas that every process of the user's
// session opens under the same name, a pool allocator inside each area whose
// links are offsets, and keyed blocks with per-thread lock records so that
// threads of different processes can share, lock, resize and free blocks.
//
// Area handles are valid in the process that obtained them; block handles in
// every process that has the area open. Every operation on an area runs
// under the area's mutex; failures answer 0 or null.
#pragma once

#include "platform/win_types.h"

#include <cstdint>

using MemAreaHandle = uint32_t;   // high word: slot + 1; low word: pool index (0 = main)
using MemBlockHandle = uint32_t;  // entry ordinal, descriptor slot and array slot; 0 = none

// Longest area name; "MAPMEM_" + name fits 256 bytes with its NUL.
inline constexpr uint32_t kMaxAreaName = 248;
// Longest key name accepted; names over 223 characters never fit a key chunk.
inline constexpr uint32_t kMaxKeyName = 240;
inline constexpr uint32_t kMaxPlaceableKeyName = 223;

// Areas and the pool.
VEL_EXPORT MemAreaHandle memCreateSharedArea(DWORD maximumSize, LPCSTR name, DWORD flags, BOOL* created);
VEL_EXPORT BOOL memReleaseSharedArea(MemAreaHandle area);
VEL_EXPORT LPVOID memAlloc(MemAreaHandle area, DWORD size);
VEL_EXPORT BOOL memFree(MemAreaHandle area, LPVOID pointer);
VEL_EXPORT LPVOID memReAllocate(MemAreaHandle area, LPVOID pointer, DWORD size);
VEL_EXPORT LPVOID memConvertHandle(MemAreaHandle area);
// Number of 64 KB blocks of a pool with a block map (0 without); writes at
// most that many entries (int32 each), never more than `bytes` allow.
VEL_EXPORT DWORD memCopyBlockMap(MemAreaHandle area, LONG* buffer, DWORD bytes);

// Keyed blocks.
VEL_EXPORT MemBlockHandle memAllocNamedBlock(MemAreaHandle area, DWORD size, LPCSTR name);
VEL_EXPORT MemBlockHandle memAllocBlock(MemAreaHandle area, DWORD size);
VEL_EXPORT BOOL memFreeNamedBlock(MemAreaHandle area, LPCSTR name);
VEL_EXPORT BOOL memFreeBlock(MemAreaHandle area, MemBlockHandle block);
VEL_EXPORT MemBlockHandle memReAllocNamedBlock(MemAreaHandle area, DWORD size, LPCSTR name);
VEL_EXPORT MemBlockHandle memReAllocBlock(MemAreaHandle area, MemBlockHandle block, DWORD size);
VEL_EXPORT LPVOID memLockBlock(MemAreaHandle area, MemBlockHandle block);
VEL_EXPORT LPVOID memLockNamedBlock(MemAreaHandle area, LPCSTR name);
VEL_EXPORT void memUnlockBlock(MemAreaHandle area, MemBlockHandle block);
VEL_EXPORT BOOL memUnlockNamedBlock(MemAreaHandle area, LPCSTR name);
VEL_EXPORT void memUnlockAllBlock(MemAreaHandle area, MemBlockHandle block);
VEL_EXPORT BOOL memUnlockAllNamedBlock(MemAreaHandle area, LPCSTR name);
VEL_EXPORT MemBlockHandle memDupHandle(MemAreaHandle area, MemBlockHandle block);
