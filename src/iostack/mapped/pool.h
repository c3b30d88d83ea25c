// The offset-linked pool allocator that lives inside a shared area.
//
// Every link in the pool is an offset, so each process may map the area at
// its own address. All fields are read and written through bounds-checked
// accessors: an offset that points outside the pool (or into memory that is
// not committed) makes the operation fail instead of touching that memory.
// Nothing here locks; callers hold the area mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vel::mapped {

inline constexpr uint32_t kBlockSize = 65536;

// Bits of the pool's flags word.
namespace pool_flags {
inline constexpr uint32_t kBestFit = 0x00000002;
inline constexpr uint32_t kGrows = 0x00000010;
inline constexpr uint32_t kZeroFill = 0x00010000;
inline constexpr uint32_t kGuardWords = 0x00100000;
inline constexpr uint32_t kBlockMap = 0x00200000;
inline constexpr uint32_t kWalkFreeList = 0x00400000;
inline constexpr uint32_t kFillFreed = 0x00800000;
} // namespace pool_flags

// Block map values besides byte counts.
inline constexpr int32_t kBlockJustCommitted = -1;
inline constexpr int32_t kBlockToDecommit = -2;
inline constexpr int32_t kBlockNotCommitted = -3;

inline constexpr uint32_t kGuardBytes = 32;
inline constexpr uint8_t kGuardBefore = 0xAA;
inline constexpr uint8_t kGuardAfter = 0xBB;
inline constexpr uint8_t kFreedFill = 0xEE;

// Layout of a pool header in shared memory. Only used for its offsets and
// size: fields are reached through the accessors, never through a pointer to
// this struct.
struct ChunkDescriptor {
  uint32_t chunk;    // offset of the key chunk from the area base, 0 = none
  uint16_t freeBytes;
  uint16_t usedBytes;
};
static_assert(sizeof(ChunkDescriptor) == 8);

struct MemPoolHeader {
  uint32_t nextPool;       // area offset of the next pool in the list holding this one
  uint32_t poolSize;
  uint32_t committed;
  uint32_t selfOffset;     // area offset of this header
  uint32_t nameOffset;     // from this header, 0 = no name
  uint16_t poolIndex;
  uint16_t unused;
  uint32_t blockCount;     // 0 without block map
  ChunkDescriptor ownDescriptor;
  uint32_t descriptorArray;  // area offset of 32 ChunkDescriptor
  uint32_t keyTable;         // area offset of 64 array offsets
  uint32_t highestBlock;     // from this header
  uint32_t firstFree;        // from this header
  uint32_t largestFree;      // from this header
  uint32_t freeBytes;
  uint32_t flags;
  uint32_t namedPools;       // area offset
  uint32_t lockPools;        // area offset
  // followed by the block map (int32 per block) and the name
};
static_assert(sizeof(MemPoolHeader) == 72);
static_assert(offsetof(MemPoolHeader, poolSize) == 4);
static_assert(offsetof(MemPoolHeader, committed) == 8);
static_assert(offsetof(MemPoolHeader, selfOffset) == 12);
static_assert(offsetof(MemPoolHeader, nameOffset) == 16);
static_assert(offsetof(MemPoolHeader, poolIndex) == 20);
static_assert(offsetof(MemPoolHeader, blockCount) == 24);
static_assert(offsetof(MemPoolHeader, ownDescriptor) == 28);
static_assert(offsetof(MemPoolHeader, descriptorArray) == 36);
static_assert(offsetof(MemPoolHeader, keyTable) == 40);
static_assert(offsetof(MemPoolHeader, highestBlock) == 44);
static_assert(offsetof(MemPoolHeader, firstFree) == 48);
static_assert(offsetof(MemPoolHeader, largestFree) == 52);
static_assert(offsetof(MemPoolHeader, freeBytes) == 56);
static_assert(offsetof(MemPoolHeader, flags) == 60);
static_assert(offsetof(MemPoolHeader, namedPools) == 64);
static_assert(offsetof(MemPoolHeader, lockPools) == 68);

namespace hdr {
inline constexpr uint32_t kNextPool = offsetof(MemPoolHeader, nextPool);
inline constexpr uint32_t kPoolSize = offsetof(MemPoolHeader, poolSize);
inline constexpr uint32_t kCommitted = offsetof(MemPoolHeader, committed);
inline constexpr uint32_t kSelf = offsetof(MemPoolHeader, selfOffset);
inline constexpr uint32_t kName = offsetof(MemPoolHeader, nameOffset);
inline constexpr uint32_t kIndex = offsetof(MemPoolHeader, poolIndex);
inline constexpr uint32_t kBlockCount = offsetof(MemPoolHeader, blockCount);
inline constexpr uint32_t kOwnDescriptor = offsetof(MemPoolHeader, ownDescriptor);
inline constexpr uint32_t kDescriptorArray = offsetof(MemPoolHeader, descriptorArray);
inline constexpr uint32_t kKeyTable = offsetof(MemPoolHeader, keyTable);
inline constexpr uint32_t kHighestBlock = offsetof(MemPoolHeader, highestBlock);
inline constexpr uint32_t kFirstFree = offsetof(MemPoolHeader, firstFree);
inline constexpr uint32_t kLargest = offsetof(MemPoolHeader, largestFree);
inline constexpr uint32_t kFreeBytes = offsetof(MemPoolHeader, freeBytes);
inline constexpr uint32_t kFlags = offsetof(MemPoolHeader, flags);
inline constexpr uint32_t kNamedPools = offsetof(MemPoolHeader, namedPools);
inline constexpr uint32_t kLockPools = offsetof(MemPoolHeader, lockPools);
inline constexpr uint32_t kBlockMap = sizeof(MemPoolHeader);
} // namespace hdr

// The memory an area lives in: `reserved` bytes of address space at `base`,
// committed in 64 KB blocks through the two hooks.
class AreaMemory {
public:
  AreaMemory(uint8_t* base, uint32_t reserved) : m_base(base), m_reserved(reserved) {}
  virtual ~AreaMemory() = default;
  AreaMemory(const AreaMemory&) = delete;
  AreaMemory& operator=(const AreaMemory&) = delete;

  // `offset` and `length` are multiples of kBlockSize inside the reservation.
  virtual bool commit(uint32_t offset, uint32_t length) = 0;
  virtual bool decommit(uint32_t offset, uint32_t length) = 0;

  uint8_t* base() const { return m_base; }
  uint32_t reserved() const { return m_reserved; }

  // Bounds- and commit-checked access to the area. A failed check answers 0
  // (or does nothing) and returns false from the bool forms.
  bool readable(uint32_t offset, uint64_t length) const;
  bool load32(uint32_t offset, uint32_t& out) const;
  bool load16(uint32_t offset, uint16_t& out) const;
  bool store32(uint32_t offset, uint32_t value);
  bool store16(uint32_t offset, uint16_t value);
  bool fill(uint32_t offset, uint32_t length, uint8_t value);
  bool copy(uint32_t to, uint32_t from, uint32_t length);
  uint8_t* at(uint32_t offset) const { return m_base + offset; }

  // Set when any access failed its check since the last clearFault().
  bool faulted() const { return m_faulted; }
  void clearFault() { m_faulted = false; }

private:
  uint8_t* m_base;
  uint32_t m_reserved;
  mutable bool m_faulted = false;
};

// One pool inside an area: the main pool (header at offset 0) or an inner
// pool allocated from another pool. Offsets taken and returned are counted
// from the area base.
class Pool {
public:
  Pool(AreaMemory& area, uint32_t headerOffset) : m_area(area), m_hdr(headerOffset) {}

  // Sets up the main pool at the area base: commits the first block.
  // `maxSize` at least kBlockSize; `flags` get kGrows.
  static bool createMain(AreaMemory& area, uint32_t maxSize, std::string_view name, uint32_t flags);
  // Sets up a pool of `size` usable bytes inside `parent`; 0 on failure,
  // else the area offset of its header.
  static uint32_t createInner(Pool& parent, uint32_t size, std::string_view name, uint32_t flags,
                              uint16_t index);

  // Area offset of the data of a new allocation of `size` bytes; 0 when the
  // pool cannot give it.
  uint32_t allocate(uint32_t size);
  // Frees the allocation whose data starts at `dataOffset`. An offset that is
  // not an allocation of this pool is refused (false) and changes nothing.
  bool free(uint32_t dataOffset);
  // New data offset, 0 on failure (the old allocation is then untouched).
  uint32_t reallocate(uint32_t dataOffset, uint32_t size);
  // Usable bytes of an allocation, 0 when `dataOffset` is not one.
  uint32_t usableSize(uint32_t dataOffset) const;

  uint32_t headerOffset() const { return m_hdr; }
  uint32_t field(uint32_t fieldOffset) const;
  uint16_t field16(uint32_t fieldOffset) const;
  void setField(uint32_t fieldOffset, uint32_t value);
  int32_t blockMapEntry(uint32_t block) const;
  bool isMain() const { return m_hdr == 0; }
  // Bytes from the header to the end of the pool.
  uint32_t extent() const;
  // Size of the header with its block map and name, rounded to 8.
  uint32_t headerSize() const;

  // Checks every invariant of the pool; returns "" when it holds, else a
  // description of the first broken one. Changes nothing.
  std::string check() const;

private:
  uint32_t need(uint32_t size, bool& ok) const;
  bool commitMoreMemory();
  bool freeChunk(uint32_t chunk, uint32_t dataOffsetForChecks);
  bool validateAllocated(uint32_t chunk, uint32_t& size) const;
  void findLargest();
  void walkFreeList() const;
  void addToBlockMap(uint32_t chunk, uint32_t size, int32_t sign);
  void cutBlocksOutOfFreeList();
  void enforceBlockDecommits();
  uint32_t abs(uint32_t rel) const { return m_hdr + rel; }

  AreaMemory& m_area;
  uint32_t m_hdr;
};

} // namespace vel::mapped
