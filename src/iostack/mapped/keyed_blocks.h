// The key directory of an area: key chunks, descriptor arrays, lock records
// and lock-entry pools, all in the area's shared memory. Every operation
// here runs under the area mutex and never waits; the exports in
// keyed_blocks.cpp add the waits. Private to velmapped.
#pragma once

#include "pool.h"

#include "velmapped/velmapped.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vel::mapped {

// Layouts in shared memory (offsets only; reached through the accessors).
struct KeyEntry {
  uint16_t length;     // name length + 17, fixed when first placed
  uint16_t refCount;   // 0 for anonymous blocks
  uint16_t slots;      // LockEntry slots
  uint16_t unused;
  uint32_t lockArray;  // area offset
  uint32_t data;       // area offset; 0 = the entry is free
  // followed by the NUL-terminated name
};
static_assert(sizeof(KeyEntry) == 16);
static_assert(offsetof(KeyEntry, refCount) == 2);
static_assert(offsetof(KeyEntry, slots) == 4);
static_assert(offsetof(KeyEntry, lockArray) == 8);
static_assert(offsetof(KeyEntry, data) == 12);

struct LockEntry {
  uint32_t threadId;  // 0 = free slot
  int16_t count;      // > 0 locks held; 0 referenced; -4 reallocating or freeing
  uint16_t unused;
};
static_assert(sizeof(LockEntry) == 8);

namespace key {
inline constexpr uint32_t kLength = offsetof(KeyEntry, length);
inline constexpr uint32_t kRefCount = offsetof(KeyEntry, refCount);
inline constexpr uint32_t kSlots = offsetof(KeyEntry, slots);
inline constexpr uint32_t kLockArray = offsetof(KeyEntry, lockArray);
inline constexpr uint32_t kData = offsetof(KeyEntry, data);
inline constexpr uint32_t kName = sizeof(KeyEntry);
inline constexpr uint32_t kOverhead = sizeof(KeyEntry) + 1;  // 17: header and NUL

inline constexpr uint32_t kChunkSize = 256;
inline constexpr uint32_t kChunkUsable = 240;  // entries end within these bytes
inline constexpr uint32_t kDescriptorsPerArray = 32;
inline constexpr uint32_t kTableSlots = 64;
inline constexpr uint32_t kArrayBytes = kDescriptorsPerArray * sizeof(ChunkDescriptor);
inline constexpr uint32_t kTableBytes = kTableSlots * 4;

inline constexpr int16_t kReallocating = -4;
inline constexpr int16_t kMaxLockCount = 32767;
inline constexpr uint16_t kInitialSlots = 2;
inline constexpr uint16_t kSlotGrowth = 2;
// Lock arrays: a u16 pool index, then the slots.
inline constexpr uint32_t kArrayHeader = 2;

inline constexpr uint32_t kLockPoolSize = 2048;
inline constexpr uint32_t kLockPoolFlags = 0x410000;
} // namespace key

// Handle fields.
inline constexpr uint32_t handleArrayBits(MemBlockHandle h) { return h & 0x7FF; }
inline constexpr uint32_t handleDescriptorBits(MemBlockHandle h) { return (h >> 11) & 0x7FF; }
inline constexpr uint32_t handleOrdinalBits(MemBlockHandle h) { return h >> 22; }
inline constexpr MemBlockHandle makeBlockHandle(uint32_t arrayBits, uint32_t descriptorBits, uint32_t ordinal) {
  return (ordinal + 1) << 22 | descriptorBits << 11 | arrayBits;
}

struct EntryRef {
  uint32_t entry = 0;       // area offset of the KeyEntry
  uint32_t descriptor = 0;  // area offset of its ChunkDescriptor
  MemBlockHandle handle = 0;
};

// What a scan of a block's lock records found for the calling thread.
struct LockScan {
  int callerSlot = -1;
  int16_t callerCount = 0;
  bool otherReallocating = false;  // another thread is at -4
  bool otherHolds = false;         // another thread holds a non-zero count
  int freeSlot = -1;
};

class KeyDirectory {
public:
  explicit KeyDirectory(AreaMemory& area) : m_area(area), m_main(area, 0) {}

  bool resolve(MemBlockHandle handle, EntryRef& out) const;
  bool find(std::string_view name, EntryRef& out) const;
  // Places a new entry with `size` bytes of data and a lock array whose first
  // slot is {threadId, 0}; the handle, or 0.
  MemBlockHandle place(uint32_t size, std::string_view name, uint32_t threadId);
  // Frees a live entry, its data and lock array, and the directory parts it
  // leaves empty.
  void freeEntry(const EntryRef& ref);

  LockScan scan(uint32_t entry, uint32_t threadId) const;
  // The caller's record: existing, or created when `create` (growing the
  // array when no slot is free). -1 when there is none.
  int takeRecord(uint32_t entry, uint32_t threadId, bool create);
  int16_t count(uint32_t entry, int slot) const;
  void setCount(uint32_t entry, int slot, int16_t value);
  uint32_t slotThread(uint32_t entry, int slot) const;
  void releaseSlot(uint32_t entry, int slot);
  uint16_t refCount(uint32_t entry) const;
  void setRefCount(uint32_t entry, uint16_t value);
  uint32_t data(uint32_t entry) const;
  void setData(uint32_t entry, uint32_t offset);
  uint16_t slots(uint32_t entry) const;

  // A thread that holds a non-zero count on some block while another thread
  // is reallocating or freeing it, as described for the deadlock check.
  bool deadlockVerdict(uint32_t threadId) const;

  // Calls fn(EntryRef) for every live entry in directory order.
  template <class Fn>
  void forEachLive(Fn fn) const;

private:
  uint32_t descriptorAt(uint32_t arrayBits, uint32_t descriptorBits) const;
  bool tryDescriptor(uint32_t descriptor, uint32_t arrayBits, uint32_t descriptorBits, uint32_t size,
                     std::string_view name, uint32_t threadId, MemBlockHandle& out, bool& failed);
  uint32_t newCleared(uint32_t bytes);
  uint32_t allocLockArray(uint16_t slots);
  void freeLockArray(uint32_t array);
  void tidyDirectory();

  AreaMemory& m_area;
  Pool m_main;
};

template <class Fn>
void KeyDirectory::forEachLive(Fn fn) const {
  auto walkChunk = [&](uint32_t descriptor, uint32_t arrayBits, uint32_t descriptorBits) {
    uint32_t chunk = 0;
    uint16_t used = 0;
    if (!m_area.load32(descriptor, chunk) || chunk == 0 || !m_area.load16(descriptor + 6, used)) {
      return;
    }
    uint32_t pos = 0;
    for (uint32_t ordinal = 0; pos < used && pos < key::kChunkUsable; ++ordinal) {
      uint16_t length = 0;
      uint32_t d = 0;
      if (!m_area.load16(chunk + pos, length) || length < key::kOverhead || !m_area.load32(chunk + pos + key::kData, d)) {
        return;
      }
      if (d != 0) {
        fn(EntryRef{chunk + pos, descriptor, makeBlockHandle(arrayBits, descriptorBits, ordinal)});
      }
      pos += length;
    }
  };
  walkChunk(hdr::kOwnDescriptor, 0, 0);
  uint32_t array = m_main.field(hdr::kDescriptorArray);
  if (array != 0) {
    for (uint32_t i = 0; i < key::kDescriptorsPerArray; ++i) {
      walkChunk(array + 8 * i, 0, i + 1);
    }
  }
  uint32_t table = m_main.field(hdr::kKeyTable);
  if (table != 0) {
    for (uint32_t t = 0; t < key::kTableSlots; ++t) {
      uint32_t a = 0;
      if (!m_area.load32(table + 4 * t, a) || a == 0) {
        continue;
      }
      for (uint32_t i = 0; i < key::kDescriptorsPerArray; ++i) {
        walkChunk(a + 8 * i, t + 1, i + 1);
      }
    }
  }
}

} // namespace vel::mapped
