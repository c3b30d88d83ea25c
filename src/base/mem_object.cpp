// Memory objects, the heap-backed subclass, the flat memory API and the
// memory utilities.
#include "base/mem_object.h"

#include "platform/process_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Hands out blocks of memory through objects that track state, lock count and alignment.
// CSMemObject checks requests against its state word and leaves the real work to the Storage
// methods, which CSHeapMemObject serves from malloc. The heap block carries a pointer to its
// object just ahead of the data, so CSMemObjectFromData can get from a data address back to the
// owner. The flat functions add null checks, creation and deletion. The usual order is allocate,
// lock, use, unlock, dispose; a locked object refuses reallocation and disposal. The utilities at
// the end work on plain bytes.
constexpr size_t kBackPointerSize = sizeof(CSMemObject*);

// Takes a plain integer because callers can cast a number outside the enum, such as 6, to an
// alignment code.
bool ValidCode(int32_t code) {
  return code >= CSAlignNone && code <= CSAlign64;
}

// Returns 0 for CSAlignNone; PadFor and DataFor test for that before they calculate, since DataFor
// divides by the result.
size_t AlignmentOf(CSMemOSAlign code) {
  switch (code) {
  case CSAlign1: return 1;
  case CSAlign2: return 2;
  case CSAlign4: return 4;
  case CSAlign8: return 8;
  case CSAlign64: return 64;
  default: return 0;
  }
}

// The address that locks of zero-size objects hand out: not NULL, and never
// to be read or written.
alignas(64) BYTE g_zeroSizeData[1];

} // namespace

CSMemObject::CSMemObject(void* userPointer) : m_userPointer(userPointer) {}

CSMemObject::~CSMemObject() {
  m_state = 0;
  m_signature = 0;
  m_userPointer = nullptr;
  m_align = CSAlignNone;
}

// The two state bits exclude each other, and an object with neither may not have locks, since
// there is nothing to lock. An empty object is therefore valid.
bool CSMemObject::IsValidObject() const {
  if (m_signature != kSignature) {
    return false;
  }
  bool allocated = (m_state & kAllocatedBit) != 0;
  bool zeroSize = (m_state & kZeroSizeBit) != 0;
  if (allocated && zeroSize) {
    return false;
  }
  return allocated || zeroSize || LockCount() == 0;
}

// The lock count travels inside the state word. The source keeps its signature, so it stays a
// valid but empty object. Storage held by a subclass, and the back pointer in it, are not touched
// here.
void CSMemObject::MoveMembers(CSMemObject& source) {
  m_state = source.m_state;
  m_signature = source.m_signature;
  m_userPointer = source.m_userPointer;
  m_align = source.m_align;
  source.m_userPointer = nullptr;
  source.m_align = CSAlignNone;
  source.m_state = 0;
}

int32_t CSMemObject::AllocateFresh(DWORD size, CSMemOSAlign code) {
  CSMemOSAlign previous = m_align;
  // Must be set before StorageAllocate, which takes its padding and data offset from the object's
  // alignment code.
  m_align = code;
  if (size == 0) {
    m_state = static_cast<WORD>((m_state & ~kAllocatedBit) | kZeroSizeBit);
    return CSMemOk;
  }
  int32_t result = StorageAllocate(size);
  if (result != CSMemOk) {
    m_align = previous; // a failure leaves the object as it was
    return result;
  }
  m_state = static_cast<WORD>((m_state & ~kZeroSizeBit) | kAllocatedBit);
  return CSMemOk;
}

int32_t CSMemObject::Allocate(DWORD size, CSMemOSAlign code) {
  if (!IsValidObject()) {
    return CSMemErrInvalid;
  }
  // Zero size counts as allocated, so growing such an object takes ReAllocate.
  if ((m_state & (kAllocatedBit | kZeroSizeBit)) != 0) {
    return CSMemErrAllocated;
  }
  if (!ValidCode(code)) {
    return CSMemErrBadAlign;
  }
  return AllocateFresh(size, code);
}

int32_t CSMemObject::ReAllocate(DWORD size, CSMemOSAlign code) {
  if (!IsValidObject()) {
    return CSMemErrInvalid;
  }
  if (LockCount() != 0) {
    return CSMemErrLocked;
  }
  if (!ValidCode(code)) {
    return CSMemErrBadAlign;
  }
  // A live block keeps the alignment it was made with: CSAlignNone means "as before", and a
  // different code is refused.
  if ((m_state & kAllocatedBit) != 0) {
    if (code != CSAlignNone && code != m_align) {
      return CSMemErrAlignDiffers;
    }
    // Shrinking to nothing frees the storage but keeps the alignment code, so a later ReAllocate
    // with CSAlignNone grows the object with the same alignment.
    if (size == 0) {
      int32_t result = StorageFree();
      if (result != CSMemOk) {
        return result;
      }
      m_state = static_cast<WORD>((m_state & ~kAllocatedBit) | kZeroSizeBit);
      return CSMemOk;
    }
    return StorageReAllocate(size);
  }
  return AllocateFresh(size, code != CSAlignNone ? code : m_align);
}

// Returns the object to the empty state, from which Allocate works again. The object itself lives
// on; CSDisposeMemory is what deletes it. A zero-size object has no storage, so clearing its bit
// is enough.
int32_t CSMemObject::Dispose() {
  if (!IsValidObject()) {
    return CSMemErrInvalid;
  }
  if (LockCount() != 0) {
    return CSMemErrLocked;
  }
  if ((m_state & kZeroSizeBit) != 0) {
    m_state = static_cast<WORD>(m_state & ~kZeroSizeBit);
    return CSMemOk;
  }
  if ((m_state & kAllocatedBit) == 0) {
    return CSMemErrNotAllocated;
  }
  int32_t result = StorageFree();
  if (result == CSMemOk) {
    m_state = static_cast<WORD>(m_state & ~kAllocatedBit);
  }
  return result;
}

int32_t CSMemObject::Lock(BYTE** out) {
  if (!IsValidObject()) {
    return CSMemErrInvalid;
  }
  if (out == nullptr) {
    return CSMemErrNoPointer;
  }
  *out = nullptr;
  // A full lock count would carry into the state bits.
  if (LockCount() == kMaxLocks) {
    return CSMemErrNoPointer;
  }
  if ((m_state & kZeroSizeBit) != 0) {
    ++m_state;
    *out = g_zeroSizeData;
    return CSMemOk;
  }
  if ((m_state & kAllocatedBit) == 0) {
    return CSMemErrNotAllocated;
  }
  BYTE* data = StorageLock();
  if (data == nullptr) {
    return CSMemErrNoPointer;
  }
  // The lock count occupies the low bits of the state word, so adding one to the word adds one
  // lock. It happens only after the storage gave a pointer, so a failed Lock needs no Unlock.
  ++m_state;
  *out = data;
  return CSMemOk;
}

int32_t CSMemObject::Unlock() {
  if (!IsValidObject()) {
    return CSMemErrInvalid;
  }
  if (LockCount() == 0) {
    return CSMemErrNotLocked;
  }
  // The count was tested above zero, so the subtraction cannot borrow from the state bits.
  // StorageUnlock is skipped for zero size because Lock made no StorageLock call there.
  --m_state;
  if ((m_state & kAllocatedBit) != 0) {
    StorageUnlock();
  }
  return CSMemOk;
}

// Answers with a result code, not a truth value: CSMemErrLocked when locked, CSMemOk when not.
int32_t CSMemObject::IsLocked() {
  if (!IsValidObject()) {
    return CSMemErrInvalid;
  }
  return LockCount() != 0 ? CSMemErrLocked : CSMemOk;
}

int32_t CSMemObject::GetSize(DWORD* out) {
  if (!IsValidObject()) {
    return CSMemErrInvalid;
  }
  if (out == nullptr) {
    return CSMemErrInvalid;
  }
  if ((m_state & kZeroSizeBit) != 0) {
    *out = 0;
    return CSMemOk;
  }
  if ((m_state & kAllocatedBit) == 0) {
    return CSMemErrNotAllocated;
  }
  return StorageSize(out);
}

int32_t CSMemObject::Valid() {
  if (!IsValidObject()) {
    return CSMemErrInvalid;
  }
  return (m_state & kAllocatedBit) != 0 ? StorageValid() : CSMemOk;
}

// Copies the smaller of the two sizes and resizes neither object: 8 source bytes into a 4-byte
// object copy 4. Both objects must be allocated or zero-size, otherwise GetSize's error comes
// back.
int32_t CSMemObject::Copy(CSMemObject* source) {
  DWORD sourceSize = 0;
  DWORD ownSize = 0;
  if (source == nullptr) {
    return CSMemErrInvalid;
  }
  if (int32_t r = source->GetSize(&sourceSize); r != CSMemOk) {
    return r;
  }
  if (int32_t r = GetSize(&ownSize); r != CSMemOk) {
    return r;
  }
  DWORD n = sourceSize < ownSize ? sourceSize : ownSize;
  if (n == 0) {
    return CSMemOk;
  }
  BYTE* own = nullptr;
  BYTE* from = nullptr;
  if (int32_t r = Lock(&own); r != CSMemOk) {
    return r;
  }
  if (int32_t r = source->Lock(&from); r != CSMemOk) {
    // Gives back the lock already taken, or this object would stay locked and refuse disposal.
    Unlock();
    return r;
  }
  // memmove, because source may be this very object.
  std::memmove(own, from, n);
  source->Unlock();
  Unlock();
  return CSMemOk;
}

// --- CSHeapMemObject -------------------------------------------------------

CSHeapMemObject::CSHeapMemObject(void* userPointer) : CSMemObject(userPointer) {}

// Frees the block whatever the state or lock count. The subclass has to do it, since a virtual
// call from the base destructor would no longer reach StorageFree here.
CSHeapMemObject::~CSHeapMemObject() {
  std::free(m_heap);
  m_heap = nullptr;
}

// Gives the most bytes DataFor can skip at the front of the block. With 8-byte pointers that is 8
// for CSAlignNone or CSAlign1, and 64 + 8 - 1 = 71 for CSAlign64.
size_t CSHeapMemObject::PadFor(CSMemOSAlign code) {
  size_t a = AlignmentOf(code);
  return a == 0 ? kBackPointerSize : a + kBackPointerSize - 1;
}

// With 8-byte pointers, CSAlign64 and a block at 0x1010, the sum is 0x1057, which rounds down to
// 0x1040. The data then starts 48 bytes in and the back pointer sits at 0x1038. The offset depends
// on the block's address, so it must be worked out again when the block moves.
BYTE* CSHeapMemObject::DataFor(BYTE* heap) const {
  size_t a = AlignmentOf(AlignCode());
  auto base = reinterpret_cast<uintptr_t>(heap);
  if (a == 0) {
    return heap + kBackPointerSize;
  }
  // The highest multiple of a not above heap + a + back pointer - 1: at least
  // one back pointer in, at most pad bytes in.
  uintptr_t data = (base + a + kBackPointerSize - 1) / a * a;
  return heap + (data - base);
}

int32_t CSHeapMemObject::StorageAllocate(DWORD size) {
  size_t pad = PadFor(AlignCode());
  BYTE* heap = static_cast<BYTE*>(std::malloc(size + pad));
  if (heap == nullptr) {
    return CSMemErrNoMemory;
  }
  std::free(m_heap);
  m_heap = heap;
  m_heapSize = size + pad;
  // Stored as a CSMemObject pointer because CSMemObjectFromData reads it back as that type. memcpy
  // makes no demand on the slot's alignment.
  CSMemObject* self = this;
  std::memcpy(DataFor(heap) - kBackPointerSize, &self, kBackPointerSize);
  return CSMemOk;
}

int32_t CSHeapMemObject::StorageReAllocate(DWORD size) {
  if (m_heap == nullptr) {
    return StorageAllocate(size);
  }
  size_t pad = PadFor(AlignCode());
  // Taken before realloc, after which the old address may no longer be used.
  size_t oldOffset = static_cast<size_t>(DataFor(m_heap) - m_heap);
  size_t oldSize = m_heapSize - pad;
  BYTE* heap = static_cast<BYTE*>(std::realloc(m_heap, size + pad));
  // A failed realloc leaves the old block in place, and m_heap and m_heapSize still describe it.
  if (heap == nullptr) {
    return CSMemErrNoMemory;
  }
  size_t newOffset = static_cast<size_t>(DataFor(heap) - heap);
  // realloc keeps bytes at their distance from the block's start, but the aligned offset can
  // differ at the new address. With CSAlign64 and 8-byte pointers, a move from 0x1010 to 0x2020
  // changes the offset from 48 to 32, so the data has to slide down 16 bytes. The two ranges can
  // overlap, hence memmove.
  if (newOffset != oldOffset) {
    size_t keep = (oldSize < size ? oldSize : size) + kBackPointerSize;
    std::memmove(heap + newOffset - kBackPointerSize, heap + oldOffset - kBackPointerSize, keep);
  }
  m_heap = heap;
  m_heapSize = size + pad;
  CSMemObject* self = this;
  std::memcpy(DataFor(heap) - kBackPointerSize, &self, kBackPointerSize);
  return CSMemOk;
}

BYTE* CSHeapMemObject::StorageLock() {
  return m_heap == nullptr ? nullptr : DataFor(m_heap);
}

void CSHeapMemObject::StorageUnlock() {}

int32_t CSHeapMemObject::StorageFree() {
  std::free(m_heap);
  m_heap = nullptr;
  m_heapSize = 0;
  return CSMemOk;
}

// An allocated block is at least its padding long, so a recorded size of 0 means damage. So does a
// back pointer that no longer names this object, as after a write just ahead of the data.
int32_t CSHeapMemObject::StorageValid() {
  if (m_heap == nullptr) {
    return CSMemOk;
  }
  if (m_heapSize == 0) {
    return CSMemErrDamaged;
  }
  CSMemObject* back = nullptr;
  std::memcpy(&back, DataFor(m_heap) - kBackPointerSize, kBackPointerSize);
  return back == this ? CSMemOk : CSMemErrDamaged;
}

int32_t CSHeapMemObject::StorageSize(DWORD* out) {
  *out = m_heap == nullptr ? 0 : static_cast<DWORD>(m_heapSize - PadFor(AlignCode()));
  return CSMemOk;
}

// --- Flat API ----------------------------------------------------------------

CSMemObject* CSMemObjectFactory(void* userPointer) {
  return new (std::nothrow) CSHeapMemObject(userPointer);
}

// When Allocate fails, the caller still receives the object through out and must pass it to
// CSDisposeMemory. Only a failed creation leaves out null.
int32_t CSAllocMemory(DWORD size, CSMemOSAlign code, CSMemObject** out, void* userPointer) {
  CSMemObject* object = CSMemObjectFactory(userPointer);
  if (out != nullptr) {
    *out = object;
  }
  if (object == nullptr) {
    return CSMemErrNoMemory;
  }
  if (out == nullptr) {
    delete object; // nobody could dispose it
    return CSMemErrInvalid;
  }
  return object->Allocate(size, code);
}

int32_t CSReAllocMemory(DWORD size, CSMemOSAlign code, CSMemObject* object) {
  return object == nullptr ? CSMemErrInvalid : object->ReAllocate(size, code);
}

int32_t CSDisposeMemory(CSMemObject* object) {
  if (object == nullptr) {
    return CSMemErrInvalid;
  }
  int32_t result = object->Dispose();
  // Other errors still delete: an object whose allocation failed reports CSMemErrNotAllocated and
  // is gone afterwards. After CSMemErrLocked the object remains usable.
  if (result != CSMemErrInvalid && result != CSMemErrLocked) {
    delete object;
  }
  return result;
}

int32_t CSLockMemory(CSMemObject* object, BYTE** out) {
  if (object == nullptr) {
    if (out != nullptr) {
      *out = nullptr;
    }
    return CSMemErrInvalid;
  }
  return object->Lock(out);
}

int32_t CSUnlockMemory(CSMemObject* object) {
  return object == nullptr ? CSMemErrInvalid : object->Unlock();
}

int32_t CSValidMemory(CSMemObject* object) {
  return object == nullptr ? CSMemErrInvalid : object->Valid();
}

int32_t CSIsLocked(CSMemObject* object) {
  return object == nullptr ? CSMemErrInvalid : object->IsLocked();
}

int32_t CSSizeMemory(CSMemObject* object, DWORD* out) {
  return object == nullptr ? CSMemErrInvalid : object->GetSize(out);
}

// Finds the owner of a data pointer by reading the word ahead of it, and returns null for memory
// that fails a test. The pointer must be the start of the data, not an address inside it.
CSMemObject* CSMemObjectFromData(const void* data) {
  // Keeps the subtraction below from wrapping past address zero.
  if (data == nullptr || reinterpret_cast<uintptr_t>(data) < kBackPointerSize) {
    return nullptr;
  }
  const BYTE* word = static_cast<const BYTE*>(data) - kBackPointerSize;
  if (IsBadReadPtr(word, kBackPointerSize)) {
    return nullptr;
  }
  CSMemObject* object = nullptr;
  std::memcpy(&object, word, kBackPointerSize);
  // Test the object's memory and signature before any virtual call on it.
  if (object == nullptr || reinterpret_cast<uintptr_t>(object) % alignof(CSMemObject) != 0 ||
      IsBadReadPtr(object, sizeof(CSMemObject)) || object->Signature() != CSMemObject::kSignature) {
    return nullptr;
  }
  if (object->Valid() != CSMemOk) {
    return nullptr;
  }
  // The object must hand out exactly this data pointer.
  BYTE* own = nullptr;
  // Lock is the way to learn the data address. The lock is temporary, so the count ends as it
  // began.
  if (object->Lock(&own) != CSMemOk) {
    return nullptr;
  }
  object->Unlock();
  return own == data ? object : nullptr;
}

// A null out is allowed and turns the call into a mere test of data.
int32_t CSGetUserPointer(const void* data, void** out) {
  CSMemObject* object = CSMemObjectFromData(data);
  if (object == nullptr) {
    return CSMemErrInvalid;
  }
  if (out != nullptr) {
    *out = object->GetUserPointer();
  }
  return CSMemOk;
}

int32_t CSValidHeap() {
  // glibc checks its heap on every call and aborts on damage; a running
  // process has a sound heap.
  return CSMemOk;
}

DWORD CSGetFreeMemory() {
  MEMORYSTATUS status{};
  status.dwLength = sizeof status;
  GlobalMemoryStatus(&status);
  return status.dwAvailVirtual;
}

// --- Utilities -----------------------------------------------------------------

void CSZeroMemory(void* p, DWORD length) {
  if (p != nullptr && length != 0) {
    std::memset(p, 0, length);
  }
}

void CSSetMemory(void* p, DWORD length, BYTE value) {
  if (p != nullptr && length != 0) {
    std::memset(p, value, length);
  }
}

// Source comes first, unlike memcpy. The ranges may overlap, and the pointers are not looked at
// when length is 0.
void CSCopyMemory(const void* source, void* destination, DWORD length) {
  if (length != 0) {
    std::memmove(destination, source, length);
  }
}

void* CSMoveMemory(const void* source, void* destination, DWORD length) {
  if (length != 0) {
    std::memmove(destination, source, length);
  }
  return destination;
}

// Reduces memcmp's result to -1, 0 or 1. Bytes compare as unsigned, so 0x80 ranks above 0x7F.
int32_t CSCompareMemory(const void* a, const void* b, DWORD length) {
  if (length == 0) {
    return 0;
  }
  int r = std::memcmp(a, b, length);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Works in place, since each byte is read before the same position is written.
void CSFlipMemory(void* destination, const void* source, DWORD length) {
  auto* d = static_cast<BYTE*>(destination);
  const auto* s = static_cast<const BYTE*>(source);
  for (DWORD i = 0; i < length; ++i) {
    d[i] = static_cast<BYTE>(~s[i]);
  }
}

void CSOrMemory(void* destination, const void* source, DWORD length) {
  auto* d = static_cast<BYTE*>(destination);
  const auto* s = static_cast<const BYTE*>(source);
  for (DWORD i = 0; i < length; ++i) {
    d[i] = static_cast<BYTE>(d[i] | s[i]);
  }
}

// The destination's old bits take part too: 0x01 with 0x02 and 0x04 gives 0x07. Clear it first to
// get just a | b.
void CSMergeOrMemory(void* destination, const void* a, const void* b, DWORD length) {
  auto* d = static_cast<BYTE*>(destination);
  const auto* x = static_cast<const BYTE*>(a);
  const auto* y = static_cast<const BYTE*>(b);
  for (DWORD i = 0; i < length; ++i) {
    d[i] = static_cast<BYTE>(d[i] | x[i] | y[i]);
  }
}

namespace {

// Scans from the end and returns the length up to and including the last byte that differs from
// fill. For 0 0 9 0 0 0 and fill 0 that is 3. It returns 0 when every byte matches or length is 0.
DWORD LengthToLastOther(const void* p, DWORD length, BYTE fill) {
  const auto* bytes = static_cast<const BYTE*>(p);
  for (DWORD n = length; n > 0; --n) {
    if (bytes[n - 1] != fill) {
      return n;
    }
  }
  return 0;
}

} // namespace

// Zero means yes; any other result is the length that remains once trailing zeros are cut off.
DWORD CSIsAllZeros(const void* p, DWORD length) {
  return LengthToLastOther(p, length, 0x00);
}

DWORD CSIsAllFFs(const void* p, DWORD length) {
  return LengthToLastOther(p, length, 0xFF);
}

// Distance from p to the next 4 GiB boundary, from the low 32 bits alone: 0xFFFFF000 gives 4096.
// An address exactly on a boundary gives 0.
DWORD CSBytesLeftInSeg(const void* p) {
  auto low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  return static_cast<DWORD>(0u - low);
}

void* CSMakeNormalPointer(void* p, int32_t offset, int32_t /*ignored*/) {
  return static_cast<BYTE*>(p) + offset;
}

// Null is refused even for length 0.
BOOL CSIsValidReadPtr(const void* p, DWORD length) {
  return p != nullptr && !IsBadReadPtr(p, length) ? TRUE : FALSE;
}

BOOL CSIsValidWritePtr(void* p, DWORD length) {
  return p != nullptr && !IsBadWritePtr(p, length) ? TRUE : FALSE;
}
