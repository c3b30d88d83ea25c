// Memory blocks, budgeted collections, the placement base class and the list
// they keep their members in.
//
// CSMemBlock: a sized block of bytes over its own memory object (whose user
// pointer names the block). CSMemCollection: a set of blocks with an optional
// byte budget, so that one print job cannot take all memory. CSObject: a base
// class whose operator new places the object inside a block. CSList and
// CSListIterator: a doubly linked list of untyped pointers, each node in its
// own memory object.
//
// Results: 0 or -100 to -105 (CSMemBlockErr); the list answers -3 when a node
// cannot be made. Nothing here takes a lock: each object belongs to one
// thread at a time.
#pragma once

#include "base/mem_object.h"
#include "platform/win_types.h"

#include <cstddef>

enum CSMemBlockErr : int32_t {
  CSBlockOk = 0,
  CSBlockErrList = -3,          // list node cannot be created
  CSBlockErrAlloc = -100,       // size 0, data already present, allocation or lock failed
  CSBlockErrShared = -101,      // shared mapping cannot be made or released
  CSBlockErrLocked = -102,
  CSBlockErrBudget = -103,      // collection budget exceeded
  CSBlockErrNoData = -104,
  CSBlockErrNotMember = -105,
};

// Options of a block allocation: bit 0 zero-fills new data; the bits of mask
// 0x4E select the alignment (exactly one of 2, 4, 8, 64; anything else gives
// byte alignment).
enum CSMemNewBlkOpt : DWORD {
  CSMemOptNone = 0x00,
  CSMemOptZeroFill = 0x01,
  CSMemOptAlign2 = 0x02,
  CSMemOptAlign4 = 0x04,
  CSMemOptAlign8 = 0x08,
  CSMemOptAlign64 = 0x40,
  CSMemOptAlignMask = 0x4E,
};

// The alignment code an options word selects.
VEL_EXPORT CSMemOSAlign CSMemAlignFromOptions(DWORD options);

class CSList;

class CSListIterator {
public:
  CSListIterator();
  explicit CSListIterator(CSList& list);
  CSListIterator(const CSListIterator& other) = default;
  CSListIterator& operator=(const CSListIterator& other) = default;

  // At the head (ordinal 0), or invalid for an empty list.
  void Initialize(CSList& list);
  CSListIterator& Head();
  CSListIterator& Tail();
  // Invalid after the tail (before the head).
  CSListIterator& GetNext();
  CSListIterator& GetPrev();
  // Moves to node n (0-based), one step when n is next to the current ordinal.
  // n must lie within the list.
  CSListIterator& operator[](int32_t n);
  BOOL IsValid() const { return m_node != nullptr; }
  BOOL IsHead() const;
  BOOL IsTail() const;
  int32_t Ord() const { return m_ordinal; }

private:
  friend class CSList;
  struct Node;
  void Invalidate() {
    m_node = nullptr;
    m_ordinal = -1;
  }

  CSList* m_list = nullptr;
  Node* m_node = nullptr;
  int32_t m_ordinal = -1;
};

class CSList {
public:
  CSList() = default;
  // Deletes every node; the items themselves are untouched.
  ~CSList();
  CSList(const CSList&) = delete;
  CSList& operator=(const CSList&) = delete;

  // A new node before (Insert) or after (Append) the iterator's node; on an
  // empty list the iterator may be invalid and moves onto the new node.
  // 0, or -3 when the node's memory cannot be had.
  int32_t Insert(CSListIterator& it, void* item);
  int32_t Append(CSListIterator& it, void* item);
  // Removes the iterator's node; the iterator moves to the successor (the new
  // tail when the tail went; invalid when the list became empty).
  void Delete(CSListIterator& it);
  // The iterator's item, then Delete.
  void* Get(CSListIterator& it);
  void* Peek(const CSListIterator& it) const;
  int32_t Count() const { return m_count; }
  BOOL IsEmpty() const { return m_count == 0 ? TRUE : FALSE; }

private:
  friend class CSListIterator;
  using Node = CSListIterator::Node;
  enum class Side { Before, After };
  int32_t Link(CSListIterator& it, void* item, Side side);
  Node* NewNode(void* item);
  static void FreeNode(Node* node);

  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  int32_t m_count = 0;
};

class CSMemCollection;

class CSMemBlock {
public:
  // Tags of the placement header in front of a block made by operator new.
  static constexpr WORD kTagAlive = 0xABEE;
  static constexpr WORD kTagDeleted = 0xFBEE;

  // A block without data and collection.
  CSMemBlock();
  // Allocated at once: Allocate (size, options, NULL, 0). A failure leaves an
  // empty block (GetSize() == 0).
  CSMemBlock(DWORD size, DWORD options);
  // Registered in the collection first, then allocated through its budget.
  // file and line are debug bookkeeping only.
  CSMemBlock(DWORD size, CSMemCollection* collection, DWORD options, const char* file, UINT line);
  CSMemBlock(const CSMemBlock&) = delete;
  CSMemBlock& operator=(const CSMemBlock&) = delete;

  // Placement in its own memory object, behind a tagged header; NULL when
  // memory cannot be had.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // The slots, in this order.
  // 0; -100 size 0, data present or no memory; -103 over the budget.
  virtual int32_t Allocate(DWORD size, DWORD options, const char* file, UINT line);
  // 0; -104 no data; -102 locked.
  virtual int32_t Free();
  virtual CSMemCollection* GetCollectionPtr();
  virtual DWORD GetSize();
  // The data, lock count + 1; NULL without data or when the lock fails.
  virtual BYTE* Lock();
  // LockInChunks (&base, length0, &chunk0, length1, &chunk1, ..., 0, NULL):
  // locks once and hands out consecutive pieces of the data; lengths are
  // passed as int (unsigned short promoted). Every pointer is NULL first.
  virtual void LockInChunks(BYTE** base, unsigned short length0, BYTE** chunk0, ...);
  // 0; -100; -102 locked; -103 over the budget.
  virtual int32_t ReAllocate(DWORD size, DWORD options);
  // Fills the whole data with the byte (nothing without data).
  virtual void Set(BYTE value);
  // 1 when the block is no longer locked afterwards, 0 while still locked.
  virtual int32_t Unlock();
  // 1 when the block has data and its memory object is sound.
  virtual int32_t Valid();
  // Frees the data (also while locked: the owner goes), leaves the collection.
  virtual ~CSMemBlock();

  // The block owning a data pointer handed out by Lock, or NULL.
  static CSMemBlock* GetMemBlockObjPtr(const void* data);

protected:
  // For CSSharedMemBlock: a block without a memory object.
  struct NoMemoryObject {};
  explicit CSMemBlock(NoMemoryObject);

  CSMemObject* m_memObject = nullptr;
  CSMemCollection* m_collection = nullptr;
  DWORD m_size = 0;
  DWORD m_options = 0;

private:
  friend class CSMemCollection;
};

class CSMemCollection {
public:
  static constexpr WORD kTagAlive = 0xACEE;
  static constexpr WORD kTagDeleted = 0xFCEE;

  // Unlimited.
  CSMemCollection();
  // Budgeted: members may hold at most budget bytes together.
  explicit CSMemCollection(DWORD budget);
  CSMemCollection(const CSMemCollection&) = delete;
  CSMemCollection& operator=(const CSMemCollection&) = delete;

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // The slots, in this order.
  // Frees and deletes every member that can be freed; 0, or the error of the
  // last member whose Free failed (that member stays).
  virtual int32_t DeleteAllBlocks();
  // 0; -105 not a member; Free's error (the block stays).
  virtual int32_t DeleteBlock(CSMemBlock* block);
  // For data from NewBlockPtrA. 0; -105; -102 still locked after one unlock.
  virtual int32_t DeleteBlockPtr(void* data);
  virtual DWORD GetAmountAllocated();
  // budget - allocated; unlimited: CSGetFreeMemory().
  virtual DWORD GetAmountFree();
  // budget; unlimited: CSGetFreeMemory() + allocated (saturated).
  virtual DWORD GetTotalAmount();
  // *out = a new member of size bytes (NULL on failure). 0; -100; -103.
  virtual int32_t NewBlockA(DWORD size, DWORD options, CSMemBlock** out, const char* file, UINT line);
  // *out = the data of a new member, locked once (NULL on failure). 0; -100; -103.
  virtual int32_t NewBlockPtrA(DWORD size, DWORD options, void** out, const char* file, UINT line);
  // Deletes every member, also those still locked: the collection owns them.
  virtual ~CSMemCollection();

  // List and budget bookkeeping of the members.
  int32_t AddBlockToList(CSMemBlock* block);
  void RemoveBlockFromList(CSMemBlock* block);
  // 0, or -103 when a budgeted collection would pass its budget.
  int32_t IncAllocation(DWORD n);
  void DecAllocation(DWORD n);

  BOOL IsUnlimited() const { return m_unlimited; }

private:
  bool IsMember(CSMemBlock* block);

  BOOL m_unlimited;
  CSList m_blocks; // newest first
  DWORD m_budget;
  DWORD m_allocated = 0;
};

// Base class of objects that live in blocks. The object stays locked for its
// whole life and is released by operator delete.
class CSObject {
public:
  // In a free block of 8-byte (pointer) alignment; NULL when memory cannot be had.
  static void* operator new(size_t size) noexcept;
  // In a member block of the collection; NULL when that fails.
  static void* operator new(size_t size, CSMemCollection* collection) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, CSMemCollection* collection) noexcept;
};
