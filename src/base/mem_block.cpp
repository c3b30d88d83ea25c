// Memory blocks, collections, the placement base class and the list.
#include "base/mem_block.h"

#include "platform/process_memory.h"

#include <cstdarg>
#include <cstring>
#include <new>

// --- Placement header ----------------------------------------------------------
//
// Blocks and collections made with operator new sit in a memory object of
// their own, behind a header that names the memory object and carries a tag
// (alive or deleted). The header is 16 bytes so that the object behind it is
// aligned as the heap aligns.

namespace {

// ReleaseWithHeader gets only the object's address, so the memory object to dispose of has to be
// stored in front of it.
struct PlacementHeader {
  CSMemObject* memObject;
  WORD tag;
};
// With 8-byte pointers the struct takes 8 + 2 bytes, padded to 16, so it fills the header exactly
// and another pointer would trip the first assertion. The alignment assertion holds the classes to
// what the CSAlign8 request in PlaceWithHeader provides.
constexpr size_t kHeaderSize = 16;
static_assert(sizeof(PlacementHeader) <= kHeaderSize);
static_assert(alignof(CSMemBlock) <= 8 && alignof(CSMemCollection) <= 8);

// Returns the address just behind the header, or null on failure. The memory stays locked from
// here until ReleaseWithHeader, because the object in it is used through a plain pointer.
void* PlaceWithHeader(size_t size, WORD tag) {
  // The sum is narrowed to a DWORD below. The largest size let through is 0xFFFFFFEF, which gives
  // 0xFFFFFFFF with the header; one byte more would wrap to 0 and ask for a tiny allocation.
  if (size > 0xFFFFFFFFu - kHeaderSize) {
    return nullptr;
  }
  CSMemObject* object = nullptr;
  if (CSAllocMemory(static_cast<DWORD>(size + kHeaderSize), CSAlign8, &object, nullptr) != CSMemOk) {
    // A failed allocation may still have handed out an object, which must be disposed of here.
    if (object != nullptr) {
      CSDisposeMemory(object);
    }
    return nullptr;
  }
  BYTE* data = nullptr;
  if (CSLockMemory(object, &data) != CSMemOk) {
    CSDisposeMemory(object);
    return nullptr;
  }
  PlacementHeader header{object, tag};
  std::memcpy(data, &header, sizeof header);
  return data + kHeaderSize;
}

// Runs after the destructor, as the last step of a delete expression. A null pointer is accepted.
void ReleaseWithHeader(void* p, WORD deletedTag) {
  if (p == nullptr) {
    return;
  }
  BYTE* data = static_cast<BYTE*>(p) - kHeaderSize;
  // The header is copied out because it lies in the memory being released; the last two calls work
  // from the local copy. The deleted tag is written back while the memory is still locked.
  PlacementHeader header{};
  std::memcpy(&header, data, sizeof header);
  header.tag = deletedTag;
  std::memcpy(data, &header, sizeof header);
  CSUnlockMemory(header.memObject);
  CSDisposeMemory(header.memObject);
}

} // namespace

// The masked bits must equal exactly one alignment value. A combination such as 2 | 4 = 6 matches
// no case and falls back to CSAlign1, while bits outside the mask have no influence.
CSMemOSAlign CSMemAlignFromOptions(DWORD options) {
  switch (options & CSMemOptAlignMask) {
  case CSMemOptAlign2: return CSAlign2;
  case CSMemOptAlign4: return CSAlign4;
  case CSMemOptAlign8: return CSAlign8;
  case CSMemOptAlign64: return CSAlign64;
  default: return CSAlign1;
  }
}

// --- CSList --------------------------------------------------------------------

struct CSListIterator::Node {
  // The node lives inside this object's memory, so FreeNode needs the pointer to release the node
  // itself.
  CSMemObject* owner;
  // Belongs to the caller: the list stores the pointer and does not free what it points to.
  void* item;
  Node* prev;
  Node* next;
};

CSListIterator::CSListIterator() = default;

CSListIterator::CSListIterator(CSList& list) {
  Initialize(list);
}

void CSListIterator::Initialize(CSList& list) {
  m_list = &list;
  Head();
}

// Node and ordinal have to change together, since operator[] trusts the ordinal to decide whether
// one step is enough. On an empty or unset list the iterator becomes invalid.
CSListIterator& CSListIterator::Head() {
  if (m_list == nullptr || m_list->m_head == nullptr) {
    Invalidate();
  } else {
    m_node = m_list->m_head;
    m_ordinal = 0;
  }
  return *this;
}

CSListIterator& CSListIterator::Tail() {
  if (m_list == nullptr || m_list->m_tail == nullptr) {
    Invalidate();
  } else {
    m_node = m_list->m_tail;
    m_ordinal = m_list->m_count - 1;
  }
  return *this;
}

// Stepping past the tail leaves no node and ordinal -1. A further call changes nothing, so
// iteration does not wrap round to the head.
CSListIterator& CSListIterator::GetNext() {
  if (m_node != nullptr) {
    m_node = m_node->next;
    m_ordinal = m_node == nullptr ? -1 : m_ordinal + 1;
  }
  return *this;
}

CSListIterator& CSListIterator::GetPrev() {
  if (m_node != nullptr) {
    m_node = m_node->prev;
    m_ordinal = m_node == nullptr ? -1 : m_ordinal - 1;
  }
  return *this;
}

// Moves this iterator rather than returning a copy. From ordinal 2, index 3 or 1 costs one step,
// but any other index walks from the head, so index 4 takes four steps. An index outside 0 to
// count - 1 invalidates the iterator.
CSListIterator& CSListIterator::operator[](int32_t n) {
  if (m_list == nullptr || n < 0 || n >= m_list->m_count) {
    Invalidate();
    return *this;
  }
  if (m_node != nullptr && n == m_ordinal + 1) {
    return GetNext();
  }
  if (m_node != nullptr && n == m_ordinal - 1) {
    return GetPrev();
  }
  Head();
  for (int32_t i = 0; i < n; ++i) {
    GetNext();
  }
  return *this;
}

BOOL CSListIterator::IsHead() const {
  return m_node != nullptr && m_node->prev == nullptr ? TRUE : FALSE;
}

BOOL CSListIterator::IsTail() const {
  return m_node != nullptr && m_node->next == nullptr ? TRUE : FALSE;
}

CSList::~CSList() {
  while (m_head != nullptr) {
    // The link must be read first, because FreeNode disposes of the memory the node lies in.
    Node* next = m_head->next;
    FreeNode(m_head);
    m_head = next;
  }
  m_tail = nullptr;
  m_count = 0;
}

// Builds the node inside a memory object of its own, which stays locked while the node exists.
// That keeps the plain prev and next pointers of its neighbours valid.
CSList::Node* CSList::NewNode(void* item) {
  CSMemObject* owner = nullptr;
  if (CSAllocMemory(sizeof(Node), CSAlignNone, &owner, nullptr) != CSMemOk) {
    if (owner != nullptr) {
      CSDisposeMemory(owner);
    }
    return nullptr;
  }
  BYTE* data = nullptr;
  if (CSLockMemory(owner, &data) != CSMemOk) {
    CSDisposeMemory(owner);
    return nullptr;
  }
  return new (data) Node{owner, item, nullptr, nullptr};
}

void CSList::FreeNode(Node* node) {
  // Copied out first, since the node is gone once its owner is disposed of. Node has no destructor
  // work, so none is called.
  CSMemObject* owner = node->owner;
  CSUnlockMemory(owner);
  CSDisposeMemory(owner);
}

// Shared by Insert and Append. Only the iterator passed in is adjusted; others on the same list
// keep their old node and ordinal and must be repositioned after a change.
int32_t CSList::Link(CSListIterator& it, void* item, Side side) {
  // An empty list accepts any iterator, even an unset one, and binds it to itself. Otherwise the
  // iterator must stand on a node of this list, because that node is the anchor for the new one.
  if (m_count != 0 && (it.m_list != this || it.m_node == nullptr)) {
    return CSBlockErrList;
  }
  Node* node = NewNode(item);
  if (node == nullptr) {
    return CSBlockErrList;
  }
  // Counted only once the node exists, so a failed allocation leaves the list as it was.
  ++m_count;
  if (m_count == 1) {
    m_head = m_tail = node;
    it.m_list = this;
    it.m_node = node;
    it.m_ordinal = 0;
    return CSBlockOk;
  }
  Node* at = it.m_node;
  if (side == Side::Before) {
    node->next = at;
    node->prev = at->prev;
    (at->prev != nullptr ? at->prev->next : m_head) = node;
    at->prev = node;
    ++it.m_ordinal; // the iterator stays on its node, now one further on
  } else {
    // The new node goes behind the iterator's node, so the iterator keeps both its place and its
    // ordinal.
    node->prev = at;
    node->next = at->next;
    (at->next != nullptr ? at->next->prev : m_tail) = node;
    at->next = node;
  }
  return CSBlockOk;
}

int32_t CSList::Insert(CSListIterator& it, void* item) {
  return Link(it, item, Side::Before);
}

int32_t CSList::Append(CSListIterator& it, void* item) {
  return Link(it, item, Side::After);
}

// Unlinks the node and moves the iterator to a neighbour, so repeated calls can empty the list. An
// invalid iterator, or one of another list, is ignored.
void CSList::Delete(CSListIterator& it) {
  Node* node = it.m_node;
  if (it.m_list != this || node == nullptr) {
    return;
  }
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    m_head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    m_tail = node->prev;
  }
  --m_count;
  if (m_count == 0) {
    it.Invalidate();
  } else if (node->next != nullptr) {
    it.m_node = node->next; // head or middle: the successor takes the ordinal
  } else {
    it.m_node = node->prev; // the tail went: one back
    --it.m_ordinal;
  }
  // Freed last, because the branches above still read the node's links to place the iterator.
  FreeNode(node);
}

void* CSList::Get(CSListIterator& it) {
  // The item must be fetched before Delete moves the iterator to another node.
  void* item = Peek(it);
  Delete(it);
  return item;
}

// Null means an invalid iterator, one of another list, or a stored null item; the result alone
// does not tell these apart.
void* CSList::Peek(const CSListIterator& it) const {
  return it.m_list == this && it.m_node != nullptr ? it.m_node->item : nullptr;
}

// --- CSMemBlock ----------------------------------------------------------------

CSMemBlock::CSMemBlock() : m_memObject(CSMemObjectFactory(this)) {}

CSMemBlock::CSMemBlock(NoMemoryObject) {}

CSMemBlock::CSMemBlock(DWORD size, DWORD options) : m_memObject(CSMemObjectFactory(this)) {
  // A constructor has no return code, so a failed allocation shows only as GetSize() differing
  // from the requested size. NewBlockA and CSObject::operator new test for that.
  CSMemBlock::Allocate(size, options, nullptr, 0);
}

CSMemBlock::CSMemBlock(DWORD size, CSMemCollection* collection, DWORD options, const char* file,
                       UINT line)
    : m_memObject(CSMemObjectFactory(this)) {
  // Joining comes before Allocate, which charges the budget through m_collection. If joining
  // fails, the pointer stays unset and the block lives outside the collection, uncharged.
  if (collection != nullptr && collection->AddBlockToList(this) == CSBlockOk) {
    m_collection = collection;
  }
  CSMemBlock::Allocate(size, options, file, line);
}

CSMemBlock::~CSMemBlock() {
  if (m_memObject != nullptr) {
    // Free normally returns the bytes to the collection. It refuses while locks are held, and then
    // the budget has to be corrected here by hand.
    if (m_size > 0 && CSMemBlock::Free() != CSBlockOk) {
      // Still locked: the owner goes, so the data goes with it.
      if (m_collection != nullptr) {
        m_collection->DecAllocation(m_size);
      }
      m_size = 0;
    }
    delete m_memObject; // frees any storage, whatever its lock count
    m_memObject = nullptr;
  }
  if (m_collection != nullptr) {
    // Membership ends only here, so a block whose storage was merely freed stays in its
    // collection's list.
    m_collection->RemoveBlockFromList(this);
    m_collection = nullptr;
  }
}

// Being noexcept, a null result makes the new expression yield null without running the
// constructor. The callers' null checks depend on this.
void* CSMemBlock::operator new(size_t size) noexcept {
  return PlaceWithHeader(size, kTagAlive);
}

void CSMemBlock::operator delete(void* p) noexcept {
  ReleaseWithHeader(p, kTagDeleted);
}

int32_t CSMemBlock::Allocate(DWORD size, DWORD options, const char* /*file*/, UINT /*line*/) {
  // A refused call changes nothing, not even the stored options.
  if (size == 0 || m_size > 0 || m_memObject == nullptr) {
    return CSBlockErrAlloc;
  }
  // Kept for later: ReAllocate decides from these options, not from its own argument, whether
  // growth is zero-filled.
  m_options = options;
  // The budget is charged before the memory is requested, and the charge is taken back if the
  // request fails.
  if (m_collection != nullptr && m_collection->IncAllocation(size) != CSBlockOk) {
    return CSBlockErrBudget;
  }
  if (m_memObject->Allocate(size, CSMemAlignFromOptions(options)) != CSMemOk) {
    if (m_collection != nullptr) {
      m_collection->DecAllocation(size);
    }
    return CSBlockErrAlloc;
  }
  m_size = size;
  // The lock is held only for the fill, so a new block starts out unlocked.
  if ((options & CSMemOptZeroFill) != 0) {
    BYTE* data = nullptr;
    if (CSLockMemory(m_memObject, &data) == CSMemOk) {
      std::memset(data, 0, size);
      CSUnlockMemory(m_memObject);
    }
  }
  return CSBlockOk;
}

// Releases the storage but keeps the block object and its membership, so Allocate can be called on
// it again.
int32_t CSMemBlock::Free() {
  if (m_size == 0 || m_memObject == nullptr) {
    return CSBlockErrNoData;
  }
  // CSIsLocked reads the other way round from its name: CSMemOk means that no lock is held.
  if (CSIsLocked(m_memObject) != CSMemOk) {
    return CSBlockErrLocked;
  }
  if (CSMemObject* object = m_memObject; object->Dispose() != CSMemOk) {
    return CSBlockErrLocked;
  }
  // Must come before m_size is cleared, as m_size is the amount handed back.
  if (m_collection != nullptr) {
    m_collection->DecAllocation(m_size);
  }
  m_size = 0;
  return CSBlockOk;
}

CSMemCollection* CSMemBlock::GetCollectionPtr() {
  return m_collection;
}

DWORD CSMemBlock::GetSize() {
  return m_size;
}

// Locks nest, so each successful call needs its own Unlock. A block without data returns null and
// takes no lock.
BYTE* CSMemBlock::Lock() {
  if (m_size == 0 || m_memObject == nullptr) {
    return nullptr;
  }
  BYTE* data = nullptr;
  return CSLockMemory(m_memObject, &data) == CSMemOk ? data : nullptr;
}

// The variable part is pairs of a length and a BYTE**, ended by a length of 0. On a 14-byte block,
// lengths 4, 8 and 2 put the chunks at offsets 0, 4 and 12.
void CSMemBlock::LockInChunks(BYTE** base, unsigned short length0, BYTE** chunk0, ...) {
  if (base != nullptr) {
    *base = nullptr;
  }
  if (chunk0 != nullptr) {
    *chunk0 = nullptr;
  }
  // One lock covers the whole set of chunks, so a single Unlock ends it. If it fails, only base
  // and chunk0 have been set to null, and callers must test one of those.
  BYTE* data = m_size > 0 ? Lock() : nullptr;
  if (data == nullptr) {
    return;
  }
  if (base != nullptr) {
    *base = data;
  }
  if (chunk0 != nullptr) {
    *chunk0 = data;
  }
  // Each further chunk starts where the previous ended; a chunk that would
  // start past the data gets NULL rather than a pointer outside the block.
  va_list args;
  va_start(args, chunk0);
  // 64 bits wide, so a long run of lengths cannot wrap back to an offset inside the block.
  uint64_t offset = length0;
  for (;;) {
    // A variadic argument narrower than int arrives as an int and must be read as one.
    auto length = static_cast<unsigned short>(va_arg(args, int));
    if (length == 0) {
      break;
    }
    BYTE** chunk = va_arg(args, BYTE**);
    if (chunk != nullptr) {
      *chunk = offset < m_size ? data + offset : nullptr;
    }
    // The length counts even where the chunk pointer is null, which lets a caller skip a piece.
    offset += length;
  }
  va_end(args);
}

int32_t CSMemBlock::ReAllocate(DWORD size, DWORD options) {
  if (size == 0) {
    return CSBlockErrAlloc;
  }
  if (m_size == 0) {
    return Allocate(size, options, nullptr, 0);
  }
  // A resize may move the data, which would leave holders of a locked pointer with a stale
  // address.
  if (CSIsLocked(m_memObject) != CSMemOk) {
    return CSBlockErrLocked;
  }
  DWORD oldSize = m_size;
  // Growth passes the budget check; a shrink gives bytes back afterwards.
  if (size > oldSize && m_collection != nullptr &&
      m_collection->IncAllocation(size - oldSize) != CSBlockOk) {
    return CSBlockErrBudget;
  }
  if (CSReAllocMemory(size, CSAlignNone, m_memObject) != CSMemOk) {
    if (size > oldSize && m_collection != nullptr) {
      m_collection->DecAllocation(size - oldSize);
    }
    return CSBlockErrAlloc;
  }
  if (size < oldSize && m_collection != nullptr) {
    m_collection->DecAllocation(oldSize - size);
  }
  m_size = size;
  // Only the added bytes are cleared: growing from 10 to 20 zeroes bytes 10 to 19 and keeps the
  // first ten.
  if (size > oldSize && (m_options & CSMemOptZeroFill) != 0) {
    BYTE* data = nullptr;
    if (CSLockMemory(m_memObject, &data) == CSMemOk) {
      std::memset(data + oldSize, 0, size - oldSize);
      CSUnlockMemory(m_memObject);
    }
  }
  return CSBlockOk;
}

void CSMemBlock::Set(BYTE value) {
  BYTE* data = Lock();
  if (data != nullptr) {
    std::memset(data, value, m_size);
    Unlock();
  }
}

// Returns 1 when no lock remains, which includes a block without data, and 0 while others are
// still held. DeleteBlockPtr relies on that distinction.
int32_t CSMemBlock::Unlock() {
  if (m_size == 0 || m_memObject == nullptr) {
    return 1;
  }
  CSUnlockMemory(m_memObject);
  return CSIsLocked(m_memObject) == CSMemOk ? 1 : 0;
}

int32_t CSMemBlock::Valid() {
  return m_size > 0 && CSValidMemory(m_memObject) == CSMemOk ? 1 : 0;
}

// Finds the way back from a data address: first the memory object that holds it, then the block
// stored as that object's user pointer. Returns null if either step fails.
CSMemBlock* CSMemBlock::GetMemBlockObjPtr(const void* data) {
  CSMemObject* object = CSMemObjectFromData(data);
  if (object == nullptr) {
    return nullptr;
  }
  auto* block = static_cast<CSMemBlock*>(object->GetUserPointer());
  // The user pointer names a block only when that block names this object.
  if (block == nullptr || reinterpret_cast<uintptr_t>(block) % alignof(CSMemBlock) != 0 ||
      IsBadReadPtr(block, sizeof(CSMemBlock)) || block->m_memObject != object) {
    return nullptr;
  }
  return block;
}

// --- CSMemCollection -------------------------------------------------------------

CSMemCollection::CSMemCollection() : m_unlimited(TRUE), m_budget(0) {}

CSMemCollection::CSMemCollection(DWORD budget) : m_unlimited(FALSE), m_budget(budget) {}

CSMemCollection::~CSMemCollection() {
  DeleteAllBlocks();
  // What DeleteAllBlocks had to keep (still locked) goes with its owner; a
  // member left behind would point at a collection that no longer exists.
  while (!m_blocks.IsEmpty()) {
    CSListIterator it(m_blocks);
    // The block's destructor takes it off m_blocks through RemoveBlockFromList, so each pass
    // shortens the list and the loop ends.
    delete static_cast<CSMemBlock*>(m_blocks.Peek(it));
  }
}

void* CSMemCollection::operator new(size_t size) noexcept {
  return PlaceWithHeader(size, kTagAlive);
}

void CSMemCollection::operator delete(void* p) noexcept {
  ReleaseWithHeader(p, kTagDeleted);
}

// Compares addresses only and does not look into the block, so it can be asked about a pointer of
// unknown origin.
bool CSMemCollection::IsMember(CSMemBlock* block) {
  for (CSListIterator it(m_blocks); it.IsValid(); it.GetNext()) {
    if (m_blocks.Peek(it) == block) {
      return true;
    }
  }
  return false;
}

// Members that cannot be freed stay in the list with their bytes still charged. With several
// failures the last code is returned.
int32_t CSMemCollection::DeleteAllBlocks() {
  int32_t result = CSBlockOk;
  CSListIterator it(m_blocks);
  while (it.IsValid()) {
    auto* block = static_cast<CSMemBlock*>(m_blocks.Peek(it));
    it.GetNext(); // step on before the member leaves the list
    // Free reports CSBlockErrNoData for an empty block, which would count as a failure here and
    // keep the block.
    if (block->GetSize() != 0) {
      int32_t freed = block->Free();
      if (freed != CSBlockOk) {
        result = freed;
        continue;
      }
    }
    delete block;
  }
  return result;
}

int32_t CSMemCollection::DeleteBlock(CSMemBlock* block) {
  // Membership is settled before the block is touched, so a foreign pointer is refused without
  // being dereferenced.
  if (block == nullptr || !IsMember(block)) {
    return CSBlockErrNotMember;
  }
  if (block->GetSize() != 0) {
    if (int32_t freed = block->Free(); freed != CSBlockOk) {
      return freed;
    }
  }
  delete block;
  return CSBlockOk;
}

// Counterpart of NewBlockPtrA: it drops the one lock taken there and then deletes the block.
int32_t CSMemCollection::DeleteBlockPtr(void* data) {
  CSMemBlock* block = CSMemBlock::GetMemBlockObjPtr(data);
  if (block == nullptr || block->GetCollectionPtr() != this) {
    return CSBlockErrNotMember;
  }
  // With two locks held, Unlock leaves one and returns 0; Lock then restores the count to two, so
  // the refused call has no effect.
  if (block->Unlock() == 0) {
    block->Lock();
    return CSBlockErrLocked;
  }
  int32_t result = DeleteBlock(block);
  if (result == CSBlockErrNotMember) {
    block->Lock();
  }
  return result;
}

DWORD CSMemCollection::GetAmountAllocated() {
  return m_allocated;
}

DWORD CSMemCollection::GetAmountFree() {
  if (m_unlimited) {
    return CSGetFreeMemory();
  }
  // The amounts are unsigned, so the comparison keeps the difference from wrapping.
  return m_budget > m_allocated ? m_budget - m_allocated : 0;
}

DWORD CSMemCollection::GetTotalAmount() {
  if (!m_unlimited) {
    return m_budget;
  }
  // Free memory plus what is already handed out can exceed 32 bits; the sum is formed in 64 and
  // capped at 0xFFFFFFFF.
  uint64_t total = static_cast<uint64_t>(CSGetFreeMemory()) + m_allocated;
  return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(total);
}

// Creates a block that belongs to the collection. The budget is tested up front because the
// constructor cannot tell the caller which error occurred.
int32_t CSMemCollection::NewBlockA(DWORD size, DWORD options, CSMemBlock** out, const char* file,
                                   UINT line) {
  if (out != nullptr) {
    *out = nullptr;
  }
  if (size == 0 || out == nullptr) {
    return CSBlockErrAlloc;
  }
  // In 64 bits: a size near 2^32 must not wrap past the budget.
  if (!m_unlimited && static_cast<uint64_t>(m_allocated) + size > m_budget) {
    return CSBlockErrBudget;
  }
  auto* block = new CSMemBlock(size, this, options, file, line);
  if (block == nullptr) {
    return CSBlockErrAlloc;
  }
  // A different size means the allocation failed. Deleting the block also takes it off the list it
  // had already joined.
  if (block->GetSize() != size) {
    delete block;
    return CSBlockErrAlloc;
  }
  *out = block;
  return CSBlockOk;
}

int32_t CSMemCollection::NewBlockPtrA(DWORD size, DWORD options, void** out, const char* file,
                                      UINT line) {
  if (out != nullptr) {
    *out = nullptr;
  }
  if (size == 0 || out == nullptr) {
    return CSBlockErrAlloc;
  }
  CSMemBlock* block = nullptr;
  if (int32_t result = NewBlockA(size, options, &block, file, line); result != CSBlockOk) {
    return result;
  }
  BYTE* data = block->Lock();
  if (data == nullptr) {
    // Going through DeleteBlock returns the charged bytes and removes the member.
    DeleteBlock(block);
    return CSBlockErrAlloc;
  }
  *out = data;
  return CSBlockOk;
}

// A new iterator stands on the head, so the latest block comes first in the list. No bytes are
// charged here; Allocate does that.
int32_t CSMemCollection::AddBlockToList(CSMemBlock* block) {
  CSListIterator it(m_blocks);
  return m_blocks.Insert(it, block);
}

// Leaves the byte count alone: ~CSMemBlock has already returned the bytes when it calls this.
void CSMemCollection::RemoveBlockFromList(CSMemBlock* block) {
  for (CSListIterator it(m_blocks); it.IsValid(); it.GetNext()) {
    if (m_blocks.Peek(it) == block) {
      m_blocks.Delete(it);
      return;
    }
  }
}

int32_t CSMemCollection::IncAllocation(DWORD n) {
  // With 100 bytes allocated, a request for 0xFFFFFFA0 sums to 0x100000004; in 32 bits that would
  // be 4 and pass the budget check.
  uint64_t sum = static_cast<uint64_t>(m_allocated) + n;
  if (!m_unlimited && sum > m_budget) {
    return CSBlockErrBudget;
  }
  // An unlimited collection counts up to the 32-bit figure it reports.
  m_allocated = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(sum);
  return CSBlockOk;
}

void CSMemCollection::DecAllocation(DWORD n) {
  // Stops at zero, since a count capped by IncAllocation can be lower than the bytes later handed
  // back.
  m_allocated = n > m_allocated ? 0 : m_allocated - n;
}

// --- CSObject --------------------------------------------------------------------

void* CSObject::operator new(size_t size) noexcept {
  if (size == 0 || size > 0xFFFFFFFFu) {
    return nullptr;
  }
  // The object becomes the data of a block of its own, which stays locked for the object's
  // lifetime so that its address holds.
  auto* block = new CSMemBlock(static_cast<DWORD>(size), CSMemOptAlign8);
  if (block == nullptr) {
    return nullptr;
  }
  BYTE* data = block->GetSize() == size ? block->Lock() : nullptr;
  if (data == nullptr) {
    delete block;
  }
  return data;
}

// Same layout as the plain form, but the block is a member of the collection and the object's size
// counts against its budget.
void* CSObject::operator new(size_t size, CSMemCollection* collection) noexcept {
  if (collection == nullptr || size == 0 || size > 0xFFFFFFFFu) {
    return nullptr;
  }
  CSMemBlock* block = nullptr;
  if (collection->NewBlockA(static_cast<DWORD>(size), CSMemOptAlign8, &block, __FILE__, __LINE__) !=
      CSBlockOk) {
    return nullptr;
  }
  BYTE* data = block->Lock();
  if (data == nullptr) {
    collection->DeleteBlock(block);
  }
  return data;
}

void CSObject::operator delete(void* p) noexcept {
  if (p == nullptr) {
    return;
  }
  if (CSMemBlock* block = CSMemBlock::GetMemBlockObjPtr(p); block != nullptr) {
    // Drops the lock taken by operator new, so that Free in the block's destructor succeeds. The
    // block knows its collection, so this serves objects made with or without one.
    block->Unlock();
    delete block;
  }
}

// Called by the language when a constructor throws inside new (collection); an ordinary delete
// uses the one-argument form.
void CSObject::operator delete(void* p, CSMemCollection* /*collection*/) noexcept {
  CSObject::operator delete(p);
}
