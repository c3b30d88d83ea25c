// Memory objects: the lowest memory layer of velbase. A CSMemObject is a
// handle for one piece of memory that counts its locks, knows whether it holds
// data, a zero-size allocation or nothing, carries a signature that every
// operation checks and a user pointer naming its owner. CSHeapMemObject, made
// by CSMemObjectFactory, keeps the data on the C heap. The flat C functions
// (CSAllocMemory, CSLockMemory, ...) wrap the class; the plain memory
// utilities (fill, copy, compare, bit operations, pointer tests) sit beside
// them.
//
// Results are 0 or a code of the block -2900 to -2911 (see CSMemErr below).
// Nothing here is thread-safe: a memory object belongs to one thread at a time.
//
// Data layout of a heap object: the pointer-sized word just before the data
// holds the address of the CSMemObject, so a data pointer leads back to its
// object and owner with one load (CSGetUserPointer).
#pragma once

#include "platform/win_types.h"

#include <cstddef>

// Alignment of the data of a memory object.
enum CSMemOSAlign : int32_t {
  CSAlignNone = 0, // the heap's own alignment, no padding of ours
  CSAlign1 = 1,
  CSAlign2 = 2,
  CSAlign4 = 3,
  CSAlign8 = 4,
  CSAlign64 = 5,
};

// Result codes of the memory objects.
enum CSMemErr : int32_t {
  CSMemOk = 0,
  CSMemErrInvalid = -2900,        // NULL, wrong signature or contradictory state
  CSMemErrNotLocked = -2901,
  CSMemErrLocked = -2902,
  CSMemErrAllocated = -2903,      // already allocated (or zero-size)
  CSMemErrNotAllocated = -2904,
  CSMemErrBadAlign = -2905,       // alignment code outside 0-5
  CSMemErrAlignDiffers = -2906,   // reallocation with another alignment code
  CSMemErrNoMemory = -2907,
  CSMemErrNoPointer = -2909,      // the lock gave no pointer (or the lock count is full)
  CSMemErrDamaged = -2910,        // heap block damaged
  CSMemErrHeapDamaged = -2911,    // C heap damaged
};

class CSMemObject {
public:
  static constexpr WORD kSignature = 0xABCD;
  static constexpr WORD kLockMask = 0x3FFF;      // bits 0-13: lock count
  static constexpr WORD kAllocatedBit = 0x4000;  // bit 14
  static constexpr WORD kZeroSizeBit = 0x8000;   // bit 15
  static constexpr WORD kMaxLocks = kLockMask;

  explicit CSMemObject(void* userPointer);
  virtual ~CSMemObject();

  // size in bytes. 0 makes a zero-size allocation (locks are counted and hand
  // out a pointer that addresses no data). 0; -2900; -2903; -2905; -2907.
  int32_t Allocate(DWORD size, CSMemOSAlign code);
  // code 0 keeps the current code. 0; -2900; -2902; -2905; -2906; -2907.
  int32_t ReAllocate(DWORD size, CSMemOSAlign code);
  // Frees the data. 0; -2900; -2902 locked; -2904 not allocated.
  int32_t Dispose();
  // *out = the data (NULL on failure). 0; -2900; -2904; -2909.
  int32_t Lock(BYTE** out);
  // 0; -2900; -2901 not locked.
  int32_t Unlock();
  // 0 not locked; -2902 locked; -2900.
  int32_t IsLocked();
  // *out = size of the data in bytes. 0; -2900; -2904.
  int32_t GetSize(DWORD* out);
  // 0; -2900; -2910 when the storage is damaged.
  int32_t Valid();
  // Copies min(own size, source size) bytes from source; 0 or the first error.
  int32_t Copy(CSMemObject* source);
  void* GetUserPointer() const { return m_userPointer; }

  // The raw signature, readable without a virtual call (used to test a
  // pointer found in memory before trusting it).
  WORD Signature() const { return m_signature; }

protected:
  CSMemObject(const CSMemObject& other) = default;
  CSMemObject& operator=(const CSMemObject& other) = default;
  // Takes over every field of the source and clears its pointer, code and state.
  void MoveMembers(CSMemObject& source);

  CSMemOSAlign AlignCode() const { return m_align; }

  // Storage of a subclass, in slot order.
  virtual int32_t StorageAllocate(DWORD size) = 0;
  virtual int32_t StorageReAllocate(DWORD size) = 0;
  virtual BYTE* StorageLock() = 0;
  virtual void StorageUnlock() = 0;
  virtual int32_t StorageFree() = 0;
  virtual int32_t StorageValid() = 0;
  virtual int32_t StorageSize(DWORD* out) = 0;

private:
  bool IsValidObject() const;
  // Allocates an empty or zero-size object with the given code.
  int32_t AllocateFresh(DWORD size, CSMemOSAlign code);
  WORD LockCount() const { return static_cast<WORD>(m_state & kLockMask); }

  WORD m_state = 0;
  WORD m_signature = kSignature;
  void* m_userPointer;
  CSMemOSAlign m_align = CSAlignNone;
};

// The heap-backed memory object. The heap block holds pad + size bytes: the
// back pointer and the alignment padding in front of the data.
class CSHeapMemObject final : public CSMemObject {
public:
  explicit CSHeapMemObject(void* userPointer);
  ~CSHeapMemObject() override;
  CSHeapMemObject(const CSHeapMemObject&) = delete;
  CSHeapMemObject& operator=(const CSHeapMemObject&) = delete;

  // Bytes in front of the data for an alignment code.
  static size_t PadFor(CSMemOSAlign code);

protected:
  int32_t StorageAllocate(DWORD size) override;
  int32_t StorageReAllocate(DWORD size) override;
  BYTE* StorageLock() override;
  void StorageUnlock() override;
  int32_t StorageFree() override;
  int32_t StorageValid() override;
  int32_t StorageSize(DWORD* out) override;

private:
  BYTE* DataFor(BYTE* heap) const;

  BYTE* m_heap = nullptr;
  size_t m_heapSize = 0; // bytes asked of the heap (size + pad)
};

// A new heap memory object owned by userPointer, or NULL.
VEL_EXPORT CSMemObject* CSMemObjectFactory(void* userPointer);
// Factory, then Allocate. Without an object: *out = NULL and -2907. Otherwise
// *out = the object (also when Allocate failed: the caller disposes it).
VEL_EXPORT int32_t CSAllocMemory(DWORD size, CSMemOSAlign code, CSMemObject** out, void* userPointer);
VEL_EXPORT int32_t CSReAllocMemory(DWORD size, CSMemOSAlign code, CSMemObject* object);
// Dispose, then delete the object. A locked object is neither freed nor
// deleted (-2902): its data may still be in use through a lock.
VEL_EXPORT int32_t CSDisposeMemory(CSMemObject* object);
VEL_EXPORT int32_t CSLockMemory(CSMemObject* object, BYTE** out);
VEL_EXPORT int32_t CSUnlockMemory(CSMemObject* object);
VEL_EXPORT int32_t CSValidMemory(CSMemObject* object);
VEL_EXPORT int32_t CSIsLocked(CSMemObject* object);
VEL_EXPORT int32_t CSSizeMemory(CSMemObject* object, DWORD* out);
// The memory object whose data starts at `data` (a pointer handed out by a
// lock), or NULL when the word before it does not lead to a valid object.
VEL_EXPORT CSMemObject* CSMemObjectFromData(const void* data);
// *out = the user pointer of the object owning `data`; returns its Valid().
VEL_EXPORT int32_t CSGetUserPointer(const void* data, void** out);
// 0 when the C heap reports itself sound or empty, else -2911.
VEL_EXPORT int32_t CSValidHeap();
// Available virtual memory of the process in bytes (saturated at 32 bits).
VEL_EXPORT DWORD CSGetFreeMemory();

// Memory utilities; lengths in bytes.
VEL_EXPORT void CSZeroMemory(void* p, DWORD length);
VEL_EXPORT void CSSetMemory(void* p, DWORD length, BYTE value);
// Overlap-safe; note the order: source first.
VEL_EXPORT void CSCopyMemory(const void* source, void* destination, DWORD length);
VEL_EXPORT void* CSMoveMemory(const void* source, void* destination, DWORD length);
// Unsigned bytes: -1, 0 or 1.
VEL_EXPORT int32_t CSCompareMemory(const void* a, const void* b, DWORD length);
// destination = NOT source (may work in place).
VEL_EXPORT void CSFlipMemory(void* destination, const void* source, DWORD length);
VEL_EXPORT void CSOrMemory(void* destination, const void* source, DWORD length);
VEL_EXPORT void CSMergeOrMemory(void* destination, const void* a, const void* b, DWORD length);
// 0 when all bytes are 0 (0xFF), else the length up to and including the
// last byte that is not.
VEL_EXPORT DWORD CSIsAllZeros(const void* p, DWORD length);
VEL_EXPORT DWORD CSIsAllFFs(const void* p, DWORD length);
// Bytes from the address to the next 4 GiB boundary (2^32 - low 32 bits of
// the address), the 32-bit address space of the original.
VEL_EXPORT DWORD CSBytesLeftInSeg(const void* p);
VEL_EXPORT void* CSMakeNormalPointer(void* p, int32_t offset, int32_t ignored);
// TRUE when p is not NULL and length bytes are readable (writable).
VEL_EXPORT BOOL CSIsValidReadPtr(const void* p, DWORD length);
VEL_EXPORT BOOL CSIsValidWritePtr(void* p, DWORD length);
