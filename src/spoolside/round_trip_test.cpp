// The kernel-mode driver's block stream, written by velkgraph through the
// stand-in engine and replayed through DrvSplWritePrinter, reaches the
// Win16-style calls with the same geometry: a table of hooks, clip kinds,
// paths and surfaces of every depth, compared field by field.
#include "stream_builder_test_util.h"

#include "engine/engine.h"

#include <gtest/gtest.h>

// Checks that drawing hooks called on the driver side come out as the expected calls on the
// spooler side. A test calls hooks on an open PrinterDevice, whose output gathers as separate
// writes in a RecordingChannel. replay() feeds those writes, in order, to a new Job and returns
// the calls its target captured, which the test compares with literal values. Replaying also
// empties the channel, so a second replay in the same test sees just the hooks called since the
// first. The returned list belongs to the fixture's current job and ends with it.
VEL_EXPORT BOOL DrvEnableDriver(ULONG engineVersion, ULONG size, DRVENABLEDATA* data);

namespace vel::spool::testing {
namespace {

using namespace vel::engine;

class RoundTrip : public ::testing::Test {
protected:
  // A fatal failure here makes gtest skip the test body, so the tests use device without checking
  // it.
  void SetUp() override {
    device = PrinterDevice::open(&DrvEnableDriver, &channel, PrinterDevice::Options{});
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->startDoc(u"round trip", 1));
    // Drops whatever opening the device and starting the document wrote, so the call counts in the
    // tests cover their own hooks alone.
    channel.clear();
  }
  // The cast is unchecked: F must be the PFN type that belongs to the index, or the call goes
  // through the wrong signature.
  template <class F> F hook(ULONG index) { return reinterpret_cast<F>(device->hook(index)); }
  SURFOBJ* so() { return device->surface(); }
  // Replays what velkgraph wrote into a fresh spooler-side job.
  const std::vector<CapturedCall>& replay() {
    // Replacing the job destroys the previous one, so a reference kept from an earlier replay()
    // dangles. The loops below therefore bind calls inside the loop body.
    job = std::make_unique<Job>();
    for (const auto& w : channel.writes()) {
      // A non-fatal check lets the remaining writes go in, and the size in the message tells which
      // write was refused.
      EXPECT_TRUE(job->write(w)) << "write of " << w.size() << " bytes";
    }
    EXPECT_EQ(job->error(), 0);
    channel.clear();
    return job->target.calls;
  }

  // The device is given a pointer to the channel, so the channel is declared first and destroyed
  // after it.
  RecordingChannel channel;
  std::unique_ptr<PrinterDevice> device;
  std::unique_ptr<Job> job;
};

using Pts = std::vector<std::pair<int, int>>;
// Pairs of int compare and print in gtest without further operators, so a mismatch shows the
// coordinates.
Pts pts(const CapturedCall& c) {
  Pts out;
  for (const QMPOINT& p : c.points) {
    out.emplace_back(p.x, p.y);
  }
  return out;
}
std::vector<int> rect(const QMRECT& r) { return {r.left, r.top, r.right, r.bottom}; }

TEST_F(RoundTrip, LineToOnceForEachClipRectangle) {
  auto clip = Clip::region({{0, 0, 50, 50}, {60, 0, 100, 50}});
  RECTL bounds{0, 0, 100, 100};
  // The temporary returned by Brush::solid lives until the end of the whole expression, so the
  // object behind obj() outlasts the hook call. The low byte of the mix 0x0B06 is the foreground
  // operation, which is the Rop2 of 6 expected below.
  ASSERT_TRUE(hook<PFN_DrvLineTo>(INDEX_DrvLineTo)(so(), clip->obj(), Brush::solid(0x808080)->obj(), 5, 6, 70, 80,
                                                    &bounds, 0x0B06));
  const auto& calls = replay();
  // Fatal, because the loop and the clip checks index the list.
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].style, kOutputPolyline);
    EXPECT_EQ(pts(calls[i]), (Pts{{5, 6}, {70, 80}}));
    // The unary plus makes a temporary, so the macro's reference parameters do not bind to the
    // record's field itself.
    EXPECT_TRUE(+calls[i].pen.grey);
    EXPECT_EQ(+calls[i].pen.colour, 0x808080u);
    EXPECT_EQ(calls[i].drawMode.Rop2, 6);
    EXPECT_EQ(calls[i].drawMode.bkMode, kBkTransparent);
    EXPECT_FALSE(calls[i].hasBrush);
  }
  EXPECT_EQ(rect(calls[0].clip), (std::vector<int>{0, 0, 50, 50}));
  EXPECT_EQ(rect(calls[1].clip), (std::vector<int>{60, 0, 100, 50}));
}

TEST_F(RoundTrip, BitBltWithoutSourceFillsTheTarget) {
  struct Case {
    // The low byte is the foreground operation and the high byte the background one. They differ
    // only in 0xAAF0: F0 copies the pattern and AA leaves the destination, hence that row's
    // transparent background.
    ROP4 rop4;
    DWORD colour;   // brush colour the rectangle is filled with
    WORD rop2;
    WORD bkMode;
  } cases[] = {
      {0x0000, 0x000000, 13, kBkOpaque},      // blackness: a black pattern copy
      {0xFFFF, 0xFFFFFF, 13, kBkOpaque},      // whiteness
      {0xAAF0, 0x00FF00, 13, kBkTransparent}, // pattern over a background that stays
      {0x5A5A, 0x00FF00, 7, kBkOpaque},       // pattern invert: R2_XORPEN
  };
  auto clip = Clip::region({{0, 0, 10, 10}, {20, 0, 30, 10}, {40, 0, 50, 10}});
  for (const Case& c : cases) {
    // The trace prints the code in decimal: 0xAAF0 shows as 43760.
    SCOPED_TRACE(c.rop4);
    // Ends at 45, inside the third clip rectangle (40 to 50), so all three rectangles meet the
    // target. The calls still carry the whole target, with the clip beside it.
    RECTL target{2, 3, 45, 9};
    // The brush is green in all rows, so the black and white expected for 0x0000 and 0xFFFF must
    // come from the operation and not from the brush.
    ASSERT_TRUE(hook<PFN_DrvBitBlt>(INDEX_DrvBitBlt)(so(), nullptr, nullptr, clip->obj(), nullptr, &target, nullptr,
                                                      nullptr, Brush::solid(0x00FF00)->obj(), nullptr, c.rop4));
    const auto& calls = replay();
    ASSERT_EQ(calls.size(), 3u);
    for (const CapturedCall& call : calls) {
      EXPECT_EQ(call.style, kOutputRectangle);
      EXPECT_EQ(pts(call), (Pts{{2, 3}, {45, 9}}));
      ASSERT_TRUE(call.hasBrush);
      EXPECT_EQ(+call.brush.logBrush.lbStyle, 0);
      EXPECT_EQ(+call.brush.logBrush.lbColor, c.colour);
      EXPECT_EQ(call.drawMode.Rop2, c.rop2);
      EXPECT_EQ(call.drawMode.bkMode, c.bkMode);
    }
    EXPECT_EQ(rect(calls[2].clip), (std::vector<int>{40, 0, 50, 10}));
  }
}

// Sources of every depth reach StretchDIBitsWin16 with their header,
// palette and bits in bottom-up 24-bit or indexed form.
TEST_F(RoundTrip, BitBltSourcesOfEveryDepth) {
  struct Case {
    ULONG format;
    WORD bpp; // in the bitmap header
    // The size is compared with biClrUsed: 2, 16 or 256 entries for indexed sources and 0 for the
    // others. An empty palette also selects the RGB translation.
    std::vector<ULONG> palette;
  } cases[] = {
      {BMF_1BPP, 1, {0x000000, 0xFFFFFF}}, {BMF_4BPP, 4, std::vector<ULONG>(16, 0x102030)},
      {BMF_8BPP, 8, std::vector<ULONG>(256, 0x203040)}, {BMF_16BPP, 24, {}}, {BMF_24BPP, 24, {}},
      {BMF_32BPP, 24, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto s = Surface::make(6, 4, c.format);
    for (size_t i = 0; i < s->bits().size(); ++i) {
      // As 7 and 256 share no factor, values repeat only after 256 bytes, so a shifted or swapped
      // byte shows up in the comparison.
      s->bits()[i] = static_cast<BYTE>(i * 7);
    }
    auto x = c.palette.empty() ? Xlate::rgb() : Xlate::indexed(c.palette);
    RECTL target{10, 20, 14, 23};
    POINTL sp{1, 0};
    ASSERT_TRUE(hook<PFN_DrvBitBlt>(INDEX_DrvBitBlt)(so(), s->obj(), nullptr, nullptr, x->obj(), &target, &sp,
                                                      nullptr, nullptr, nullptr, 0xCCCC));
    const auto& calls = replay();
    ASSERT_EQ(calls.size(), 1u);
    const CapturedCall& d = calls[0];
    EXPECT_EQ(d.kind, "dib");
    // The destination is an origin and a size: 14 - 10 = 4 wide and 23 - 20 = 3 high.
    EXPECT_EQ((std::vector<int>{d.dst[0], d.dst[1], d.dst[2], d.dst[3]}), (std::vector<int>{10, 20, 4, 3}));
    // Source y is the bottom-up row of the rectangle's lower edge: 4 + 20 - 0 - 23.
    EXPECT_EQ((std::vector<int>{d.src[0], d.src[1], d.src[2], d.src[3]}), (std::vector<int>{1, 1, 4, 3}));
    EXPECT_EQ(d.header.biWidth, 6);
    EXPECT_EQ(d.header.biHeight, 4);
    EXPECT_EQ(d.header.biBitCount, c.bpp);
    EXPECT_EQ(d.header.biClrUsed, c.palette.size());
    // Compares the index byte and leaves the low word of the code unchecked.
    EXPECT_EQ(d.rop3 >> 16, 0xCCu);
    EXPECT_EQ(d.drawMode.Rop2, 13);
    // Rows are padded to four bytes. Six pixels at 24 bits are 144 bits, (144 + 31) / 32 = 5
    // words, so 20 bytes a row and 80 for the four rows.
    const LONG stride = ((6 * c.bpp + 31) / 32) * 4;
    ASSERT_EQ(d.bits.size(), size_t(stride) * 4);
    // The BMF constants rise with depth, so the second test selects the three indexed formats. 16
    // and 32 bits are left out because their pixels are converted to 24 bits.
    if (c.format == BMF_24BPP || c.format <= BMF_8BPP) {
      // Rows arrive as the engine holds them (bottom-up here).
      EXPECT_EQ(d.bits, s->bits());
    }
    if (c.format == BMF_32BPP) {
      // Output byte 3 starts the second pixel, which in the source starts at byte 4, holding 4 * 7
      // = 28.
      EXPECT_EQ(d.bits[3], s->bits()[4]) << "the fourth byte of each pixel is dropped";
    }
  }
}

TEST_F(RoundTrip, StretchBltAndCopyBits) {
  auto s = Surface::make(10, 8, BMF_24BPP);
  RECTL dest{100, 100, 130, 124}, src{2, 1, 7, 6};
  ASSERT_TRUE(hook<PFN_DrvStretchBlt>(INDEX_DrvStretchBlt)(so(), s->obj(), nullptr, nullptr, Xlate::rgb()->obj(),
                                                            nullptr, nullptr, &dest, &src, nullptr, 3));
  RECTL cbDest{3, 4, 13, 9};
  POINTL cbSrc{3, 4};
  ASSERT_TRUE(hook<PFN_DrvCopyBits>(INDEX_DrvCopyBits)(so(), s->obj(), nullptr, Xlate::rgb()->obj(), &cbDest, &cbSrc));
  const auto& calls = replay();
  ASSERT_EQ(calls.size(), 2u);
  const CapturedCall& st = calls[0];
  EXPECT_EQ((std::vector<int>{st.dst[0], st.dst[1], st.dst[2], st.dst[3]}), (std::vector<int>{100, 100, 30, 24}));
  // The source y counts from the bottom: the surface is 8 rows high and the rectangle ends at row
  // 6, so 8 - 6 = 2.
  EXPECT_EQ((std::vector<int>{st.src[0], st.src[1], st.src[2], st.src[3]}), (std::vector<int>{2, 2, 5, 5}));
  EXPECT_EQ(st.rop3, 0x00CC0020u);
  const CapturedCall& cb = calls[1];
  EXPECT_EQ((std::vector<int>{cb.dst[2], cb.dst[3]}), (std::vector<int>{10, 5}));
  // The source rectangle covers rows 4 to 9 of an 8-row surface, so its bottom-up y is 8 - 9 = -1.
  // Neither that nor the width, which runs past column 10, is clamped.
  EXPECT_EQ((std::vector<int>{cb.src[0], cb.src[1], cb.src[2], cb.src[3]}), (std::vector<int>{3, -1, 10, 5}));
}

// Adds three points and closes the figure; the expected polygons therefore repeat the first point
// as a fourth.
std::shared_ptr<Path> triangle() {
  auto p = std::make_shared<Path>();
  p->moveTo({fixOf(10), fixOf(10)});
  p->lineTo({fixOf(110), fixOf(10)});
  p->lineTo({fixOf(60), fixOf(90)});
  p->closeFigure();
  return p;
}

TEST_F(RoundTrip, PathsBecomePolygonsWithTheirFillMode) {
  auto clip = Clip::region({{0, 0, 60, 100}, {60, 0, 200, 100}});
  auto brush = Brush::solid(0x0000FF);
  ASSERT_TRUE(hook<PFN_DrvFillPath>(INDEX_DrvFillPath)(so(), triangle()->obj(), clip->obj(), brush->obj(), nullptr,
                                                        0x0D0D, FP_WINDINGMODE));
  ASSERT_TRUE(hook<PFN_DrvFillPath>(INDEX_DrvFillPath)(so(), triangle()->obj(), nullptr, brush->obj(), nullptr,
                                                        0x0D0D, FP_ALTERNATEMODE));
  const auto& calls = replay();
  // Two clip rectangles for the winding fill and one call for the fill without a clip.
  ASSERT_EQ(calls.size(), 3u);
  const Pts tri{{10, 10}, {110, 10}, {60, 90}, {10, 10}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pts(calls[i]), tri);
    EXPECT_EQ(calls[i].style, i < 2 ? kOutputWindingPolygon : kOutputAlternatePolygon);
    EXPECT_EQ(+calls[i].brush.logBrush.lbColor, 0x0000FFu);
    EXPECT_FALSE(calls[i].hasPen);
  }
  EXPECT_EQ(rect(calls[1].clip), (std::vector<int>{60, 0, 200, 100}));
  EXPECT_FALSE(calls[2].hasClip);
}

TEST_F(RoundTrip, StyledStrokeAndStrokeWithFill) {
  LINEATTRS la{};
  FLOAT_LONG style[2] = {};
  // The line is not marked geometric, so the style lengths are read from the union's integer
  // member.
  style[0].l = 2;
  style[1].l = 3;
  la.fl = LA_STYLED | LA_STARTGAP;
  la.cstyle = 2;
  la.pstyle = style;
  auto pen = Brush::solid(0x00FF00);
  ASSERT_TRUE(hook<PFN_DrvStrokePath>(INDEX_DrvStrokePath)(so(), triangle()->obj(), nullptr, nullptr, pen->obj(),
                                                            nullptr, &la, 0x0D0D));
  ASSERT_TRUE(hook<PFN_DrvStrokeAndFillPath>(INDEX_DrvStrokeAndFillPath)(
      so(), triangle()->obj(), nullptr, nullptr, pen->obj(), &la, Brush::solid(0xFF0000)->obj(), nullptr, 0x0D0D,
      FP_ALTERNATEMODE));
  const auto& calls = replay();
  ASSERT_EQ(calls.size(), 3u);
  // The lengths 2 and 3 arrive as 10 and 15. 25 is their sum and 4 the number of entries after it.
  // The style starts with a gap, so the list opens with a dash of 0, then gap 10, dash 15 and gap
  // 0.
  const std::vector<DWORD> dashes{25, 4, 0, 10, 15, 0};
  EXPECT_TRUE(calls[0].hasPen);
  EXPECT_FALSE(calls[0].hasBrush);
  EXPECT_EQ(+calls[0].pen.colour, 0x00FF00u);
  EXPECT_EQ(calls[0].penStyle, dashes);
  // Stroke and fill with a style: the fill first (opaque), then the outline.
  EXPECT_TRUE(calls[1].hasBrush);
  EXPECT_FALSE(calls[1].hasPen);
  EXPECT_EQ(calls[1].drawMode.bkMode, kBkOpaque);
  EXPECT_EQ(+calls[1].brush.logBrush.lbColor, 0xFF0000u);
  EXPECT_TRUE(calls[2].hasPen);
  EXPECT_EQ(calls[2].drawMode.bkMode, kBkTransparent);
  EXPECT_EQ(pts(calls[2]), pts(calls[0]));
}

TEST_F(RoundTrip, PaintWithRealizedHatchAndPatternBrushes) {
  auto hatch = Brush::hatch(HS_CROSS, 0x0000FF, 0x00FF00);
  auto pat = Surface::make(8, 8, BMF_1BPP);
  for (LONG y = 0; y < 8; ++y) {
    // Sets a different bit in each row, 0x01 in row 0 up to 0x80 in row 7, so a pattern turned
    // upside down would fail the check at the end.
    pat->row(y)[0] = static_cast<BYTE>(1u << y);
  }
  auto pattern = Brush::pattern(pat, Xlate::indexed({0x112233, 0x445566}));
  auto clip = Clip::region({{0, 0, 8, 8}, {16, 0, 24, 8}});
  // Brushes are realized through the engine while a page plays (both
  // passes draw; the brushes are realized once).
  Page page{PaintCall{clip, hatch, std::nullopt, 0x0D0D}, PaintCall{clip, pattern, std::nullopt, 0x0D0D}};
  ASSERT_TRUE(device->playPage(page));
  const auto& calls = replay();
  // Two paints, two clip rectangles and two passes. In the first pass, calls 0 and 1 are the hatch
  // and call 2 begins the pattern.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(+calls[0].brush.logBrush.lbStyle, 2);
  EXPECT_EQ(+calls[0].brush.logBrush.lbHatch, HS_CROSS);
  EXPECT_EQ(+calls[0].brush.logBrush.lbColor, 0x0000FFu);
  EXPECT_EQ(+calls[0].brush.logBrush.lbBkColor, 0x00FF00u);
  EXPECT_EQ(pts(calls[1]), (Pts{{16, 0}, {24, 8}}));
  EXPECT_EQ(+calls[2].brush.logBrush.lbStyle, 3);
  // The pattern's colours come from its palette; its rows top-down.
  EXPECT_EQ(calls[2].drawMode.TextColor, 0x112233u);
  EXPECT_EQ(calls[2].drawMode.bkColor, 0x445566u);
  ASSERT_TRUE(job->target.havePattern);
  EXPECT_EQ(job->target.lastPattern.planes, 1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(job->target.lastPattern.bits[0][i], BYTE(1u << i)) << i;
  }
}

TEST_F(RoundTrip, CoordinatesBeyondSixteenBitsSaturate) {
  RECTL bounds{0, 0, 1, 1};
  ASSERT_TRUE(hook<PFN_DrvLineTo>(INDEX_DrvLineTo)(so(), nullptr, Brush::solid(0)->obj(), 0, 0, 100000, 0, &bounds,
                                                    0x0D0D));
  const auto& calls = replay();
  ASSERT_EQ(calls.size(), 1u);
  // 100000 does not fit a signed 16-bit value and would wrap to -31072 if merely cut off. It is
  // held at 32767, and the clamped end point appears twice.
  EXPECT_EQ(pts(calls[0]), (Pts{{0, 0}, {32767, 0}, {32767, 0}}));
}

} // namespace
} // namespace vel::spool::testing
