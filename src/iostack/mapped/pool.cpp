// The offset-linked pool allocator of a shared area: set-up, allocation with
// block commits, freeing with block-map bookkeeping and decommits, and the
// consistency checker.
#include "pool.h"

#include "mapped_debug.h"

#include "platform/byte_order.h"
#include "platform/win_error.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vel::mapped {
namespace {

// Adding 7 and clearing the low three bits rounds up: 13 becomes 20 and then 16, while 16 stays
// 16.
constexpr uint64_t round8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }
constexpr uint64_t roundBlock(uint64_t v) { return (v + kBlockSize - 1) / kBlockSize * kBlockSize; }
// The smallest free chunk: size word and link.
constexpr uint32_t kMinChunk = 8;

} // namespace

// ---------------------------------------------------------------------------
// Checked access

bool AreaMemory::readable(uint32_t offset, uint64_t length) const {
  // Gate for the checked accesses below: a range passes when it lies in the reservation, inside
  // the main pool and in committed blocks. Refusing a non-empty range sets m_faulted, so a caller
  // can run several accesses and test faulted() once at the end. An empty range touches no memory
  // and may even start right at the end of the reservation.
  if (length == 0) {
    return offset <= m_reserved;
  }
  // Summed in 64 bits: offset 0xFFFFFFFE with length 4 would wrap to 2 in 32 bits and pass.
  if (uint64_t{offset} + length > m_reserved) {
    m_faulted = true;
    return false;
  }
  // The main pool header describes what is committed. Block 0 holds it and
  // stays committed while the area lives.
  uint32_t poolSize = loadLE32(m_base + hdr::kPoolSize);
  uint32_t flags = loadLE32(m_base + hdr::kFlags);
  if (poolSize == 0 || uint64_t{offset} + length > poolSize) {
    m_faulted = true;
    return false;
  }
  uint32_t first = offset / kBlockSize;
  auto last = static_cast<uint32_t>((uint64_t{offset} + length - 1) / kBlockSize);
  if (first == 0 && last == 0) {
    return true;
  }
  if ((flags & pool_flags::kBlockMap) != 0) {
    uint32_t blocks = loadLE32(m_base + hdr::kBlockCount);
    for (uint32_t b = first; b <= last; ++b) {
      // The map is read through the bare base pointer, so the entry itself must also lie inside
      // block 0, the one block known to be committed.
      if (b >= blocks || hdr::kBlockMap + 4 * uint64_t{b} + 4 > kBlockSize) {
        m_faulted = true;
        return false;
      }
      auto entry = static_cast<int32_t>(loadLE32(m_base + hdr::kBlockMap + 4 * b));
      if (entry == kBlockNotCommitted) {
        m_faulted = true;
        return false;
      }
    }
    return true;
  }
  // Without a map the committed blocks form one run from offset 0, and kHighestBlock holds the
  // offset of the last one. With 0 there, only the first kBlockSize bytes are readable.
  uint64_t committedEnd = uint64_t{loadLE32(m_base + hdr::kHighestBlock)} + kBlockSize;
  if (uint64_t{offset} + length > committedEnd) {
    m_faulted = true;
    return false;
  }
  return true;
}

// A refused load yields 0, which the free-list walks read as the end of the list, so an unreadable
// link stops a loop instead of feeding it a stale value.
bool AreaMemory::load32(uint32_t offset, uint32_t& out) const {
  if (!readable(offset, 4)) {
    out = 0;
    return false;
  }
  out = loadLE32(m_base + offset);
  return true;
}

bool AreaMemory::load16(uint32_t offset, uint16_t& out) const {
  if (!readable(offset, 2)) {
    out = 0;
    return false;
  }
  out = loadLE16(m_base + offset);
  return true;
}

bool AreaMemory::store32(uint32_t offset, uint32_t value) {
  if (!readable(offset, 4)) {
    return false;
  }
  storeLE32(m_base + offset, value);
  return true;
}

bool AreaMemory::store16(uint32_t offset, uint16_t value) {
  if (!readable(offset, 2)) {
    return false;
  }
  storeLE16(m_base + offset, value);
  return true;
}

bool AreaMemory::fill(uint32_t offset, uint32_t length, uint8_t value) {
  if (length == 0) {
    return true;
  }
  if (!readable(offset, length)) {
    return false;
  }
  std::memset(m_base + offset, value, length);
  return true;
}

bool AreaMemory::copy(uint32_t to, uint32_t from, uint32_t length) {
  if (length == 0) {
    return true;
  }
  if (!readable(to, length) || !readable(from, length)) {
    return false;
  }
  std::memmove(m_base + to, m_base + from, length);
  return true;
}

// ---------------------------------------------------------------------------
// Header fields

uint32_t Pool::field(uint32_t fieldOffset) const {
  // Field offsets count from this pool's header and abs() turns them into area offsets, so main
  // and inner pools share the code. An unreadable field comes back as 0.
  uint32_t v = 0;
  m_area.load32(abs(fieldOffset), v);
  return v;
}

uint16_t Pool::field16(uint32_t fieldOffset) const {
  uint16_t v = 0;
  m_area.load16(abs(fieldOffset), v);
  return v;
}

void Pool::setField(uint32_t fieldOffset, uint32_t value) { m_area.store32(abs(fieldOffset), value); }

int32_t Pool::blockMapEntry(uint32_t block) const {
  if (block >= field(hdr::kBlockCount)) {
    return kBlockNotCommitted;
  }
  return static_cast<int32_t>(field(hdr::kBlockMap + 4 * block));
}

uint32_t Pool::headerSize() const {
  // The size is not stored but derived again from the name: offset 100 with 4 characters gives
  // round8(105) = 112. It must agree with the sums in createMain() and createInner(), which place
  // the first chunk there.
  uint32_t nameOff = field(hdr::kName);
  if (nameOff == 0) {
    return static_cast<uint32_t>(round8(sizeof(MemPoolHeader)));
  }
  uint32_t len = 0;
  const uint32_t limit = kBlockSize;
  while (nameOff + len < limit && m_area.readable(abs(nameOff + len), 1) &&
         *m_area.at(abs(nameOff + len)) != 0) {
    ++len;
  }
  return static_cast<uint32_t>(round8(uint64_t{nameOff} + len + 1));
}

uint32_t Pool::extent() const {
  // kPoolSize of the main pool includes the header, while that of an inner pool counts only the
  // usable bytes, hence the addition.
  if (isMain()) {
    return field(hdr::kPoolSize);
  }
  return headerSize() + field(hdr::kPoolSize);
}

// ---------------------------------------------------------------------------
// Set-up

bool Pool::createMain(AreaMemory& area, uint32_t maxSize, std::string_view name, uint32_t flags) {
  // Lays out the first block as header, optional block map, name and one free chunk filling the
  // rest. The fields are written through the bare pointer because the checked stores depend on the
  // very header being built here.
  if (maxSize < kBlockSize) {
    return false;
  }
  uint64_t poolSize = roundBlock(maxSize);
  if (poolSize > area.reserved()) {
    return false;
  }
  flags |= pool_flags::kGrows;
  // Room for the map never falls below the block count: two and a half blocks need 3 entries and
  // get 3, exactly two blocks need 2 and get 3.
  uint64_t room = uint64_t{maxSize} / kBlockSize + 1;
  uint64_t counted = sizeof(MemPoolHeader) + ((flags & pool_flags::kBlockMap) != 0 ? 4 * room : 0);
  uint64_t headerSize = round8(counted + name.size() + 1);
  // The header lives in the first block, which must also hold a chunk.
  if (headerSize + kMinChunk > kBlockSize) {
    memDebug(kDebugErrors, "AP: header of %lu bytes does not fit the first block\n",
             static_cast<unsigned long>(headerSize));
    return false;
  }
  if (!area.commit(0, kBlockSize)) {
    memDebug(kDebugErrors, "AP: VirtualAlloc failed; gle = %ld\n", static_cast<long>(GetLastError()));
    return false;
  }
  uint8_t* b = area.base();
  std::memset(b, 0, static_cast<size_t>(headerSize));
  storeLE32(b + hdr::kPoolSize, static_cast<uint32_t>(poolSize));
  storeLE32(b + hdr::kCommitted, kBlockSize);
  storeLE32(b + hdr::kFlags, flags);
  storeLE32(b + hdr::kBlockCount,
            (flags & pool_flags::kBlockMap) != 0 ? static_cast<uint32_t>(poolSize / kBlockSize) : 0);
  if ((flags & pool_flags::kBlockMap) != 0) {
    // Block 0 starts with the header bytes up to the name as its count. No free takes them off
    // again, so releasing the last allocation does not mark the block with the header for
    // decommit.
    storeLE32(b + hdr::kBlockMap, static_cast<uint32_t>(counted));
    for (uint64_t i = 1; i < room; ++i) {
      storeLE32(b + hdr::kBlockMap + 4 * i, static_cast<uint32_t>(kBlockNotCommitted));
    }
  }
  // Set even for an empty name, since check() takes the header's counted size from this field.
  storeLE32(b + hdr::kName, static_cast<uint32_t>(counted));
  std::memcpy(b + counted, name.data(), name.size());
  auto first = static_cast<uint32_t>(headerSize);
  // One chunk spans the rest of the block: the size word, then a link of 0, which ends the list.
  // Offset 0 can serve as the end mark because the header occupies it.
  storeLE32(b + first, kBlockSize - first);
  storeLE32(b + first + 4, 0);
  storeLE32(b + hdr::kFirstFree, first);
  storeLE32(b + hdr::kLargest, first);
  storeLE32(b + hdr::kFreeBytes, kBlockSize - first);
  return true;
}

// Carves the pool out of the parent as a single allocation and returns the area offset of its
// header, or 0 on failure. The parent counts the whole piece as allocated; chunks inside are
// addressed relative to the inner header.
uint32_t Pool::createInner(Pool& parent, uint32_t size, std::string_view name, uint32_t flags,
                           uint16_t index) {
  // An inner pool lives in committed memory of its parent and never grows.
  flags &= ~(pool_flags::kGrows | pool_flags::kBlockMap);
  uint64_t usable = round8(size);
  uint64_t headerSize = round8(sizeof(MemPoolHeader) + (name.empty() ? 0 : name.size() + 1));
  // Tested in 64 bits before the cast, so a size near 2^32 fails instead of shrinking to a small
  // allocation. A size of 0 fails too, being below kMinChunk.
  if (usable < kMinChunk || usable + headerSize > 0xFFFF0000u) {
    return 0;
  }
  uint32_t at = parent.allocate(static_cast<uint32_t>(usable + headerSize));
  if (at == 0) {
    return 0;
  }
  AreaMemory& area = parent.m_area;
  if (!area.fill(at, static_cast<uint32_t>(headerSize), 0)) {
    parent.free(at);
    return 0;
  }
  uint8_t* b = area.at(at);
  storeLE32(b + hdr::kPoolSize, static_cast<uint32_t>(usable));
  storeLE32(b + hdr::kCommitted, static_cast<uint32_t>(usable));
  storeLE32(b + hdr::kSelf, at);
  storeLE16(b + hdr::kIndex, index);
  storeLE32(b + hdr::kHighestBlock, at);
  storeLE32(b + hdr::kFlags, flags);
  if (!name.empty()) {
    storeLE32(b + hdr::kName, sizeof(MemPoolHeader));
    std::memcpy(b + sizeof(MemPoolHeader), name.data(), name.size());
  }
  auto first = static_cast<uint32_t>(headerSize);
  storeLE32(b + first, static_cast<uint32_t>(usable));
  storeLE32(b + first + 4, 0);
  storeLE32(b + hdr::kFirstFree, first);
  storeLE32(b + hdr::kLargest, first);
  storeLE32(b + hdr::kFreeBytes, static_cast<uint32_t>(usable));
  return at;
}

// ---------------------------------------------------------------------------
// Allocation

uint32_t Pool::need(uint32_t size, bool& ok) const {
  // Four bytes go to the size word before rounding: a request of 10 takes round8(14) = 16 bytes, a
  // request of 0 takes 8. Guard bytes for both ends come on top.
  uint64_t n = round8(uint64_t{size} + 4);
  if ((field(hdr::kFlags) & pool_flags::kGuardWords) != 0) {
    n += 2 * kGuardBytes;
  }
  // Sizes near 2^32 must not wrap: anything beyond the pool cannot be given.
  ok = n <= extent();
  return ok ? static_cast<uint32_t>(n) : 0;
}

uint32_t Pool::allocate(uint32_t size) {
  m_area.clearFault();
  bool ok = false;
  uint32_t want = need(size, ok);
  if (!ok) {
    return 0;
  }
  const uint32_t flags = field(hdr::kFlags);
  auto chunkSize = [&](uint32_t c) {
    uint32_t s = 0;
    m_area.load32(abs(c), s);
    return s;
  };
  while (true) {
    // kLargest tells whether a fit exists without walking the list. Each round commits one block,
    // which freeChunk() joins to a free chunk ending where the block starts, so several rounds can
    // build a chunk bigger than a block. The loop gives up when commitMoreMemory() fails.
    uint32_t largest = field(hdr::kLargest);
    if (largest != 0 && chunkSize(largest) >= want) {
      break;
    }
    if (!isMain() || (flags & pool_flags::kGrows) == 0 || !commitMoreMemory()) {
      return 0;
    }
  }

  const uint32_t ext = extent();
  const uint32_t minStart = headerSize();
  uint32_t prev = 0;
  uint32_t cur = field(hdr::kFirstFree);
  uint32_t chosen = 0;
  uint32_t chosenPrev = 0;
  uint32_t chosenSize = 0;
  uint32_t lowest = minStart;
  // Each chunk must start at or above the end of the one before, so offsets rise and the walk ends
  // even on a damaged list. These checks run before the chosen chunk is cut.
  while (cur != 0) {
    uint32_t s = chunkSize(cur);
    uint32_t next = 0;
    m_area.load32(abs(cur + 4), next);
    if (m_area.faulted() || cur < lowest || cur % 8 != 0 || s < kMinChunk || s % 8 != 0 ||
        uint64_t{cur} + s > ext || (next != 0 && next < cur + s)) {
      memDebug(kDebugErrors, "AMM: damaged free list at 0x%lX\n", static_cast<unsigned long>(cur));
      return 0;
    }
    // For a need of 24 and free chunks of 40, 24 and 32 in address order, first fit stops at the
    // 40, while best fit walks on and takes the 24. The strict comparison keeps the lowest of
    // equal sizes.
    if (s >= want && (chosen == 0 || ((flags & pool_flags::kBestFit) != 0 && s < chosenSize))) {
      chosen = cur;
      chosenPrev = prev;
      chosenSize = s;
      if ((flags & pool_flags::kBestFit) == 0) {
        break;
      }
    }
    lowest = cur + s;
    prev = cur;
    cur = next;
  }
  if (chosen == 0) {
    return 0;
  }
  uint32_t next = 0;
  m_area.load32(abs(chosen + 4), next);
  uint32_t replacement = next;
  // The tail becomes a free chunk only when it exceeds kMinChunk: 40 for a need of 24 leaves a
  // chunk of 16, but 32 is handed out whole. In that case want grows to 32, so the size word, free
  // bytes and block map record what was really taken.
  if (chosenSize - want > kMinChunk) {
    uint32_t rest = chosen + want;
    m_area.store32(abs(rest), chosenSize - want);
    m_area.store32(abs(rest + 4), next);
    replacement = rest;
  } else {
    want = chosenSize;
  }
  if (chosenPrev == 0) {
    setField(hdr::kFirstFree, replacement);
  } else {
    m_area.store32(abs(chosenPrev + 4), replacement);
  }
  m_area.store32(abs(chosen), want);
  setField(hdr::kFreeBytes, field(hdr::kFreeBytes) - want);
  // Zeroing covers everything behind the size word, so it has to come before the guard bytes are
  // written.
  if ((flags & pool_flags::kZeroFill) != 0) {
    m_area.fill(abs(chosen + 4), want - 4, 0);
  }
  uint32_t data = abs(chosen + 4);
  if ((flags & pool_flags::kGuardWords) != 0) {
    m_area.fill(abs(chosen + 4), kGuardBytes, kGuardBefore);
    m_area.fill(abs(chosen + want - kGuardBytes), kGuardBytes, kGuardAfter);
    data += kGuardBytes;
  }
  if ((flags & pool_flags::kBlockMap) != 0) {
    addToBlockMap(chosen, want, +1);
  }
  // When another chunk was used, the recorded largest is untouched and still holds, so the search
  // is needed only here.
  if (field(hdr::kLargest) == chosen) {
    findLargest();
  }
  if ((flags & pool_flags::kWalkFreeList) != 0) {
    walkFreeList();
  }
  return data;
}

// Adds one block to the main pool: commits it, records it, then frees it as if it had been one
// allocated chunk, which links and merges it.
bool Pool::commitMoreMemory() {
  const uint64_t committed = field(hdr::kCommitted);
  const uint32_t poolSize = field(hdr::kPoolSize);
  if (committed + kBlockSize > poolSize) {
    return false;
  }
  const uint32_t flags = field(hdr::kFlags);
  uint64_t at = 0;
  bool found = false;
  if ((flags & pool_flags::kBlockMap) != 0) {
    uint32_t blocks = field(hdr::kBlockCount);
    // Scanning from the bottom lets a gap left by a decommit be filled before the pool extends
    // upward. Block 0 is skipped because it stays committed.
    for (uint32_t b = 1; b < blocks; ++b) {
      if (blockMapEntry(b) < kBlockJustCommitted) {
        at = uint64_t{b} * kBlockSize;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    at = uint64_t{field(hdr::kHighestBlock)} + kBlockSize;
  }
  if (at + kBlockSize > poolSize) {
    return false;
  }
  auto block = static_cast<uint32_t>(at);
  if (!m_area.commit(block, kBlockSize)) {
    memDebug(kDebugErrors, "CMM: VirtualAlloc failed; gle = %ld\n", static_cast<long>(GetLastError()));
    return false;
  }
  // The highest block and the map entry must be updated before store32() below, because readable()
  // consults them and would refuse the new block.
  if (block > field(hdr::kHighestBlock)) {
    setField(hdr::kHighestBlock, block);
  }
  if ((flags & pool_flags::kBlockMap) != 0) {
    setField(hdr::kBlockMap + 4 * (block / kBlockSize), static_cast<uint32_t>(kBlockJustCommitted));
  }
  setField(hdr::kCommitted, static_cast<uint32_t>(committed + kBlockSize));
  m_area.store32(block, kBlockSize);
  return freeChunk(block, 0);
}

// Spreads a chunk's bytes over the blocks it touches: 48 bytes starting 16 before a block boundary
// count 16 in the first block and 32 in the next.
void Pool::addToBlockMap(uint32_t chunk, uint32_t size, int32_t sign) {
  uint32_t start = abs(chunk);
  uint64_t end = uint64_t{start} + size;
  for (uint64_t pos = start; pos < end;) {
    auto b = static_cast<uint32_t>(pos / kBlockSize);
    uint64_t blockEnd = (uint64_t{b} + 1) * kBlockSize;
    auto overlap = static_cast<int32_t>(std::min(end, blockEnd) - pos);
    int32_t entry = blockMapEntry(b);
    // kBlockJustCommitted is a marker, not a count, so it is replaced and not added to. When
    // commitMoreMemory() frees its new block, the entry becomes 0 and not kBlockToDecommit;
    // otherwise the block would be given back at once.
    if (entry == kBlockJustCommitted) {
      entry = sign > 0 ? overlap : 0;
    } else if (sign > 0) {
      entry += overlap;
    } else {
      entry -= overlap;
      if (entry <= 0) {
        entry = kBlockToDecommit;
      }
    }
    setField(hdr::kBlockMap + 4 * b, static_cast<uint32_t>(entry));
    pos = blockEnd;
  }
}

// ---------------------------------------------------------------------------
// Freeing

bool Pool::validateAllocated(uint32_t chunk, uint32_t& size) const {
  // Judges from the pool's own records whether a chunk can be an allocation: bounds first, then
  // the size word, the free list and the block map. The caller may use size only when the result
  // is true.
  const uint32_t ext = extent();
  if (chunk < headerSize() || chunk % 8 != 0 || chunk >= ext) {
    return false;
  }
  if (!m_area.load32(abs(chunk), size) || size < kMinChunk || size % 8 != 0 ||
      uint64_t{chunk} + size > ext || !m_area.readable(abs(chunk), size)) {
    return false;
  }
  // It must not overlap a free chunk.
  uint32_t cur = field(hdr::kFirstFree);
  uint32_t lowest = 0;
  while (cur != 0) {
    uint32_t s = 0;
    uint32_t next = 0;
    if (!m_area.load32(abs(cur), s) || !m_area.load32(abs(cur + 4), next) || cur < lowest ||
        s < kMinChunk) {
      return false;
    }
    // Two ranges overlap when each starts before the other ends. A second free of the same chunk
    // is caught here while its bytes are still on the free list.
    if (cur < chunk + size && chunk < cur + s) {
      return false;
    }
    if (cur >= chunk + size) {
      break;
    }
    lowest = cur + s;
    cur = next;
  }
  if ((field(hdr::kFlags) & pool_flags::kBlockMap) != 0) {
    uint64_t end = uint64_t{abs(chunk)} + size;
    for (uint64_t pos = abs(chunk); pos < end;) {
      auto b = static_cast<uint32_t>(pos / kBlockSize);
      uint64_t blockEnd = (uint64_t{b} + 1) * kBlockSize;
      // An allocation has added its share to the count of each block it touches, so a count below
      // that share rules it out.
      if (blockMapEntry(b) < static_cast<int32_t>(std::min(end, blockEnd) - pos)) {
        return false;
      }
      pos = blockEnd;
    }
  }
  return true;
}

bool Pool::free(uint32_t dataOffset) {
  m_area.clearFault();
  const uint32_t before = 4 + ((field(hdr::kFlags) & pool_flags::kGuardWords) != 0 ? kGuardBytes : 0);
  if (dataOffset < m_hdr + before) {
    return false;
  }
  // Reverses the sum in allocate(): without guards, in a pool whose header is at offset 0, data at
  // 68 belongs to the chunk at 64.
  uint32_t chunk = dataOffset - before - m_hdr;
  uint32_t size = 0;
  if (!validateAllocated(chunk, size)) {
    memDebug(kDebugErrors, "FMM: 0x%lX is not an allocation of this pool\n",
             static_cast<unsigned long>(dataOffset));
    return false;
  }
  return freeChunk(chunk, dataOffset);
}

bool Pool::freeChunk(uint32_t chunk, uint32_t /*dataOffsetForChecks*/) {
  const uint32_t flags = field(hdr::kFlags);
  uint32_t size = 0;
  m_area.load32(abs(chunk), size);
  // The fill runs over the place of the link, so it must precede the linking below.
  if ((flags & pool_flags::kFillFreed) != 0) {
    m_area.fill(abs(chunk + 4), size - 4, kFreedFill);
  }
  setField(hdr::kFreeBytes, field(hdr::kFreeBytes) + size);
  if ((flags & pool_flags::kBlockMap) != 0) {
    addToBlockMap(chunk, size, -1);
  }

  // P: the last free chunk below, N: the first above; P's predecessor too,
  // for when P merges into the new chunk.
  uint32_t pp = 0;
  uint32_t p = 0;
  uint32_t n = field(hdr::kFirstFree);
  while (n != 0 && n < chunk) {
    uint32_t next = 0;
    if (!m_area.load32(abs(n + 4), next) || (next != 0 && next <= n)) {
      return false;
    }
    pp = p;
    p = n;
    n = next;
  }
  // The new chunk absorbs a neighbour on either side. With free chunks at 64 (size 16) and 112
  // (size 32), freeing 80 (size 32) gives start 64 and end 144, one chunk of 80 bytes that takes
  // over the upper chunk's link.
  uint32_t start = chunk;
  uint32_t end = chunk + size;
  uint32_t linkFrom = p;
  if (p != 0) {
    uint32_t ps = 0;
    m_area.load32(abs(p), ps);
    if (p + ps == chunk) {
      start = p;
      linkFrom = pp;
    }
  }
  uint32_t next = n;
  if (n != 0 && n == end) {
    uint32_t ns = 0;
    m_area.load32(abs(n), ns);
    m_area.load32(abs(n + 4), next);
    end = n + ns;
  }
  m_area.store32(abs(start), end - start);
  m_area.store32(abs(start + 4), next);
  if (linkFrom == 0) {
    setField(hdr::kFirstFree, start);
  } else {
    m_area.store32(abs(linkFrom + 4), start);
  }

  // Cutting comes first because it reads and rewrites size words and links that may lie in a
  // marked block, which stays readable until its entry becomes kBlockNotCommitted. findLargest()
  // follows both, as the largest chunk may have been cut.
  if ((flags & pool_flags::kBlockMap) != 0) {
    cutBlocksOutOfFreeList();
    enforceBlockDecommits();
  }
  findLargest();
  if ((flags & pool_flags::kWalkFreeList) != 0) {
    walkFreeList();
  }
  return !m_area.faulted();
}

// No free chunk may overlap a block that is about to be decommitted: each one
// that does is cut into the pieces before and after the block; pieces too
// small for a chunk leave the list. Free bytes drop by exactly what is cut
// out, so they stay the sum of the list.
void Pool::cutBlocksOutOfFreeList() {
  const uint32_t blocks = field(hdr::kBlockCount);
  for (uint32_t b = 0; b < blocks; ++b) {
    if (blockMapEntry(b) != kBlockToDecommit) {
      continue;
    }
    const uint32_t bs = b * kBlockSize - m_hdr;
    const uint64_t be = uint64_t{bs} + kBlockSize;
    uint32_t prev = 0;
    uint32_t cur = field(hdr::kFirstFree);
    while (cur != 0 && cur < be) {
      uint32_t s = 0;
      uint32_t next = 0;
      m_area.load32(abs(cur), s);
      m_area.load32(abs(cur + 4), next);
      uint64_t ce = uint64_t{cur} + s;
      if (ce <= bs) {
        prev = cur;
        cur = next;
        continue;
      }
      uint32_t kept = 0;
      uint32_t linkTo = next;
      uint32_t last = prev;
      auto link = [&](uint32_t from, uint32_t to) {
        if (from == 0) {
          setField(hdr::kFirstFree, to);
        } else {
          m_area.store32(abs(from + 4), to);
        }
      };
      uint32_t right = 0;
      if (ce > be && ce - be >= kMinChunk) {
        right = static_cast<uint32_t>(be);
        m_area.store32(abs(right), static_cast<uint32_t>(ce - be));
        m_area.store32(abs(right + 4), next);
        linkTo = right;
        kept += static_cast<uint32_t>(ce - be);
      }
      if (cur < bs && bs - cur >= kMinChunk) {
        m_area.store32(abs(cur), bs - cur);
        m_area.store32(abs(cur + 4), linkTo);
        link(prev, cur);
        kept += bs - cur;
        last = cur;
      } else {
        link(prev, linkTo);
      }
      // A chunk that starts 24 bytes before the block and ends 16 after it keeps 24 + 16 = 40
      // bytes, so free bytes drop by exactly kBlockSize.
      setField(hdr::kFreeBytes, field(hdr::kFreeBytes) - (s - kept));
      if (right != 0) {
        last = right;
      }
      prev = last;
      cur = right != 0 ? next : linkTo;
    }
  }
}

// Block 0 is left out because it holds the header. kHighestBlock keeps its value even when the top
// block goes.
void Pool::enforceBlockDecommits() {
  const uint32_t blocks = field(hdr::kBlockCount);
  for (uint32_t b = 1; b < blocks; ++b) {
    if (blockMapEntry(b) != kBlockToDecommit) {
      continue;
    }
    // The map says the block is gone before its memory is, so nothing reads
    // it in between; a refused decommit only leaves the memory mapped.
    setField(hdr::kBlockMap + 4 * b, static_cast<uint32_t>(kBlockNotCommitted));
    setField(hdr::kCommitted, field(hdr::kCommitted) - kBlockSize);
    (void)m_area.decommit(b * kBlockSize, kBlockSize);
  }
}

void Pool::findLargest() {
  uint32_t best = 0;
  uint32_t bestSize = 0;
  uint32_t cur = field(hdr::kFirstFree);
  while (cur != 0) {
    uint32_t s = 0;
    uint32_t next = 0;
    if (!m_area.load32(abs(cur), s) || !m_area.load32(abs(cur + 4), next)) {
      break;
    }
    // The strict comparison keeps the lowest address among equal sizes, which check() insists on.
    if (s > bestSize) {
      best = cur;
      bestSize = s;
    }
    if (next != 0 && next <= cur) {
      break;
    }
    cur = next;
  }
  setField(hdr::kLargest, best);
}

// Purely diagnostic: a broken link goes to the log, and the caller gets no result. Only the links
// are tested, not the sizes.
void Pool::walkFreeList() const {
  uint32_t cur = field(hdr::kFirstFree);
  while (cur != 0) {
    uint32_t next = 0;
    if (!m_area.load32(abs(cur + 4), next) || (next != 0 && next <= cur)) {
      memDebug(kDebugErrors, "WMM: free list broken at 0x%lX\n", static_cast<unsigned long>(cur));
      return;
    }
    cur = next;
  }
}

// Existing data moves to a new chunk and is not resized in place. The new chunk is taken before
// the old one is freed, so a failed request leaves the old data valid, but both must fit at the
// same time.
uint32_t Pool::reallocate(uint32_t dataOffset, uint32_t size) {
  if (dataOffset == 0) {
    return allocate(size);
  }
  uint32_t oldUsable = usableSize(dataOffset);
  if (oldUsable == 0) {
    return 0;
  }
  uint32_t fresh = allocate(size);
  if (fresh == 0) {
    return 0;
  }
  m_area.copy(fresh, dataOffset, std::min(oldUsable, size));
  free(dataOffset);
  return fresh;
}

// Reports the room after rounding, which may exceed the request: 10 bytes placed in a chunk of 16
// without guards report 12. An offset that fails validation gives 0.
uint32_t Pool::usableSize(uint32_t dataOffset) const {
  const bool guard = (field(hdr::kFlags) & pool_flags::kGuardWords) != 0;
  const uint32_t before = 4 + (guard ? kGuardBytes : 0);
  if (dataOffset < m_hdr + before) {
    return 0;
  }
  uint32_t chunk = dataOffset - before - m_hdr;
  uint32_t size = 0;
  if (!validateAllocated(chunk, size)) {
    return 0;
  }
  return size - before - (guard ? kGuardBytes : 0);
}

// ---------------------------------------------------------------------------
// Consistency checker

std::string Pool::check() const {
  // Recomputes from the free list what the header and block map have to say, and returns the first
  // mismatch as text or an empty string when all agree. No pool data is changed.
  m_area.clearFault();
  auto fail = [](const char* what, uint32_t at) {
    char text[128];
    std::snprintf(text, sizeof text, "%s (at 0x%X)", what, at);
    return std::string(text);
  };
  const uint32_t flags = field(hdr::kFlags);
  const uint32_t ext = extent();
  const uint32_t hs = headerSize();
  const bool map = (flags & pool_flags::kBlockMap) != 0;
  const uint32_t blocks = field(hdr::kBlockCount);
  std::vector<uint64_t> freeInBlock(map ? blocks : 0, 0);

  uint64_t sum = 0;
  uint32_t largest = 0;
  uint32_t largestSize = 0;
  uint32_t prevEnd = 0;
  uint32_t cur = field(hdr::kFirstFree);
  while (cur != 0) {
    uint32_t s = 0;
    uint32_t next = 0;
    if (!m_area.load32(abs(cur), s) || !m_area.load32(abs(cur + 4), next)) {
      return fail("free chunk outside committed memory", cur);
    }
    if (cur < hs) {
      return fail("free chunk inside the header", cur);
    }
    if (cur % 8 != 0 || s < kMinChunk || s % 8 != 0) {
      return fail("free chunk misaligned or badly sized", cur);
    }
    if (uint64_t{cur} + s > ext || !m_area.readable(abs(cur), s)) {
      return fail("free chunk beyond the pool or not committed", cur);
    }
    if (prevEnd != 0 && cur < prevEnd) {
      return fail("free list not in ascending order or overlapping", cur);
    }
    if (prevEnd != 0 && cur == prevEnd) {
      return fail("adjacent free chunks not merged", cur);
    }
    sum += s;
    if (s > largestSize) {
      largest = cur;
      largestSize = s;
    }
    if (map) {
      uint64_t end = uint64_t{cur} + s;
      for (uint64_t pos = cur; pos < end;) {
        auto b = static_cast<uint32_t>(pos / kBlockSize);
        uint64_t be = (uint64_t{b} + 1) * kBlockSize;
        if (b < blocks) {
          freeInBlock[b] += std::min(end, be) - pos;
        }
        pos = be;
      }
    }
    prevEnd = cur + s;
    cur = next;
  }
  if (sum != field(hdr::kFreeBytes)) {
    return fail("free bytes differ from the sum of the free list", static_cast<uint32_t>(sum));
  }
  if (field(hdr::kLargest) != largest) {
    return fail("largest free chunk not the lowest-addressed largest", field(hdr::kLargest));
  }
  // The remaining tests concern committed blocks, which an inner pool does not manage itself.
  if (!isMain()) {
    return "";
  }
  const uint32_t committed = field(hdr::kCommitted);
  if (!map) {
    if (committed != field(hdr::kHighestBlock) + kBlockSize) {
      return fail("committed bytes differ from the committed blocks", committed);
    }
    return "";
  }
  uint64_t committedBlocks = 0;
  const uint32_t counted = field(hdr::kName);  // the header's counted size ends at the name
  for (uint32_t b = 0; b < blocks; ++b) {
    int32_t e = blockMapEntry(b);
    if (e == kBlockNotCommitted) {
      if (freeInBlock[b] != 0) {
        return fail("free chunk in a block that is not committed", b);
      }
      continue;
    }
    // The markers exist only while a commit or free is running, so none may remain between calls.
    if (e < 0) {
      return fail("block left in a transient state", b);
    }
    ++committedBlocks;
    // Right after createMain(), block 0 has kBlockSize - hs free bytes, so allocated is 0 and the
    // entry must equal counted, the value stored there at set-up.
    uint64_t allocated = kBlockSize - freeInBlock[b] - (b == 0 ? hs : 0);
    uint64_t expected = allocated + (b == 0 ? counted : 0);
    if (static_cast<uint64_t>(e) != expected) {
      return fail("block map count differs from the allocated bytes", b);
    }
  }
  if (committedBlocks * kBlockSize != committed) {
    return fail("committed bytes differ from the committed blocks", committed);
  }
  return "";
}

} // namespace vel::mapped
