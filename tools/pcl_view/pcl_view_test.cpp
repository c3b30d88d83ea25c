// The PCL inspector: command lists, the raster decoders against the
// encapsulator's compressors, plane layouts and page images.
#include "pcl_view.h"

#include "pcl/row_compression.h"
#include "platform/gdi.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vel::pcl {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects a printer stream byte by byte. The appending calls return the builder itself, so a test
// can chain escapes, text and data in stream order. Nothing is checked, which lets the tests build
// malformed streams too.
class StreamBuilder {
public:
  StreamBuilder& text(const std::string& text) {
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    return *this;
  }
  // Writes only the escape byte before the text, so one call can carry a combined sequence such as
  // &l26a0O, and the caller supplies the terminators.
  StreamBuilder& esc(const std::string& text) {
    m_bytes.push_back(0x1B);
    return this->text(text);
  }
  StreamBuilder& data(const Bytes& bytes) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // E*b<n><terminator> and the data.
  StreamBuilder& transfer(const Bytes& bytes, char terminator) {
    // The count comes from the data, so it can't disagree with it. Empty data gives E*b0V or
    // E*b0W, which still takes up a plane's place in the row.
    return esc("*b" + std::to_string(bytes.size()) + terminator).data(bytes);
  }
  const Bytes& bytes() const { return m_bytes; }

private:
  Bytes m_bytes;
};

TEST(PclInspect, ListsCommandsIncludingCombinedOnes) {
  StreamBuilder s;
  // The lower-case m leaves the sequence open, so the 3 and W that follow without an escape parse
  // as E*b3W. The job-control line is 23 characters plus CR and LF, hence text(25) below.
  s.esc("E").esc("%-12345X").text("@PJL ENTER LANGUAGE=PCL\r\n").esc("&l26a0O").esc("*p+600X")
      .esc("*b2m").text("3").text("W").data({1, 2, 3}).esc("*rC").text("\f");
  const ParsedStream parsed = parsePcl(s.bytes());
  EXPECT_EQ(parsed.error, "");
  const std::vector<std::string> expected = {"E E",    "E%-12345X", "text(25)", "E&l26A", "E&l0O",
                                             "E*p+600X", "E*b2M",    "E*b3W",    "E*rC",   "text(1)"};
  EXPECT_EQ(listCommands(parsed), expected);
  // Index 4 is E&l0O, which shares its escape with E&l26A.
  EXPECT_TRUE(parsed.commands[4].combined);
  EXPECT_EQ(parsed.commands[7].data, (Bytes{1, 2, 3}));
}

TEST(PclInspect, MalformedStreamsStopWithAnErrorAndKeepWhatCameBefore) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  // Each stream opens with a good two-byte reset, so exactly one command survives and the bad one
  // starts at offset 2. In the first case the count promises 9 bytes and only 2 follow.
  const Case cases[] = {
      {"data longer than the stream", {0x1B, 'E', 0x1B, '*', 'b', '9', 'W', 1, 2}},
      {"no terminator", {0x1B, 'E', 0x1B, '*', 'b', '1', '2'}},
      {"escape at the end", {0x1B, 'E', 0x1B}},
      {"sign without digits", {0x1B, 'E', 0x1B, '*', 'p', '-', 'X'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedStream parsed = parsePcl(c.stream);
    EXPECT_NE(parsed.error, "");
    ASSERT_EQ(parsed.commands.size(), 1u);
    EXPECT_EQ(parsed.commands[0].kind, PclCommand::Kind::Reset);
    // The error offset is that of the failed command's escape byte, not the point where the parser
    // ran out of input.
    EXPECT_EQ(parsed.errorOffset, 2u);
  }
}

// Rows with runs, literals and unchanged stretches, as halftoned planes have.
std::vector<Bytes> sampleRows(size_t rows, size_t width, uint32_t seed) {
  // A fixed seed makes the rows the same on each run, so a failure can be reproduced.
  std::mt19937 random(seed);
  std::vector<Bytes> all;
  Bytes previous(width, 0);
  for (size_t r = 0; r < rows; ++r) {
    // Starting from a copy of the row above is what makes the untouched stretches of kind 3 equal
    // to the seed row.
    Bytes row = previous;
    for (size_t i = 0; i < width;) {
      const size_t span = 1 + random() % 40;
      const int kind = static_cast<int>(random() % 4);
      for (size_t j = i; j < std::min(width, i + span); ++j) {
        if (kind == 0)
          row[j] = 0;
        else if (kind == 1)
          row[j] = static_cast<uint8_t>(random());
        else if (kind == 2)
          row[j] = 0xAA;
        // kind 3 keeps the previous row's bytes
      }
      i += span;
    }
    // Rows 3, 10, 17 and so on repeat the row above, which gives the delta methods a row with no
    // change to encode.
    if (r % 7 == 3)
      row = previous; // a row equal to its seed
    all.push_back(row);
    previous = row;
  }
  return all;
}

// Compresses one row of a plane and moves that plane's seed on to it. The caller keeps one seed
// per plane and clears it wherever the stream makes the decoder clear its own.
Bytes encode(int method, const Bytes& row, Bytes& seed) {
  // The output buffer takes the capacity given for a row of this size and is cut to the returned
  // length at the end.
  Bytes work(row.size()), out(compressedRowCapacity(row.size()));
  const int n = static_cast<int>(row.size());
  uint16_t length = 0;
  // Returns before the seed is updated, which does no harm because a run with method 0 never reads
  // it.
  if (method == 0)
    return row;
  if (method == 2)
    length = PackBitsCompress(n, row.data(), nullptr, work.data(), out.data());
  else if (method == 3)
    length = DeltaRowCompress(n, row.data(), nullptr, work.data(), seed.data(), out.data());
  else
    length = ReplacementDeltaRowCompress(n, row.data(), nullptr, work.data(), seed.data(), out.data());
  // Must come after the compressor call, since the delta methods encode against the row before
  // this one.
  seed = row;
  out.resize(length);
  return out;
}

TEST(PclInspect, DecodesEveryMethodWithASeedRowPerPlane) {
  constexpr size_t kWidth = 300, kRows = 40;
  const std::vector<Bytes> cyan = sampleRows(kRows, kWidth, 1);
  const std::vector<Bytes> magenta = sampleRows(kRows, kWidth, 2);
  const std::vector<Bytes> yellow = sampleRows(kRows, kWidth, 3);
  for (int method : {0, 2, 3, 9}) {
    SCOPED_TRACE("method " + std::to_string(method));
    StreamBuilder s;
    // E*r-3U selects three simple colour planes, so a raster row is two V transfers, cyan and
    // magenta, closed by a W transfer with yellow.
    s.esc("E").esc("*r-3U").esc("*r1A").esc("*b" + std::to_string(method) + "M");
    std::vector<Bytes> seeds(3, Bytes(kWidth, 0));
    size_t skipped = 0;
    for (size_t r = 0; r < kRows; ++r) {
      if (r == 20) {
        // Three blank rows: the seeds become zero on both sides.
        s.esc("*b3Y");
        skipped = 3;
        for (Bytes& seed : seeds)
          seed.assign(kWidth, 0);
      }
      s.transfer(encode(method, cyan[r], seeds[0]), 'V');
      s.transfer(encode(method, magenta[r], seeds[1]), 'V');
      s.transfer(encode(method, yellow[r], seeds[2]), 'W');
    }
    s.esc("*rC").esc("&l0H");
    const DecodedJob job = decodeJob(s.bytes());
    ASSERT_TRUE(job.errors.empty()) << job.errors.front();
    ASSERT_EQ(job.pages.size(), 1u);
    const RasterPage& page = job.pages[0];
    EXPECT_EQ(page.inks, "CMY");
    ASSERT_EQ(page.planes.size(), 3u);
    EXPECT_EQ(page.rows, static_cast<int>(kRows + skipped));
    const std::vector<Bytes>* planes[] = {&cyan, &magenta, &yellow};
    for (size_t p = 0; p < 3; ++p) {
      // The decoder may store a plane narrower than the rows sent, so offsets use its own row
      // width and each row is padded to 300 bytes before comparing.
      const size_t width = page.planeBytes[p];
      ASSERT_LE(width, kWidth);
      for (size_t r = 0; r < kRows; ++r) {
        // The blank rows are stored in the page too: source row 20 is found at row 23, and the
        // page has 43 rows.
        const size_t row = r < 20 ? r : r + skipped;
        Bytes decoded(page.planes[p].begin() + static_cast<std::ptrdiff_t>(row * width),
                      page.planes[p].begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
        decoded.resize(kWidth, 0); // the printer's zero fill
        ASSERT_EQ(decoded, (*planes[p])[r]) << "plane " << p << " row " << r;
      }
    }
  }
}

// One six-byte component entry, high bytes first: horizontal dpi, vertical dpi, levels. For 300
// dpi the pair is 1, 44, as 1 x 256 + 44 = 300.
Bytes componentEntry(uint16_t x, uint16_t y, uint8_t levels) {
  return {static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x), static_cast<uint8_t>(y >> 8),
          static_cast<uint8_t>(y), 0, levels};
}

TEST(PclInspect, ConfigureRasterDataGivesThePlanesOfEachComponent) {
  // Black at 600 x 600 with 2 levels (two scanlines a row), colours at
  // 300 x 300 with 4 levels (two bit planes each): 2 + 3 x 2 planes a row.
  Bytes record = {0x02, 0x04};
  for (const Bytes& e : {componentEntry(600, 600, 2), componentEntry(300, 300, 4),
                         componentEntry(300, 300, 4), componentEntry(300, 300, 4)})
    record.insert(record.end(), e.begin(), e.end());
  StreamBuilder s;
  // The count is the 2 header bytes plus 4 entries of 6 bytes, 26 in all.
  s.esc("*g26W").data(record).esc("*r1A").esc("*b0M");
  // One row: both black scanlines full, cyan at level 3 (both bits), the rest
  // blank.
  s.transfer(Bytes(4, 0xFF), 'V').transfer(Bytes(4, 0xFF), 'V');
  s.transfer(Bytes(2, 0xFF), 'V').transfer(Bytes(2, 0xFF), 'V');
  // Blank planes must still be sent, since a plane is known by its place in the row. Only the
  // eighth transfer is a W, which ends the row.
  s.transfer({}, 'V').transfer({}, 'V').transfer({}, 'V').transfer({}, 'W');
  const DecodedJob job = decodeJob(s.bytes());
  ASSERT_TRUE(job.errors.empty()) << job.errors.front();
  ASSERT_EQ(job.pages.size(), 1u);
  const RasterPage& page = job.pages[0];
  EXPECT_EQ(page.inks, "KCMY");
  ASSERT_EQ(page.planes.size(), 8u);
  EXPECT_EQ(page.components[0].scanlinesPerRow, 2);
  EXPECT_EQ(page.components[1].bitPlanes, 2);
  const InspectImage composite = compositeImage(page);
  // Black's 4 bytes are 32 dots at 600 dpi. The colours' 2 bytes are 16 dots at 300 dpi, doubled
  // to the same width.
  EXPECT_EQ(composite.width, 32);
  EXPECT_EQ(composite.height, 2);
  // Black covers both scanlines, so the mean is exactly 1 whatever cyan adds.
  EXPECT_DOUBLE_EQ(meanDarkness(composite, 0, 0, 32, 2), 1.0);
}

TEST(PclInspect, Format1RecordListsBlackLastAndBadRecordsAreRefused) {
  Bytes record = {0x01, 0x04};
  for (int i = 0; i < 4; ++i) {
    const Bytes e = componentEntry(300, 300, 2);
    record.insert(record.end(), e.begin(), e.end());
  }
  StreamBuilder good;
  good.esc("*g26W").data(record).esc("*r1A").esc("*b0M");
  // The only ink is in the fourth plane, black in this format. 0xF0 sets the four leftmost pixels,
  // so pixel 0 is black and pixel 4 stays white.
  good.transfer({}, 'V').transfer({}, 'V').transfer({}, 'V').transfer({0xF0}, 'W');
  const DecodedJob job = decodeJob(good.bytes());
  ASSERT_EQ(job.pages.size(), 1u);
  EXPECT_EQ(job.pages[0].inks, "CMYK");
  const InspectImage composite = compositeImage(job.pages[0]);
  EXPECT_EQ(composite.pixels[0], 0u);
  EXPECT_EQ(composite.pixels[4], 0xFFFFFFu);

  StreamBuilder bad;
  // Two components would need 2 + 2 x 6 = 14 bytes.
  bad.esc("*g8W").data({0x02, 0x02, 1, 44, 1, 44, 0, 2}); // two components in 8 bytes
  EXPECT_FALSE(decodeJob(bad.bytes()).errors.empty());
}

TEST(PclInspect, BadRowDataIsAnErrorNotAnOverrun) {
  // In the first case 0x05 announces 6 literal bytes and one follows. In the second the low five
  // bits of 0x1F are all set, so the offset continues, and each 0xFF asks for another byte.
  const Bytes cases[] = {
      {0x05, 0x01},             // method 2 literal longer than the data
      {0x1F, 0xFF, 0xFF},       // method 3 extension that never ends
  };
  int method = 2;
  for (const Bytes& data : cases) {
    StreamBuilder s;
    s.esc("*r1A").esc("*b" + std::to_string(method) + "M").transfer(data, 'W');
    EXPECT_FALSE(decodeJob(s.bytes()).errors.empty()) << "method " << method;
    method = 3;
  }
}

// Streams that ask the inspector for more than it holds: it says so and
// keeps its memory and the pages it could decode.
TEST(PclInspect, HostileStreamsAreRefusedWithinTheInspectorsLimits) {
  {
    // A black-only area whose black has more planes (four levels) than the
    // page's first layout (two levels): the extra plane is dropped.
    Bytes first = {0x02, 0x04};
    for (int i = 0; i < 4; ++i) {
      const Bytes e = componentEntry(300, 300, 2);
      first.insert(first.end(), e.begin(), e.end());
    }
    Bytes blackOnly = {0x02, 0x01};
    const Bytes e = componentEntry(300, 300, 4);
    blackOnly.insert(blackOnly.end(), e.begin(), e.end());
    StreamBuilder s;
    s.esc("*g26W").data(first).esc("*r1A").esc("*b0M");
    s.transfer({0xFF}, 'V').transfer({}, 'V').transfer({}, 'V').transfer({}, 'W').esc("*rC");
    // The new area falls on the same page because E*rC does not end it. 0x0F is black's low bit
    // plane and lands in plane 0 as row 1; 0xF0 is the high one and has no plane to go to.
    s.esc("*g8W").data(blackOnly).esc("*r1A").transfer({0x0F}, 'V').transfer({0xF0}, 'W');
    const DecodedJob job = decodeJob(s.bytes());
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_FALSE(job.errors.empty());
    EXPECT_EQ(job.pages[0].rows, 2);
    EXPECT_EQ(job.pages[0].planes[0], (Bytes{0xFF, 0x0F}));
  }
  {
    // A skip that would carry the row count past its limit (and past INT_MAX).
    StreamBuilder s;
    // One row is already counted, so adding 2147483647 would overflow an int. The skip is dropped
    // whole and the row after it still counts, giving 2 rows.
    s.esc("*r1A").esc("*b0M").transfer({0xFF}, 'W').esc("*b2147483647Y").transfer({0xFF}, 'W');
    const DecodedJob job = decodeJob(s.bytes());
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_FALSE(job.errors.empty());
    EXPECT_EQ(job.pages[0].rows, 2);
  }
  {
    // A few bytes asking for a 60000-byte row and 199999 blank rows: 12 GB of
    // plane; the page is refused, not allocated.
    StreamBuilder s;
    s.esc("*r1A").esc("*b2M");
    Bytes run;
    // 0x81 repeats the next byte 128 times, so 468 pairs, 936 bytes of data, unpack to a row of
    // 59904 bytes.
    for (int i = 0; i < 60000 / 128; ++i)
      run.insert(run.end(), {0x81, 0xFF});
    // 1 + 199998 + 1 rows make 200000, the default row limit itself, so it is the limit on plane
    // bytes that has to refuse the page.
    s.transfer(run, 'W').esc("*b199998Y").transfer({0x00, 0xFF}, 'W').esc("E");
    const DecodedJob job = decodeJob(s.bytes());
    EXPECT_TRUE(job.pages.empty());
    ASSERT_FALSE(job.errors.empty());
    EXPECT_NE(job.errors.back().find("MB of planes"), std::string::npos) << job.errors.back();
  }
}

TEST(PclInspect, RelativeMovesOnRotatedPagesCountAsBlankRows) {
  StreamBuilder s;
  // With 600 units to the inch, a move of +600 is one inch, or 300 rows at the 300 dpi in force
  // when the stream sets no resolution.
  s.esc("&u600D").esc("*r1A").esc("*b0M").transfer({0xFF}, 'W').esc("*p+600X").transfer({0xFF}, 'W');
  const DecodedJob job = decodeJob(s.bytes());
  ASSERT_EQ(job.pages.size(), 1u);
  EXPECT_EQ(job.pages[0].rows, 1 + 300 + 1);
}

TEST(PclInspect, WritesPlanesAndTheCompositeAsPng) {
  StreamBuilder s;
  s.esc("*r1A").esc("*b0M").transfer({0xF0, 0x0F}, 'W').transfer({0x00, 0xFF}, 'W').text("\f");
  const DecodedJob job = decodeJob(s.bytes());
  // VEL_ROOT must be set in the environment before this test runs.
  const std::filesystem::path folder = std::filesystem::path(std::getenv("VEL_ROOT")) / "pngs";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(writePagePngs(job, folder));
  // Pages are numbered from 1 in the file names, planes from 0.
  const vel::platform::Image plane = vel::platform::readPng(folder / "plane-1-0.png");
  ASSERT_EQ(plane.width, 16);
  ASSERT_EQ(plane.height, 2);
  EXPECT_EQ(plane.at(0, 0), 0u);
  EXPECT_EQ(plane.at(4, 0), 0xFFFFFFu);
  EXPECT_EQ(plane.at(15, 1), 0u);
  const vel::platform::Image page = vel::platform::readPng(folder / "page-1.png");
  EXPECT_EQ(page.width, 16);
  // The writer does not create folders; a missing one makes it return false, which is why the test
  // creates its own first.
  EXPECT_FALSE(writePagePngs(job, folder / "missing" / "folder"));
}

} // namespace
} // namespace vel::pcl
