/*
 * Checks that the last error belongs to each thread and that basic types and macros keep their
 * Win32 layout.
 */
#include "platform/windows.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD other = 0xffffffff;
  std::thread t([&] {
    other = GetLastError();
    SetLastError(ERROR_INVALID_PARAMETER);
  });
  t.join();
  // A new thread starts with ERROR_SUCCESS, not its creator's code.
  EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(Types, KeepTheirThirtyTwoBitWidths) {
  static_assert(sizeof(LONG) == 4 && sizeof(DWORD) == 4 && sizeof(WCHAR) == 2);
  static_assert(sizeof(HWND) == 4);
  static_assert(sizeof(HANDLE) == sizeof(void*));
  EXPECT_EQ(LOWORD(0x12345678u), 0x5678);
  EXPECT_EQ(HIWORD(0x12345678u), 0x1234);
  // Red is the lowest byte: 1 + (2 << 8) + (3 << 16).
  EXPECT_EQ(RGB(1, 2, 3), 0x030201u);
}
