/*
 * Checks the handle table through both its own functions and the Win32 calls on top of it. Small
 * objects derived from KernelObject are put in the table, then waited on, duplicated and closed,
 * while a counter raised in a destructor shows when the object really dies.
 */
#include "platform/handle_table.h"

#include "platform/win_error.h"

#include <gtest/gtest.h>

namespace vp = vel::platform;

namespace {

struct Probe final : vp::KernelObject {
  explicit Probe(int* closed) : KernelObject(vp::HandleKind::Event), m_closed(closed) {}
  ~Probe() override { ++*m_closed; }
  // The answer depends on the timeout alone, so the test can tell that the timeout was passed
  // through and nothing blocks.
  DWORD wait(DWORD timeoutMs) override { return timeoutMs == 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0; }
  int* m_closed;
};

} // namespace

TEST(HandleTable, CloseRunsTheKindsCloseFunctionOnceAtTheLastHandle) {
  int closed = 0;
  // The table is shared by the whole process, so the count is compared with its starting value,
  // not with zero.
  size_t before = vp::openHandleCount();
  HANDLE h = vp::addHandle(std::make_shared<Probe>(&closed));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_LE(reinterpret_cast<uintptr_t>(h), 0xffffffffu);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_NE(vp::findHandleOf<Probe>(h, vp::HandleKind::Event), nullptr);
  EXPECT_EQ(vp::findHandleOf<Probe>(h, vp::HandleKind::File), nullptr);  // wrong kind

  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(reinterpret_cast<HANDLE>(-1), h, reinterpret_cast<HANDLE>(-1), &dup, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(dup, h);
  EXPECT_TRUE(CloseHandle(h));
  // The duplicate still holds the object, so the first close must not destroy it.
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(CloseHandle(dup));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(vp::openHandleCount(), before);

  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h));  // closing twice
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(HandleTable, ObjectsThatCannotBeWaitedOnSaySo) {
  // Does not override wait, so the base class's failure is what gets tested.
  struct Plain final : vp::KernelObject {
    Plain() : KernelObject(vp::HandleKind::File) {}
  };
  HANDLE h = vp::addHandle(std::make_shared<Plain>());
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(h));
}
