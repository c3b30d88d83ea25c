/*
 * Exercises the global and local heap calls as a caller sees them: lock counts on moveable blocks,
 * fixed blocks whose handle is their address, reallocation, stale or foreign handles, and injected
 * allocation failures. Every test allocates its own blocks, so none needs another to run first.
 * Where an error code matters it is read right after the call under test, before a later call can
 * replace it.
 */
#include "platform/memory.h"

#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vp = vel::platform;

TEST(GlobalMemory, MoveableBlocksCountLocks) {
  HGLOBAL h = GlobalAlloc(GHND, 64);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 64u);
  auto* p = static_cast<unsigned char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(static_cast<void*>(p), h);  // a moveable handle is not the address
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(p[i], 0);  // zero-initialised
  }
  EXPECT_EQ(GlobalLock(h), p);
  EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 2u);
  EXPECT_EQ(GlobalHandle(p), h);
  EXPECT_TRUE(GlobalUnlock(h));  // still locked once
  // Seeds an unrelated error, so that reading NO_ERROR below proves the final unlock wrote it
  // itself.
  SetLastError(ERROR_INVALID_DATA);
  EXPECT_FALSE(GlobalUnlock(h));  // reached zero
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  EXPECT_FALSE(GlobalUnlock(h));  // was not locked
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, FixedBlocksAreTheirAddress) {
  HGLOBAL h = GlobalAlloc(GPTR, 16);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalLock(h), h);
  EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);  // fixed blocks count no locks
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(LocalFree(h), nullptr);
}

TEST(GlobalMemory, ReAllocKeepsContentAndHonoursLocks) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4);
  std::memcpy(GlobalLock(h), "abcd", 4);
  // Locked and not allowed to move: cannot grow, the block is untouched.
  EXPECT_EQ(GlobalReAlloc(h, 1 << 20, 0), nullptr);
  EXPECT_EQ(GlobalSize(h), 4u);
  GlobalUnlock(h);
  ASSERT_EQ(GlobalReAlloc(h, 8, GMEM_ZEROINIT), h);  // a moveable handle survives a move
  auto* p = static_cast<char*>(GlobalLock(h));
  // Growing from 4 to 8 bytes keeps the four letters, and GMEM_ZEROINIT clears the four added
  // ones.
  EXPECT_EQ(std::memcmp(p, "abcd\0\0\0\0", 8), 0);
  GlobalUnlock(h);
  GlobalFree(h);

  HGLOBAL f = GlobalAlloc(GMEM_FIXED, 4);
  EXPECT_EQ(GlobalReAlloc(f, 4096, 0), nullptr);  // a fixed block may not move
  // The refused call left f valid, so the same handle can be retried; GMEM_MOVEABLE here permits
  // the move, and the result replaces f.
  HGLOBAL moved = GlobalReAlloc(f, 4096, GMEM_MOVEABLE);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(GlobalSize(moved), 4096u);
  EXPECT_EQ(GlobalFree(moved), nullptr);
}

TEST(GlobalMemory, BadHandlesFailCleanly) {
  // Compared again at the end, which shows that neither the double free nor the refused allocation
  // changed the count.
  size_t live = vp::liveGlobalBlocks();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
  ASSERT_EQ(GlobalFree(h), nullptr);
  SetLastError(0);
  EXPECT_EQ(GlobalFree(h), h);  // freed twice: refused, nothing corrupted
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GlobalLock(h), nullptr);
  EXPECT_EQ(GlobalSize(h), 0u);
  EXPECT_EQ(GlobalFlags(h), GMEM_INVALID_HANDLE);
  int local = 0;
  EXPECT_EQ(GlobalLock(&local), nullptr);  // not a block at all
  EXPECT_EQ(GlobalAlloc(GMEM_FIXED, ~SIZE_T{0}), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(vp::liveGlobalBlocks(), live);
}

TEST(GlobalMemory, FailureInjection) {
  {
    // Global and local allocations share one countdown: a succeeds, the LocalAlloc is number two
    // and fails, and c succeeds again.
    vp::ScopedAllocationFailure fail(2);
    HGLOBAL a = GlobalAlloc(GMEM_FIXED, 8);
    EXPECT_NE(a, nullptr);
    SetLastError(0);
    EXPECT_EQ(LocalAlloc(LMEM_FIXED, 8), nullptr);  // the second allocation fails
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    HGLOBAL c = GlobalAlloc(GMEM_FIXED, 8);
    EXPECT_NE(c, nullptr);
    GlobalFree(a);
    GlobalFree(c);
  }
  {
    vp::ScopedAllocationFailure fail(1, vp::ScopedAllocationFailure::Then::KeepFailing);
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 8), nullptr);
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 8), nullptr);
  }
  // Both scopes have ended, so allocation must work again.
  HGLOBAL ok = GlobalAlloc(GMEM_FIXED, 8);
  EXPECT_NE(ok, nullptr);
  GlobalFree(ok);
}
