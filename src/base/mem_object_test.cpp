// Memory objects: states, alignment layout, lock counts and the utilities.
#include "base/mem_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>

namespace {

// Checks the memory objects and byte utilities through their public calls. Most object tests own
// their object through ObjectPtr, which deletes it even when an assertion ends the test early,
// while the test of CSDisposeMemory holds a raw pointer because that call does the deleting. The
// object tests walk through the states empty, zero-size, allocated and locked and check the result
// code at each step. The utility tests use small arrays with results worked out by hand, and
// mapped pages for the pointer probes.
struct ObjectDeleter {
  void operator()(CSMemObject* object) const { delete object; }
};
using ObjectPtr = std::unique_ptr<CSMemObject, ObjectDeleter>;

ObjectPtr NewObject(void* user = nullptr) {
  return ObjectPtr(CSMemObjectFactory(user));
}

} // namespace

TEST(CSMemObject, ZeroSizeAllocationLocksWithoutData) {
  auto object = NewObject();
  ASSERT_EQ(object->Allocate(0, CSAlignNone), 0);
  // Starts at a value GetSize cannot leave by accident, so the 0 below proves that it wrote.
  DWORD size = 99;
  EXPECT_EQ(object->GetSize(&size), 0);
  EXPECT_EQ(size, 0u);
  BYTE* data = nullptr;
  EXPECT_EQ(object->Lock(&data), 0);
  EXPECT_NE(data, nullptr);
  // A zero-size object already counts as allocated, even though it holds no storage.
  EXPECT_EQ(object->Allocate(10, CSAlignNone), CSMemErrAllocated);
  EXPECT_EQ(object->Unlock(), 0);
  // A zero-size object grows into an allocated one.
  ASSERT_EQ(object->ReAllocate(100, CSAlignNone), 0);
  EXPECT_EQ(object->GetSize(&size), 0);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(object->Allocate(1, CSAlignNone), CSMemErrAllocated);
}

// For each code, fills a block, makes it far larger and checks that the data, its alignment and
// the link to the owner survive.
TEST(CSMemObject, AlignmentKeepsTheBackPointerAcrossReallocation) {
  struct Case {
    CSMemOSAlign code;
    uintptr_t alignment;
  };
  // CSAlignNone promises nothing, so it is checked against 1, which any address meets.
  const Case cases[] = {{CSAlignNone, 1}, {CSAlign1, 1}, {CSAlign2, 2}, {CSAlign4, 4}, {CSAlign8, 8}, {CSAlign64, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    int owner = 0;
    auto object = NewObject(&owner);
    ASSERT_EQ(object->Allocate(40, c.code), 0);
    BYTE* data = nullptr;
    ASSERT_EQ(object->Lock(&data), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % c.alignment, 0u);
    for (int i = 0; i < 40; ++i) {
      data[i] = static_cast<BYTE>(i);
    }
    CSMemObject* back = nullptr;
    // The back pointer lies directly ahead of the data, whatever padding the alignment adds.
    std::memcpy(&back, data - sizeof back, sizeof back);
    EXPECT_EQ(back, object.get());
    ASSERT_EQ(object->Unlock(), 0);
    // Large enough that the heap moves the block.
    ASSERT_EQ(object->ReAllocate(1 << 20, CSAlignNone), 0);
    // The old data pointer is stale after ReAllocate, so it is fetched again. The alignment must
    // still hold although the call named CSAlignNone.
    ASSERT_EQ(object->Lock(&data), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % c.alignment, 0u);
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(data[i], i);
    }
    void* user = nullptr;
    // Runs while the object is locked: the lookup takes a second lock and returns it, so the
    // single Unlock below still balances.
    EXPECT_EQ(CSGetUserPointer(data, &user), 0);
    EXPECT_EQ(user, &owner);
    EXPECT_EQ(object->Unlock(), 0);
  }
}

TEST(CSMemObject, ResultCodes) {
  auto object = NewObject();
  // 6 lies outside the codes. The refusal leaves the object empty, which the next three calls rely
  // on.
  EXPECT_EQ(object->Allocate(10, static_cast<CSMemOSAlign>(6)), CSMemErrBadAlign);
  EXPECT_EQ(object->Dispose(), CSMemErrNotAllocated);
  BYTE* data = nullptr;
  EXPECT_EQ(object->Lock(&data), CSMemErrNotAllocated);
  EXPECT_EQ(object->Unlock(), CSMemErrNotLocked);
  ASSERT_EQ(object->Allocate(10, CSAlign4), 0);
  EXPECT_EQ(object->ReAllocate(20, CSAlign8), CSMemErrAlignDiffers);
  EXPECT_EQ(object->ReAllocate(20, CSAlignNone), 0); // keeps code 3
  // Naming the code the block already has is accepted; only a different one is refused.
  EXPECT_EQ(object->ReAllocate(30, CSAlign4), 0);
  ASSERT_EQ(object->Lock(&data), 0);
  EXPECT_EQ(object->IsLocked(), CSMemErrLocked);
  EXPECT_EQ(object->ReAllocate(40, CSAlignNone), CSMemErrLocked);
  EXPECT_EQ(object->Dispose(), CSMemErrLocked);
  EXPECT_EQ(object->Unlock(), 0);
  EXPECT_EQ(object->Unlock(), CSMemErrNotLocked);
  EXPECT_EQ(object->Dispose(), 0);
  // A null object must also clear the caller's pointer, which still holds the address from the
  // earlier lock.
  EXPECT_EQ(CSLockMemory(nullptr, &data), CSMemErrInvalid);
  EXPECT_EQ(data, nullptr);
}

TEST(CSMemObject, LockCountStopsBeforeItCarriesIntoTheStateBits) {
  auto object = NewObject();
  ASSERT_EQ(object->Allocate(4, CSAlignNone), 0);
  BYTE* data = nullptr;
  for (int i = 0; i < CSMemObject::kMaxLocks; ++i) {
    ASSERT_EQ(object->Lock(&data), 0);
  }
  EXPECT_EQ(object->Lock(&data), CSMemErrNoPointer);
  // Had the refused lock carried into the state bits, the object would no longer pass as valid.
  EXPECT_EQ(object->Valid(), 0);
  // Exactly as many unlocks as successful locks: the refused one must not have counted.
  for (int i = 0; i < CSMemObject::kMaxLocks; ++i) {
    ASSERT_EQ(object->Unlock(), 0);
  }
  EXPECT_EQ(object->IsLocked(), 0);
}

// Fixed fault: disposing a locked object used to delete it while its data
// was still in use through the lock.
TEST(CSMemObject, DisposeLeavesALockedObjectAlive) {
  // A raw pointer, since the last CSDisposeMemory deletes the object and an ObjectPtr would delete
  // it again.
  CSMemObject* object = nullptr;
  ASSERT_EQ(CSAllocMemory(16, CSAlignNone, &object, nullptr), 0);
  BYTE* data = nullptr;
  ASSERT_EQ(CSLockMemory(object, &data), 0);
  data[15] = 7;
  EXPECT_EQ(CSDisposeMemory(object), CSMemErrLocked);
  EXPECT_EQ(CSValidMemory(object), 0);
  EXPECT_EQ(data[15], 7);
  EXPECT_EQ(CSUnlockMemory(object), 0);
  EXPECT_EQ(CSDisposeMemory(object), 0);
}

TEST(CSMemObject, CopyTakesTheSmallerSize) {
  auto a = NewObject();
  auto b = NewObject();
  ASSERT_EQ(a->Allocate(4, CSAlignNone), 0);
  ASSERT_EQ(b->Allocate(8, CSAlignNone), 0);
  BYTE* p = nullptr;
  ASSERT_EQ(b->Lock(&p), 0);
  std::memcpy(p, "abcdefgh", 8);
  b->Unlock();
  // The target holds 4 bytes and the source 8, so only "abcd" arrives and the target keeps its
  // size.
  EXPECT_EQ(a->Copy(b.get()), 0);
  ASSERT_EQ(a->Lock(&p), 0);
  EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
  a->Unlock();
}

TEST(CSMemObject, UserPointerOfForeignMemoryIsRefused) {
  alignas(16) BYTE plain[64] = {};
  void* user = nullptr;
  // Offset 16 keeps the word ahead of the pointer inside the array. It reads as a null object and
  // is refused.
  EXPECT_EQ(CSGetUserPointer(plain + 16, &user), CSMemErrInvalid);
  EXPECT_EQ(CSGetUserPointer(nullptr, &user), CSMemErrInvalid);
}

TEST(MemoryUtilities, CompareAndScans) {
  // These two tell unsigned from signed comparison: as signed bytes, 0x80 would be the smaller.
  const BYTE high[] = {0x80};
  const BYTE low[] = {0x7F};
  EXPECT_EQ(CSCompareMemory(high, low, 1), 1);
  EXPECT_EQ(CSCompareMemory(low, high, 1), -1);
  EXPECT_EQ(CSCompareMemory(high, high, 1), 0);
  EXPECT_EQ(CSCompareMemory(high, low, 0), 0);

  struct Case {
    BYTE bytes[6];
    DWORD zeros;
  };
  // Each expected number is the position, counted from 1, of the last nonzero byte, or 0 when
  // there is none.
  const Case cases[] = {{{1, 0, 0, 0, 0, 0}, 1}, {{0, 0, 0, 0, 0, 7}, 6}, {{0, 0, 0, 0, 0, 0}, 0}, {{0, 0, 9, 0, 0, 0}, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(CSIsAllZeros(c.bytes, 6), c.zeros);
    BYTE flipped[6];
    // Flipping turns 0x00 into 0xFF, so the scan for FFs must stop at the same positions as the
    // scan for zeros.
    CSFlipMemory(flipped, c.bytes, 6);
    EXPECT_EQ(CSIsAllFFs(flipped, 6), c.zeros);
  }
}

TEST(MemoryUtilities, FillCopyAndBitOperations) {
  BYTE a[7];
  CSSetMemory(a, 7, 0x5A);
  for (BYTE v : a) {
    EXPECT_EQ(v, 0x5A);
  }
  BYTE buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CSCopyMemory(buf, buf + 2, 5); // overlap, source first
  // The five bytes 1 to 5 land at index 2 unharmed. A plain forward byte copy would have
  // overwritten 3, 4 and 5 before reading them. The last byte, 8, lies beyond the copy.
  const BYTE moved[8] = {1, 2, 1, 2, 3, 4, 5, 8};
  EXPECT_EQ(std::memcmp(buf, moved, 8), 0);
  BYTE d[5] = {0x01, 0, 0, 0, 0x10};
  const BYTE x[5] = {0x02, 0, 0, 0, 0x20};
  const BYTE y[5] = {0x04, 0, 0, 0, 0x40};
  CSMergeOrMemory(d, x, y, 5);
  EXPECT_EQ(d[0], 0x07);
  EXPECT_EQ(d[4], 0x70);
  CSFlipMemory(d, d, 5); // in place
  // The complement of 0x07, the merged value from above.
  EXPECT_EQ(d[0], 0xF8);
  EXPECT_EQ(d[1], 0xFF);
}

TEST(MemoryUtilities, BytesLeftInSegmentAndPointerTests) {
  auto* nearEnd = reinterpret_cast<void*>(static_cast<uintptr_t>(0xFFFFF000u));
  EXPECT_EQ(CSBytesLeftInSeg(nearEnd), 4096u);

  BYTE local[16];
  EXPECT_TRUE(CSIsValidReadPtr(local, sizeof local));
  EXPECT_TRUE(CSIsValidWritePtr(local, sizeof local));
  EXPECT_FALSE(CSIsValidReadPtr(nullptr, 0));
  // Constant static data is expected in read-only memory, so reading passes and writing fails.
  static const BYTE readOnly[16] = {1};
  EXPECT_TRUE(CSIsValidReadPtr(readOnly, sizeof readOnly));
  EXPECT_FALSE(CSIsValidWritePtr(const_cast<BYTE*>(readOnly), sizeof readOnly));

  void* page = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* bytes = static_cast<BYTE*>(page);
  // Makes the second 4096 bytes inaccessible, so the end of the usable range is known exactly.
  ASSERT_EQ(mprotect(bytes + 4096, 4096, PROT_NONE), 0);
  bytes[100] = 42;
  EXPECT_TRUE(CSIsValidWritePtr(bytes, 4096));
  EXPECT_EQ(bytes[100], 42); // the write probe leaves the bytes alone
  // The range covers bytes 4000 to 4199: 96 lie in the open page and 104 in the guard page.
  EXPECT_FALSE(CSIsValidReadPtr(bytes + 4000, 200)); // runs into the guard page
  EXPECT_FALSE(CSIsValidWritePtr(bytes + 4096, 1));
  munmap(page, 8192);
  EXPECT_GT(CSGetFreeMemory(), 0u);
}
