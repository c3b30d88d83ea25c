// The shared table of a parallel port.
#include "port_table.h"

#include "platform/byte_order.h"

#include <cstring>

namespace vel::port {
namespace {

// Keeps the entries of one port as little-endian 32-bit fields packed in a shared page, with no
// stored total: the number of entries is found by walking the chain from offset 0. count() makes
// that walk and checks it, and the public operations start from it, so a damaged chain stops them
// before they change the page. Nothing here takes a lock, so callers must keep other processes out
// for the whole operation.
void load(std::span<const uint8_t> page, size_t at, PortTableEntry& e) {
  const uint8_t* p = page.data() + at;
  e.device = loadLE32(p);
  e.portMutex = loadLE32(p + 4);
  e.hasNext = loadLE32(p + 8);
  e.processId = loadLE32(p + 12);
  e.portIndex = loadLE32(p + 16);
  e.nextOffset = loadLE32(p + 20);
  e.size = loadLE32(p + 24);
  e.inputMode = loadLE32(p + 28);
  e.outputMode = loadLE32(p + 32);
}

} // namespace

std::optional<size_t> PortTable::count() const {
  if (m_page.size() < kPortTableBytes) {
    return std::nullopt;
  }
  PortTableEntry e{};
  load(m_page, 0, e);
  if (e.size == 0 && e.processId == 0 && e.hasNext == 0) {
    return 0;
  }
  size_t n = 0;
  size_t at = 0;
  while (true) {
    load(m_page, at, e);
    // Entries are walked by their size, which must be the entry size, and
    // a following entry must lie where the chain says.
    if (e.size != kPortEntrySize) {
      return std::nullopt;
    }
    ++n;
    if (e.hasNext == 0) {
      return n;
    }
    // Tested before stepping on, so the walk stops at the 113th entry, whose bytes end at 4,068 of
    // 4,096.
    if (n == kMaxPortEntries || e.nextOffset != at + kPortEntrySize) {
      return std::nullopt;
    }
    at += kPortEntrySize;
  }
}

bool PortTable::read(size_t index, PortTableEntry& out) const {
  auto n = count();
  if (!n || index >= *n) {
    return false;
  }
  load(m_page, index * kPortEntrySize, out);
  return true;
}

void PortTable::write(size_t index, const PortTableEntry& e) {
  uint8_t* p = m_page.data() + index * kPortEntrySize;
  storeLE32(p, e.device);
  storeLE32(p + 4, e.portMutex);
  storeLE32(p + 8, e.hasNext);
  storeLE32(p + 12, e.processId);
  storeLE32(p + 16, e.portIndex);
  storeLE32(p + 20, e.nextOffset);
  storeLE32(p + 24, e.size);
  storeLE32(p + 28, e.inputMode);
  storeLE32(p + 32, e.outputMode);
}

bool PortTable::append(PortTableEntry entry) {
  auto n = count();
  if (!n || *n >= kMaxPortEntries) {
    return false;
  }
  entry.size = kPortEntrySize;
  entry.hasNext = 0;
  // Set although nothing follows yet: the third entry gets 3 * 36 = 108, and a later append only
  // raises its flag.
  entry.nextOffset = static_cast<uint32_t>((*n + 1) * kPortEntrySize);
  write(*n, entry);
  if (*n > 0) {
    PortTableEntry last{};
    load(m_page, (*n - 1) * kPortEntrySize, last);
    last.hasNext = 1;
    write(*n - 1, last);
  }
  return true;
}

bool PortTable::remove(size_t index) {
  auto n = count();
  if (!n || index >= *n) {
    return false;
  }
  for (size_t i = index + 1; i < *n; ++i) {
    PortTableEntry e{};
    load(m_page, i * kPortEntrySize, e);
    e.nextOffset -= kPortEntrySize;
    write(i - 1, e);
  }
  // The freed slot must be zeroed, because a zero first entry is how count() recognises an empty
  // table.
  std::memset(m_page.data() + (*n - 1) * kPortEntrySize, 0, kPortEntrySize);
  if (*n > 1) {
    PortTableEntry last{};
    load(m_page, (*n - 2) * kPortEntrySize, last);
    // Needed when the removed entry was the last: its predecessor still says that another follows.
    last.hasNext = 0;
    write(*n - 2, last);
  }
  return true;
}

std::optional<size_t> PortTable::find(uint32_t processId, uint32_t device) const {
  auto n = count();
  for (size_t i = 0; n && i < *n; ++i) {
    PortTableEntry e{};
    load(m_page, i * kPortEntrySize, e);
    if (e.processId == processId && e.device == device) {
      return i;
    }
  }
  return std::nullopt;
}

} // namespace vel::port
