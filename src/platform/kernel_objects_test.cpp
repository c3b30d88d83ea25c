/*
 * Exercises named and unnamed mutexes, events and file mappings, the waits on them, and the
 * VirtualAlloc family. Where an object must be shared, contended or lose its holder, the tests
 * start child processes or threads and order them with one-byte signals over pipes, so a check
 * runs only after the other side has reached a known state. A child's return value arrives through
 * wait() and tells which step failed. Last error is read straight after the call it belongs to,
 * since a later call may overwrite it.
 */
#include "platform/kernel_objects.h"

#include "child_process_test_util.h"
#include "named_object.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>

using vel::platform::testing::Child;
using vel::platform::testing::Pipe;

namespace {

constexpr DWORD kLongWaitMs = 10000;  // generous: only a broken test waits this long

// The process id and a running counter keep names apart between test runs and between tests, e.g.
// "mutex-4711-1". Each char is widened on its own, so base must be plain ASCII. Call it before
// starting a child, so that both sides capture the same name.
std::u16string uniqueName(const char* base) {
  static int counter = 0;
  std::string s = std::string(base) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  return std::u16string(s.begin(), s.end());
}

} // namespace

// One name can stand for one kind of object at a time. While the mutex lives, creating an event or
// opening a mapping under its name fails with ERROR_INVALID_HANDLE, not with "not found".
TEST(KernelObjects, SecondCreateReportsAlreadyExistsAndKindsShareOneNameSpace) {
  std::u16string name = uniqueName("mutex");
  // Seeds a non-zero code, so the check after the first create proves that a successful creation
  // itself sets ERROR_SUCCESS.
  SetLastError(ERROR_INVALID_FUNCTION);
  HANDLE a = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE b = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
  // Nobody holds it any more: it is gone.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A null name is a bad parameter for an open, not a lookup that finds nothing.
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Names are compared exactly, and each named object is backed by a file in the runtime folder's
// "objects" directory, which only the user may read or write.
TEST(KernelObjects, NamesAreCaseSensitiveAnyCharactersAndFilesArePrivate) {
  struct Case {
    const char* what;
    std::u16string name;
  } cases[] = {
      {"ends in a line feed", u"velchannel_SHARED_PORT_LPT1\n"},
      {"non-Latin and separators", u"\u00e9v\u00e9nement/..\\x:\u4e2d"},
      {"long (hashed file name)", std::u16string(200, u'q') + u"tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, c.name.c_str());
    ASSERT_NE(h, nullptr);
    HANDLE again = OpenEventW(EVENT_ALL_ACCESS, FALSE, c.name.c_str());
    EXPECT_NE(again, nullptr);
    // Only the last character differs, so the long name would match here if its file name were cut
    // short instead of being derived from the whole name.
    std::u16string other = c.name;
    other.back() = u'X';
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, other.c_str()), nullptr);
    auto path = vel::platform::runtimeFolder() / "objects" /
                vel::platform::detail::objectFileName(c.name);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CloseHandle(again);
    CloseHandle(h);
    EXPECT_FALSE(std::filesystem::exists(path));  // the last closer removes it
  }
  // Both handles are open together, so the success code after the second create shows that the two
  // spellings are different objects.
  HANDLE upper = CreateMutexA(nullptr, FALSE, "CaseName");
  HANDLE lower = CreateMutexA(nullptr, FALSE, "casename");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(upper);
  CloseHandle(lower);
  // One character more than MAX_PATH is refused before any object exists.
  std::u16string tooLong(MAX_PATH + 1, u'x');
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, tooLong.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

// Ownership belongs to the thread and the object, not to the handle: takes and releases made
// through either handle count on the same mutex.
TEST(KernelObjects, MutexIsRecursiveAcrossHandlesOfOneName) {
  std::u16string name = uniqueName("recursive");
  HANDLE a = CreateMutexW(nullptr, TRUE, name.c_str());  // created: owned at once
  HANDLE b = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(WaitForSingleObject(b, kLongWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);

  // Both start at the value the checks reject, so a thread that never stored its result would fail
  // the test.
  std::atomic<DWORD> otherWait{0};
  std::atomic<BOOL> otherRelease{TRUE};
  std::thread([&] {
    otherWait = WaitForSingleObject(b, 0);  // a 0 ms wait is a try-lock
    otherRelease = ReleaseMutex(a);
  }).join();
  EXPECT_EQ(otherWait.load(), WAIT_TIMEOUT);
  EXPECT_FALSE(otherRelease.load());

  // Creation, the wait on b and the wait on a make three takes. The releases may come through
  // either handle in any order, and a fourth one finds no owner.
  EXPECT_TRUE(ReleaseMutex(b));
  EXPECT_TRUE(ReleaseMutex(a));
  EXPECT_TRUE(ReleaseMutex(b));  // three takes, three releases
  EXPECT_FALSE(ReleaseMutex(a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

  // Another thread can take the mutex only now that the count is back to zero.
  std::thread([&] { otherWait = WaitForSingleObject(a, 0); otherRelease = ReleaseMutex(a); }).join();
  EXPECT_EQ(otherWait.load(), WAIT_OBJECT_0);
  EXPECT_TRUE(otherRelease.load());
  CloseHandle(a);
  CloseHandle(b);
}

// The child takes the mutex and holds it until told to let go, so the parent's short wait is
// certain to meet an owner in another process.
TEST(KernelObjects, MutexTimedWaitTimesOutWhileAnotherProcessOwnsIt) {
  std::u16string name = uniqueName("timed");
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  Pipe toParent;
  Pipe toChild;
  Child child([&] {
    HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (m == nullptr || WaitForSingleObject(m, kLongWaitMs) != WAIT_OBJECT_0) {
      return 1;
    }
    // Sent only once the mutex is owned; sending earlier would let the parent win the race and
    // break the time-out check.
    toParent.send('L');
    toChild.receive();
    return ReleaseMutex(m) ? 0 : 2;
  });
  ASSERT_EQ(toParent.receive(), 'L');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
  // Slightly under the 30 ms asked for, to allow for rounding in timers while still catching a
  // wait that returns at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  toChild.send('R');
  // The child releases before it ends, so this is a plain WAIT_OBJECT_0 and not WAIT_ABANDONED.
  EXPECT_EQ(WaitForSingleObject(h, kLongWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(child.wait(), 0);
  ReleaseMutex(h);
  CloseHandle(h);
}

// A dead owner must not block the others for good: the next waiter gets the mutex together with
// WAIT_ABANDONED, which warns that the data it guards may be half changed.
TEST(KernelObjects, NextWaiterGetsAbandonedWhenTheOwnerDies) {
  std::u16string name = uniqueName("abandoned");
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(h, nullptr);
  Pipe toParent;
  Child child([&] {
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    if (m == nullptr || WaitForSingleObject(m, kLongWaitMs) != WAIT_OBJECT_0) {
      return 1;
    }
    toParent.send('L');
    ::pause();
    return 0;
  });
  ASSERT_EQ(toParent.receive(), 'L');
  // Proves the mutex is still held before the kill, so the abandoned result below can only come
  // from the owner's death.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  child.kill();
  EXPECT_EQ(WaitForSingleObject(h, kLongWaitMs), WAIT_ABANDONED);
  // The waiter owns it now, once.
  EXPECT_TRUE(ReleaseMutex(h));
  // An abandoned take counts once like any other, so the second release fails.
  EXPECT_FALSE(ReleaseMutex(h));

  // A thread that ends while owning it abandons it too.
  std::thread([&] { WaitForSingleObject(h, kLongWaitMs); }).join();
  EXPECT_EQ(WaitForSingleObject(h, kLongWaitMs), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

// Each SetEvent must let exactly one of three processes through. A set made before a child has
// begun to wait is not lost, because the event stays set until some wait takes it.
TEST(KernelObjects, AutoResetEventWakesExactlyOneWaiter) {
  std::u16string name = uniqueName("auto");
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(e, nullptr);
  constexpr int kWaiters = 3;
  Pipe ready;
  Pipe woke;
  std::unique_ptr<Child> children[kWaiters];
  for (auto& c : children) {
    c = std::make_unique<Child>([&] {
      HANDLE mine = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
      // Sent even if the open failed, so the parent is not left waiting; the failure then shows in
      // the exit code.
      ready.send('r');
      if (mine == nullptr || WaitForSingleObject(mine, kLongWaitMs) != WAIT_OBJECT_0) {
        return 1;
      }
      woke.send('w');
      return 0;
    });
  }
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_EQ(ready.receive(), 'r');
  }
  for (int round = 0; round < kWaiters; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(SetEvent(e));
    // The next set must wait for this signal: setting an event that is already set adds nothing,
    // and one waiter would be left over.
    EXPECT_EQ(woke.receive(), 'w');
    EXPECT_EQ(woke.receive(100), 0) << "a second waiter woke for one SetEvent";
  }
  for (auto& c : children) {
    EXPECT_EQ(c->wait(), 0);
  }
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // every set was taken
  CloseHandle(e);
  // The children ended without closing theirs: nobody holds it now.
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A manual-reset event stays set however many waits it satisfies, so threads that start waiting
// after SetEvent pass as well, and no start signal is needed.
TEST(KernelObjects, ManualResetEventReleasesEveryWaiterUntilReset) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  std::atomic<int> woke{0};
  std::thread waiters[3];
  for (auto& t : waiters) {
    t = std::thread([&] {
      if (WaitForSingleObject(e, kLongWaitMs) == WAIT_OBJECT_0) {
        ++woke;
      }
    });
  }
  SetEvent(e);
  for (auto& t : waiters) {
    t.join();
  }
  EXPECT_EQ(woke.load(), 3);
  // Three successful waits have not cleared it; only ResetEvent does.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(KernelObjects, WaitForMultipleObjectsAnyAndAll) {
  HANDLE autoEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE all[] = {autoEvent, manual, mutex};

  // Only the first two handles are passed: the free mutex would satisfy a wait for any at once.
  EXPECT_EQ(WaitForMultipleObjects(2, all, FALSE, 10), WAIT_TIMEOUT);
  SetEvent(manual);
  SetEvent(autoEvent);
  EXPECT_EQ(WaitForMultipleObjects(2, all, FALSE, 0), WAIT_OBJECT_0);      // lowest index first
  EXPECT_EQ(WaitForMultipleObjects(2, all, FALSE, 0), WAIT_OBJECT_0 + 1);  // auto one was taken

  // A wait for all takes nothing while one object is not ready.
  SetEvent(autoEvent);
  std::thread([&] { WaitForSingleObject(mutex, 0); }).join();  // abandoned by a finished thread
  ResetEvent(manual);
  // The auto event is set and the mutex can be had, but the manual event is not set, so the whole
  // wait must time out.
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 10), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);  // still set: it was given back
  // The failed wait for all must not use up the abandoned mark either: the first thread that
  // really gets the mutex still sees it.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
  ReleaseMutex(mutex);

  // A waiter for any is woken from another thread.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(manual);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, all, FALSE, kLongWaitMs), WAIT_OBJECT_0 + 1);
  setter.join();
  // The manual event is still set by the other thread and the mutex is free, so this set completes
  // the three.
  SetEvent(autoEvent);
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, kLongWaitMs), WAIT_OBJECT_0);
  // A successful wait for all takes from every object: the auto event is cleared here, and the
  // mutex must be released below.
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex));

  // A count of zero is an error, not a wait that is satisfied at once.
  EXPECT_EQ(WaitForMultipleObjects(0, all, FALSE, 0), WAIT_FAILED);
  HANDLE bogus[] = {autoEvent, reinterpret_cast<HANDLE>(0x7777)};
  EXPECT_EQ(WaitForMultipleObjects(2, bogus, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  for (HANDLE h : all) {
    CloseHandle(h);
  }
}

// Two processes exchange text through one block, then both end without closing it. A mapping
// created afterwards under the same name must be new and must not show the old contents.
TEST(KernelObjects, MappingIsSharedAndStartsZeroFilledAfterItsHoldersDied) {
  std::u16string name = uniqueName("shared-block");
  constexpr DWORD kSize = 100 + 1;
  Pipe toParent;
  Pipe toFirst;
  Child first([&] {
    HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, name.c_str());
    // Last error is the only sign that tells a new mapping from an existing one, as both give a
    // valid handle; it is read before any other call.
    if (m == nullptr || GetLastError() != ERROR_SUCCESS) {
      return 1;
    }
    // A size of 0 maps everything from the offset to the end, here all 101 bytes.
    auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    std::strcpy(p + 1, "from the first");
    toParent.send('1');
    toFirst.receive();
    return std::strcmp(p + 1, "from the second") == 0 ? 0 : 2;
  });
  ASSERT_EQ(toParent.receive(), '1');
  Child second([&] {
    HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, name.c_str());
    if (m == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) {
      return 1;
    }
    auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, kSize));
    if (std::strcmp(p + 1, "from the first") != 0) {
      return 2;
    }
    std::strcpy(p + 1, "from the second");
    toParent.send('2');
    ::pause();  // dies holding the mapping
    return 0;
  });
  ASSERT_EQ(toParent.receive(), '2');
  toFirst.send('c');
  EXPECT_EQ(first.wait(), 0);  // exits without closing anything
  second.kill();
  // Waits until the killed process is really gone; until then it could still count as a holder and
  // the create below would find the old object.
  second.wait();

  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  auto* p = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  for (DWORD i = 0; i < kSize; ++i) {
    ASSERT_EQ(p[i], 0) << "byte " << i;
  }
  EXPECT_TRUE(UnmapViewOfFile(p));
  // The address stops being a view after the first unmap, so a second one is refused.
  EXPECT_FALSE(UnmapViewOfFile(p));
  CloseHandle(m);
}

// The object lives as long as any handle or view does. Closing the only handle leaves the view
// holding it, so the name can still be opened and the value 42 read.
TEST(KernelObjects, ViewKeepsTheMappingAliveAndForkedChildrenDoNotEndIt) {
  std::u16string name = uniqueName("view-life");
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  auto* view = static_cast<int*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  // Views start on an allocation granule, a coarser step than a page.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view) % vel::platform::kAllocationGranularity, 0u);
  *view = 42;
  // A child that inherited the handle and closes it must not end the object.
  Child child([&] { return CloseHandle(m) ? 0 : 1; });
  EXPECT_EQ(child.wait(), 0);
  CloseHandle(m);
  HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(again, nullptr);
  auto* other = static_cast<int*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  EXPECT_EQ(*other, 42);
  UnmapViewOfFile(other);
  UnmapViewOfFile(view);
  CloseHandle(again);
  // Both views and the last handle are gone, so the name is gone too.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
}

// 0xA0000 is 655360 bytes, ten blocks of 65536. Blocks are committed and given back through one
// view, and the effect must show at the same offset in the other.
TEST(KernelObjects, ReservedMappingCommitsAndDecommitsThroughViews) {
  std::u16string name = uniqueName("reserve");
  constexpr DWORD kMax = 0xA0000;
  constexpr DWORD kBlock = 65536;
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0, kMax,
                                name.c_str());
  ASSERT_NE(m, nullptr);
  auto* a = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  auto* b = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(VirtualAlloc(a + kBlock, kBlock, MEM_COMMIT, PAGE_READWRITE), a + kBlock);
  std::memset(a + kBlock, 0xEE, kBlock);
  EXPECT_EQ(b[kBlock + 100], 0xEE);  // committed pages are shared by every view
  EXPECT_TRUE(VirtualFree(a + kBlock, kBlock, MEM_DECOMMIT));
  EXPECT_EQ(VirtualAlloc(b + kBlock, kBlock, MEM_COMMIT, PAGE_READWRITE), b + kBlock);
  EXPECT_EQ(b[kBlock + 100], 0);  // given back: a later commit reads zero
  EXPECT_EQ(a[kBlock + 100], 0);
  // Outside the view: refused.
  EXPECT_EQ(VirtualAlloc(a + kMax, kBlock, MEM_COMMIT, PAGE_READWRITE), nullptr);
  // A view is ended by UnmapViewOfFile; it is not a VirtualAlloc reservation that could be
  // released.
  EXPECT_FALSE(VirtualFree(a, 0, MEM_RELEASE));

  // Maps only the third block, at offset 131072, so tail[5] and a[131077] are the same byte.
  auto* tail = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 2 * kBlock, kBlock));
  ASSERT_NE(tail, nullptr);
  tail[5] = 7;
  EXPECT_EQ(a[2 * kBlock + 5], 7);
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 100, 0), nullptr);  // not on a granule
  // An offset equal to the size leaves nothing to map.
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, kMax, 0), nullptr);
  UnmapViewOfFile(tail);
  UnmapViewOfFile(b);
  UnmapViewOfFile(a);
  CloseHandle(m);
}

// Walks a private region through its states: reserve three blocks, commit part of the middle one,
// decommit it, release the whole.
TEST(KernelObjects, VirtualAllocReservesCommitsAndReleases) {
  auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, 3 * 65536, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(p, nullptr);
  // Memory is committed in whole pages, but the call returns the address asked for, which already
  // lies on a page. Byte 99 is the last one requested.
  EXPECT_EQ(VirtualAlloc(p + 65536, 100, MEM_COMMIT, PAGE_READWRITE), p + 65536);
  p[65536 + 99] = 1;
  EXPECT_TRUE(VirtualFree(p + 65536, 4096, MEM_DECOMMIT));
  EXPECT_FALSE(VirtualFree(p, 65536, MEM_RELEASE));  // release takes size 0
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  // Reserve and commit may be joined in one call; the fresh memory reads zero.
  auto* q = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, 10, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[5], 0);
  EXPECT_TRUE(VirtualFree(q, 0, MEM_RELEASE));
}

TEST(KernelObjects, SecurityAndPrivilegeCallsAreHarmless) {
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // A DACL that is present but null grants access to everyone.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, TRUE};
  HANDLE m = CreateMutexW(&sa, FALSE, uniqueName("secured").c_str());
  EXPECT_NE(m, nullptr);
  CloseHandle(m);

  HANDLE token = nullptr;
  // -1 is the pseudo handle of the current process and needs no closing.
  ASSERT_TRUE(OpenProcessToken(reinterpret_cast<HANDLE>(-1), TOKEN_ALL_ACCESS, &token));
  TOKEN_PRIVILEGES wanted{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_DEBUG_NAME, &wanted.Privileges[0].Luid));
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &length));
  // AdjustTokenPrivileges can return TRUE without having granted everything, so last error has to
  // be checked as well.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr));
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &wanted.Privileges[0].Luid));
  CloseHandle(token);
}

// The object folder must be a real directory. A symbolic link in its place makes creation fail
// with ERROR_ACCESS_DENIED instead of being followed.
TEST(KernelObjects, RefusesAnObjectFolderThatIsNotPrivate) {
  namespace fs = std::filesystem;
  const fs::path folder = vel::platform::runtimeFolder() / "objects";
  const fs::path elsewhere = vel::platform::runtimeFolder() / "elsewhere";
  fs::create_directories(elsewhere);
  // Deletes the files of any live named object, so no handle from another test may still be open
  // here.
  fs::remove_all(folder);
  fs::create_directory_symlink(elsewhere, folder);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, uniqueName("planted").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Removes the link itself, not its target; the next create then makes the folder again.
  fs::remove(folder);
  HANDLE h = CreateMutexW(nullptr, FALSE, uniqueName("private").c_str());
  EXPECT_NE(h, nullptr);
  CloseHandle(h);
}

// Time-outs are measured on the replaceable clock, so a wait of 60 seconds ends when virtual time
// has passed, whatever the real time.
TEST(KernelObjects, TimeOutsRunOnAVirtualClock) {
  vel::platform::ScopedVirtualClock clock;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  std::thread([&] { WaitForSingleObject(mutex, 0); }).join();  // now abandoned: take it back
  // This thread now owns the mutex and keeps it to the end, so neither waiter on it can succeed.
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  // Zero equals WAIT_OBJECT_0, so a slot that was never written fails the checks.
  DWORD results[3] = {};
  std::thread waiters[] = {
      std::thread([&] { ++started; results[0] = WaitForSingleObject(event, 60000); ++done; }),
      std::thread([&] { ++started; results[1] = WaitForSingleObject(mutex, 60000); ++done; }),
      std::thread([&] {
        HANDLE both[] = {event, mutex};
        ++started;
        results[2] = WaitForMultipleObjects(2, both, FALSE, 60000);
        ++done;
      }),
  };
  while (started.load() < 3) {
    std::this_thread::yield();
  }
  // started is raised just before the wait begins, so this pause gives the threads time to get
  // into it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock->advanceMs(59000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done.load(), 0);  // 59 of the 60 virtual seconds: still waiting
  // A waiter that began late began its minute late: move on until all are done.
  for (int i = 0; i < 200 && done.load() < 3; ++i) {
    clock->advanceMs(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : waiters) {
    t.join();
  }
  EXPECT_EQ(results[0], WAIT_TIMEOUT);
  EXPECT_EQ(results[1], WAIT_TIMEOUT);
  EXPECT_EQ(results[2], WAIT_TIMEOUT);
  ReleaseMutex(mutex);
  CloseHandle(event);
  CloseHandle(mutex);
}
