/*
 * Checks that a capability file held in memory is accepted or refused as a whole, and that lookups
 * in it fail without running past its bytes. Each case builds its input with FileBuilder, changes
 * bytes by hand where a malformed file is wanted, and gives the result to CapabilityFile. Table
 * cases go one step further: SubStream picks a record by key, CapTable parses its header and
 * index, and Read follows an index entry to the cell. Return values and Error are checked
 * together, because a plain miss returns 0 just as a failed read does but leaves the error at 0.
 */
#include "core/capability_file.h"

#include "capability_test_support.h"
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

using namespace vel::core;

using namespace captest;

TEST(CapabilityFile, ContainerSizeAndMagicRules) {
  std::vector<uint8_t> eleven(11, 0);
  // Copying four bytes takes the string's closing zero too, so the magic is complete and only the
  // length of 11 can cause the refusal.
  std::memcpy(eleven.data(), "mdg", 4);
  CapabilityFile tooShort(eleven);
  EXPECT_FALSE(tooShort.IsValid());
  EXPECT_EQ(tooShort.Error(), kCapErrBadFile);

  std::vector<uint8_t> huge(65535, 0);
  std::memcpy(huge.data(), "mdg", 4);
  CapabilityFile tooLong(huge);
  EXPECT_FALSE(tooLong.IsValid());

  // Twelve bytes with the magic: the directory count cannot be read.
  std::vector<uint8_t> twelve(12, 0);
  std::memcpy(twelve.data(), "mdg", 4);
  // Size and magic pass here, so the error is the out-of-range one and not kCapErrBadFile.
  CapabilityFile noCount(twelve);
  EXPECT_FALSE(noCount.IsValid());
  EXPECT_EQ(noCount.Error(), kCapErrOutOfRange);

  FileBuilder b;
  b.add(1, {1, 2, 3});
  // The fourth magic byte has to be zero as well; matching only the three letters is not enough.
  b.magic[3] = 1;
  CapabilityFile badMagic(b.bytes());
  EXPECT_FALSE(badMagic.IsValid());
  EXPECT_EQ(badMagic.Error(), kCapErrBadFile);
}

TEST(CapabilityFile, DirectoryLookupsAndReads) {
  FileBuilder b;
  b.add(7, {0xAA, 0xBB}).add(2, {1, 2, 3, 4}).add(7, {0xCC});
  CapabilityFile f(b.bytes());
  ASSERT_TRUE(f.IsValid());
  EXPECT_TRUE(f.Exists(2));
  EXPECT_FALSE(f.Exists(3));
  EXPECT_EQ(f.Size(7), 2);  // the first entry with the key wins
  EXPECT_EQ(f.Size(3), 0);

  uint8_t buf[4] = {};
  EXPECT_EQ(f.Read(7, 0, buf, 2), 1);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(f.Read(3, 0, buf, 1), 0);  // absent: no error
  EXPECT_EQ(f.Error(), 0);
  // A read may pass its record's end but never the file's.
  EXPECT_EQ(f.Read(2, 0, buf, 4), 1);
  // Record 2 starts at byte 54 of a 59-byte file (16 header bytes, 36 of directory, then the two
  // bytes of the first record). Four bytes from offset 2 would cover 56 to 59, one past the last
  // byte, 58.
  EXPECT_EQ(f.Read(2, 2, buf, 4), 0);
  EXPECT_EQ(f.Error(), kCapErrOutOfRange);
  // Added in 32 bits, 54 + 0xFFFFFFFF wraps to 53, which lies inside the file, so the range check
  // must not rely on a wrapped sum.
  EXPECT_EQ(f.Read(2, 0xFFFFFFFFu, buf, 1), 0);
}

TEST(CapabilityFile, DirectoryCountBeyondTheFileIsRefused) {
  FileBuilder b;
  b.add(1, {1, 2, 3, 4});
  std::vector<uint8_t> bytes = b.bytes();
  // At 12 bytes an entry, this count makes 0x300000000, which is 0 when cut to 32 bits. A check
  // done on the cut product would accept the directory.
  vel::storeLE32(bytes.data() + 12, 0x40000000u);  // entries would run far past the end
  CapabilityFile f(bytes);
  EXPECT_FALSE(f.IsValid());
  EXPECT_EQ(f.Error(), kCapErrOutOfRange);
  // Entry 1 itself is intact, but a refused file answers no lookups.
  EXPECT_FALSE(f.Exists(1));
}

// An entry's fields depend on the kind: size and offset for 0, cell number first for 1, and two
// range bounds first for 2. Offsets count from the start of the record, and an offset of 0 means
// the cell has no value. Ranges must ascend: with 7 to 9 stored before 2 to 4, cell 3 is not
// found.
TEST(CapTable, IndexKindsAnswerTheirCells) {
  struct Row {
    const char* name;
    uint32_t kind;
    std::vector<std::vector<int16_t>> entries;
    int32_t cell;
    int32_t offset;  // 0: no value
  };
  // Cell values live past the index; offsets 100 and 200 point into a
  // zero-padded area appended below.
  const Row rows[] = {
      {"dense hit", 0, {{4, 100}, {4, 200}}, 1, 200},
      {"dense past the entries", 0, {{4, 100}, {4, 200}}, 2, 0},
      {"dense zero offset", 0, {{4, 0}, {4, 200}}, 0, 0},
      {"keyed first match", 1, {{3, 4, 100}, {3, 4, 200}}, 3, 100},
      {"keyed miss", 1, {{3, 4, 100}}, 4, 0},
      {"keyed zero offset", 1, {{3, 4, 0}}, 3, 0},
      {"ranged below", 2, {{2, 4, 4, 100}, {7, 9, 4, 200}}, 1, 0},
      {"ranged gap", 2, {{2, 4, 4, 100}, {7, 9, 4, 200}}, 5, 0},
      {"ranged second", 2, {{2, 4, 4, 100}, {7, 9, 4, 200}}, 8, 200},
      {"ranged out of order misses", 2, {{7, 9, 4, 200}, {2, 4, 4, 100}}, 3, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> rec = tableRecord({10}, row.kind, row.entries);
    // 204 bytes leave room for the four-byte value at offset 200.
    rec.resize(204, 0);
    vel::storeLE32(rec.data() + 100, 0x11111111u);
    vel::storeLE32(rec.data() + 200, 0x22222222u);
    FileBuilder b;
    b.add(3, rec);
    CapabilityFile f(b.bytes());
    ASSERT_TRUE(f.IsValid());
    auto stream = f.SubStream(3, 0);
    ASSERT_NE(stream, nullptr);
    CapTable t(stream.get());
    ASSERT_TRUE(t.IsValid());
    const int32_t key[] = {row.cell};
    uint32_t value = 0;
    const int ok = t.Read(key, &value, 4);
    EXPECT_EQ(t.Error(), 0);
    if (row.offset == 0) {
      EXPECT_EQ(ok, 0);
    } else {
      ASSERT_EQ(ok, 1);
      // Read delivers the file's raw little-endian bytes, so they are decoded before comparing.
      EXPECT_EQ(vel::loadLE32(&value), row.offset == 100 ? 0x11111111u : 0x22222222u);
    }
  }
}

TEST(CapTable, CellNumbersAreRowMajor) {
  // 2 x 3 x 4 table: key {1, 2, 3} is cell 1*12 + 2*4 + 3 = 23.
  std::vector<uint8_t> rec = tableRecord({2, 3, 4}, 1, {{23, 2, 60}});
  // The cell is two bytes at offset 60, so the record must reach 62.
  rec.resize(62, 0);
  rec[60] = 0x5A;
  FileBuilder b;
  b.add(5, rec);
  CapabilityFile f(b.bytes());
  auto stream = f.SubStream(5, 0);
  ASSERT_NE(stream, nullptr);
  CapTable t(stream.get());
  ASSERT_TRUE(t.IsValid());
  EXPECT_EQ(t.DimensionCount(), 3u);
  const int32_t hit[] = {1, 2, 3};
  const int32_t miss[] = {1, 2, 2};
  uint8_t v = 0;
  EXPECT_EQ(t.Read(hit, &v, 1), 1);
  EXPECT_EQ(v, 0x5A);
  EXPECT_EQ(t.Read(miss, &v, 1), 0);
  EXPECT_EQ(t.CellSize(hit), 2);
}

TEST(CapTable, MalformedTablesAreNotValid) {
  struct Row {
    const char* name;
    std::vector<uint8_t> record;
  };
  std::vector<uint8_t> manyDims;
  put32(manyDims, 0x10000000u);  // more dimension sizes than bytes
  std::vector<uint8_t> badKind = tableRecord({3}, 9, {});
  std::vector<uint8_t> manyEntries = tableRecord({3}, 0, {});
  // With one dimension the entry count sits at byte 12, after the dimension count, the dimension
  // and the kind.
  vel::storeLE32(manyEntries.data() + 12, 0x7FFFFFFFu);
  std::vector<uint8_t> cut = tableRecord({3}, 2, {{0, 1, 4, 20}});
  // Five of the entry's eight bytes remain. The record is the last in the file, so no later bytes
  // can stand in for the missing three.
  cut.resize(cut.size() - 3);
  const Row rows[] = {
      {"too many dimensions", manyDims},
      {"unknown index kind", badKind},
      {"more index entries than bytes", manyEntries},
      {"index cut short", cut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileBuilder b;
    b.add(3, row.record);
    CapabilityFile f(b.bytes());
    // The directory is sound, so the file is accepted; a malformed record shows only once a
    // CapTable is built on it.
    ASSERT_TRUE(f.IsValid());
    auto stream = f.SubStream(3, 0);
    ASSERT_NE(stream, nullptr);
    CapTable t(stream.get());
    EXPECT_FALSE(t.IsValid());
    EXPECT_NE(t.Error(), 0);
    const int32_t key[] = {0};
    uint8_t v = 0;
    EXPECT_EQ(t.Read(key, &v, 1), 0);
  }
}

TEST(CapTable, CellReadsStayInsideTheFile) {
  // An entry whose offset points past the end of the file.
  std::vector<uint8_t> rec = tableRecord({1}, 0, {{4, 30000}});
  FileBuilder b;
  b.add(3, rec);
  CapabilityFile f(b.bytes());
  auto stream = f.SubStream(3, 0);
  CapTable t(stream.get());
  // Cell offsets are not checked when the table is opened, so the bad one surfaces only in Read.
  ASSERT_TRUE(t.IsValid());
  const int32_t key[] = {0};
  uint32_t v = 0;
  EXPECT_EQ(t.Read(key, &v, 4), 0);
  EXPECT_EQ(t.Error(), kCapErrOutOfRange);
}

TEST(CapabilityFile, ModelFilesAreFoundInThePackageDataFolder) {
  for (const WCHAR* name : {u"velrv310.qmc", u"velrv320.qmc", u"velrv330.qmc"}) {
    CapabilityFile f(name);
    ASSERT_TRUE(f.IsValid());
    // Records 1, 2 and 6 must have the same size in all three files, while 3 to 5 need only be
    // non-empty.
    EXPECT_EQ(f.Size(1), 3168);
    EXPECT_EQ(f.Size(2), 1562);
    EXPECT_GT(f.Size(3), 0);
    EXPECT_GT(f.Size(4), 0);
    EXPECT_GT(f.Size(5), 0);
    EXPECT_EQ(f.Size(6), 72);
  }
  // Names never leave the data and state folders.
  CapabilityFile outside(u"../../../etc/passwd");
  EXPECT_FALSE(outside.IsValid());
  EXPECT_EQ(outside.Error(), kCapErrCannotOpen);
}
