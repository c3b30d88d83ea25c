// Rules of the port table: append, compaction on removal, limits and damage.
#include "port_table.h"

#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <vector>

namespace vel::port {
namespace {

// Drives the table through its public calls over a zeroed vector used as the page, which lets the
// tests also compare or overwrite the raw bytes. The helper leaves size, flag and offset at zero
// because append() has to fill them. The cases cover the chain fields after appending and
// removing, the full table, and single damaged fields that must make every later operation fail.
PortTableEntry entryOf(uint32_t pid, uint32_t device) {
  PortTableEntry e{};
  e.processId = pid;
  e.device = device;
  e.inputMode = 4;
  e.outputMode = 2;
  return e;
}

TEST(PortTable, EntriesAreAppendedAndCompacted) {
  std::vector<uint8_t> page(kPortTableBytes, 0);
  PortTable table(page);
  ASSERT_EQ(table.count(), 0u);
  for (uint32_t pid : {100u, 200u, 300u}) {
    ASSERT_TRUE(table.append(entryOf(pid, pid + 1)));
  }
  struct Row {
    size_t index;
    uint32_t pid;
    uint32_t hasNext;
    uint32_t nextOffset;
  } before[] = {{0, 100, 1, 36}, {1, 200, 1, 72}, {2, 300, 0, 108}};
  for (const Row& r : before) {
    SCOPED_TRACE(r.index);
    PortTableEntry e{};
    ASSERT_TRUE(table.read(r.index, e));
    EXPECT_EQ(e.processId, r.pid);
    EXPECT_EQ(e.hasNext, r.hasNext);
    EXPECT_EQ(e.nextOffset, r.nextOffset);
    EXPECT_EQ(e.size, 36u);
  }
  EXPECT_EQ(table.find(200, 201), 1u);
  // The process matches but the device does not; both are needed for a hit.
  EXPECT_EQ(table.find(200, 999), std::nullopt);
  // Removing the first moves the others down, offsets lowered by 36.
  ASSERT_TRUE(table.remove(0));
  Row after[] = {{0, 200, 1, 36}, {1, 300, 0, 72}};
  for (const Row& r : after) {
    SCOPED_TRACE(r.index);
    PortTableEntry e{};
    ASSERT_TRUE(table.read(r.index, e));
    EXPECT_EQ(e.processId, r.pid);
    EXPECT_EQ(e.hasNext, r.hasNext);
    EXPECT_EQ(e.nextOffset, r.nextOffset);
  }
  ASSERT_TRUE(table.remove(1));  // the last: the new last loses its flag
  PortTableEntry e{};
  ASSERT_TRUE(table.read(0, e));
  EXPECT_EQ(e.hasNext, 0u);
  ASSERT_TRUE(table.remove(0));
  EXPECT_EQ(table.count(), 0u);
  // Comparing the whole page shows that removal leaves no stale bytes behind, not just a count of
  // 0.
  EXPECT_EQ(page, std::vector<uint8_t>(kPortTableBytes, 0));
  EXPECT_FALSE(table.remove(0));
}

TEST(PortTable, HoldsAtMost113Entries) {
  std::vector<uint8_t> page(kPortTableBytes, 0);
  PortTable table(page);
  for (uint32_t i = 0; i < kMaxPortEntries; ++i) {
    ASSERT_TRUE(table.append(entryOf(i + 1, i)));
  }
  EXPECT_EQ(table.count(), 113u);
  // 113 * 36 = 4,068 leaves 28 bytes, too few for another entry.
  EXPECT_FALSE(table.append(entryOf(999, 999)));
}

TEST(PortTable, DamageIsDetected) {
  // Each offset is the entry's start plus the field's position: 36 + 24 is the size field of the
  // second entry.
  struct Row {
    const char* what;
    size_t offset;
    uint32_t value;
  } rows[] = {
      {"entry size not 36", 24, 35},
      {"following entry somewhere else", 20, 40},
      {"second entry without size", 36 + 24, 0},
      {"flag on the last possible entry", 112 * 36 + 8, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> page(kPortTableBytes, 0);
    PortTable table(page);
    ASSERT_TRUE(table.append(entryOf(1, 1)));
    ASSERT_TRUE(table.append(entryOf(2, 2)));
    // The flag of entry 112 is reached only in a full table; with two entries the walk would stop
    // long before it.
    if (r.offset >= 112 * 36) {
      for (uint32_t i = 2; i < kMaxPortEntries; ++i) {
        ASSERT_TRUE(table.append(entryOf(i + 1, i)));
      }
    }
    storeLE32(page.data() + r.offset, r.value);
    EXPECT_EQ(table.count(), std::nullopt);
    EXPECT_FALSE(table.append(entryOf(9, 9)));
    PortTableEntry e{};
    EXPECT_FALSE(table.read(0, e));
  }
  // A span shorter than a page is refused before a byte is loaded.
  EXPECT_EQ(PortTable(std::span<uint8_t>()).count(), std::nullopt);
}

} // namespace
} // namespace vel::port
