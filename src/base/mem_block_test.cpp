// Blocks, collections, the placement base class and the list.
#include "base/mem_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(CSList, InsertAppendAndDeleteKeepOrdinals) {
  CSList list;
  int items[4] = {0, 1, 2, 3};
  CSListIterator it;
  ASSERT_EQ(list.Insert(it, &items[1]), 0); // empty list: an invalid iterator is fine
  EXPECT_EQ(it.Ord(), 0);
  ASSERT_EQ(list.Insert(it, &items[0]), 0); // before the head
  // The iterator stays on items[1], which the new head pushes from ordinal 0 to 1.
  EXPECT_EQ(it.Ord(), 1);
  EXPECT_EQ(list.Peek(it), &items[1]);
  ASSERT_EQ(list.Append(it, &items[2]), 0); // between 1 and nothing: new tail
  // Append left the iterator on items[1], so it must move to the new tail for items[3] to end up
  // last.
  it.Tail();
  ASSERT_EQ(list.Append(it, &items[3]), 0);
  EXPECT_EQ(it.Ord(), 2);
  EXPECT_EQ(list.Count(), 4);
  std::vector<int> seen;
  for (CSListIterator walk(list); walk.IsValid(); walk.GetNext()) {
    seen.push_back(*static_cast<int*>(list.Peek(walk)));
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));

  // The iterator stands at ordinal 2, so this takes the single-step path.
  it[3];
  EXPECT_TRUE(it.IsTail());
  list.Delete(it); // the tail: one back
  EXPECT_EQ(it.Ord(), 2);
  EXPECT_EQ(list.Peek(it), &items[2]);
  it[0];
  EXPECT_EQ(list.Get(it), &items[0]); // the head: the new head, same ordinal
  EXPECT_EQ(it.Ord(), 0);
  EXPECT_EQ(list.Peek(it), &items[1]);
  // Items 1 and 2 remain. The first delete lands on items[2], still at ordinal 0; the second
  // empties the list and invalidates the iterator.
  list.Delete(it);
  list.Delete(it);
  EXPECT_FALSE(it.IsValid());
  EXPECT_EQ(it.Ord(), -1);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(CSList, IndexingStepsOrWalks) {
  CSList list;
  int items[5];
  CSListIterator it;
  for (int& item : items) {
    // Without this the iterator would stay on the first node and each item would go right behind
    // it, giving the order 0, 4, 3, 2, 1.
    it.Tail();
    ASSERT_EQ(list.Append(it, &item), 0);
  }
  // The last Append left the iterator at ordinal 3. The indexes 2, 3 and 2 are therefore single
  // steps, while 0 and 4 go through the head.
  for (int n : {2, 3, 2, 0, 4}) {
    it[n];
    EXPECT_EQ(it.Ord(), n);
    EXPECT_EQ(list.Peek(it), &items[n]);
  }
  it.GetNext();
  EXPECT_FALSE(it.IsValid());
}

// Follows one block through its states: empty, allocated, locked twice, freed and allocated again.
TEST(CSMemBlock, AllocateAndReallocateCodes) {
  CSMemBlock block;
  EXPECT_EQ(block.Allocate(0, 0, nullptr, 0), CSBlockErrAlloc);
  EXPECT_EQ(block.GetSize(), 0u);
  EXPECT_EQ(block.Lock(), nullptr);
  EXPECT_EQ(block.Unlock(), 1);
  EXPECT_EQ(block.Free(), CSBlockErrNoData);
  EXPECT_EQ(block.Valid(), 0);
  ASSERT_EQ(block.Allocate(10, CSMemOptZeroFill, "here", 1), 0);
  // A block that already has data refuses a second Allocate; resizing goes through ReAllocate.
  EXPECT_EQ(block.Allocate(10, 0, nullptr, 0), CSBlockErrAlloc);
  EXPECT_EQ(block.Valid(), 1);
  block.Set(0xAB);
  // The options passed here are 0, yet the growth below is zero-filled because the stored ones
  // decide.
  ASSERT_EQ(block.ReAllocate(20, 0), 0);
  BYTE* data = block.Lock();
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(data[i], 0xAB);
  }
  for (int i = 10; i < 20; ++i) {
    EXPECT_EQ(data[i], 0); // zero-filled by the options of the allocation
  }
  EXPECT_EQ(block.ReAllocate(30, 0), CSBlockErrLocked);
  // The second lock gives the same address, and from here two Unlock calls are needed before Free
  // succeeds.
  EXPECT_EQ(block.Lock(), data);
  EXPECT_EQ(block.Free(), CSBlockErrLocked);
  EXPECT_EQ(block.Unlock(), 0);
  EXPECT_EQ(block.Free(), CSBlockErrLocked);
  EXPECT_EQ(block.Unlock(), 1);
  // Size 0 is not a way to free: the call is refused and the data stays, as the successful Free
  // after it shows.
  EXPECT_EQ(block.ReAllocate(0, 0), CSBlockErrAlloc);
  EXPECT_EQ(block.Free(), 0);
  EXPECT_EQ(block.ReAllocate(5, CSMemOptAlign64), 0); // no data yet: allocates
  data = block.Lock();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 64, 0u);
  EXPECT_EQ(CSMemBlock::GetMemBlockObjPtr(data), &block);
  block.Unlock();
}

TEST(CSMemBlock, OptionsSelectTheAlignment) {
  struct Case {
    DWORD options;
    CSMemOSAlign code;
  };
  // 6 and 0x4E (64 + 8 + 4 + 2) set several alignment bits and fall back to CSAlign1. In 0x41 and
  // 0x10 | 8 the extra bit lies outside the mask, so the alignment bit still counts.
  const Case cases[] = {{0, CSAlign1},    {1, CSAlign1},         {2, CSAlign2},  {4, CSAlign4},
                        {8, CSAlign8},    {64, CSAlign64},       {6, CSAlign1},  {0x4E, CSAlign1},
                        {0x41, CSAlign64}, {0x10 | 8, CSAlign8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(CSMemAlignFromOptions(c.options), c.code);
  }
}

TEST(CSMemBlock, LockInChunksHandsOutConsecutivePieces) {
  CSMemBlock block(14, 0);
  BYTE *base = nullptr, *a = nullptr, *b = nullptr, *c = nullptr;
  // Serves only as a recognisable non-null value and is not dereferenced.
  BYTE* untouched = reinterpret_cast<BYTE*>(&block);
  // Reading stops at the length 0, so the pointer after it must keep its value.
  block.LockInChunks(&base, 4, &a, 8, &b, 2, &c, 0, &untouched);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(a, base);
  EXPECT_EQ(b, base + 4);
  EXPECT_EQ(c, base + 12);
  EXPECT_EQ(untouched, reinterpret_cast<BYTE*>(&block));
  // Returns 1 because the three chunks share one lock.
  EXPECT_EQ(block.Unlock(), 1);

  // A chunk that would start past the data gets NULL.
  block.LockInChunks(&base, 10, &a, 4, &b, 4, &c, 0, nullptr);
  EXPECT_EQ(b, base + 10);
  // The third chunk would start at 10 + 4 = 14, exactly the size of the block and so just past its
  // data.
  EXPECT_EQ(c, nullptr);
  block.Unlock();

  CSMemBlock empty;
  // Preset to non-null so that the nulling of both outputs can be seen.
  base = a = untouched;
  empty.LockInChunks(&base, 4, &a, 0, nullptr);
  EXPECT_EQ(base, nullptr);
  EXPECT_EQ(a, nullptr);
}

TEST(CSMemCollection, BudgetAtTheBoundary) {
  CSMemCollection collection(1000000);
  CSMemBlock* big = nullptr;
  CSMemBlock* rest = nullptr;
  CSMemBlock* over = nullptr;
  ASSERT_EQ(collection.NewBlockA(999990, 0, &big, __FILE__, __LINE__), 0);
  // 999990 + 10 equals the budget, and only a sum above it is refused.
  ASSERT_EQ(collection.NewBlockA(10, 0, &rest, __FILE__, __LINE__), 0); // exactly the budget
  EXPECT_EQ(collection.GetAmountAllocated(), 1000000u);
  EXPECT_EQ(collection.GetAmountFree(), 0u);
  EXPECT_EQ(collection.NewBlockA(1, 0, &over, __FILE__, __LINE__), CSBlockErrBudget);
  EXPECT_EQ(over, nullptr);
  EXPECT_EQ(collection.GetAmountAllocated(), 1000000u);
  // The size is checked before the budget, so a full collection still answers a zero size with
  // CSBlockErrAlloc.
  EXPECT_EQ(collection.NewBlockA(0, 0, &over, __FILE__, __LINE__), CSBlockErrAlloc);
  // Growth is checked, a shrink always passes and gives bytes back.
  EXPECT_EQ(rest->ReAllocate(11, 0), CSBlockErrBudget);
  // Shrinking from 10 to 5 gives back 5 bytes: 1000000 becomes 999995.
  EXPECT_EQ(rest->ReAllocate(5, 0), 0);
  EXPECT_EQ(collection.GetAmountAllocated(), 999995u);
  // Free returns the last 5 bytes but leaves the block a member, so the collection's destructor
  // still deletes it.
  EXPECT_EQ(rest->Free(), 0);
  EXPECT_EQ(collection.GetAmountAllocated(), 999990u);
  EXPECT_EQ(collection.DeleteBlock(big), 0);
  EXPECT_EQ(collection.GetAmountAllocated(), 0u);
  EXPECT_EQ(collection.GetTotalAmount(), 1000000u);
}

// Fixed fault: allocated + size was compared in 32 bits and wrapped for sizes
// near 2^32, letting a giant request pass the budget.
TEST(CSMemCollection, BudgetCheckDoesNotWrap) {
  CSMemCollection collection(1000000);
  CSMemBlock* block = nullptr;
  ASSERT_EQ(collection.NewBlockA(100, 0, &block, __FILE__, __LINE__), 0);
  CSMemBlock* giant = nullptr;
  // 100 + 0xFFFFFFF0 is 0x100000054, which 32 bits would cut down to 84, well inside the budget.
  EXPECT_EQ(collection.NewBlockA(0xFFFFFFF0u, 0, &giant, __FILE__, __LINE__), CSBlockErrBudget);
  EXPECT_EQ(collection.IncAllocation(0xFFFFFFA0u), CSBlockErrBudget);
  // Only the growth of 0xFFFFFF8C is charged, and together with the 100 bytes already counted it
  // still exceeds the budget.
  EXPECT_EQ(block->ReAllocate(0xFFFFFFF0u, 0), CSBlockErrBudget);
  EXPECT_EQ(collection.GetAmountAllocated(), 100u);
}

TEST(CSMemCollection, DeleteBlockPtrChecksMembershipAndLocks) {
  CSMemCollection mine;
  CSMemCollection other;
  void* data = nullptr;
  void* foreign = nullptr;
  ASSERT_EQ(mine.NewBlockPtrA(32, CSMemOptZeroFill, &data, __FILE__, __LINE__), 0);
  ASSERT_EQ(other.NewBlockPtrA(32, 0, &foreign, __FILE__, __LINE__), 0);
  EXPECT_EQ(static_cast<BYTE*>(data)[31], 0);
  // The collection is compared before the lock is touched, so the refusal must leave the other
  // block's lock count at one.
  EXPECT_EQ(mine.DeleteBlockPtr(foreign), CSBlockErrNotMember);
  CSMemBlock* foreignBlock = CSMemBlock::GetMemBlockObjPtr(foreign);
  ASSERT_NE(foreignBlock, nullptr);
  EXPECT_EQ(foreignBlock->Unlock(), 1); // still locked exactly once
  foreignBlock->Lock();
  CSMemBlock* block = CSMemBlock::GetMemBlockObjPtr(data);
  // NewBlockPtrA already holds one lock, and DeleteBlockPtr can undo only one.
  block->Lock(); // twice now
  EXPECT_EQ(mine.DeleteBlockPtr(data), CSBlockErrLocked);
  EXPECT_EQ(block->Unlock(), 0); // the failed delete kept both locks
  EXPECT_EQ(mine.DeleteBlockPtr(data), 0);
  EXPECT_EQ(mine.GetAmountAllocated(), 0u);
  int local = 0;
  // The address of a local variable leads back to no block, which is reported as not being a
  // member.
  EXPECT_EQ(mine.DeleteBlockPtr(&local), CSBlockErrNotMember);
  EXPECT_EQ(mine.DeleteBlock(foreignBlock), CSBlockErrNotMember);
}

TEST(CSMemCollection, DeleteAllBlocksKeepsALockedMember) {
  auto* collection = new CSMemCollection(100000);
  ASSERT_NE(collection, nullptr);
  CSMemBlock* blocks[3] = {};
  for (CSMemBlock*& b : blocks) {
    ASSERT_EQ(collection->NewBlockA(100, 0, &b, __FILE__, __LINE__), 0);
  }
  ASSERT_NE(blocks[1]->Lock(), nullptr);
  // The two unlocked blocks are gone and their 200 bytes returned; the locked one keeps its 100
  // bytes and its membership.
  EXPECT_EQ(collection->DeleteAllBlocks(), CSBlockErrLocked);
  EXPECT_EQ(collection->GetAmountAllocated(), 100u);
  EXPECT_EQ(blocks[1]->GetCollectionPtr(), collection);
  // The collection owns its members: deleting it takes the locked one too
  // (under AddressSanitizer a member left behind would show as a leak).
  delete collection;
}

namespace {

// The pointer member gives the type pointer alignment, which the test checks on the placed object.
struct Placed : CSObject {
  explicit Placed(int v) : value(v) {}
  int value;
  void* pointer = nullptr;
};

} // namespace

TEST(CSObject, PlacesObjectsInBlocks) {
  // Uses CSObject's operator new, so the object sits in a block without a collection.
  Placed* free = new Placed(5);
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(free->value, 5);
  CSMemBlock* block = CSMemBlock::GetMemBlockObjPtr(free);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->GetCollectionPtr(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(free) % alignof(void*), 0u);
  delete free;

  // The budget fits exactly one object, so the second request must fail.
  CSMemCollection collection(sizeof(Placed));
  Placed* member = new (&collection) Placed(7);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(collection.GetAmountAllocated(), sizeof(Placed));
  // operator new returns null here, so the constructor does not run on it.
  Placed* refused = new (&collection) Placed(8); // over the budget: no object
  EXPECT_EQ(refused, nullptr);
  // Plain delete is enough: the block is found from the object's address and returns its bytes to
  // the collection.
  delete member;
  EXPECT_EQ(collection.GetAmountAllocated(), 0u);
}
