// The key directory of an area: resolving handles and names, placing and
// freeing entries, lock records and the lock-entry pools.
#include "keyed_blocks.h"

#include <algorithm>
#include <cstring>

namespace vel::mapped {

// Maps handles and names to entries and keeps the lock records that hang off them. A handle's
// fields lead to a descriptor, its chunk and then an entry by position, while names are searched
// linearly over the live entries. Placing fills the own chunk, then the direct array, then the
// arrays of the table, building parts on demand; freeing takes emptied parts down again. Lock
// arrays live in pools of their own, chained from the main header, and begin with the index of
// their pool. An array offset goes stale when takeRecord grows the array, so it is reloaded from
// the entry.
uint32_t KeyDirectory::descriptorAt(uint32_t arrayBits, uint32_t descriptorBits) const {
  if (arrayBits == 0 && descriptorBits == 0) {
    return hdr::kOwnDescriptor;
  }
  // Descriptor 0 exists just for the own chunk; elsewhere the bits count from 1, so 1 to 32 select
  // indexes 0 to 31. Array bits count from 1 in the same way, with 0 for the direct array.
  if (descriptorBits == 0 || descriptorBits > key::kDescriptorsPerArray) {
    return 0;
  }
  uint32_t array = 0;
  if (arrayBits == 0) {
    array = m_main.field(hdr::kDescriptorArray);
  } else {
    uint32_t table = m_main.field(hdr::kKeyTable);
    if (arrayBits > key::kTableSlots || table == 0 || !m_area.load32(table + 4 * (arrayBits - 1), array)) {
      return 0;
    }
  }
  return array == 0 ? 0 : array + 8 * (descriptorBits - 1);
}

bool KeyDirectory::resolve(MemBlockHandle handle, EntryRef& out) const {
  uint32_t ordinal = handleOrdinalBits(handle);
  // Ordinals are stored plus one, so a zero field, and with it the handle 0, never names an entry.
  if (ordinal == 0) {
    return false;
  }
  uint32_t descriptor = descriptorAt(handleArrayBits(handle), handleDescriptorBits(handle));
  uint32_t chunk = 0;
  uint16_t used = 0;
  if (descriptor == 0 || !m_area.load32(descriptor, chunk) || chunk == 0 || !m_area.load16(descriptor + 6, used)) {
    return false;
  }
  // Entries vary in length, so the ordinal is reached by stepping from one length to the next. A
  // length under 17 ends the search, since a zero there would leave the walk in place.
  uint32_t pos = 0;
  for (uint32_t i = 0; pos < used && pos < key::kChunkUsable; ++i) {
    uint16_t length = 0;
    if (!m_area.load16(chunk + pos, length) || length < key::kOverhead) {
      return false;
    }
    if (i == ordinal - 1) {
      uint32_t d = 0;
      // A freed entry keeps its place in the chunk, and its zero data offset makes the old handle
      // resolve to nothing until the place is reused.
      if (!m_area.load32(chunk + pos + key::kData, d) || d == 0) {
        return false;
      }
      out = EntryRef{chunk + pos, descriptor, handle};
      return true;
    }
    pos += length;
  }
  return false;
}

bool KeyDirectory::find(std::string_view name, EntryRef& out) const {
  bool found = false;
  forEachLive([&](const EntryRef& ref) {
    if (found) {
      return;
    }
    uint16_t length = 0;
    m_area.load16(ref.entry, length);
    // The entry may be longer than the name needs because freed entries are reused, so this asks
    // for enough room and leaves exactness to the NUL test below: "Port" fails on an entry "Port2"
    // because byte 4 is '2'.
    if (name.size() + key::kOverhead > length || !m_area.readable(ref.entry + key::kName, name.size() + 1)) {
      return;
    }
    const uint8_t* text = m_area.at(ref.entry + key::kName);
    if (std::memcmp(text, name.data(), name.size()) == 0 && text[name.size()] == 0) {
      out = ref;
      found = true;
    }
  });
  return found;
}

uint32_t KeyDirectory::newCleared(uint32_t bytes) {
  uint32_t at = m_main.allocate(bytes);
  if (at != 0) {
    // Descriptors and table slots use 0 for absent, so a new part must be cleared before it is
    // linked in.
    m_area.fill(at, bytes, 0);
  }
  return at;
}

// Tries to put the entry into one descriptor's chunk. True means placed, with the handle in out;
// false with failed unset means no room here, so the caller moves on; false with failed set means
// an allocation or a load went wrong, and the caller stops.
bool KeyDirectory::tryDescriptor(uint32_t descriptor, uint32_t arrayBits, uint32_t descriptorBits, uint32_t size,
                                 std::string_view name, uint32_t threadId, MemBlockHandle& out, bool& failed) {
  const uint32_t need = static_cast<uint32_t>(name.size()) + key::kOverhead;
  uint32_t chunk = 0;
  if (!m_area.load32(descriptor, chunk)) {
    failed = true;
    return false;
  }
  if (chunk == 0) {
    chunk = newCleared(key::kChunkSize);
    if (chunk == 0) {
      failed = true;
      return false;
    }
    m_area.store32(descriptor, chunk);
    // The free count starts at the full 256, not the usable 240, so that 256 means no live
    // entries. The half-word at +6 is where the entries used so far end.
    m_area.store16(descriptor + 4, key::kChunkSize);
    m_area.store16(descriptor + 6, 0);
  }
  uint16_t used = 0;
  m_area.load16(descriptor + 6, used);
  uint32_t pos = 0;
  uint32_t ordinal = 0;
  bool fresh = false;
  uint16_t length = 0;
  while (true) {
    if (pos >= key::kChunkUsable) {
      return false;  // full
    }
    if (pos >= used) {
      if (pos + need > key::kChunkUsable) {
        return false;
      }
      fresh = true;
      break;
    }
    uint32_t d = 0;
    if (!m_area.load16(chunk + pos, length) || length < key::kOverhead || !m_area.load32(chunk + pos + key::kData, d)) {
      failed = true;
      return false;
    }
    // Takes the first freed entry that is long enough. It keeps its old length, since later
    // entries are found by stepping over it and their handles must stay valid.
    if (d == 0 && length >= need) {
      break;
    }
    pos += length;
    ++ordinal;
  }

  // Data and lock array are both obtained before the entry is written, so a failure of either
  // leaves the entry as it was.
  uint32_t data = m_main.allocate(size);
  uint32_t array = data != 0 ? allocLockArray(key::kInitialSlots) : 0;
  if (data == 0 || array == 0) {
    if (data != 0) {
      m_main.free(data);
    }
    uint16_t freeBytes = 0;
    m_area.load16(descriptor + 4, freeBytes);
    if (freeBytes == key::kChunkSize) {
      // A chunk that holds no live entry is given back at once.
      m_main.free(chunk);
      m_area.store32(descriptor, 0);
      m_area.store16(descriptor + 4, 0);
      m_area.store16(descriptor + 6, 0);
    }
    failed = true;
    return false;
  }
  const uint32_t entry = chunk + pos;
  if (fresh) {
    length = static_cast<uint16_t>(need);
    m_area.store16(entry + key::kLength, length);
    m_area.store16(descriptor + 6, static_cast<uint16_t>(pos + need));
  }
  m_area.store16(entry + key::kRefCount, 0);
  m_area.store16(entry + key::kSlots, key::kInitialSlots);
  m_area.store32(entry + key::kLockArray, array);
  m_area.store32(entry + key::kData, data);
  // Clears the whole name field, as a reused entry may be longer than the new name; this also
  // supplies the closing NUL.
  m_area.fill(entry + key::kName, length - sizeof(KeyEntry), 0);
  if (!name.empty()) {
    std::memcpy(m_area.at(entry + key::kName), name.data(), name.size());
  }
  m_area.store32(array + key::kArrayHeader, threadId);
  m_area.store16(array + key::kArrayHeader + 4, 0);
  uint16_t freeBytes = 0;
  m_area.load16(descriptor + 4, freeBytes);
  // Charges the entry's full length, not need: a 57-byte entry reused for a 4-character name
  // counts as 57, the amount freeEntry adds back.
  m_area.store16(descriptor + 4, static_cast<uint16_t>(freeBytes - length));
  out = makeBlockHandle(arrayBits, descriptorBits, ordinal);
  return true;
}

MemBlockHandle KeyDirectory::place(uint32_t size, std::string_view name, uint32_t threadId) {
  // A name whose entry cannot fit even an empty chunk is refused before the
  // search, which would otherwise build the whole directory for nothing.
  if (name.size() > kMaxPlaceableKeyName || name.find('\0') != std::string_view::npos) {
    return 0;
  }
  m_area.clearFault();
  MemBlockHandle out = 0;
  bool failed = false;
  // Stops on success and on failure alike; on failure out is still 0, and a chunk that is merely
  // full lets the search go on.
  if (tryDescriptor(hdr::kOwnDescriptor, 0, 0, size, name, threadId, out, failed) || failed) {
    return out;
  }
  uint32_t array = m_main.field(hdr::kDescriptorArray);
  if (array == 0) {
    array = newCleared(key::kArrayBytes);
    if (array == 0) {
      return 0;
    }
    m_main.setField(hdr::kDescriptorArray, array);
  }
  for (uint32_t i = 0; i < key::kDescriptorsPerArray; ++i) {
    if (tryDescriptor(array + 8 * i, 0, i + 1, size, name, threadId, out, failed) || failed) {
      return out;
    }
  }
  uint32_t table = m_main.field(hdr::kKeyTable);
  if (table == 0) {
    table = newCleared(key::kTableBytes);
    if (table == 0) {
      return 0;
    }
    m_main.setField(hdr::kKeyTable, table);
    uint32_t first = newCleared(key::kArrayBytes);
    if (first == 0) {
      return 0;
    }
    m_area.store32(table, first);
  }
  // Arrays that exist are tried before a new one is built, so a table slot emptied earlier is
  // refilled only when the others have no room. Slot t gives array bits t + 1, as 0 stands for the
  // direct array.
  for (uint32_t t = 0; t < key::kTableSlots; ++t) {
    uint32_t a = 0;
    if (!m_area.load32(table + 4 * t, a) || a == 0) {
      continue;
    }
    for (uint32_t i = 0; i < key::kDescriptorsPerArray; ++i) {
      if (tryDescriptor(a + 8 * i, t + 1, i + 1, size, name, threadId, out, failed) || failed) {
        return out;
      }
    }
  }
  for (uint32_t t = 0; t < key::kTableSlots; ++t) {
    uint32_t a = 0;
    if (!m_area.load32(table + 4 * t, a) || a != 0) {
      continue;
    }
    a = newCleared(key::kArrayBytes);
    if (a == 0) {
      return 0;
    }
    m_area.store32(table + 4 * t, a);
    for (uint32_t i = 0; i < key::kDescriptorsPerArray; ++i) {
      if (tryDescriptor(a + 8 * i, t + 1, i + 1, size, name, threadId, out, failed) || failed) {
        return out;
      }
    }
    return 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Lock records

uint16_t KeyDirectory::slots(uint32_t entry) const {
  uint16_t v = 0;
  m_area.load16(entry + key::kSlots, v);
  return v;
}

uint16_t KeyDirectory::refCount(uint32_t entry) const {
  uint16_t v = 0;
  m_area.load16(entry + key::kRefCount, v);
  return v;
}

void KeyDirectory::setRefCount(uint32_t entry, uint16_t value) { m_area.store16(entry + key::kRefCount, value); }

uint32_t KeyDirectory::data(uint32_t entry) const {
  uint32_t v = 0;
  m_area.load32(entry + key::kData, v);
  return v;
}

void KeyDirectory::setData(uint32_t entry, uint32_t offset) { m_area.store32(entry + key::kData, offset); }

namespace {
// Slots start 2 bytes in, behind the pool index: slot 3 lies at array + 26, its count 4 bytes
// further on.
uint32_t slotOffset(uint32_t array, int slot) { return array + key::kArrayHeader + 8 * static_cast<uint32_t>(slot); }
} // namespace

int16_t KeyDirectory::count(uint32_t entry, int slot) const {
  uint32_t array = 0;
  uint16_t v = 0;
  m_area.load32(entry + key::kLockArray, array);
  m_area.load16(slotOffset(array, slot) + 4, v);
  // The count is stored unsigned; the cast brings 0xFFFC back as -4.
  return static_cast<int16_t>(v);
}

void KeyDirectory::setCount(uint32_t entry, int slot, int16_t value) {
  uint32_t array = 0;
  m_area.load32(entry + key::kLockArray, array);
  m_area.store16(slotOffset(array, slot) + 4, static_cast<uint16_t>(value));
}

uint32_t KeyDirectory::slotThread(uint32_t entry, int slot) const {
  uint32_t array = 0;
  uint32_t v = 0;
  m_area.load32(entry + key::kLockArray, array);
  m_area.load32(slotOffset(array, slot), v);
  return v;
}

void KeyDirectory::releaseSlot(uint32_t entry, int slot) {
  uint32_t array = 0;
  m_area.load32(entry + key::kLockArray, array);
  m_area.store32(slotOffset(array, slot), 0);
  m_area.store16(slotOffset(array, slot) + 4, 0);
}

LockScan KeyDirectory::scan(uint32_t entry, uint32_t threadId) const {
  LockScan s;
  uint32_t array = 0;
  m_area.load32(entry + key::kLockArray, array);
  const uint16_t n = slots(entry);
  const bool referenced = refCount(entry) > 0;
  for (int i = 0; i < n; ++i) {
    uint32_t t = 0;
    uint16_t raw = 0;
    if (!m_area.load32(slotOffset(array, i), t) || !m_area.load16(slotOffset(array, i) + 4, raw)) {
      break;
    }
    auto c = static_cast<int16_t>(raw);
    if (t == threadId && t != 0) {
      s.callerSlot = i;
      s.callerCount = c;
      continue;
    }
    if (t != 0 && c == key::kReallocating) {
      s.otherReallocating = true;
    }
    if (t != 0 && c > 0) {
      s.otherHolds = true;
    }
    // A zero count in a referenced block is a reference and must be left alone; in a block without
    // references it holds nothing, so the slot can be taken over from its thread.
    if (s.freeSlot < 0 && c == 0 && (t == 0 || !referenced)) {
      s.freeSlot = i;
    }
  }
  return s;
}

int KeyDirectory::takeRecord(uint32_t entry, uint32_t threadId, bool create) {
  LockScan s = scan(entry, threadId);
  if (s.callerSlot >= 0) {
    return s.callerSlot;
  }
  if (!create) {
    return -1;
  }
  uint32_t array = 0;
  m_area.load32(entry + key::kLockArray, array);
  if (s.freeSlot >= 0) {
    m_area.store32(slotOffset(array, s.freeSlot), threadId);
    m_area.store16(slotOffset(array, s.freeSlot) + 4, 0);
    return s.freeSlot;
  }
  const uint16_t n = slots(entry);
  if (n > 0xFFFF - key::kSlotGrowth) {
    return -1;
  }
  auto grown = static_cast<uint16_t>(n + key::kSlotGrowth);
  // The new array is obtained and filled before the old one is freed, so a failed allocation
  // leaves the records intact. The copy starts past the header, because the new array may lie in
  // another pool and has its own index.
  uint32_t fresh = allocLockArray(grown);
  if (fresh == 0) {
    return -1;
  }
  m_area.copy(fresh + key::kArrayHeader, array + key::kArrayHeader, 8u * n);
  freeLockArray(array);
  m_area.store32(entry + key::kLockArray, fresh);
  m_area.store16(entry + key::kSlots, grown);
  m_area.store32(slotOffset(fresh, n), threadId);
  m_area.store16(slotOffset(fresh, n) + 4, 0);
  return n;
}

// Looks for one block on which the caller has a non-zero count and another thread is at -4: that
// thread waits for the caller, so a wait by the caller could close the circle. Both marks must be
// on the same block; the flags start afresh for each.
bool KeyDirectory::deadlockVerdict(uint32_t threadId) const {
  bool verdict = false;
  forEachLive([&](const EntryRef& ref) {
    if (verdict) {
      return;
    }
    uint32_t array = 0;
    m_area.load32(ref.entry + key::kLockArray, array);
    const uint16_t n = slots(ref.entry);
    bool callerNonZero = false;
    bool otherReallocating = false;
    for (int i = 0; i < n; ++i) {
      uint32_t t = 0;
      uint16_t raw = 0;
      if (!m_area.load32(slotOffset(array, i), t) || !m_area.load16(slotOffset(array, i) + 4, raw)) {
        break;
      }
      auto c = static_cast<int16_t>(raw);
      if (t == threadId) {
        // With a zero count the caller holds nobody up here, so the rest of this block doesn't
        // matter.
        if (c == 0) {
          break;
        }
        callerNonZero = true;
      } else if (t != 0 && c == key::kReallocating) {
        otherReallocating = true;
      }
      if (callerNonZero && otherReallocating) {
        verdict = true;
        break;
      }
    }
  });
  return verdict;
}

// ---------------------------------------------------------------------------
// Freeing and lock-entry pools

void KeyDirectory::freeEntry(const EntryRef& ref) {
  uint16_t length = 0;
  m_area.load16(ref.entry + key::kLength, length);
  uint16_t freeBytes = 0;
  m_area.load16(ref.descriptor + 4, freeBytes);
  freeBytes = static_cast<uint16_t>(std::min<uint32_t>(freeBytes + length, key::kChunkSize));
  m_area.store16(ref.descriptor + 4, freeBytes);
  uint32_t array = 0;
  m_area.load32(ref.entry + key::kLockArray, array);
  if (array != 0) {
    freeLockArray(array);
  }
  // The length is left in place, so the entries behind this one keep their ordinals and the gap
  // can be reused.
  m_area.store32(ref.entry + key::kLockArray, 0);
  m_area.store16(ref.entry + key::kSlots, 0);
  m_area.store16(ref.entry + key::kRefCount, 0);
  uint32_t d = data(ref.entry);
  if (d != 0) {
    m_main.free(d);
  }
  setData(ref.entry, 0);
  // Must come after the stores above, as the entry lies inside the chunk released here.
  if (freeBytes == key::kChunkSize) {
    uint32_t chunk = 0;
    m_area.load32(ref.descriptor, chunk);
    m_main.free(chunk);
    m_area.store32(ref.descriptor, 0);
    m_area.store16(ref.descriptor + 4, 0);
    m_area.store16(ref.descriptor + 6, 0);
  }
  tidyDirectory();
}

// Works bottom up: arrays without chunks go first, then the table if no slot is left in use. An
// array that can't be read counts as in use and is kept.
void KeyDirectory::tidyDirectory() {
  auto arrayEmpty = [&](uint32_t array) {
    for (uint32_t i = 0; i < key::kDescriptorsPerArray; ++i) {
      uint32_t chunk = 0;
      if (!m_area.load32(array + 8 * i, chunk) || chunk != 0) {
        return false;
      }
    }
    return true;
  };
  uint32_t array = m_main.field(hdr::kDescriptorArray);
  if (array != 0 && arrayEmpty(array)) {
    m_main.free(array);
    m_main.setField(hdr::kDescriptorArray, 0);
  }
  uint32_t table = m_main.field(hdr::kKeyTable);
  if (table == 0) {
    return;
  }
  bool allEmpty = true;
  for (uint32_t t = 0; t < key::kTableSlots; ++t) {
    uint32_t a = 0;
    m_area.load32(table + 4 * t, a);
    if (a != 0 && arrayEmpty(a)) {
      m_main.free(a);
      m_area.store32(table + 4 * t, 0);
      a = 0;
    }
    allEmpty = allEmpty && a == 0;
  }
  if (allEmpty) {
    m_main.free(table);
    m_main.setField(hdr::kKeyTable, 0);
  }
}

uint32_t KeyDirectory::allocLockArray(uint16_t count) {
  const uint32_t bytes = key::kArrayHeader + 8u * count;
  uint32_t prev = 0;
  uint32_t cur = m_main.field(hdr::kLockPools);
  uint16_t lowestFree = 1;
  uint32_t insertAfter = 0;
  for (int guard = 0; cur != 0 && guard < 65536; ++guard) {
    Pool pool(m_area, cur);
    uint16_t index = pool.field16(hdr::kIndex);
    if (uint32_t at = pool.allocate(bytes); at != 0) {
      m_area.store16(at, index);
      return at;
    }
    // The list ascends by index, so this finds the first gap: with full pools 1, 2 and 4,
    // lowestFree ends at 3 and insertAfter at pool 2.
    if (index == lowestFree) {
      ++lowestFree;
      insertAfter = cur;
    }
    prev = cur;
    cur = pool.field(hdr::kNextPool);
  }
  (void)prev;
  // A pool large enough for the array (its chunk needs the size word too).
  uint32_t size = std::max<uint32_t>(key::kLockPoolSize, (bytes + 4 + 7) & ~7u);
  // The usual size is 2048; at 256 slots the array alone needs 2050 bytes and the pool becomes
  // 2056.
  uint32_t header = Pool::createInner(m_main, size, "", key::kLockPoolFlags, lowestFree);
  if (header == 0) {
    return 0;
  }
  Pool pool(m_area, header);
  // Keep the list in ascending index order.
  if (insertAfter == 0) {
    pool.setField(hdr::kNextPool, m_main.field(hdr::kLockPools));
    m_main.setField(hdr::kLockPools, header);
  } else {
    Pool before(m_area, insertAfter);
    pool.setField(hdr::kNextPool, before.field(hdr::kNextPool));
    before.setField(hdr::kNextPool, header);
  }
  uint32_t at = pool.allocate(bytes);
  if (at != 0) {
    m_area.store16(at, lowestFree);
  }
  return at;
}

void KeyDirectory::freeLockArray(uint32_t array) {
  uint16_t index = 0;
  if (!m_area.load16(array, index)) {
    return;
  }
  uint32_t prev = 0;
  uint32_t cur = m_main.field(hdr::kLockPools);
  for (int guard = 0; cur != 0 && guard < 65536; ++guard) {
    Pool pool(m_area, cur);
    uint32_t next = pool.field(hdr::kNextPool);
    if (pool.field16(hdr::kIndex) == index) {
      if (!pool.free(array)) {
        return;
      }
      // With all bytes free the pool holds no other array, so it is unlinked and then returned to
      // the main pool.
      if (pool.field(hdr::kFreeBytes) == pool.field(hdr::kPoolSize)) {
        if (prev == 0) {
          m_main.setField(hdr::kLockPools, next);
        } else {
          Pool(m_area, prev).setField(hdr::kNextPool, next);
        }
        m_main.free(cur);
      }
      return;
    }
    prev = cur;
    cur = next;
  }
}

} // namespace vel::mapped
