// The page raster stream, checked through the PCL inspector: command order,
// round trips of every method in combined and non-combined mode, blank-row
// skips, rotated moves and the black-only switch.
#include "pcl/raster_stream.h"

#include "pcl_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vel::pcl {
namespace {

using Bytes = std::vector<uint8_t>;

// Gathers what the stream writes into one vector and reports success with 0, so the tests that use
// it see no output failure. A test that cares about later commands alone clears m_bytes after the
// set-up.
class CollectingOutput : public PclOutput {
public:
  int32_t write(const void* bytes, size_t length) override {
    const auto* p = static_cast<const uint8_t*>(bytes);
    m_bytes.insert(m_bytes.end(), p, p + length);
    return 0;
  }
  Bytes m_bytes;
};

// An entry is a two-byte length, low byte first, followed by the text. The length is stored as
// given while the copy stops at kEscEntryMaxBytes, so an overlong text would leave a length larger
// than the bytes held.
void setEntry(EscStruct& table, size_t n, const std::string& text) {
  uint8_t* slot = table.bytes + n * kEscEntrySize;
  slot[0] = static_cast<uint8_t>(text.size());
  slot[1] = static_cast<uint8_t>(text.size() >> 8);
  std::memcpy(slot + 2, text.data(), std::min(text.size(), kEscEntryMaxBytes));
}

// Entries not set here keep length 0, and an empty entry sends nothing. The texts show up again in
// the expected command lists, so changing one here means changing those too.
EscStruct modelTable() {
  EscStruct table{};
  setEntry(table, 5, "\x1b&l0H");
  setEntry(table, 6, "\f");
  setEntry(table, 9, "\x1b*r1U");
  setEntry(table, 10, "\x1b*r-3U");
  setEntry(table, 11, "\x1b*r-4U");
  setEntry(table, 61, "\x1b*o-1M");
  setEntry(table, 67, "\x1b*r1A");
  setEntry(table, 68, "\x1b*rC");
  return table;
}

// Words 2, 3 and 4 are the ones the tests vary; the others stay zero. Word 2 picks the compression
// method: 0x01 unencoded, 0x04 method 2, 0x08 method 3, 0x10 method 9. In word 3, going from 0x01
// to 0x05 turns on combined mode.
EncapsulatorData flags(DWORD word2, DWORD word3, DWORD word4) {
  EncapsulatorData data{};
  data.word[2] = word2;
  data.word[3] = word3;
  data.word[4] = word4;
  return data;
}

GraphicsModeInfo mode(SHORT components, WORD dpi) {
  GraphicsModeInfo m{};
  m.components = components;
  for (auto& e : m.entry)
    e = {dpi, dpi, 1};
  return m;
}

// A page of rows, each with one byte vector per plane (empty: a blank row).
using Row = std::vector<Bytes>;

// The fixed seed makes the page identical on each run. Every row starts as a copy of the one
// before, so the delta methods meet unchanged stretches as well as edits. Rows 4, 14 and 19 are
// exact repeats; row 9 would be one too but falls in the blank run 6 to 9.
std::vector<Row> samplePage(size_t planes, size_t rowBytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Row> rows;
  Row previous(planes, Bytes(rowBytes, 0));
  for (int r = 0; r < 24; ++r) {
    if (r >= 6 && r < 10) { // a blank run
      rows.push_back({});
      // Blank rows decode as zeros, so row 10 is built from a zero row and not from row 5.
      previous.assign(planes, Bytes(rowBytes, 0));
      continue;
    }
    Row row = previous;
    if (r % 5 != 4) { // every fifth row repeats the one before
      // Edits start within the first 8 bytes and lie 1 to 12 bytes apart. About a third of them
      // write zero, which puts zero bytes between the data.
      for (Bytes& plane : row)
        for (size_t i = random() % 8; i < rowBytes; i += 1 + random() % 12)
          plane[i] = static_cast<uint8_t>(random() % 3 == 0 ? 0 : random());
    }
    rows.push_back(row);
    previous = row;
  }
  return rows;
}

bool allZero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Drives the stream as the core does: a blank row asks first, and sends all
// its planes when the stream wants them.
void sendPage(RasterStream& stream, const std::vector<Row>& rows, size_t planes, size_t rowBytes) {
  const Bytes zero(rowBytes, 0);
  for (const Row& row : rows) {
    // The last-plane value goes in and comes back: -1 offers a blank row, and -1 on return means
    // the stream took it as a skip. Any other value on return means it wants planes, so zeros are
    // sent for the blank row.
    SHORT last = row.empty() ? -1 : static_cast<SHORT>(planes - 1);
    // A failed ASSERT leaves this helper but not the test that called it, so follow-on failures
    // may be reported after the first.
    ASSERT_EQ(stream.BeginRasterRow(static_cast<WORD>(planes), 1, &last, 0), 0);
    if (last == -1)
      continue;
    for (size_t p = 0; p < planes; ++p) {
      const Bytes& plane = row.empty() ? zero : row[p];
      // The used length is all or nothing: 0 for a zero plane, otherwise the full row, even if the
      // data ends in zeros.
      const WORD used = allZero(plane) ? 0 : static_cast<WORD>(rowBytes);
      ASSERT_EQ(stream.SendRasterPlane(plane.data(), static_cast<WORD>(rowBytes), used,
                                       static_cast<WORD>(p)), 0);
    }
  }
}

// Compares by content and not by width, because a decoded plane may be narrower than the row that
// was sent. With a width of 70, row 2 is bytes 140 to 209 of the plane, and five zeros bring it to
// 75 before the comparison. A nonzero byte lost at the right edge therefore still fails.
void expectDecodedPage(const RasterPage& page, const std::vector<Row>& rows, size_t planes,
                       size_t rowBytes) {
  ASSERT_EQ(page.rows, static_cast<int>(rows.size()));
  ASSERT_EQ(page.planes.size(), planes);
  for (size_t p = 0; p < planes; ++p) {
    const size_t width = page.planeBytes[p];
    ASSERT_LE(width, rowBytes);
    for (size_t r = 0; r < rows.size(); ++r) {
      Bytes decoded(page.planes[p].begin() + static_cast<std::ptrdiff_t>(r * width),
                    page.planes[p].begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
      decoded.resize(rowBytes, 0);
      const Bytes expected = rows[r].empty() ? Bytes(rowBytes, 0) : rows[r][p];
      ASSERT_EQ(decoded, expected) << "plane " << p << " row " << r;
    }
  }
}

TEST(RasterStream, JobOfEveryMethodDecodesToItsPlanesCombinedOrNot) {
  struct Case {
    const char* name;
    DWORD word2;
    DWORD word3;
  };
  const Case cases[] = {
      {"unencoded", 0x01, 0x01},           {"method 2", 0x04, 0x01},
      {"method 3", 0x08, 0x01},            {"method 9", 0x10, 0x01},
      {"method 2 combined", 0x04, 0x05},   {"method 3 combined", 0x08, 0x05},
      {"method 9 combined", 0x10, 0x05},   {"method 9, raster data record", 0x10, 0x21},
  };
  // 75 bytes are 600 dots, the full width at 75 dpi: the 300 dpi test expects 2400 dots, so the
  // default page is 8 inches wide.
  constexpr size_t kPlanes = 4, kRowBytes = 75;
  const std::vector<Row> rows = samplePage(kPlanes, kRowBytes, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingOutput out;
    const EscStruct table = modelTable();
    RasterStream stream(out, table, flags(c.word2, c.word3, 0), 255);
    RasterStream::Page page;
    page.rasterVerticalDpi = 75;
    stream.startPage(page);
    ASSERT_EQ(stream.SetGraphicsMode(mode(4, 75)), 0);
    sendPage(stream, rows, kPlanes, kRowBytes);
    ASSERT_EQ(stream.FinishPage(), 0);
    const DecodedJob job = decodeJob(out.m_bytes);
    // The message after << is evaluated on failure alone, so front() is not called on an empty
    // error list.
    ASSERT_TRUE(job.errors.empty()) << job.errors.front();
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.pages[0].inks, "KCMY");
    expectDecodedPage(job.pages[0], rows, kPlanes, kRowBytes);
  }
}

// In the listed form the escape character appears as E, and the form feed that ends the page as
// text(1).
std::vector<std::string> commandsOf(const Bytes& stream) { return listCommands(parsePcl(stream)); }

TEST(RasterStream, PageOrderWithABlankRunAsOneSkip) {
  CollectingOutput out;
  const EscStruct table = modelTable();
  RasterStream stream(out, table, flags(0x04, 0x01, 0), 255);
  RasterStream::Page page;
  page.modeSelector = 1;
  stream.startPage(page);
  ASSERT_EQ(stream.SetGraphicsMode(mode(3, 300)), 0);
  // Method 2 packs 300 equal bytes into three pairs: two 0x81 runs of 129 bytes and a 0xD5 run of
  // 44. That is the 6 in each V and W command below, where V carries the first two planes and W
  // the last one of the row.
  const Bytes data(300, 0x5A);
  const Row full = {data, data, data};
  sendPage(stream, {full, {}, {}, {}, full}, 3, 300);
  ASSERT_EQ(stream.FinishPage(), 0);
  const std::vector<std::string> expected = {
      "E*r-3U", "E*t300R", "E*o-1M", "E*r2400S", "E*r1A", "E*b2M",
      "E*b6V", "E*b6V", "E*b6W", "E*b3Y", "E*b6V", "E*b6V", "E*b6W",
      "E*rC", "E&l0H", "text(1)"};
  EXPECT_EQ(commandsOf(out.m_bytes), expected);
  // The same record again sends nothing; a different one ends the raster first.
  out.m_bytes.clear();
  ASSERT_EQ(stream.SetGraphicsMode(mode(3, 300)), 0);
  ASSERT_EQ(stream.SetGraphicsMode(mode(3, 300)), 0);
  // Six is the length of the set-up, from E*r-3U to E*b2M in the list above. The first call sends
  // it again because FinishPage ended the raster; the second adds nothing.
  EXPECT_EQ(commandsOf(out.m_bytes).size(), 6u);
  out.m_bytes.clear();
  ASSERT_EQ(stream.SetGraphicsMode(mode(1, 300)), 0);
  EXPECT_EQ(commandsOf(out.m_bytes).front(), "E*rC");
}

// The second row is not blank, so it can't become a skip, but it equals the seed row left by the
// first. Methods 3 and 9 both encode that as no bytes, and the empty W command still has to be
// sent so that the row is counted.
TEST(RasterStream, ARowEqualToItsSeedCostsNothing) {
  for (DWORD word2 : {DWORD{0x08}, DWORD{0x10}}) {
    CollectingOutput out;
    const EscStruct table = modelTable();
    RasterStream stream(out, table, flags(word2, 0x01, 0), 255);
    stream.startPage({});
    ASSERT_EQ(stream.SetGraphicsMode(mode(1, 300)), 0);
    Bytes data(300, 0);
    data[10] = 0x81;
    sendPage(stream, {{data}, {data}}, 1, 300);
    const std::vector<std::string> commands = commandsOf(out.m_bytes);
    EXPECT_EQ(commands.back(), "E*b0W") << "method bit " << word2;
  }
}

// The unencoded method keeps the plane bytes readable in the output. One escape prefix serves both
// rows: the lower-case v and w leave the sequence open, and the upper-case Y of a zero skip closes
// it before the next escape sequence begins.
TEST(RasterStream, CombinedModeKeepsOneSequenceOpenAndClosesItAtTheEnd) {
  CollectingOutput out;
  const EscStruct table = modelTable();
  RasterStream stream(out, table, flags(0x01, 0x05, 0), 255);
  stream.startPage({});
  ASSERT_EQ(stream.SetGraphicsMode(mode(3, 75)), 0);
  out.m_bytes.clear();
  const Bytes a(75, 1);
  sendPage(stream, {{a, a, a}, {a, a, a}}, 3, 75);
  ASSERT_EQ(stream.FinishPage(), 0);
  std::string text(out.m_bytes.begin(), out.m_bytes.end());
  const std::string row = "75v" + std::string(75, 1) + "75v" + std::string(75, 1) + "75w" + std::string(75, 1);
  EXPECT_EQ(text, "\x1b*b" + row + row + "0Y\x1b*rC\x1b&l0H\f");
}

// A dy of 2400 is one inch. On the rotated pages it becomes 600 units of page.unit along X, with
// the sign set by the orientation and flipped for an upward move. On the unrotated page it becomes
// a skip of 300 raster rows at 300 dpi.
TEST(RasterStream, MovesOnRotatedPagesAreWellFormedNumbers) {
  struct Case {
    int orientation;
    int32_t dy;
    const char* expected;
  };
  const Case cases[] = {
      {3, 2400, "\x1b*p+600X"},
      {1, 2400, "\x1b*p-600X"},
      {1, -2400, "\x1b*p+600X"}, // was "*p--600X"
      {3, -2400, "\x1b*p-600X"},
      {0, 2400, "\x1b*b300Y"},
  };
  for (const Case& c : cases) {
    // The + 1 leaves the escape character out of the trace text.
    SCOPED_TRACE(c.expected + 1);
    CollectingOutput out;
    const EscStruct table = modelTable();
    RasterStream stream(out, table, flags(0x04, 0x09, 0), 255);
    RasterStream::Page page;
    page.orientationCode = c.orientation;
    page.unit = 600;
    stream.startPage(page);
    ASSERT_EQ(stream.SetGraphicsMode(mode(1, 300)), 0);
    out.m_bytes.clear();
    ASSERT_EQ(stream.MoveVertical(0, c.dy), 0);
    EXPECT_EQ(std::string(out.m_bytes.begin(), out.m_bytes.end()), c.expected);
    EXPECT_TRUE(parsePcl(out.m_bytes).error.empty());
  }
}

// Without the move bits in word 3, downward and upward moves fail with different codes. A nonzero
// first argument is refused even when moves are enabled. A word 2 of zero selects no method, so
// the mode can't be set, and two components are not an accepted mode.
TEST(RasterStream, MoveErrors) {
  CollectingOutput out;
  const EscStruct table = modelTable();
  RasterStream noMoves(out, table, flags(0x04, 0x00, 0), 255);
  noMoves.startPage({});
  EXPECT_EQ(noMoves.MoveVertical(0, 2400), kPclErrMoveNotAllowed);
  EXPECT_EQ(noMoves.MoveVertical(0, -2400), kPclErrUpwardMove);
  RasterStream moves(out, table, flags(0x04, 0x01, 0), 255);
  moves.startPage({});
  EXPECT_EQ(moves.MoveVertical(8, 0), kPclErrMoveNotAllowed);
  RasterStream noMethod(out, table, flags(0x00, 0x01, 0), 255);
  noMethod.startPage({});
  EXPECT_EQ(noMethod.SetGraphicsMode(mode(1, 300)), kPclErrNoCompression);
  EXPECT_EQ(moves.SetGraphicsMode(mode(2, 300)), kPclErrRasterMode);
}

TEST(RasterStream, BlackOnlyAreaDropsColourPlanesAndSwitchesBack) {
  constexpr size_t kPlanes = 4, kRowBytes = 75;
  CollectingOutput out;
  const EscStruct table = modelTable();
  RasterStream stream(out, table, flags(0x10, 0x41, 0x40), 255);
  RasterStream::Page page;
  page.rasterVerticalDpi = 75;
  // The area is half open: 2 to 4 covers rows 2 and 3 of a counter that starts at 1. The answer
  // 0xFFFF tells the stream that no further area follows.
  page.nextBlackArea = [](WORD from, WORD* first, WORD* last) {
    *first = from == 0 ? 2 : 0xFFFF;
    *last = from == 0 ? 4 : 0xFFFF;
  };
  stream.startPage(page);
  ASSERT_EQ(stream.SetGraphicsMode(mode(4, 75)), 0);
  std::vector<Row> rows;
  for (int r = 0; r < 6; ++r) {
    Row row;
    // The fill is nonzero and differs between planes and between rows, from 0x11 up to 0x49, so no
    // plane is blank or equal to its seed and a mixed-up plane shows in the comparison.
    for (size_t p = 0; p < kPlanes; ++p)
      row.push_back(Bytes(kRowBytes, static_cast<uint8_t>(0x11 * (p + 1) + r)));
    rows.push_back(row);
  }
  sendPage(stream, rows, kPlanes, kRowBytes);
  ASSERT_EQ(stream.FinishPage(), 0);

  // Method 9 with the format-1 bit: no seed-row source at the mode set-up,
  // but after each switch (to black only, and back).
  const std::vector<std::string> commands = commandsOf(out.m_bytes);
  std::vector<bool> seedSource;
  // Writing the bound as i + 1 lets the loop read the following command and also copes with an
  // empty list, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < commands.size(); ++i)
    if (commands[i] == "E*b9M")
      seedSource.push_back(commands[i + 1] == "E*b0S");
  EXPECT_EQ(seedSource, (std::vector<bool>{false, true, true}));

  // Rows 2 and 3 of the row counter (the second and third row) carry black only.
  const DecodedJob job = decodeJob(out.m_bytes);
  ASSERT_TRUE(job.errors.empty()) << job.errors.front();
  ASSERT_EQ(job.pages.size(), 1u);
  // Only planes 1 to 3 are cleared in the expected rows. Row 4 must match in full again, which
  // shows that colour resumes with a correct seed row.
  std::vector<Row> expectedRows = rows;
  for (int r : {1, 2})
    for (size_t p = 1; p < kPlanes; ++p)
      expectedRows[static_cast<size_t>(r)][p].assign(kRowBytes, 0);
  expectDecodedPage(job.pages[0], expectedRows, kPlanes, kRowBytes);
}

TEST(RasterStream, EscapeEntriesAndPlanesAreCheckedAgainstTheirSizes) {
  CollectingOutput out;
  EscStruct table = modelTable();
  EXPECT_EQ(sendEscapeEntry(out, table, kEscEntryCount), kPclErrEscapeEntry);
  // Raises the stored length alone to one more than an entry can hold. The empty output checked
  // below shows that the length is tested before anything is written.
  table.bytes[67 * kEscEntrySize] = static_cast<uint8_t>(kEscEntryMaxBytes + 1);
  EXPECT_EQ(sendEscapeEntry(out, table, 67), kPclErrEscapeEntry);
  EXPECT_EQ(sendEscapeEntry(out, table, 3), 0); // empty entry sends nothing
  EXPECT_TRUE(out.m_bytes.empty());

  const EscStruct good = modelTable();
  RasterStream stream(out, good, flags(0x04, 0x01, 0), 255);
  stream.startPage({});
  ASSERT_EQ(stream.SetGraphicsMode(mode(1, 75)), 0);
  const Bytes row(200, 1);
  SHORT last = 0;
  ASSERT_EQ(stream.BeginRasterRow(1, 1, &last, 0), 0);
  // At 75 dpi a row holds 75 bytes, so 76 is refused, as is plane 1 of a one-plane row. The valid
  // call after them still works, so a refused plane does not end the row.
  EXPECT_EQ(stream.SendRasterPlane(row.data(), 76, 76, 0), kPclErrPlane);
  EXPECT_EQ(stream.SendRasterPlane(row.data(), 75, 75, 1), kPclErrPlane);
  EXPECT_EQ(stream.SendRasterPlane(row.data(), 75, 75, 0), 0);
}

TEST(RasterStream, InvertAndMirrorWorkOnACopy) {
  CollectingOutput out;
  const EscStruct table = modelTable();
  RasterStream stream(out, table, flags(0x01, 0x01, 0), 255);
  stream.startPage({});
  // At 1 dpi the 8-inch row is 8 dots, so the mirror acts within one byte.
  ASSERT_EQ(stream.SetGraphicsMode(mode(1, 1)), 0); // 1 byte a row
  out.m_bytes.clear();
  // The value tells the steps apart: inverting alone would give 0xF1, mirroring alone 0x70. The
  // caller's byte must still be 0x0E afterwards.
  const Bytes row = {0x0E};
  SHORT last = 0;
  ASSERT_EQ(stream.BeginRasterRow(1, 1, &last, 0x05), 0);
  ASSERT_EQ(stream.SendRasterPlane(row.data(), 1, 1, 0), 0);
  EXPECT_EQ(row[0], 0x0E);
  // ~0x0E = 0xF1, mirrored 0x8F.
  EXPECT_EQ(out.m_bytes, (Bytes{0x1B, '*', 'b', '1', 'W', 0x8F}));
}

} // namespace
} // namespace vel::pcl
