// Tests of shared areas through the exports, in one process and across
// processes (fork): opening, the block map, refused pointers, keyed blocks
// shared by two processes, a by-name free waiting for another process's
// unlock, and a locker that is killed.
#include "mapped_debug.h"
#include "shared_area.h"

#include "velmapped/velmapped.h"

#include "platform/folders.h"
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vel::mapped {
namespace {

// Exercises the area exports as a client would, first within one process and then against forked
// children. Names made from the process id and a counter keep tests from meeting each other's
// areas. The process tests share a pattern: the parent opens an area, a child opens it again by
// name, and single bytes sent through two pipes fix the order of steps. A child reports the step
// that failed through its exit status, which the parent compares with 0 or with the expected
// signal.
std::string uniqueName(const char* base) {
  static int counter = 0;
  return std::string(base) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// A child process running `body`; its exit status is body's result.
struct Child {
  pid_t pid = -1;
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};

  // Both pipes are made before the fork so that each process inherits them, and each side closes
  // the ends it does not use; a read then returns end of file once the other process is gone. The
  // child leaves through _exit, so the test framework copied from the parent does not finish a
  // second time.
  explicit Child(const std::function<int(Child&)>& body) {
    EXPECT_EQ(::pipe(toChild), 0);
    EXPECT_EQ(::pipe(fromChild), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      int status = body(*this);
      ::_exit(status);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
  }
  // In the child: tell the parent / wait for the parent.
  void tell(char c) { (void)!::write(fromChild[1], &c, 1); }
  char hear() {
    char c = 0;
    return ::read(toChild[0], &c, 1) == 1 ? c : 0;
  }
  // In the parent.
  void say(char c) { (void)!::write(toChild[1], &c, 1); }
  char listen() {
    char c = 0;
    return ::read(fromChild[0], &c, 1) == 1 ? c : 0;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    // Deaths by signal are moved above 100 to keep them apart from the small codes the bodies
    // return: SIGKILL, number 9, comes out as 109.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }
};

TEST(SharedArea, OpeningAnExistingAreaLeavesItsPoolAlone) {
  std::string name = uniqueName("open");
  // Starts at a value that is neither result, so the checks prove that the call wrote it.
  BOOL created = 7;
  MemAreaHandle a = memCreateSharedArea(0x30000, name.c_str(), 0x10000, &created);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(created, 1);
  auto* p = static_cast<char*>(memAlloc(a, 100));
  ASSERT_NE(p, nullptr);
  std::strcpy(p, "first view");
  MemAreaHandle b = memCreateSharedArea(0x30000, name.c_str(), 0x10000, &created);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(created, 0);
  EXPECT_NE(a, b);  // two slots
  EXPECT_EQ(a & 0xFFFF, 0u);
  auto* viewA = static_cast<char*>(memConvertHandle(a));
  auto* viewB = static_cast<char*>(memConvertHandle(b));
  ASSERT_NE(viewB, nullptr);
  EXPECT_NE(viewA, viewB);  // two views of the same memory
  // Views differ in address but not in layout, so the offset taken in one view finds the same
  // bytes in the other.
  EXPECT_STREQ(viewB + (p - viewA), "first view");
  EXPECT_TRUE(memFree(b, viewB + (p - viewA)));
  EXPECT_FALSE(memFree(a, p));  // freed already, through the other view
  EXPECT_TRUE(memReleaseSharedArea(b));
  EXPECT_EQ(memAlloc(b, 10), nullptr);  // a released slot is refused
  EXPECT_EQ(memConvertHandle(b | 1), nullptr);
  // The free slot is taken again.
  MemAreaHandle c = memCreateSharedArea(0x30000, name.c_str(), 0, nullptr);
  EXPECT_EQ(c, b);
  memReleaseSharedArea(c);
  memReleaseSharedArea(a);
}

TEST(SharedArea, AnOpenerAskingForLessSeesTheWholeArea) {
  std::string name = uniqueName("smaller");
  MemAreaHandle big = memCreateSharedArea(0xA0000, name.c_str(), 0xF10000, nullptr);
  ASSERT_NE(big, 0u);
  // A block well past the first 64 KB of the area.
  ASSERT_NE(memAllocBlock(big, 0x30000), 0u);
  // The 0x30000 bytes allocated before it push this block beyond the 64 KB the second opener asks
  // for, which is what makes the later write through that opener meaningful.
  MemBlockHandle far = memAllocBlock(big, 256);
  ASSERT_NE(far, 0u);
  auto* mine = static_cast<uint8_t*>(memLockBlock(big, far));
  ASSERT_NE(mine, nullptr);
  ASSERT_GT(mine - static_cast<uint8_t*>(memConvertHandle(big)), 0x30000);
  memUnlockBlock(big, far);
  MemAreaHandle small = memCreateSharedArea(0x10000, name.c_str(), 0xF10000, nullptr);
  ASSERT_NE(small, 0u);
  auto* theirs = static_cast<uint8_t*>(memLockBlock(small, far));
  ASSERT_NE(theirs, nullptr);
  std::memset(theirs, 0x6B, 256);  // lands in the block, seen through the first view
  memUnlockBlock(small, far);
  EXPECT_EQ(mine[0], 0x6B);
  EXPECT_EQ(mine[255], 0x6B);
  EXPECT_EQ(memFreeBlock(small, far), 1);
  memReleaseSharedArea(small);
  memReleaseSharedArea(big);
}

TEST(SharedArea, ObjectsAreForTheUserOnly) {
  std::string name = uniqueName("private");
  MemAreaHandle a = memCreateSharedArea(0x10000, name.c_str(), 0, nullptr);
  ASSERT_NE(a, 0u);
  ASSERT_NE(memAllocBlock(a, 8), 0u);
  size_t files = 0;
  // Walks every object file in the runtime folder, not just those of this area, so an object
  // created elsewhere with wider permissions would fail the test too.
  for (const auto& entry : std::filesystem::directory_iterator(vel::platform::runtimeFolder() / "objects")) {
    auto perms = std::filesystem::status(entry.path()).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << entry.path();
    ++files;
  }
  EXPECT_GE(files, 3u);  // the mapping, its mutex, the universal mutex
  memReleaseSharedArea(a);
}

TEST(SharedArea, TheDebugLogFollowsItsSwitch) {
  auto log = vel::platform::stateFolder() / "mapmem.txt";
  WritePrivateProfileStringA("DebugMsg", "QMVMEM32", "16", "veldefaults.ini");
  // The setting is read again only through this call, so it follows each change of the profile. A
  // null value, as used at the end, deletes the key and brings the mask back to 0.
  initMemDebug();
  EXPECT_EQ(memDebugMask(), 16u);
  std::string name = uniqueName("logged");
  MemAreaHandle a = memCreateSharedArea(0x10000, name.c_str(), 0, nullptr);
  memReleaseSharedArea(a);
  std::ifstream f(log);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("AAM: MMI 0x"), std::string::npos);
  EXPECT_NE(text.find("; MAPMEM_" + name), std::string::npos);
  EXPECT_NE(text.find("FAM: MMI 0x"), std::string::npos);
  WritePrivateProfileStringA("DebugMsg", "QMVMEM32", nullptr, "veldefaults.ini");
  initMemDebug();
  EXPECT_EQ(memDebugMask(), 0u);
}

// Each limit is tried at its edge: 248 and 249 characters, one byte less than a 64 KB block, and a
// size whose rounding passes 32 bits. The release after a refused row gets handle 0, which it
// accepts.
TEST(SharedArea, NamesAndSizesAreChecked) {
  struct Row {
    std::string name;
    DWORD size;
    bool ok;
  } rows[] = {
      {std::string(248, 'n'), 0x10000, true},
      {std::string(249, 'n'), 0x10000, false},
      {"", 0x10000, false},
      {uniqueName("small"), 0xFFFF, false},
      {uniqueName("huge"), 0xFFFFFFFF, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name.size());
    MemAreaHandle h = memCreateSharedArea(r.size, r.name.c_str(), 0, nullptr);
    EXPECT_EQ(h != 0, r.ok);
    memReleaseSharedArea(h);
  }
  EXPECT_EQ(memCreateSharedArea(0x10000, nullptr, 0, nullptr), 0u);
  EXPECT_TRUE(memReleaseSharedArea(0));
}

TEST(SharedArea, ThePoolReachesTheLastPartialBlock) {
  // A maximum size that is not a multiple of 64 KB: the pool and the
  // mapping both cover the last block whole.
  std::string name = uniqueName("partial");
  MemAreaHandle a = memCreateSharedArea(0x18000, name.c_str(), 0x200000, nullptr);
  ASSERT_NE(a, 0u);
  // The filler value shows which entries were written: two blocks fill the first two, and the
  // third must still read 99.
  LONG map[4] = {99, 99, 99, 99};
  EXPECT_EQ(memCopyBlockMap(a, map, sizeof map), 2u);
  EXPECT_EQ(map[1], -3);
  EXPECT_EQ(map[2], 99);
  // At 0x18000 bytes the allocation cannot fit one 64 KB block, so it must reach into the second.
  // That block's map entry therefore turns from -3 to a positive number and returns to -3 after
  // the free.
  void* big = memAlloc(a, 0x18000);
  ASSERT_NE(big, nullptr);
  std::memset(big, 1, 0x18000);
  EXPECT_EQ(memCopyBlockMap(a, map, 4), 2u);  // room for one entry only
  EXPECT_GT(map[0], 0);
  EXPECT_EQ(map[1], -3);  // not written
  EXPECT_EQ(memCopyBlockMap(a, map, sizeof map), 2u);
  EXPECT_GT(map[1], 0);
  EXPECT_TRUE(memFree(a, big));
  memCopyBlockMap(a, map, sizeof map);
  EXPECT_EQ(map[1], -3);
  int local = 0;
  EXPECT_FALSE(memFree(a, &local));  // not from the pool
  EXPECT_TRUE(memFree(a, nullptr));
  EXPECT_EQ(memReAllocate(a, &local, 10), nullptr);
  // Flags of 0 give a pool without a block map, for which the count returned is 0 even though a
  // buffer was passed.
  EXPECT_EQ(memCopyBlockMap(memCreateSharedArea(0x10000, uniqueName("nomap").c_str(), 0, nullptr), map, 16), 0u);
  memReleaseSharedArea(a);
}

TEST(SharedAreaProcesses, TwoProcessesShareAnAreaAndItsKeyedBlocks) {
  std::string name = uniqueName("two");
  MemAreaHandle area = memCreateSharedArea(0xA0000, name.c_str(), 0xF10000, nullptr);
  ASSERT_NE(area, 0u);
  MemBlockHandle mine = memAllocNamedBlock(area, 64, "state");
  ASSERT_NE(mine, 0u);
  Child child([&](Child& self) {
    BOOL created = 1;
    MemAreaHandle a = memCreateSharedArea(0xA0000, name.c_str(), 0xF10000, &created);
    if (a == 0 || created != 0) {
      return 1;
    }
    MemBlockHandle h = memAllocNamedBlock(a, 64, "state");
    // Block handles are values of the area rather than of a process, so asking for the same name
    // must return the very number the parent holds.
    if (h != mine) {
      return 2;
    }
    auto* p = static_cast<char*>(memLockBlock(a, h));
    if (p == nullptr) {
      return 3;
    }
    std::strcpy(p, "written by the child");
    memUnlockBlock(a, h);
    MemBlockHandle grown = memReAllocBlock(a, h, 20000);
    if (grown != h) {
      return 4;
    }
    MemBlockHandle extra = memAllocBlock(a, 100);
    auto* q = static_cast<char*>(memLockBlock(a, extra));
    std::strcpy(q, "anonymous");
    memUnlockBlock(a, extra);
    char handle[16];
    // Eight hex digits, padded with zeros, give the parent a fixed number of bytes to read from
    // the pipe.
    std::snprintf(handle, sizeof handle, "%08X", extra);
    for (char ch : std::string(handle)) {
      self.tell(ch);
    }
    // Keeps the child alive until the parent has read both blocks, so the parent's locks are tried
    // while the other process is still attached.
    self.hear();
    return memFreeNamedBlock(a, "state") == 0 ? 0 : 5;  // the parent still holds a reference
  });
  std::string handleText;
  for (int i = 0; i < 8; ++i) {
    handleText += child.listen();
  }
  auto* p = static_cast<char*>(memLockBlock(area, mine));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "written by the child");
  memUnlockBlock(area, mine);
  MemBlockHandle extra = static_cast<MemBlockHandle>(std::stoul(handleText, nullptr, 16));
  auto* q = static_cast<char*>(memLockBlock(area, extra));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "anonymous");
  memUnlockBlock(area, extra);
  child.say('g');
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(memFreeNamedBlock(area, "state"), 1);
  EXPECT_EQ(memFreeBlock(area, extra), 1);
  memReleaseSharedArea(area);
}

TEST(SharedAreaProcesses, AByNameFreeWaitsForTheOtherProcessToUnlock) {
  std::string name = uniqueName("wait");
  MemAreaHandle area = memCreateSharedArea(0xA0000, name.c_str(), 0xF10000, nullptr);
  ASSERT_NE(area, 0u);
  // Made by reallocation: a named block without references, freed at once.
  ASSERT_NE(memReAllocNamedBlock(area, 32, "queue"), 0u);
  Child child([&](Child& self) {
    MemAreaHandle a = memCreateSharedArea(0xA0000, name.c_str(), 0xF10000, nullptr);
    auto* p = static_cast<char*>(memLockNamedBlock(a, "queue"));
    if (p == nullptr) {
      return 1;
    }
    self.tell('L');
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p[0] = 'u';
    self.tell('U');
    memUnlockNamedBlock(a, "queue");  // by name; the free waits by name too
    return 0;
  });
  // Waiting for this byte ensures the child already holds its lock when the clock starts;
  // otherwise the free could win and not wait at all.
  ASSERT_EQ(child.listen(), 'L');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(memFreeNamedBlock(area, "queue"), 1);
  auto waited = std::chrono::steady_clock::now() - start;
  // The child said 'U' before it unlocked, so it is in the pipe by now.
  EXPECT_EQ(child.listen(), 'U');
  // The child sleeps 50 ms, but part of that may pass before the parent starts its clock, so the
  // bound is set lower, at 30 ms.
  EXPECT_GE(waited, std::chrono::milliseconds(30));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(memLockNamedBlock(area, "queue"), nullptr);
  memReleaseSharedArea(area);
}

TEST(SharedAreaProcesses, AKilledLockerDoesNotBlockAFreeForever) {
  std::string name = uniqueName("killed");
  MemAreaHandle area = memCreateSharedArea(0xA0000, name.c_str(), 0xF10000, nullptr);
  ASSERT_NE(area, 0u);
  MemBlockHandle h = memAllocBlock(area, 32);
  ASSERT_NE(h, 0u);
  Child child([&](Child& self) {
    MemAreaHandle a = memCreateSharedArea(0xA0000, name.c_str(), 0xF10000, nullptr);
    if (memLockBlock(a, h) == nullptr) {
      return 1;
    }
    self.tell('L');
    ::pause();
    return 0;
  });
  ASSERT_EQ(child.listen(), 'L');
  ::kill(child.pid, SIGKILL);
  // Collecting the child first means the process is fully gone before the free looks at the lock
  // it left behind.
  EXPECT_EQ(child.wait(), 100 + SIGKILL);
  EXPECT_EQ(memFreeBlock(area, h), 1);
  EXPECT_EQ(memLockBlock(area, h), nullptr);
  memReleaseSharedArea(area);
}

TEST(SharedAreaProcesses, AReallocationWaitsForAKilledLockerOnlyUntilItIsSeenDead) {
  std::string name = uniqueName("killed-realloc");
  MemAreaHandle area = memCreateSharedArea(0xA0000, name.c_str(), 0xF10000, nullptr);
  MemBlockHandle h = memAllocBlock(area, 32);
  Child child([&](Child& self) {
    MemAreaHandle a = memCreateSharedArea(0xA0000, name.c_str(), 0xF10000, nullptr);
    if (memLockBlock(a, h) == nullptr) {
      return 1;
    }
    self.tell('L');
    self.hear();  // killed here
    return 0;
  });
  ASSERT_EQ(child.listen(), 'L');
  // The kill has to come from another thread, because the main thread is by then waiting inside
  // the reallocation. The pause of 30 ms gives it time to get there while the locker is still
  // alive.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::kill(child.pid, SIGKILL);
  });
  EXPECT_EQ(memReAllocBlock(area, h, 4000), h);  // waits, then finds the locker gone
  killer.join();
  child.wait();
  memReleaseSharedArea(area);
}

} // namespace
} // namespace vel::mapped
