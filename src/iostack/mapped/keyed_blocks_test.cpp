// Tests of keyed blocks within one process: handles and names, references,
// locks across threads, reallocation, the deadlock check and the directory
// given back when its blocks are freed.
#include "keyed_blocks.h"
#include "shared_area.h"

#include "velmapped/velmapped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vel::mapped {
namespace {

// Drives the exported block calls against a fresh shared area and checks the handles, return
// values and directory fields they leave behind. The fixture opens an area per test and offers
// helpers that check the pools, read main header fields and run code on a short-lived thread.
// Tests with several threads order their steps through an atomic counter on which the sides spin,
// so that a lock or reference is in place before the other side acts. Where a test must see a lock
// record itself, it opens a KeyDirectory on the same memory and reads it under AreaLock.
constexpr DWORD kSystemFlags = 0xF10000;

class KeyedBlocks : public ::testing::Test {
protected:
  void SetUp() override {
    // The counter gives each test its own area name, so no test opens an area that an earlier one
    // named; SetUp insists that the area was newly created.
    static int counter = 0;
    m_name = "keyed-test-" + std::to_string(++counter);
    BOOL created = 0;
    m_area = memCreateSharedArea(0xA0000, m_name.c_str(), kSystemFlags, &created);
    ASSERT_NE(m_area, 0u);
    ASSERT_EQ(created, 1);
  }
  void TearDown() override { memReleaseSharedArea(m_area); }

  // The main pool and every lock-entry pool are consistent.
  void consistent() {
    auto area = findArea(m_area);
    ASSERT_NE(area, nullptr);
    Pool main(*area->memory, 0);
    ASSERT_EQ(main.check(), "");
    // A lock pool is carved out of the main pool but has its own bookkeeping, so the list is
    // walked and each pool checked by itself. The list ends in 0.
    for (uint32_t p = main.field(hdr::kLockPools); p != 0; p = Pool(*area->memory, p).field(hdr::kNextPool)) {
      ASSERT_EQ(Pool(*area->memory, p).check(), "") << "lock pool at " << p;
    }
  }
  uint32_t header(uint32_t field) {
    auto area = findArea(m_area);
    return Pool(*area->memory, 0).field(field);
  }
  template <class Fn>
  static void onThread(Fn fn) {
    // The join means the thread has ended by the time the helper returns, which the test of
    // reclaimed references depends on.
    std::thread t(fn);
    t.join();
  }

  std::string m_name;
  MemAreaHandle m_area = 0;
};

TEST_F(KeyedBlocks, HandlesFollowTheDirectoryLayout) {
  // 14 empty-name entries of 17 bytes fill the first 240 bytes of the
  // header's own chunk; the 15th goes to the first descriptor of the array.
  std::vector<MemBlockHandle> handles;
  // The count is 464: 14 blocks fill the own chunk and 14 * 32 = 448 the array's 32 chunks, so the
  // last two, at indexes 462 and 463, force the key table into being.
  for (int i = 0; i < 15 + 14 * 32 + 1; ++i) {
    MemBlockHandle h = memAllocBlock(m_area, 8);
    ASSERT_NE(h, 0u);
    handles.push_back(h);
  }
  struct Row {
    size_t index;
    MemBlockHandle handle;
  } rows[] = {
      {0, makeBlockHandle(0, 0, 0)},        {13, makeBlockHandle(0, 0, 13)},
      {14, makeBlockHandle(0, 1, 0)},       {15, makeBlockHandle(0, 1, 1)},
      {14 + 14 * 32 - 1, makeBlockHandle(0, 32, 13)},
      {14 + 14 * 32, makeBlockHandle(1, 1, 0)},  // the table's slot-0 array
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(handles[r.index], r.handle);
  }
  // Checks the bit layout against plain numbers: the ordinal is stored plus one from bit 22, so
  // ordinal 0 gives 0x400000, and descriptor 1 adds 0x800.
  EXPECT_EQ(makeBlockHandle(0, 1, 0), (1u << 22) | (1u << 11));
  consistent();
  for (MemBlockHandle h : handles) {
    ASSERT_EQ(memFreeBlock(m_area, h), 1);
  }
  // Chunks, arrays and the table go back with their last entry.
  EXPECT_EQ(header(hdr::kOwnDescriptor), 0u);
  EXPECT_EQ(header(hdr::kDescriptorArray), 0u);
  EXPECT_EQ(header(hdr::kKeyTable), 0u);
  EXPECT_EQ(header(hdr::kLockPools), 0u);
  consistent();
}

TEST_F(KeyedBlocks, HandlesThatNameNothingResolveToNothing) {
  MemBlockHandle h = memAllocBlock(m_area, 16);
  ASSERT_NE(h, 0u);
  // In order: no ordinal at all; an entry never placed; an array not built; a table slot past 64;
  // descriptor 0 outside the own chunk; a descriptor past 32; all bits set; and the live handle
  // with its ordinal bits cleared, which resolve refuses before looking at a chunk.
  for (MemBlockHandle bad : {0u, makeBlockHandle(0, 0, 1), makeBlockHandle(0, 1, 0), makeBlockHandle(65, 1, 0),
                             makeBlockHandle(1, 0, 0), makeBlockHandle(0, 33, 0), 0xFFFFFFFFu, h & ~(0x3FFu << 22)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(memLockBlock(m_area, bad), nullptr);
    EXPECT_EQ(memFreeBlock(m_area, bad), 0);
    EXPECT_EQ(memDupHandle(m_area, bad), 0u);
  }
  EXPECT_EQ(memLockBlock(0x7FFF0000, h), nullptr);  // not an open area
  ASSERT_EQ(memFreeBlock(m_area, h), 1);
  EXPECT_EQ(memLockBlock(m_area, h), nullptr);  // freed
}

TEST_F(KeyedBlocks, KeyNamesAtTheLengthLimits) {
  // An entry takes the name length plus 17 bytes and must end within 240, so 223 characters fit
  // exactly (223 + 17 = 240) and 224 would need 241.
  struct Row {
    size_t length;
    bool fits;
  } rows[] = {{0, true}, {1, true}, {222, true}, {223, true}, {224, false}, {239, false}, {240, false},
              {241, false}, {1000, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    std::string name(r.length, 'k');
    if (!name.empty()) {
      name[0] = static_cast<char>('A' + r.length % 26);
    }
    MemBlockHandle h = memAllocNamedBlock(m_area, 32, name.c_str());
    EXPECT_EQ(h != 0, r.fits);
    EXPECT_EQ(memReAllocNamedBlock(m_area, 64, name.c_str()) != 0, r.fits);
    EXPECT_EQ(memLockNamedBlock(m_area, name.c_str()) != nullptr, r.fits);
    memUnlockNamedBlock(m_area, name.c_str());
    EXPECT_EQ(memFreeNamedBlock(m_area, name.c_str()), r.fits ? 1 : 0);
    consistent();
  }
  // The refused names built nothing.
  EXPECT_EQ(header(hdr::kDescriptorArray), 0u);
  EXPECT_EQ(header(hdr::kKeyTable), 0u);
  EXPECT_EQ(memReAllocNamedBlock(m_area, 8, nullptr), 0u);
}

TEST_F(KeyedBlocks, NamesAreExactAndFoundInDirectoryOrder) {
  MemBlockHandle a = memAllocNamedBlock(m_area, 8, "Port");
  MemBlockHandle b = memAllocNamedBlock(m_area, 8, "port");
  // Shares its first four characters with the first name; find tells them apart by the NUL it
  // expects right after the name.
  MemBlockHandle c = memAllocNamedBlock(m_area, 8, "Port2");
  ASSERT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(memAllocNamedBlock(m_area, 8, "Port"), a);  // the same block
  auto* p = static_cast<char*>(memLockNamedBlock(m_area, "Port"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memLockBlock(m_area, a), p);
  memUnlockBlock(m_area, a);
  memUnlockNamedBlock(m_area, "Port");
}

TEST_F(KeyedBlocks, ReferencesOfTwoThreadsOnANamedBlock) {
  MemBlockHandle mine = memAllocNamedBlock(m_area, 64, "shared");
  MemBlockHandle theirs = 0;
  std::atomic<int> step{0};
  BOOL theirFree = 7;
  std::thread other([&] {
    theirs = memAllocNamedBlock(m_area, 64, "shared");
    step = 1;
    // The thread must stay alive until the main thread has dropped its reference, since the
    // reference of an ended thread is reclaimed and would not keep the block.
    while (step != 2) {
      std::this_thread::yield();
    }
    theirFree = memFreeNamedBlock(m_area, "shared");
  });
  while (step != 1) {
    std::this_thread::yield();
  }
  ASSERT_NE(mine, 0u);
  EXPECT_EQ(mine, theirs);
  EXPECT_EQ(memFreeNamedBlock(m_area, "shared"), 0);  // keeps the block for the other thread, which lives
  step = 2;
  other.join();
  EXPECT_EQ(theirFree, 1);  // the last reference
  EXPECT_EQ(memLockNamedBlock(m_area, "shared"), nullptr);
  consistent();
}

TEST_F(KeyedBlocks, AThreadThatTookANameTwiceFreesItTwice) {
  MemBlockHandle h = memAllocNamedBlock(m_area, 32, "twice");
  ASSERT_EQ(memAllocNamedBlock(m_area, 32, "twice"), h);
  // Each allocation of the name added a reference, so the first free returns 0 and leaves the
  // block in place.
  EXPECT_EQ(memFreeNamedBlock(m_area, "twice"), 0);
  EXPECT_NE(memLockBlock(m_area, h), nullptr);  // still this thread's
  memUnlockBlock(m_area, h);
  EXPECT_EQ(memFreeNamedBlock(m_area, "twice"), 1);
  EXPECT_EQ(memLockNamedBlock(m_area, "twice"), nullptr);
  consistent();
}

TEST_F(KeyedBlocks, AnEndedThreadsReferenceIsReclaimedOnFree) {
  MemBlockHandle h = memAllocNamedBlock(m_area, 64, "left-behind");
  onThread([&] { EXPECT_EQ(memAllocNamedBlock(m_area, 64, "left-behind"), h); });
  // The pattern marks the old contents, so the later block can be told from this one.
  std::memset(memLockBlock(m_area, h), 0x5A, 64);
  memUnlockBlock(m_area, h);
  EXPECT_EQ(memFreeNamedBlock(m_area, "left-behind"), 1);  // the ended thread holds nothing any more
  MemBlockHandle again = memAllocNamedBlock(m_area, 64, "left-behind");
  auto* p = static_cast<uint8_t*>(memLockBlock(m_area, again));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p[0], 0x5A);  // a new block, not the old one with its contents
  memUnlockBlock(m_area, again);
  EXPECT_EQ(memFreeNamedBlock(m_area, "left-behind"), 1);
  consistent();
}

TEST_F(KeyedBlocks, AThreadWithoutAReferenceCannotLockANamedBlock) {
  MemBlockHandle h = memAllocNamedBlock(m_area, 16, "private");
  // A non-null start value, so the null seen afterwards must come from the call.
  void* other = reinterpret_cast<void*>(1);
  onThread([&] { other = memLockBlock(m_area, h); });
  EXPECT_EQ(other, nullptr);
  // After a duplicate the other thread has its own reference.
  std::atomic<int> step{0};
  std::thread t([&] {
    EXPECT_EQ(memDupHandle(m_area, h), h);
    EXPECT_NE(memLockBlock(m_area, h), nullptr);
    memUnlockBlock(m_area, h);
    step = 1;
    // Keeps the thread alive while the main thread frees; once ended, its reference would no
    // longer hold the block and that free would return 1.
    while (step != 2) {
      std::this_thread::yield();
    }
    EXPECT_EQ(memFreeBlock(m_area, h), 1);  // the last reference
  });
  while (step != 1) {
    std::this_thread::yield();
  }
  EXPECT_EQ(memFreeBlock(m_area, h), 0);  // drops this thread's reference only
  step = 2;
  t.join();
  EXPECT_EQ(memLockNamedBlock(m_area, "private"), nullptr);
  EXPECT_EQ(memDupHandle(m_area, memAllocBlock(m_area, 4)), 0u);  // anonymous blocks are not duplicated
}

TEST_F(KeyedBlocks, NestedLocksMustAllBeUndoneBeforeAFree) {
  MemBlockHandle h = memAllocBlock(m_area, 100);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(memLockBlock(m_area, h), nullptr);
  }
  EXPECT_EQ(memFreeBlock(m_area, h), 0);
  memUnlockBlock(m_area, h);
  memUnlockBlock(m_area, h);
  // Two of three locks are undone, and the one that remains is enough to refuse both the free and
  // the reallocation.
  EXPECT_EQ(memFreeBlock(m_area, h), 0);
  EXPECT_EQ(memReAllocBlock(m_area, h, 200), 0u);
  memUnlockBlock(m_area, h);
  EXPECT_EQ(memFreeBlock(m_area, h), 1);

  MemBlockHandle g = memAllocBlock(m_area, 100);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(memLockBlock(m_area, g), nullptr);
  }
  memUnlockAllBlock(m_area, g);
  EXPECT_EQ(memFreeBlock(m_area, g), 1);
  consistent();
}

TEST_F(KeyedBlocks, ReallocationKeepsTheHandleAndTheData) {
  MemBlockHandle h = memAllocBlock(m_area, 16);
  auto* p = static_cast<char*>(memLockBlock(m_area, h));
  std::memcpy(p, "0123456789abcdef", 16);
  memUnlockBlock(m_area, h);
  // Growing may move the data, so the pointer is taken anew under a fresh lock after each
  // reallocation.
  EXPECT_EQ(memReAllocBlock(m_area, h, 5000), h);
  p = static_cast<char*>(memLockBlock(m_area, h));
  EXPECT_EQ(std::string(p, 16), "0123456789abcdef");
  memUnlockBlock(m_area, h);
  EXPECT_EQ(memReAllocBlock(m_area, h, 4), h);
  p = static_cast<char*>(memLockBlock(m_area, h));
  EXPECT_EQ(std::string(p, 4), "0123");
  memUnlockBlock(m_area, h);
  // A handle that names nothing gets a new anonymous block; a new name a
  // block without references.
  MemBlockHandle fresh = memReAllocBlock(m_area, makeBlockHandle(0, 20, 5), 8);
  EXPECT_NE(fresh, 0u);
  EXPECT_NE(fresh, h);
  MemBlockHandle named = memReAllocNamedBlock(m_area, 8, "made-by-realloc");
  ASSERT_NE(named, 0u);
  EXPECT_EQ(memReAllocNamedBlock(m_area, 80, "made-by-realloc"), named);
  EXPECT_EQ(memReAllocBlock(m_area, h, 0x7FFFFFFF), 0u);  // too large: the old data stays
  p = static_cast<char*>(memLockBlock(m_area, h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 4), "0123");
  memUnlockBlock(m_area, h);
  consistent();
}

TEST_F(KeyedBlocks, AnAnonymousFreeWaitsForOtherThreadsToUnlock) {
  MemBlockHandle h = memAllocBlock(m_area, 32);
  std::atomic<int> step{0};
  std::thread holder([&] {
    ASSERT_NE(memLockBlock(m_area, h), nullptr);
    ASSERT_NE(memLockBlock(m_area, h), nullptr);
    step = 1;
    while (step != 2) {
      std::this_thread::yield();
    }
    // Gives the main thread time to enter the free and start waiting; the expected results don't
    // depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    memUnlockBlock(m_area, h);
    // Set before the last unlock, so a free that returns after that unlock must find 3, while one
    // that returned after the first unlock could still find 2.
    step = 3;
    memUnlockBlock(m_area, h);
  });
  while (step != 1) {
    std::this_thread::yield();
  }
  step = 2;
  EXPECT_EQ(memFreeBlock(m_area, h), 1);
  EXPECT_EQ(step.load(), 3);  // it returned only after the last unlock
  holder.join();
  consistent();
}

TEST_F(KeyedBlocks, ASecondReallocatorFailsAtOnce) {
  MemBlockHandle h = memAllocBlock(m_area, 32);
  std::atomic<int> step{0};
  std::thread holder([&] {
    ASSERT_NE(memLockBlock(m_area, h), nullptr);
    step = 1;
    while (step != 3) {
      std::this_thread::yield();
    }
    memUnlockBlock(m_area, h);
  });
  while (step != 1) {
    std::this_thread::yield();
  }
  MemBlockHandle first = 0;
  std::thread reallocator([&] {
    // Says that the thread is about to call, not that the block is marked, which is why the loop
    // below polls the lock records.
    step = 2;
    first = memReAllocBlock(m_area, h, 4096);  // waits for the holder
  });
  while (step != 2) {
    std::this_thread::yield();
  }
  // Wait until the first reallocator has marked the block.
  bool marked = false;
  for (int i = 0; i < 5000 && !marked; ++i) {
    auto area = findArea(m_area);
    KeyDirectory dir(*area->memory);
    EntryRef ref;
    {
      // The inner scope drops the area mutex before the sleep; held longer, it would keep the
      // reallocator from marking the block.
      AreaLock lock(*area);
      // Thread id 0 matches no record as the caller, so a -4 of whichever thread counts as
      // another's.
      marked = dir.resolve(h, ref) && dir.scan(ref.entry, 0).otherReallocating;
    }
    if (!marked) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(marked);
  // The holder still has its lock, so these two calls must return without waiting: step 3, which
  // releases the holder, comes after them.
  EXPECT_EQ(memReAllocBlock(m_area, h, 8192), 0u);
  EXPECT_EQ(memFreeBlock(m_area, h), 0);
  step = 3;
  reallocator.join();
  holder.join();
  EXPECT_EQ(first, h);
  consistent();
}

TEST_F(KeyedBlocks, CrossedReallocationsMeetTheDeadlockCheck) {
  MemBlockHandle x = memAllocBlock(m_area, 32);
  MemBlockHandle y = memAllocBlock(m_area, 32);
  std::atomic<int> step{0};
  MemBlockHandle resultA = 0;
  std::thread a([&] {
    ASSERT_NE(memLockBlock(m_area, x), nullptr);
    step = 1;
    while (step != 2) {
      std::this_thread::yield();
    }
    resultA = memReAllocBlock(m_area, y, 64);  // waits: b holds y
    memUnlockBlock(m_area, x);
  });
  // Starts non-zero, so a 0 at the end proves that the call was made and refused.
  MemBlockHandle resultB = 1;
  std::thread b([&] {
    while (step != 1) {
      std::this_thread::yield();
    }
    ASSERT_NE(memLockBlock(m_area, y), nullptr);
    step = 2;
    // a is at -4 on y, which b holds: b's reallocation of x would wait for
    // a, which waits for b.
    for (int i = 0; i < 5000; ++i) {
      auto area = findArea(m_area);
      KeyDirectory dir(*area->memory);
      EntryRef ref;
      AreaLock lock(*area);
      if (dir.resolve(y, ref) && dir.scan(ref.entry, 0).otherReallocating) {
        break;
      }
      lock.release();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // b has a count of 1 on y while a is at -4 there, so the deadlock check answers with 0 instead
    // of a wait. Unlocking y then lets a finish, which is why a's result is still y.
    resultB = memReAllocBlock(m_area, x, 64);
    memUnlockBlock(m_area, y);
  });
  a.join();
  b.join();
  EXPECT_EQ(resultB, 0u);
  EXPECT_EQ(resultA, y);
  consistent();
}

TEST_F(KeyedBlocks, LockArraysGrowForManyThreads) {
  MemBlockHandle h = memAllocBlock(m_area, 8);
  std::vector<std::thread> threads;
  std::atomic<int> locked{0};
  std::atomic<bool> release{false};
  // A slot with a positive count is not handed out again, so nine locks held together need nine
  // slots, and the array steps through 2, 4, 6, 8 and 10.
  for (int i = 0; i < 9; ++i) {
    threads.emplace_back([&] {
      EXPECT_NE(memLockBlock(m_area, h), nullptr);
      ++locked;
      while (!release) {
        std::this_thread::yield();
      }
      memUnlockBlock(m_area, h);
    });
  }
  while (locked != 9) {
    std::this_thread::yield();
  }
  {
    auto area = findArea(m_area);
    KeyDirectory dir(*area->memory);
    EntryRef ref;
    AreaLock lock(*area);
    ASSERT_TRUE(dir.resolve(h, ref));
    EXPECT_EQ(dir.slots(ref.entry), 10u);  // 2, grown by 2 up to 10
  }
  consistent();
  release = true;
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(memFreeBlock(m_area, h), 1);
  EXPECT_EQ(header(hdr::kLockPools), 0u);
  consistent();
}

} // namespace
} // namespace vel::mapped
