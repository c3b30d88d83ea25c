// Marking: what Output and StretchDIBitsWin16 hand to the page, and the
// bitmap cache that merges strips of one image.
#include "marking.h"

#include "marked_job_test_util.h"

#include <gtest/gtest.h>

namespace vel::spool::testing {
namespace {

// One letter per object a recorded call carries: P pen, B brush, W a solid
// white brush; "-" for a call without either.
std::vector<std::string> shapes(const RecordingPage& page) {
  std::vector<std::string> out;
  for (const MarkCall& c : page.calls) {
    // A plain record-pass call gets no prefix; another kind stands in front, so a brush registered
    // on the scan pass reads "ps-output:B".
    std::string s = c.kind == "output" ? "" : c.kind + ":";
    if (c.pen) {
      s += "P";
    }
    if (c.brush) {
      // Solid means style 0, so a black hatch over a white background (style 2) still reads B; the
      // opaque hatch case can therefore expect W, then B.
      const bool white = c.brushRecord.logBrush.lbStyle == 0 && c.brushRecord.logBrush.lbColor == 0xFFFFFF;
      s += white ? "W" : "B";
    }
    out.push_back(s.empty() ? "-" : s);
  }
  return out;
}

// The expected list gives the recorded calls in drawing order, so {"B", "P"} asks for the fill
// before the outline, and an empty list means a call that is accepted without reaching the page.
TEST(Marking, OutputDropsWhatCannotMarkAndSendsWhiteFillsApart) {
  const QMPOINT points[3] = {{0, 0}, {10, 0}, {10, 10}};
  struct Case {
    const char* name;
    WORD style;
    bool pen;
    DWORD penStyle, penColour;
    bool brush;
    _tagLogBrush16 lb;
    // Raster operations as Windows numbers them: 13 copies, 11 leaves the page as it is, 1
    // blackens, 7 is exclusive or. Background mode 1 is transparent, 2 opaque.
    WORD rop2, bkMode;
    DWORD text, background;
    std::vector<std::string> expected;
  } cases[] = {
      {"polyline with a null pen", kOutputPolyline, true, 5, 0, false, {}, 13, 2, 0, 0xFFFFFF, {}},
      {"polyline drops the brush", kOutputPolyline, true, 0, 0xFF, true, logBrush(0, 0xFF), 13, 2, 0, 0xFFFFFF, {"P"}},
      {"filled polygon in colours", kOutputAlternatePolygon, true, 0, 0xFF, true, logBrush(0, 0xFF00), 13, 2, 0,
       0xFFFFFF, {"PB"}},
      {"filled polygon with a white pen: fill first", kOutputAlternatePolygon, true, 0, 0xFFFFFF, true,
       logBrush(0, 0xFF00), 13, 2, 0, 0xFFFFFF, {"B", "P"}},
      {"white fill with an outline", kOutputRectangle, true, 0, 0xFF, true, logBrush(0, 0xFFFFFF), 13, 2, 0,
       0xFFFFFF, {"W", "P"}},
      {"null pen on a polygon is dropped", kOutputWindingPolygon, true, 5, 0, true, logBrush(0, 0xFF00), 13, 2, 0,
       0xFFFFFF, {"B"}},
      {"hollow brush on scanlines", 4, false, 0, 0, true, logBrush(1, 0), 13, 2, 0, 0xFFFFFF, {}},
      {"scanlines with a brush drop the pen", 4, true, 0, 0xFF, true, logBrush(0, 0xFF00), 13, 2, 0, 0xFFFFFF, {"B"}},
      {"no-operation raster op", kOutputRectangle, true, 0, 0xFF, true, logBrush(0, 0xFF00), 11, 2, 0, 0xFFFFFF, {}},
      {"blackness needs no objects", kOutputRectangle, true, 0, 0xFF, true, logBrush(0, 0xFF00), 1, 2, 0, 0xFFFFFF,
       {"-"}},
      {"opaque black-and-white hatch: white, hatch, outline", kOutputRectangle, true, 0, 0xFF, true,
       logBrush(2, 0, 3, 0xFFFFFF), 13, 2, 0, 0xFFFFFF, {"W", "B", "P"}},
      {"transparent hatch in one call", kOutputRectangle, true, 0, 0xFF, true, logBrush(2, 0, 3, 0xFFFFFF), 13, 1, 0,
       0xFFFFFF, {"PB"}},
      {"hatch under a complex operation in one call", kOutputRectangle, true, 0, 0xFF, true,
       logBrush(2, 0, 3, 0xFFFFFF), 7, 2, 0, 0xFFFFFF, {"PB"}},
      {"coloured hatch in one call", kOutputRectangle, true, 0, 0xFF, true, logBrush(2, 0xFF, 3, 0xFFFFFF), 13, 2,
       0xFF, 0xFFFFFF, {"PB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new job, since the page keeps its calls and the job its error, and shapes
    // reads the whole list.
    MarkedJob job;
    DeviceContext* dc = job.context();
    const LogPen32 lp{c.penStyle, 1, c.penColour};
    RealizedRecord<GOPPEN> pen(dc, kObjPen, &lp);
    RealizedRecord<GOPBRUSH> brush(dc, kObjBrush, &c.lb);
    DRAWMODE dm{};
    dm.Rop2 = c.rop2;
    dm.bkMode = c.bkMode;
    dm.TextColor = dm.LTextColor = c.text;
    dm.bkColor = dm.LbkColor = c.background;
    // The answer is 1 even for the cases that record nothing: dropping what cannot mark counts as
    // success.
    EXPECT_EQ(Output(dc, c.style, 3, points, c.pen ? &pen.record : nullptr, c.brush ? &brush.record : nullptr, &dm,
                     nullptr, nullptr),
              1);
    EXPECT_EQ(shapes(job.page), c.expected);
    EXPECT_EQ(dc->JobError, 0);
  }
}

// Before the scan pass an object is accepted and dropped, on the scan pass it is registered, and
// on the record pass a refusal by the page ends the job.
TEST(Marking, OutputOutsideAPageOnTheScanPassAndAfterAFailure) {
  const QMPOINT points[2] = {{0, 0}, {10, 10}};
  const _tagLogBrush16 lb = logBrush(0, 0xFF);
  DRAWMODE dm{};
  dm.Rop2 = 13;
  dm.bkMode = 2;
  {
    MarkedJob job(0); // before the scan pass
    RealizedRecord<GOPBRUSH> brush(job.context(), kObjBrush, &lb);
    EXPECT_EQ(Output(job.context(), kOutputRectangle, 2, points, nullptr, &brush.record, &dm, nullptr, nullptr), 1);
    EXPECT_TRUE(job.page.calls.empty());
  }
  {
    MarkedJob job;
    job.scanPass();
    RealizedRecord<GOPBRUSH> brush(job.context(), kObjBrush, &lb);
    EXPECT_EQ(Output(job.context(), kOutputRectangle, 2, points, nullptr, &brush.record, &dm, nullptr, nullptr), 1);
    EXPECT_EQ(shapes(job.page), std::vector<std::string>{"ps-output:B"});
  }
  {
    MarkedJob job;
    DeviceContext* dc = job.context();
    RealizedRecord<GOPBRUSH> brush(dc, kObjBrush, &lb);
    job.page.answer = 0;
    EXPECT_EQ(Output(dc, kOutputRectangle, 2, points, nullptr, &brush.record, &dm, nullptr, nullptr), 0);
    EXPECT_EQ(dc->JobError, -16) << "a call the page refused stops the job";
    // The page would accept again, so the second 0 comes from the stored job error. The one call
    // counted below is the refused one.
    job.page.answer = 1;
    EXPECT_EQ(Output(dc, kOutputRectangle, 2, points, nullptr, &brush.record, &dm, nullptr, nullptr), 0);
    EXPECT_EQ(job.page.calls.size(), 1u) << "nothing is recorded after the job failed";
  }
}

// A 24-bit image of `rows` rows, 8 pixels wide, every byte `fill`.
struct Image {
  BITMAPINFOHEADER header{};
  std::vector<BYTE> bits;
  Image(LONG width, LONG rows, BYTE fill) {
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = rows;
    header.biPlanes = 1;
    header.biBitCount = 24;
    // Rows are padded to four bytes as in a DIB: 8 pixels make 192 bits, hence 24 bytes, and ten
    // such rows 240.
    header.biSizeImage = static_cast<DWORD>(((width * 24 + 31) / 32) * 4 * rows);
    bits.assign(header.biSizeImage, fill);
  }
};

DRAWMODE copyMode() {
  DRAWMODE dm{};
  dm.Rop2 = 13;
  dm.bkMode = 2;
  dm.bkColor = dm.LbkColor = 0xFFFFFF;
  return dm;
}

constexpr DWORD kSrcCopy = 0x00CC0020;

// Callers count source y from the top, the page from the bottom, so the y passed on is height - sy
// - sh after cutting. For the upper 4 of 10 rows that is 10 - 0 - 4 = 6.
TEST(Marking, SourceRectanglesAreCutToTheImageAndTurnedBottomUp) {
  struct Case {
    const char* name;
    // Cutting the source shrinks the destination in proportion. Seven rows from row 4 end one past
    // a 10-row image, so 6 remain and 21 destination rows become 21 * 6 / 7 = 18; five columns
    // from column 6 leave 2, and a width of 10 becomes 10 * 2 / 5 = 4.
    SHORT dx, dy, dw, dh, sx, sy, sw, sh;
    bool clip;
    // Counts destination rows, not source rows: 20 for 6 source rows stretched to 20. A negative
    // destination height gives -1, and a source or destination that lies outside gives 0.
    SHORT result;
    SHORT passed[8]; // what the page receives, source y bottom-up
  } cases[] = {
      {"whole image", 5, 6, 8, 10, 0, 0, 8, 10, false, 10, {5, 6, 8, 10, 0, 0, 8, 10}},
      {"upper rows: bottom-up from the end", 0, 0, 8, 4, 0, 0, 8, 4, false, 4, {0, 0, 8, 4, 0, 6, 8, 4}},
      {"reaching exactly the last row keeps its height", 0, 0, 8, 20, 0, 4, 8, 6, false, 20,
       {0, 0, 8, 20, 0, 0, 8, 6}},
      {"running one row past loses it", 0, 0, 8, 21, 0, 4, 8, 7, false, 18, {0, 0, 8, 18, 0, 0, 8, 6}},
      {"columns past the image", 0, 0, 10, 10, 6, 0, 5, 10, false, 10, {0, 0, 4, 10, 6, 0, 2, 10}},
      {"negative destination height", 0, 0, 8, -10, 0, 0, 8, 10, false, -1, {}},
      {"source x outside the image", 0, 0, 8, 10, 8, 0, 8, 10, false, 0, {}},
      {"source y outside the image", 0, 0, 8, 10, 0, 10, 8, 10, false, 0, {}},
      {"destination wholly right of the clip", 200, 0, 8, 10, 0, 0, 8, 10, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkedJob job;
    DeviceContext* dc = job.context();
    Image image(8, 10, 0x44);
    const DRAWMODE dm = copyMode();
    const QMRECT clip{0, 0, 100, 100};
    EXPECT_EQ(StretchDIBitsWin16(dc, 0, c.dx, c.dy, c.dw, c.dh, c.sx, c.sy, c.sw, c.sh, image.bits.data(),
                                 &image.header, nullptr, kSrcCopy, nullptr, &dm, c.clip ? &clip : nullptr, 0),
              c.result);
    EXPECT_EQ(dc->JobError, 0) << "nothing drawn is no failure";
    if (c.result > 0) {
      ASSERT_EQ(job.page.calls.size(), 1u);
      EXPECT_TRUE(std::equal(c.passed, c.passed + 8, job.page.calls[0].rect));
      EXPECT_EQ(job.page.calls[0].drawMode.bkMode, kBkOpaque);
    } else {
      EXPECT_TRUE(job.page.calls.empty());
    }
  }
}

TEST(Marking, ImagesWhoseBitsAreShorterThanTheirHeaderAreRefused) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  Image image(8, 10, 0);
  // Ten rows of 24 bytes need 240 and the header now claims 239. The vector still holds all 240,
  // so the refusal has to come from the size in the header.
  image.header.biSizeImage -= 1; // one byte short of ten rows
  const DRAWMODE dm = copyMode();
  EXPECT_EQ(StretchDIBitsWin16(dc, 0, 0, 0, 8, 10, 0, 0, 8, 10, image.bits.data(), &image.header, nullptr, kSrcCopy,
                               nullptr, &dm, nullptr, 0),
            0);
  EXPECT_TRUE(job.page.calls.empty());
}

// An image that lies outside also returns 0, as in the rectangle cases; the job error is what
// tells a refusal by the page from an image with nothing to draw.
TEST(Marking, AFailedImageIsReportedAndStopsTheJob) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  Image image(8, 10, 0);
  const DRAWMODE dm = copyMode();
  job.page.answer = 0;
  EXPECT_EQ(StretchDIBitsWin16(dc, 0, 0, 0, 8, 10, 0, 0, 8, 10, image.bits.data(), &image.header, nullptr, kSrcCopy,
                               nullptr, &dm, nullptr, 0),
            0);
  EXPECT_EQ(dc->JobError, -16);
}

// Ten strips of 16 rows of one image, sent top to bottom or bottom to top.
TEST(BitmapCache, StripsOfOneImageAreRecordedAsOneImage) {
  for (const bool downwards : {true, false}) {
    SCOPED_TRACE(downwards ? "top to bottom" : "bottom to top");
    MarkedJob job;
    DeviceContext* dc = job.context();
    ASSERT_EQ(CreateBitmapCache(dc), 0);
    const DRAWMODE dm = copyMode();
    for (int i = 0; i < 10; ++i) {
      const int position = downwards ? i : 9 - i; // strip position from the top
      Image strip(8, 16, static_cast<BYTE>(position));
      // Position p starts at row 100 + 16 * p, so neighbours adjoin without gap or overlap, from
      // 100 up to 260. The answer is 16 although nothing has been recorded yet.
      ASSERT_EQ(StretchDIBitsWin16(dc, 0, 30, static_cast<SHORT>(100 + 16 * position), 8, 16, 0, 0, 8, 16,
                                   strip.bits.data(), &strip.header, nullptr, kSrcCopy, nullptr, &dm, nullptr, 0),
                16);
    }
    EXPECT_TRUE(job.page.calls.empty()) << "strips wait in the cache";
    ASSERT_EQ(FlushBitmapCache(dc), 0);
    ASSERT_EQ(job.page.calls.size(), 1u);
    const MarkCall& c = job.page.calls[0];
    const SHORT expected[8] = {30, 100, 8, 160, 0, 0, 8, 160};
    EXPECT_TRUE(std::equal(expected, expected + 8, c.rect));
    EXPECT_EQ(c.height, 160);
    // Bottom-up: the lowest strip's rows come first.
    ASSERT_EQ(c.bits.size(), 10u * 16 * 24);
    for (int chunk = 0; chunk < 10; ++chunk) {
      // A strip takes 16 * 24 = 384 bytes. Checking its first and last byte catches a strip copied
      // slightly too high or too low in the buffer; chunk 0 must hold strip 9.
      EXPECT_EQ(c.bits[chunk * 16 * 24], 9 - chunk) << "chunk " << chunk;
      EXPECT_EQ(c.bits[chunk * 16 * 24 + 16 * 24 - 1], 9 - chunk) << "chunk " << chunk;
    }
  }
}

// Hundreds of one-row strips of a wide image: a full buffer is recorded and
// the next strip starts a new image, so the recorded images tile the rows
// in order, each row exactly once.
TEST(BitmapCache, AFullBufferIsRecordedAndTheImageGoesOn) {
  constexpr LONG kWidth = 2400;                         // 7200 bytes a row
  constexpr int kRows = 300;
  constexpr DWORD kRowBytes = kWidth * 3;
  // Whole rows count: 262144 / 7200 gives 36, and the remaining bytes are too few for another row.
  constexpr int kRowsPerImage = DIBCACHE::kDefaultSize / kRowBytes; // 36
  for (const bool downwards : {true, false}) {
    SCOPED_TRACE(downwards ? "top to bottom" : "bottom to top");
    MarkedJob job;
    DeviceContext* dc = job.context();
    ASSERT_EQ(CreateBitmapCache(dc), 0);
    const DRAWMODE dm = copyMode();
    for (int i = 0; i < kRows; ++i) {
      const int row = downwards ? i : kRows - 1 - i;
      Image strip(kWidth, 1, static_cast<BYTE>(row));
      // One byte cannot number 300 rows, so the last byte takes the high part: row 299 is 0x12B,
      // filled with 0x2B and ended by 0x01.
      strip.bits[kRowBytes - 1] = static_cast<BYTE>(row >> 8);
      ASSERT_EQ(StretchDIBitsWin16(dc, 0, 0, static_cast<SHORT>(row), kWidth, 1, 0, 0, kWidth, 1, strip.bits.data(),
                                   &strip.header, nullptr, kSrcCopy, nullptr, &dm, nullptr, 0),
                1);
    }
    ASSERT_EQ(FlushBitmapCache(dc), 0);
    // Rounded up: (300 + 35) / 36 = 9, the fewest images that can hold 300 rows.
    const size_t images = (kRows + kRowsPerImage - 1) / kRowsPerImage;
    ASSERT_EQ(job.page.calls.size(), images);
    std::vector<int> seen(kRows, 0);
    for (const MarkCall& c : job.page.calls) {
      const int top = c.rect[1], height = c.rect[3];
      EXPECT_EQ(c.height, height);
      EXPECT_LE(height, kRowsPerImage);
      ASSERT_EQ(c.bits.size(), size_t(height) * kRowBytes);
      // An image with top 0 and 36 rows has row 35 at k = 0 and row 0 at k = 35.
      for (int k = 0; k < height; ++k) {
        // Bottom-up: the image's first row is its lowest.
        const int row = top + height - 1 - k;
        const BYTE* r = c.bits.data() + size_t(k) * kRowBytes;
        ASSERT_EQ(r[0], static_cast<BYTE>(row));
        ASSERT_EQ(r[kRowBytes - 1], static_cast<BYTE>(row >> 8));
        ++seen[row];
      }
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
  }
}

TEST(BitmapCache, WhatDoesNotContinueTheImageIsRecordedApart) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  job.pageData = PUBLICPAGEDATA{};
  ASSERT_EQ(CreateBitmapCache(dc), 0);
  const DRAWMODE dm = copyMode();
  Image strip(8, 16, 1);
  auto send = [&](SHORT dy, DWORD rop3, const QMRECT* clip, Image& image) {
    return StretchDIBitsWin16(dc, 0, 0, dy, static_cast<SHORT>(image.header.biWidth),
                              static_cast<SHORT>(image.header.biHeight), 0, 0,
                              static_cast<SHORT>(image.header.biWidth), static_cast<SHORT>(image.header.biHeight),
                              image.bits.data(), &image.header, nullptr, rop3, nullptr, &dm, clip, 0);
  };
  send(0, kSrcCopy, nullptr, strip);
  // Row 16 adjoins the first strip exactly, so the raster operation is the sole reason not to
  // merge.
  send(16, 0x00EE0086, nullptr, strip); // another raster operation: the first image is flushed
  ASSERT_EQ(job.page.calls.size(), 1u);
  EXPECT_EQ(job.page.calls[0].rop3, kSrcCopy);
  const QMRECT cutting{0, 40, 100, 100}; // its top edge lies inside the next strip
  // Adjoins at row 32 with the same raster operation, so the clip alone keeps it from merging. The
  // two new calls are the strip that was waiting and then this one.
  send(32, 0x00EE0086, &cutting, strip);
  ASSERT_EQ(job.page.calls.size(), 3u) << "a clipped strip flushes the cache and is recorded on its own";
  EXPECT_EQ(job.page.calls[1].rect[1], 16);
  EXPECT_TRUE(job.page.calls[2].clip);
  Image big(1000, 50, 2); // 150,000 bytes: more than half the buffer
  // The cache is empty by now, so the count rises by one without a flush: the strip went straight
  // to the page.
  send(100, kSrcCopy, nullptr, big);
  EXPECT_EQ(job.page.calls.size(), 4u) << "a strip of more than 128 KB is never cached";
  // An Output flushes pending strips first, so the order of drawing stays.
  send(200, kSrcCopy, nullptr, strip);
  const QMPOINT points[2] = {{0, 0}, {5, 5}};
  DRAWMODE black = dm;
  black.Rop2 = 1;
  Output(dc, kOutputRectangle, 2, points, nullptr, nullptr, &black, nullptr, nullptr);
  // One Output adds two calls: the strip at row 200 out of the cache, then the rectangle. The
  // other way round, the image would be laid over the rectangle.
  ASSERT_EQ(job.page.calls.size(), 6u);
  EXPECT_EQ(job.page.calls[4].kind, "dib");
  EXPECT_EQ(job.page.calls[4].rect[1], 200);
  EXPECT_EQ(job.page.calls[5].kind, "output");
}

TEST(Marking, ImagesOnTheScanPassAreRegisteredNotCached) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  ASSERT_EQ(CreateBitmapCache(dc), 0);
  job.scanPass();
  Image strip(8, 16, 0);
  const DRAWMODE dm = copyMode();
  // No flush follows, so a strip held by the cache would leave the list below empty.
  EXPECT_EQ(StretchDIBitsWin16(dc, 0, 0, 0, 8, 16, 0, 0, 8, 16, strip.bits.data(), &strip.header, nullptr, kSrcCopy,
                               nullptr, &dm, nullptr, 0),
            16);
  ASSERT_EQ(job.page.calls.size(), 1u);
  EXPECT_EQ(job.page.calls[0].kind, "ps-dib");
}

} // namespace
} // namespace vel::spool::testing
